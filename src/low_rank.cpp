// Gaussian log-density with covariance Z D Z' + R through one factorisation of R (determinant lemma, Woodbury).
#include "low_rank.h"

#include <algorithm>
#include <cmath>

namespace zentrovaKit {

namespace {

// Solves U' X = B in place for the columns of B (n x m), with U upper
// triangular n x n (column j of U is contiguous). R equivalent:
//   backsolve(U, B, transpose = TRUE)
void ForwardSolveTransposed(const arma::mat& U, double* B, arma::uword n,
                            arma::uword m) {
  for (arma::uword k = 0; k < m; ++k) {
    double* z = B + k * n;
    for (arma::uword j = 0; j < n; ++j) {
      const double* col = U.colptr(j);
      double total = z[j];
      for (arma::uword i = 0; i < j; ++i) total -= col[i] * z[i];
      z[j] = total / col[j];
    }
  }
}

}  // namespace

LowRankGaussian::LowRankGaussian(const arma::mat& randEffCov,
                                 const arma::mat& residualCov, bool diagonal)
    : n_(residualCov.n_rows), q_(randEffCov.n_rows) {
  if (n_ == 0 || q_ == 0 || residualCov.n_cols != (diagonal ? 1 : n_) ||
      randEffCov.n_cols != q_)
    return;
  // Z D Z' of an asymmetric D is not symmetric, and the plain path reads only
  // its upper triangle: leave such a D to it.
  for (arma::uword j = 0; j < q_; ++j)
    for (arma::uword i = 0; i < q_; ++i)
      if (!std::isfinite(randEffCov(i, j)) ||
          randEffCov(i, j) != randEffCov(j, i))
        return;
  if (!arma::chol(factorD_, randEffCov, "lower")) return;

  // Only the upper triangle of R counts, as for the plain Cholesky of V.
  diagonal_ = true;
  if (diagonal) {
    for (arma::uword i = 0; i < n_; ++i)
      if (!std::isfinite(residualCov[i])) return;
  } else {
    for (arma::uword j = 0; j < n_; ++j)
      for (arma::uword i = 0; i <= j; ++i) {
        if (!std::isfinite(residualCov(i, j))) return;
        if (i < j && residualCov(i, j) != 0.0) diagonal_ = false;
      }
  }
  double smallest = 0.0, largest = 0.0;
  if (diagonal_) {
    invSqrtR_.set_size(n_);
    for (arma::uword i = 0; i < n_; ++i) {
      const double r = diagonal ? residualCov[i] : residualCov(i, i);
      if (!(r > 0.0)) return;
      invSqrtR_[i] = 1.0 / std::sqrt(r);
      logDetR_ += std::log(r);
      smallest = i == 0 ? r : std::min(smallest, r);
      largest = std::max(largest, r);
    }
  } else {
    arma::mat upper = arma::trimatu(residualCov);
    upper = arma::symmatu(upper);
    if (!arma::chol(factorR_, upper, "upper")) return;
    for (arma::uword i = 0; i < n_; ++i) {
      const double r = factorR_(i, i) * factorR_(i, i);
      logDetR_ += std::log(r);
      smallest = i == 0 ? r : std::min(smallest, r);
      largest = std::max(largest, r);
    }
  }
  if (!(smallest >= kMinRatioR * largest)) return;
  a_.set_size(n_, q_);
  capacitance_.set_size(q_, q_);
  b_.set_size(n_);
  c_.set_size(q_);
  usable_ = true;
}

void CholeskySolveInPlace(const arma::mat& G, double* x, arma::uword q) {
  for (arma::uword i = 0; i < q; ++i) {
    double total = x[i];
    for (arma::uword k = 0; k < i; ++k) total -= G.at(i, k) * x[k];
    x[i] = total / G.at(i, i);
  }
  for (arma::uword i = q; i-- > 0;) {
    double total = x[i];
    for (arma::uword k = i + 1; k < q; ++k) total -= G.at(k, i) * x[k];
    x[i] = total / G.at(i, i);
  }
}


// R equivalent: G <- t(chol(M)); logDet <- 2 * sum(log(diag(G))), the
// lower triangle of M read and overwritten.
bool FactorCapacitance(arma::mat& capacitance, double& logDet, arma::uword n) {
  const arma::uword q = capacitance.n_rows;
  double trace = 0.0;
  for (arma::uword j = 0; j < q; ++j) trace += capacitance.at(j, j);
  const double bound = std::max(
      kMaxCapacitanceTrace,
      kMaxCapacitanceTracePerRow * static_cast<double>(n));
  if (!(trace <= bound)) return false;
  // M >= I, so every pivot is at least 1 and their product, below
  // trace^q, cannot overflow: one logarithm of it.
  double product = 1.0;
  for (arma::uword j = 0; j < q; ++j) {
    double diag = capacitance.at(j, j);
    for (arma::uword k = 0; k < j; ++k)
      diag -= capacitance.at(j, k) * capacitance.at(j, k);
    if (!(diag > 0.0)) return false;
    product *= diag;
    diag = std::sqrt(diag);
    capacitance.at(j, j) = diag;
    for (arma::uword i = j + 1; i < q; ++i) {
      double total = capacitance.at(i, j);
      for (arma::uword k = 0; k < j; ++k)
        total -= capacitance.at(i, k) * capacitance.at(j, k);
      capacitance.at(i, j) = total / diag;
    }
  }
  logDet = std::log(product);
  return true;
}

// R equivalent, with D = L L' and R = U'U:
//   A <- backsolve(U, Z %*% L, transpose = TRUE)
//   b <- backsolve(U, difference, transpose = TRUE)
//   M <- diag(q) + crossprod(A); x <- solve(M, crossprod(A, b))
//   -n / 2 * log(2 * pi) - (log(det(R)) + log(det(M))) / 2 -
//     (sum((b - A %*% x)^2) + sum(x^2)) / 2
// The quadratic form d' V^-1 d = b'b - b'A x is taken as the minimum of
// |b - A x|^2 + |x|^2, a sum of squares that cannot cancel, and which a
// slightly inaccurate x changes only to second order.
bool LowRankGaussian::LogPdf(const arma::vec& difference, const arma::mat& Z,
                             double& out) {
  return Prepare(Z) && LogPdfPrepared(difference, out);
}

// The part that depends on Z alone: A, the capacitance matrix's Cholesky
// factor and its log-determinant.
bool LowRankGaussian::Prepare(const arma::mat& Z) {
  prepared_ = false;
  if (!usable_ || Z.n_rows != n_ || Z.n_cols != q_) return false;
  const arma::uword n = n_, q = q_;
  double* a = a_.memptr();
  // A <- Z %*% L, L lower triangular.
  for (arma::uword j = 0; j < q; ++j) {
    double* col = a + j * n;
    for (arma::uword i = 0; i < n; ++i) col[i] = 0.0;
    for (arma::uword k = j; k < q; ++k) {
      const double l = factorD_.at(k, j);
      const double* z = Z.colptr(k);
      for (arma::uword i = 0; i < n; ++i) col[i] += z[i] * l;
    }
  }
  if (diagonal_) {
    for (arma::uword j = 0; j < q; ++j) {
      double* col = a + j * n;
      for (arma::uword i = 0; i < n; ++i) col[i] *= invSqrtR_[i];
    }
  } else {
    ForwardSolveTransposed(factorR_, a, n, q);
  }

  // M <- I + A'A (lower triangle).
  for (arma::uword j = 0; j < q; ++j) {
    const double* aj = a + j * n;
    for (arma::uword k = j; k < q; ++k) {
      const double* ak = a + k * n;
      double total = 0.0;
      for (arma::uword i = 0; i < n; ++i) total += aj[i] * ak[i];
      capacitance_.at(k, j) = total + (k == j ? 1.0 : 0.0);
    }
  }
  if (!FactorCapacitance(capacitance_, logDetM_, n_)) return false;
  prepared_ = true;
  return true;
}

// The part that depends on the difference, after Prepare(Z): b, c <- A'b,
// x <- t(G) \ (G \ c) in c, and the quadratic form.
bool LowRankGaussian::LogPdfPrepared(const arma::vec& difference,
                                     double& out) {
  if (!prepared_ || difference.n_elem != n_) return false;
  const arma::uword n = n_, q = q_;
  const double* a = a_.memptr();
  double* b = b_.memptr();
  if (diagonal_) {
    for (arma::uword i = 0; i < n; ++i) b[i] = difference[i] * invSqrtR_[i];
  } else {
    for (arma::uword i = 0; i < n; ++i) b[i] = difference[i];
    ForwardSolveTransposed(factorR_, b, n, 1);
  }
  for (arma::uword j = 0; j < q; ++j) {
    const double* aj = a + j * n;
    double total = 0.0;
    for (arma::uword i = 0; i < n; ++i) total += aj[i] * b[i];
    c_[j] = total;
  }
  const double logDetM = logDetM_;
  double* x = c_.memptr();
  CholeskySolveInPlace(capacitance_, x, q);

  double quadratic = 0.0;
  for (arma::uword i = 0; i < q; ++i) quadratic += x[i] * x[i];
  for (arma::uword i = 0; i < n; ++i) {
    double r = b[i];
    for (arma::uword j = 0; j < q; ++j) r -= a[j * n + i] * x[j];
    quadratic += r * r;
  }

  out = LowRankLogPdf(n, logDetR_, logDetM, quadratic);
  return std::isfinite(out);
}

}  // namespace zentrovaKit
