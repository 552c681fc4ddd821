// The block form of the likelihood for many draws at once: capacitance factors and solves over the draws side by side.
#include "capacitance_batch.h"

#include "low_rank.h"

#include <algorithm>
#include <cmath>

namespace zentrovaKit {

namespace {

// Offset of element (i, j), i >= j, of the packed lower triangle.
inline arma::uword Packed(arma::uword i, arma::uword j, arma::uword q) {
  return j * q - j * (j - 1) / 2 + i - j;
}

}  // namespace

void CapacitanceBatch::SetDraws(const std::vector<double>& invVarVL,
                                const std::vector<double>& invVarCD4,
                                const std::vector<double>& logDetR,
                                arma::uword q, arma::uword n) {
  K_ = invVarVL.size();
  q_ = q;
  n_ = n;
  invVarVL_ = invVarVL;
  invVarCD4_ = invVarCD4;
  logDetR_ = logDetR;
  g_.assign(q * (q + 1) / 2 * K_, 0.0);
  product_.assign(K_, 1.0);
  u_.assign(q * K_, 0.0);
  c_.assign(q * K_, 0.0);
  explained_.assign(K_, 0.0);
}

// R equivalent, for each draw k with a = 1 / var_vl, b = 1 / var_cd4:
//   M <- diag(q) + a * vl + b * cd4; G <- t(chol(M))
//   x <- forwardsolve(G, t(L) %*% (a * zdVL[, k] + b * zdCD4[, k]))
//   quadratic <- a * sqVL[k] + b * sqCD4[k] - sum(x^2)
//   -n / 2 * log(2 * pi) - (logDetR + 2 * sum(log(diag(G))) + quadratic) / 2
void CapacitanceBatch::LogLikelihoods(const arma::mat& vl, const arma::mat& cd4,
                                      const arma::mat& L,
                                      const arma::mat& zdVL,
                                      const arma::mat& zdCD4,
                                      const arma::rowvec& sqVL,
                                      const arma::rowvec& sqCD4,
                                      std::vector<double>& out,
                                      std::vector<char>& ok) {
  const arma::uword K = K_, q = q_;
  out.assign(K, 0.0);
  ok.assign(K, 1);
  const double* a = invVarVL_.data();
  const double* b = invVarCD4_.data();
  double* product = product_.data();
  double* explained = explained_.data();
  std::fill(product, product + K, 1.0);
  std::fill(explained, explained + K, 0.0);
  // M of every draw, and its trace against the bound of FactorCapacitance.
  const double bound = std::max(
      kMaxCapacitanceTrace,
      kMaxCapacitanceTracePerRow * static_cast<double>(n_));
  std::vector<double>& trace = c_;  // q * K, only its first K used here
  std::fill(trace.begin(), trace.begin() + K, 0.0);
  for (arma::uword j = 0; j < q; ++j)
    for (arma::uword i = j; i < q; ++i) {
      const double p = vl.at(i, j), r = cd4.at(i, j);
      const double one = i == j ? 1.0 : 0.0;
      double* g = g_.data() + Packed(i, j, q) * K;
#pragma omp simd
      for (arma::uword k = 0; k < K; ++k) g[k] = p * a[k] + r * b[k] + one;
      if (i == j)
        for (arma::uword k = 0; k < K; ++k) trace[k] += g[k];
    }
  for (arma::uword k = 0; k < K; ++k)
    if (!(trace[k] <= bound)) ok[k] = 0;
  // Cholesky, column by column, every draw at once. A pivot that is not
  // positive marks its draw, and 1 stands in for it so that the others
  // carry on with finite numbers.
  for (arma::uword j = 0; j < q; ++j) {
    double* gjj = g_.data() + Packed(j, j, q) * K;
    for (arma::uword m = 0; m < j; ++m) {
      const double* gjm = g_.data() + Packed(j, m, q) * K;
#pragma omp simd
      for (arma::uword k = 0; k < K; ++k) gjj[k] -= gjm[k] * gjm[k];
    }
    for (arma::uword k = 0; k < K; ++k) {
      if (!(gjj[k] > 0.0)) {
        ok[k] = 0;
        gjj[k] = 1.0;
      }
      product[k] *= gjj[k];
      gjj[k] = std::sqrt(gjj[k]);
    }
    for (arma::uword i = j + 1; i < q; ++i) {
      double* gij = g_.data() + Packed(i, j, q) * K;
      for (arma::uword m = 0; m < j; ++m) {
        const double* gim = g_.data() + Packed(i, m, q) * K;
        const double* gjm = g_.data() + Packed(j, m, q) * K;
#pragma omp simd
        for (arma::uword k = 0; k < K; ++k) gij[k] -= gim[k] * gjm[k];
      }
#pragma omp simd
      for (arma::uword k = 0; k < K; ++k) gij[k] /= gjj[k];
    }
  }
  // u = Z'R^-1 d by draw, then c = L'u, then the forward solve in c.
  double* u = u_.data();
  double* c = c_.data();
  for (arma::uword j = 0; j < q; ++j) {
    double* uj = u + j * K;
    for (arma::uword k = 0; k < K; ++k)
      uj[k] = zdVL.at(j, k) * a[k] + zdCD4.at(j, k) * b[k];
  }
  for (arma::uword j = 0; j < q; ++j) {
    double* cj = c + j * K;
    std::fill(cj, cj + K, 0.0);
    for (arma::uword m = j; m < q; ++m) {
      const double l = L.at(m, j);
      if (l == 0.0) continue;
      const double* um = u + m * K;
#pragma omp simd
      for (arma::uword k = 0; k < K; ++k) cj[k] += l * um[k];
    }
  }
  for (arma::uword i = 0; i < q; ++i) {
    double* ci = c + i * K;
    for (arma::uword m = 0; m < i; ++m) {
      const double* gim = g_.data() + Packed(i, m, q) * K;
      const double* cm = c + m * K;
#pragma omp simd
      for (arma::uword k = 0; k < K; ++k) ci[k] -= gim[k] * cm[k];
    }
    const double* gii = g_.data() + Packed(i, i, q) * K;
#pragma omp simd
    for (arma::uword k = 0; k < K; ++k) {
      ci[k] /= gii[k];
      explained[k] += ci[k] * ci[k];
    }
  }
  for (arma::uword k = 0; k < K; ++k) {
    if (!ok[k]) continue;
    const double dRd = sqVL[k] * a[k] + sqCD4[k] * b[k];
    const double quadratic = dRd - explained[k];
    if (!std::isfinite(quadratic) || !(quadratic >= 1e-8 * dRd)) {
      ok[k] = 0;
      continue;
    }
    out[k] = LowRankLogPdf(n_, logDetR_[k], std::log(product[k]), quadratic);
    if (!std::isfinite(out[k])) ok[k] = 0;
  }
}

}  // namespace zentrovaKit
