// The posterior of w averaged over draws of the model's parameters, each draw's prior normalised over the range of w.
#include "mixture.h"

#include "design_matrices.h"
#include "low_rank.h"
#include "mvn_density.h"
#include "posterior.h"
#include "summary.h"

#include <RcppNumerical.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace zentrovaKit {

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// log of the survival factor of one draw at w. R equivalent:
//   cw <- survCovariates; cw[1, 3] <- cw[1, 3] - w
//   -(survTimeBase + w)^survShape * exp(sum(cw * survCoefs))
double LogSurvival(const arma::mat& covariates, const arma::vec& coefs,
                   double shape, double timeBase, double w) {
  double linear = 0.0;
  for (arma::uword j = 0; j < coefs.n_elem; ++j)
    linear += (j == 2 ? covariates[j] - w : covariates[j]) * coefs[j];
  return -std::pow(timeBase + w, shape) * std::exp(linear);
}

// exp(log survival - shift) for the integrator.
class ScaledSurvival : public Numer::Func {
public:
  ScaledSurvival(const arma::mat& covariates, const arma::vec& coefs,
                 double shape, double timeBase, double shift)
      : covariates_(covariates), coefs_(coefs), shape_(shape),
        timeBase_(timeBase), shift_(shift) {}
  double operator()(const double& w) const override {
    return std::exp(LogSurvival(covariates_, coefs_, shape_, timeBase_, w) -
                    shift_);
  }

private:
  const arma::mat& covariates_;
  const arma::vec& coefs_;
  const double shape_, timeBase_, shift_;
};

// log of the integral of the survival factor over [lower, upper]: the
// integrand is rescaled by its largest value on a grid, so that a factor
// far below 1 over the whole range (an old person, a large hazard) keeps
// its full relative accuracy. NaN when the factor is not finite somewhere.
double LogPriorMass(const arma::mat& covariates, const arma::vec& coefs,
                    double shape, double timeBase, double lower,
                    double upper) {
  constexpr int kGrid = 256;
  double shift = -kInf;
  for (int i = 0; i <= kGrid; ++i) {
    const double w = lower + (upper - lower) * i / kGrid;
    const double g = LogSurvival(covariates, coefs, shape, timeBase, w);
    if (std::isnan(g) || g == kInf) return kNaN;
    shift = std::max(shift, g);
  }
  if (shift == -kInf) return -kInf;
  const ScaledSurvival f(covariates, coefs, shape, timeBase, shift);
  double errorEstimate = 0.0;
  int errorCode = 0;
  const double value = Numer::integrate(
      f, lower, upper, errorEstimate, errorCode, 200, 0.0, 1e-11,
      Numer::Integrator<double>::GaussKronrod21);
  if (!(value > 0.0) || !std::isfinite(value)) return kNaN;
  return shift + std::log(value);
}

bool AllFinite(const arma::vec& x) {
  for (arma::uword i = 0; i < x.n_elem; ++i)
    if (!std::isfinite(x[i])) return false;
  return true;
}

// Column k of a matrix element of draws, as a vector of length rows.
arma::vec DrawColumn(const Rcpp::List& draws, const char* name,
                     arma::uword rows, int k) {
  const Rcpp::NumericMatrix m = draws[name];
  if (static_cast<arma::uword>(m.nrow()) != rows)
    Rcpp::stop("draws$%s must have %u rows, not %d", name, rows, m.nrow());
  arma::vec out(rows);
  for (arma::uword i = 0; i < rows; ++i) out[i] = m(i, k);
  return out;
}

}  // namespace

// Draws: a named list of K columns each, "fixedCoefs" (p x K), "randEffCov"
// (q * q x K, each column a covariance in column-major order),
// "residualCov" (n * n x K), "survCoefs" (k x K), and the vectors
// "survShape" and "survTimeBase" (K), and optionally "weights" (K, >= 0).
// The subject's own values of these
// inputs are not used; its designs, data and survival covariates are.
//
// With p_k(y | w) the likelihood and S_k(w) the survival factor of draw k,
// and Z_k the integral of S_k over [lower, upper], the log density is
//   log(sum_k a_k p_k(y | w) S_k(w) / Z_k),
// with a_k the weights scaled to sum to 1 (1 / K without them),
// by a log-sum-exp over the draws. R equivalent:
//   l <- sapply(draws, function(d) loglik(w, d) + logS(w, d) - logZ(d))
//   l <- l + log(a); max(l) + log(sum(exp(l - max(l))))
class MixtureDensity : public LogDensity {
public:
  MixtureDensity(const ModelInputs& inputs, const Rcpp::List& draws,
                 double lower, double upper);
  double Log(const double& w) override;
  void AppendKinks(std::vector<double>& out) const override {
    AppendDesignKinks(cd4_, out);
    AppendDesignKinks(vl_, out);
  }

private:
  struct Draw {
    arma::vec survCoefs;
    arma::mat randEffCov, residualCov;
    double survShape = kNaN, survTimeBase = kNaN, logPriorMass = kNaN;
    std::unique_ptr<LowRankGaussian> lowRank;  // null: plain Cholesky of V
    // The draw whose covariances this one shares (itself if none): the
    // factorisations that depend on the covariances and Z are made once
    // per offset for all draws that share them.
    std::size_t leader = 0;
    bool prepared = false;  // at the current offset (leaders only)
    // A residual covariance with one variance for the viral-load rows and
    // one for the CD4 rows, and a positive definite randEffCov: then the
    // likelihood needs only Z'Z of each block, shared by all draws, and
    // O(n q + q^3) work of its own (BlockLogPdf).
    bool block = false;
    double invVarVL = 0.0, invVarCD4 = 0.0, logDetR = 0.0;
    arma::mat factorD;  // lower L with randEffCov = L L'
  };

  bool BlockLogPdf(const Draw& draw, const arma::mat& Z, double& out);
  void CheckBlock(Draw& draw) const;

  const ModelInputs& in_;
  FixedDesignUpdater cd4_, vl_;
  RandEffDesignUpdater randEff_;
  arma::uword nCD4_, nVL_, n_;
  std::vector<Draw> draws_;
  arma::mat cd4Coefs_, vlCoefs_;  // one column per draw
  arma::mat cd4Means_, vlMeans_;  // the designs times them, at one w
  arma::vec difference_, terms_;
  arma::vec logWeights_;  // log of each draw's weight; they sum to 1
  arma::mat covariance_;
  bool anyBlock_ = false;
  arma::mat gramVL_, gramCD4_;  // Z'Z of the viral-load and the CD4 rows
  arma::vec u_, c_, v_;
};

void MixtureDensity::CheckBlock(Draw& draw) const {
  const arma::mat& r = draw.residualCov;
  const double vl = nVL_ > 0 ? r(0, 0) : 1.0;
  const double cd4 = nCD4_ > 0 ? r(nVL_, nVL_) : 1.0;
  if (!(vl > 0.0) || !(cd4 > 0.0) || !std::isfinite(vl) || !std::isfinite(cd4))
    return;
  for (arma::uword j = 0; j < n_; ++j)
    for (arma::uword i = 0; i < n_; ++i)
      if (r(i, j) != (i != j ? 0.0 : (i < nVL_ ? vl : cd4))) return;
  if (!(std::min(vl, cd4) >= kMinRatioR * std::max(vl, cd4))) return;
  const arma::mat& d = draw.randEffCov;
  if (d.n_rows == 0) return;
  for (arma::uword j = 0; j < d.n_cols; ++j)
    for (arma::uword i = 0; i < d.n_rows; ++i)
      if (!std::isfinite(d(i, j)) || d(i, j) != d(j, i)) return;
  if (!arma::chol(draw.factorD, d, "lower")) return;
  draw.invVarVL = 1.0 / vl;
  draw.invVarCD4 = 1.0 / cd4;
  draw.logDetR = static_cast<double>(nVL_) * std::log(vl) +
                 static_cast<double>(nCD4_) * std::log(cd4);
  draw.block = true;
}

// R equivalent, with D = L L' and R = diag(1 / invVar):
//   M <- diag(q) + t(L) %*% crossprod(Z, Z / diag(R)) %*% L
//   x <- solve(M, t(L) %*% crossprod(Z, difference / diag(R)))
//   r <- (difference - Z %*% (L %*% x)) / sqrt(diag(R))
//   -n / 2 * log(2 * pi) - (log(det(R)) + log(det(M))) / 2 -
//     (sum(r^2) + sum(x^2)) / 2
// the low-rank form of the single posterior with its Z-only work shared.
bool MixtureDensity::BlockLogPdf(const Draw& draw, const arma::mat& Z,
                                 double& out) {
  const arma::uword q = Z.n_cols;
  const arma::mat& L = draw.factorD;
  arma::mat G =
      L.t() * (gramVL_ * draw.invVarVL + gramCD4_ * draw.invVarCD4) * L;
  G.diag() += 1.0;
  double logDetM = 0.0;
  if (!FactorCapacitance(G, logDetM)) return false;
  // u <- Z' R^-1 difference, c <- L' u, x <- M^-1 c.
  u_.zeros(q);
  for (arma::uword j = 0; j < q; ++j) {
    const double* z = Z.colptr(j);
    double vl = 0.0, cd4 = 0.0;
    for (arma::uword i = 0; i < nVL_; ++i) vl += z[i] * difference_[i];
    for (arma::uword i = nVL_; i < n_; ++i) cd4 += z[i] * difference_[i];
    u_[j] = vl * draw.invVarVL + cd4 * draw.invVarCD4;
  }
  c_ = L.t() * u_;
  CholeskySolveInPlace(G, c_.memptr(), q);
  v_ = L * c_;
  double quadratic = 0.0;
  for (arma::uword i = 0; i < q; ++i) quadratic += c_[i] * c_[i];
  for (arma::uword i = 0; i < n_; ++i) {
    double r = difference_[i];
    for (arma::uword j = 0; j < q; ++j) r -= Z(i, j) * v_[j];
    quadratic += r * r * (i < nVL_ ? draw.invVarVL : draw.invVarCD4);
  }
  out = LowRankLogPdf(n_, draw.logDetR, logDetM, quadratic);
  return std::isfinite(out);
}

MixtureDensity::MixtureDensity(const ModelInputs& inputs,
                               const Rcpp::List& draws, double lower,
                               double upper)
    : in_(inputs),
      cd4_(inputs.cd4Model, inputs.cd4Data, FixedDesignUpdater::kCD4,
           Wording::kNamed),
      vl_(inputs.vlModel, inputs.vlData, FixedDesignUpdater::kVL,
          Wording::kNamed),
      randEff_(inputs.randEffModel, inputs.randEffData, Wording::kNamed),
      nCD4_(cd4_.n_rows()), nVL_(vl_.n_rows()), n_(nCD4_ + nVL_) {
  const char* names[] = {"fixedCoefs", "randEffCov", "residualCov",
                         "survCoefs", "survShape", "survTimeBase"};
  for (const char* name : names)
    if (!draws.containsElementNamed(name))
      Rcpp::stop("draws has no element \"%s\"", name);
  const Rcpp::NumericVector shapes = draws["survShape"];
  const Rcpp::NumericVector bases = draws["survTimeBase"];
  const int K = shapes.size();
  if (K < 1) Rcpp::stop("draws must hold at least one draw");
  if (bases.size() != K)
    Rcpp::stop("draws$survTimeBase must have %d elements, not %d", K,
               static_cast<int>(bases.size()));
  const Rcpp::NumericMatrix fixed = draws["fixedCoefs"];
  const Rcpp::NumericMatrix randEff = draws["randEffCov"];
  const Rcpp::NumericMatrix residual = draws["residualCov"];
  const Rcpp::NumericMatrix surv = draws["survCoefs"];
  if (fixed.ncol() != K || randEff.ncol() != K || residual.ncol() != K ||
      surv.ncol() != K)
    Rcpp::stop("every element of draws must have one column per draw (%d)", K);

  // Optional weights of the draws (a mixture over the levels of an
  // unknown covariate weighs its levels); equal weights without them.
  logWeights_.set_size(K);
  logWeights_.fill(-std::log(static_cast<double>(K)));
  if (draws.containsElementNamed("weights")) {
    const Rcpp::NumericVector weights = draws["weights"];
    if (weights.size() != K)
      Rcpp::stop("draws$weights must have %d elements, not %d", K,
                 static_cast<int>(weights.size()));
    double total = 0.0;
    for (int d = 0; d < K; ++d) {
      if (!(weights[d] >= 0.0) || !std::isfinite(weights[d]))
        Rcpp::stop("draws$weights must be finite and >= 0, but weight %d "
                   "is %g", d + 1, weights[d]);
      total += weights[d];
    }
    if (!(total > 0.0)) Rcpp::stop("draws$weights must not all be 0");
    for (int d = 0; d < K; ++d) logWeights_[d] = std::log(weights[d] / total);
  }
  const arma::uword pCD4 = cd4_.n_cols(), pVL = vl_.n_cols(),
                    q = randEff_.n_cols(), k = in_.survCovariates.n_elem;
  draws_.resize(K);
  cd4Coefs_.set_size(pCD4, K);
  vlCoefs_.set_size(pVL, K);
  for (int d = 0; d < K; ++d) {
    Draw& draw = draws_[d];
    const arma::vec beta = DrawColumn(draws, "fixedCoefs", pCD4 + pVL, d);
    cd4Coefs_.col(d) = beta.head(pCD4);
    vlCoefs_.col(d) = beta.tail(pVL);
    draw.randEffCov = arma::reshape(DrawColumn(draws, "randEffCov", q * q, d), q, q);
    draw.residualCov =
        arma::reshape(DrawColumn(draws, "residualCov", n_ * n_, d), n_, n_);
    draw.survCoefs = DrawColumn(draws, "survCoefs", k, d);
    draw.survShape = shapes[d];
    draw.survTimeBase = bases[d];
    if (!AllFinite(beta) || !AllFinite(draw.survCoefs) ||
        !std::isfinite(draw.survShape) || !std::isfinite(draw.survTimeBase))
      Rcpp::stop("draw %d: the coefficients must be finite", d + 1);
    draw.logPriorMass =
        LogPriorMass(in_.survCovariates, draw.survCoefs, draw.survShape,
                     draw.survTimeBase, lower, upper);
    if (!std::isfinite(draw.logPriorMass))
      Rcpp::stop("draw %d: the survival factor cannot be normalised over "
                 "[%g, %g] (its integral is %s)",
                 d + 1, lower, upper,
                 std::isnan(draw.logPriorMass) ? "not finite" : "0");
    draw.leader = d;
    // Draws that leave the covariances alone share them; comparing with the
    // first draw and the one before catches that without a quadratic search.
    const std::size_t candidates[] = {0, d > 0 ? draws_[d - 1].leader : 0};
    for (std::size_t c : candidates) {
      if (static_cast<int>(c) >= d) continue;
      const Draw& other = draws_[c];
      if (arma::approx_equal(other.randEffCov, draw.randEffCov, "absdiff", 0.0) &&
          arma::approx_equal(other.residualCov, draw.residualCov, "absdiff", 0.0)) {
        draw.leader = c;
        break;
      }
    }
    if (n_ > 0 && draw.leader == static_cast<std::size_t>(d)) {
      draw.lowRank.reset(new LowRankGaussian(draw.randEffCov, draw.residualCov));
      if (!draw.lowRank->Usable()) draw.lowRank.reset();
    }
  }
  // Draws whose covariances are their own take the block form where they
  // can and where it pays (its fixed cost per draw, of order q^3, is
  // measured to beat the low-rank form's n q^2 from about 10 q
  // measurements on); those that share them share one low-rank
  // factorisation instead, which is cheaper per draw.
  std::vector<int> sharing(K, 0);
  for (int d = 0; d < K; ++d) ++sharing[draws_[d].leader];
  const bool blockPays = n_ >= 10 * randEff_.n_cols();
  for (int d = 0; d < K && n_ > 0 && K > 1 && blockPays; ++d) {
    Draw& draw = draws_[d];
    if (draw.leader != static_cast<std::size_t>(d) || sharing[d] > 1) continue;
    CheckBlock(draw);
    anyBlock_ = anyBlock_ || draw.block;
  }
  difference_.set_size(n_);
  terms_.set_size(K);
  covariance_.set_size(n_, n_);
}

double MixtureDensity::Log(const double& w) {
  // The designs depend on w and the person only: built once for all draws.
  const arma::mat& cd4Design = cd4_.Update(w);
  const arma::mat& vlDesign = vl_.Update(w);
  const arma::mat& randEffDesign = randEff_.Update(w);
  // The means of all draws in one product per design.
  if (nCD4_ > 0) cd4Means_ = cd4Design * cd4Coefs_;
  if (nVL_ > 0) vlMeans_ = vlDesign * vlCoefs_;
  if (anyBlock_) {
    const arma::uword q = randEffDesign.n_cols;
    gramVL_.zeros(q, q);
    gramCD4_.zeros(q, q);
    if (nVL_ > 0) {
      const auto z = randEffDesign.rows(0, nVL_ - 1);
      gramVL_ = z.t() * z;
    }
    if (nCD4_ > 0) {
      const auto z = randEffDesign.rows(nVL_, n_ - 1);
      gramCD4_ = z.t() * z;
    }
  }
  // The shared low-rank factorisation, for the draws that do not take the
  // block form (or whose block form fails at this offset).
  for (Draw& draw : draws_) draw.prepared = false;
  for (std::size_t d = 0; d < draws_.size(); ++d) {
    Draw& leader = draws_[draws_[d].leader];
    if (!draws_[d].block && leader.lowRank && !leader.prepared)
      leader.prepared = leader.lowRank->Prepare(randEffDesign);
  }
  double highest = -kInf;
  for (std::size_t d = 0; d < draws_.size(); ++d) {
    Draw& draw = draws_[d];
    Draw& shared = draws_[draw.leader];
    double logLikelihood = 0.0;
    if (n_ > 0) {
      const double* vlMean = nVL_ > 0 ? vlMeans_.colptr(d) : nullptr;
      const double* cd4Mean = nCD4_ > 0 ? cd4Means_.colptr(d) : nullptr;
      for (arma::uword i = 0; i < nVL_; ++i)
        difference_[i] = in_.y[i] - vlMean[i];
      for (arma::uword i = 0; i < nCD4_; ++i)
        difference_[nVL_ + i] = in_.y[nVL_ + i] - cd4Mean[i];
      bool done = draw.block && BlockLogPdf(draw, randEffDesign, logLikelihood);
      if (!done && shared.lowRank && !shared.prepared)
        shared.prepared = shared.lowRank->Prepare(randEffDesign);
      if (!done && (!shared.prepared ||
                    !shared.lowRank->LogPdfPrepared(difference_, logLikelihood))) {
        covariance_ = randEffDesign * shared.randEffCov * randEffDesign.t();
        covariance_ += shared.residualCov;
        logLikelihood = LogMVNPdfInPlace(difference_, covariance_);
      }
    }
    const double t = logLikelihood +
                     LogSurvival(in_.survCovariates, draw.survCoefs,
                                 draw.survShape, draw.survTimeBase, w) -
                     draw.logPriorMass + logWeights_[d];
    if (std::isnan(t)) return kNaN;
    terms_[d] = t;
    highest = std::max(highest, t);
  }
  if (highest == -kInf || highest == kInf) return highest;
  double total = 0.0;
  for (std::size_t d = 0; d < draws_.size(); ++d)
    total += std::exp(terms_[d] - highest);
  return highest + std::log(total);
}

namespace {

void CheckLimits(double lower, double upper) {
  if (!std::isfinite(lower) || !std::isfinite(upper) || !(lower < upper))
    Rcpp::stop("lower and upper must be finite with lower < upper, not %g "
               "and %g", lower, upper);
}

}  // namespace

}  // namespace zentrovaKit

// The person's own inputs are checked first, by one evaluation of the plain
// posterior, so that a bad subject fails with the usual messages.
Rcpp::List SummariseMixturePostW(const Rcpp::List& settings,
                                 const Rcpp::List& draws,
                                 const zentrovaKit::ModelInputs& model) {
  const double lower = Rcpp::as<double>(settings["lower"]);
  const double upper = Rcpp::as<double>(settings["upper"]);
  zentrovaKit::CheckLimits(lower, upper);
  zentrovaKit::PosteriorDensity(model, true, zentrovaKit::Wording::kNamed)
      .Log(lower);
  zentrovaKit::MixtureDensity density(model, draws, lower, upper);
  return zentrovaKit::SummariseLogDensity(settings, density);
}

Rcpp::NumericVector LogMixturePostW(const arma::vec& ws, const double& lower,
                                    const double& upper,
                                    const Rcpp::List& draws,
                                    const zentrovaKit::ModelInputs& model) {
  zentrovaKit::CheckLimits(lower, upper);
  zentrovaKit::PosteriorDensity(model, true, zentrovaKit::Wording::kNamed)
      .Log(lower);
  zentrovaKit::MixtureDensity density(model, draws, lower, upper);
  return zentrovaKit::LogValues(density, ws);
}
