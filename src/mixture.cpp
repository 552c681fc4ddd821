// The posterior of w averaged over draws of the model's parameters, each draw's prior normalised over the range of w.
#include "mixture.h"

#include "capacitance_batch.h"
#include "design_matrices.h"
#include "draw_means.h"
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

// exp(log survival - shift) for the integrator, by LogSurvival itself.
class PowScaledSurvival : public Numer::Func {
public:
  PowScaledSurvival(const arma::mat& covariates, const arma::vec& coefs,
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

// exp(log survival - shift) for the integrator, with the survival factor
// as -exp(shape * log(timeBase + w) + a - w b) (see LogPriorMass).
class ScaledSurvival : public Numer::Func {
public:
  ScaledSurvival(double a, double b, double shape, double timeBase,
                 double shift)
      : a_(a), b_(b), shape_(shape), timeBase_(timeBase), shift_(shift) {}
  double operator()(const double& w) const override {
    return std::exp(
        -std::exp(shape_ * std::log(timeBase_ + w) + a_ - w * b_) - shift_);
  }

private:
  const double a_, b_, shape_, timeBase_, shift_;
};

// log of the integral of the survival factor over [lower, upper]: the
// integrand is rescaled by its largest value on a grid, so that a factor
// far below 1 over the whole range (an old person, a large hazard) keeps
// its full relative accuracy. NaN when the factor is not finite somewhere.
// The factor is -exp(shape * log(timeBase + w) + a - w b) with a - w b the
// linear part, so the grid needs no exp: its largest value is where that
// argument is smallest. A time base that reaches 0 on the range takes
// LogSurvival's pow throughout.
double LogPriorMass(const arma::mat& covariates, const arma::vec& coefs,
                    double shape, double timeBase, double lower,
                    double upper) {
  constexpr int kGrid = 256;
  double a = 0.0;
  for (arma::uword j = 0; j < coefs.n_elem; ++j) a += covariates[j] * coefs[j];
  const double b = coefs.n_elem > 2 ? coefs[2] : 0.0;
  double shift = -kInf;
  double errorEstimate = 0.0;
  int errorCode = 0;
  double value = kNaN;
  if (timeBase + lower > 0.0) {
    double smallest = kInf;
    for (int i = 0; i <= kGrid; ++i) {
      const double w = lower + (upper - lower) * i / kGrid;
      const double argument = shape * std::log(timeBase + w) + a - w * b;
      if (std::isnan(argument)) return kNaN;
      smallest = std::min(smallest, argument);
    }
    shift = -std::exp(smallest);
    if (shift == -kInf) return -kInf;
    const ScaledSurvival f(a, b, shape, timeBase, shift);
    value = Numer::integrate(f, lower, upper, errorEstimate, errorCode, 200,
                             0.0, 1e-11,
                             Numer::Integrator<double>::GaussKronrod21);
  } else {
    for (int i = 0; i <= kGrid; ++i) {
      const double w = lower + (upper - lower) * i / kGrid;
      const double g = LogSurvival(covariates, coefs, shape, timeBase, w);
      if (std::isnan(g) || g == kInf) return kNaN;
      shift = std::max(shift, g);
    }
    if (shift == -kInf) return -kInf;
    const PowScaledSurvival f(covariates, coefs, shape, timeBase, shift);
    value = Numer::integrate(f, lower, upper, errorEstimate, errorCode, 200,
                             0.0, 1e-11,
                             Numer::Integrator<double>::GaussKronrod21);
  }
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

// The residual variance of the viral-load rows and that of the CD4 rows, when
// the residual covariance of every draw has that form: "residualVar" (2 x K).
bool HasResidualVariances(const Rcpp::List& draws) {
  return draws.containsElementNamed("residualVar");
}

}  // namespace

// Draws: a named list of K columns each, "fixedCoefs" (p x K), "randEffCov"
// (q * q x K, each column a covariance in column-major order), either
// "residualCov" (n * n x K) or "residualVar" (2 x K: the variance of the
// viral-load rows, then that of the CD4 rows, of a diagonal residual
// covariance), "survCoefs" (k x K), and the vectors "survShape" and
// "survTimeBase" (K), and optionally "weights" (K, >= 0). The subject's own
// values of these inputs are not used; its designs, data and survival
// covariates are.
//
// With p_k(y | w) the likelihood and S_k(w) the survival factor of draw k,
// and Z_k the integral of S_k over [lower, upper], the log density is
//   log(sum_k a_k p_k(y | w) S_k(w) / Z_k),
// with a_k the weights scaled to sum to 1 (1 / K without them), by a
// log-sum-exp over the draws. R equivalent:
//   l <- sapply(draws, function(d) loglik(w, d) + logS(w, d) - logZ(d))
//   l <- l + log(a); max(l) + log(sum(exp(l - max(l))))
// One draw is the plain posterior of its parameters, shifted by -log Z_1,
// and takes the plain posterior's path.
class MixtureDensity : public LogDensity {
public:
  MixtureDensity(const ModelInputs& inputs, const Rcpp::List& draws,
                 double lower, double upper);
  double Log(const double& w) override;
  void AppendKinks(std::vector<double>& out) const override;

private:
  // The covariances of one or more draws, and what is factorised of them
  // once per offset for all the draws that share them.
  struct Covariances {
    arma::mat randEffCov;
    arma::mat residualCov;  // n x n; empty for two variances until needed
    bool twoVariances = false;
    double varVL = kNaN, varCD4 = kNaN;
    // The block form: two positive variances and a positive definite
    // randEffCov. The likelihood then needs of each block of rows only
    // Z'Z (shared by all draws) and O(n q + q^3) work of its own, or, in
    // the Gram form, O(p^2 + q^3) work that does not grow with n.
    bool block = false;
    double invVarVL = 0.0, invVarCD4 = 0.0, logDetR = 0.0;
    arma::mat factorD;  // lower L with randEffCov = L L'
    std::size_t projection = 0;  // its entry of projections_ (block form)
    std::unique_ptr<LowRankGaussian> lowRank;  // null: plain Cholesky of V
    // At the current offset: the low-rank form prepared for its Z, and the
    // block form's capacitance factor.
    bool prepared = false;
    bool capacitanceReady = false;
    long preparedAt = -1;  // the evaluation it was prepared for
    arma::mat capacitance;
    double logDetM = 0.0;
  };
  // L' (Z'Z) L of each block of rows for one random-effects factor L,
  // formed once per offset for every entry with that randEffCov: the
  // capacitance matrix of an entry is then I + vl / var_vl + cd4 / var_cd4.
  struct Projection {
    std::size_t owner = 0;  // the entry whose factorD is L
    arma::mat vl, cd4;      // lower triangles, q x q
  };
  struct Draw {
    arma::vec survCoefs;
    double survShape = kNaN, survTimeBase = kNaN, logPriorMass = kNaN;
    double survLinear = 0.0, survSlope = 0.0;  // sum(cw * coefs) = a - w b
    std::size_t covariances = 0;  // its entry of covariances_
  };

  void ReadCovariances(const Rcpp::List& draws, int d, Draw& draw);
  void CheckBlock(Covariances& c) const;
  const arma::mat& DenseResidual(Covariances& c);
  void PrepareCapacitance(Covariances& c, const arma::mat& Z);
  void GramTerms(const arma::mat& cd4Design, const arma::mat& vlDesign,
                 const arma::mat& Z);
  double BlockQuadratic(const Covariances& c, double dRd, bool& ok);
  void Difference(std::size_t d, const arma::mat& cd4Design,
                  const arma::mat& vlDesign);
  bool DirectBlockLogPdf(const Covariances& c, const arma::mat& Z,
                         double& out);
  double DrawLogLikelihood(std::size_t d, const arma::mat& cd4Design,
                           const arma::mat& vlDesign, const arma::mat& Z);

  const ModelInputs& in_;
  FixedDesignUpdater cd4_, vl_;
  RandEffDesignUpdater randEff_;
  arma::uword nCD4_, nVL_, n_, q_;
  std::vector<Draw> draws_;
  std::vector<Covariances> covariances_;
  std::vector<Projection> projections_;
  void Project(Projection& projection);
  arma::mat cd4Coefs_, vlCoefs_;  // one column per draw
  // The residuals of all draws at one w, by design.
  DrawMeans cd4Means_, vlMeans_;
  const arma::mat* cd4Residuals_ = nullptr;
  const arma::mat* vlResiduals_ = nullptr;
  bool residualsReady_ = false;
  // sqVL_ ... zdCD4_ below hold this w's values (either form).
  bool termsReady_ = false;
  void DirectTerms(const arma::mat& Z);
  // The survival factor of all draws at w by one exp each when they share
  // survTimeBase: log(base + w) once, the linear part as a - w b.
  bool sameTimeBase_ = false;
  double DrawLogSurvival(const Draw& draw, double logTime,
                         double w) const;
  arma::vec difference_, terms_, u_, x_, c_;
  arma::vec logWeights_;  // log of each draw's weight; they sum to 1
  arma::mat covariance_;
  bool anyBlock_ = false, anyOther_ = false;
  arma::mat gramVL_, gramCD4_;  // Z'Z of the viral-load and the CD4 rows

  // The Gram form, chosen when n is large enough for it to pay: every draw's
  // residual and Z' R^-1 residual from products of the designs formed once
  // per offset. With beta0 the draws' mean coefficients, d0 = y - X beta0
  // and delta_k = beta_k - beta0, block by block:
  //   |d_k|^2 = |d0|^2 - 2 delta_k' X'd0 + delta_k' X'X delta_k
  //   Z'd_k = Z'd0 - Z'X delta_k
  bool gram_ = false;
  arma::vec cd4Mean0_, vlMean0_;      // beta0, by block
  arma::mat cd4Delta_, vlDelta_;      // delta_k, one column per draw
  arma::rowvec sqVL_, sqCD4_;         // |d_k|^2 of each block, per draw
  arma::mat zdVL_, zdCD4_;            // Z'd_k of each block (q x K)
  arma::mat zdT_;                     // one of them, K x q, while formed

  // Every draw of the block form with one random-effects factor: their
  // likelihoods side by side (the usual draws, which move the fixed effects
  // and the residual variances). Draws it cannot trust take their own path.
  bool batched_ = false;
  CapacitanceBatch batch_;
  std::vector<double> batchOut_;
  std::vector<char> batchOk_;
  long evaluation_ = 0;
  void Prepare(Covariances& c, const arma::mat& Z);

  // One draw: the plain posterior of its parameters.
  struct Single;
  std::unique_ptr<Single> single_;
};

struct MixtureDensity::Single {
  arma::mat fixedCoefs, survCoefs, randEffCov, residualCov;
  double survShape, survTimeBase;
  std::unique_ptr<ModelInputs> inputs;
  std::unique_ptr<PosteriorDensity> density;
};

void MixtureDensity::CheckBlock(Covariances& c) const {
  if (!c.twoVariances) return;
  const double vl = nVL_ > 0 ? c.varVL : 1.0;
  const double cd4 = nCD4_ > 0 ? c.varCD4 : 1.0;
  if (!(vl > 0.0) || !(cd4 > 0.0) || !std::isfinite(vl) || !std::isfinite(cd4))
    return;
  if (!(std::min(vl, cd4) >= kMinRatioR * std::max(vl, cd4))) return;
  const arma::mat& d = c.randEffCov;
  if (d.n_rows == 0) return;
  for (arma::uword j = 0; j < d.n_cols; ++j)
    for (arma::uword i = 0; i < d.n_rows; ++i)
      if (!std::isfinite(d(i, j)) || d(i, j) != d(j, i)) return;
  if (!arma::chol(c.factorD, d, "lower")) return;
  c.invVarVL = 1.0 / vl;
  c.invVarCD4 = 1.0 / cd4;
  c.logDetR = static_cast<double>(nVL_) * std::log(vl) +
              static_cast<double>(nCD4_) * std::log(cd4);
  c.capacitance.set_size(q_, q_);
  c.block = true;
}

// The residual covariance as a matrix, for the forms that need one.
const arma::mat& MixtureDensity::DenseResidual(Covariances& c) {
  if (c.residualCov.n_rows != n_) {
    c.residualCov.zeros(n_, n_);
    for (arma::uword i = 0; i < n_; ++i)
      c.residualCov(i, i) = i < nVL_ ? c.varVL : c.varCD4;
  }
  return c.residualCov;
}

// Reads the covariances of draw d, sharing an entry with an earlier draw
// that has the same ones: comparing with the first entry and the last
// catches draws that leave them alone without a quadratic search.
void MixtureDensity::ReadCovariances(const Rcpp::List& draws, int d,
                                     Draw& draw) {
  const arma::vec randEffCov = DrawColumn(draws, "randEffCov", q_ * q_, d);
  const bool twoVariances = HasResidualVariances(draws);
  double vl = kNaN, cd4 = kNaN;
  const double* residual = nullptr;
  Rcpp::NumericMatrix residualDraws;
  if (twoVariances) {
    const arma::vec v = DrawColumn(draws, "residualVar", 2, d);
    vl = v[0];
    cd4 = v[1];
  } else {
    residualDraws = Rcpp::NumericMatrix(Rcpp::as<SEXP>(draws["residualCov"]));
    if (static_cast<arma::uword>(residualDraws.nrow()) != n_ * n_)
      Rcpp::stop("draws$residualCov must have %u rows, not %d", n_ * n_,
                 residualDraws.nrow());
    residual = residualDraws.begin() +
               static_cast<std::size_t>(d) * static_cast<std::size_t>(n_ * n_);
  }
  auto same = [&](const Covariances& c) {
    if (!std::equal(randEffCov.begin(), randEffCov.end(), c.randEffCov.begin()))
      return false;
    if (twoVariances)
      return (nVL_ == 0 || vl == c.varVL) && (nCD4_ == 0 || cd4 == c.varCD4);
    return std::equal(residual, residual + n_ * n_, c.residualCov.begin());
  };
  if (!covariances_.empty()) {
    if (same(covariances_.front())) { draw.covariances = 0; return; }
    if (same(covariances_.back())) {
      draw.covariances = covariances_.size() - 1;
      return;
    }
  }
  covariances_.emplace_back();
  Covariances& c = covariances_.back();
  draw.covariances = covariances_.size() - 1;
  c.randEffCov = arma::reshape(randEffCov, q_, q_);
  if (twoVariances) {
    c.twoVariances = true;
    c.varVL = vl;
    c.varCD4 = cd4;
  } else {
    c.residualCov = arma::mat(residual, n_, n_);
    // One variance for the viral-load rows and one for the CD4 rows.
    c.varVL = nVL_ > 0 ? c.residualCov(0, 0) : 1.0;
    c.varCD4 = nCD4_ > 0 ? c.residualCov(nVL_, nVL_) : 1.0;
    c.twoVariances = true;
    for (arma::uword j = 0; j < n_ && c.twoVariances; ++j)
      for (arma::uword i = 0; i < n_; ++i)
        if (c.residualCov(i, j) !=
            (i != j ? 0.0 : (i < nVL_ ? c.varVL : c.varCD4))) {
          c.twoVariances = false;
          break;
        }
  }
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
      nCD4_(cd4_.n_rows()), nVL_(vl_.n_rows()), n_(nCD4_ + nVL_),
      q_(randEff_.n_cols()) {
  const char* names[] = {"fixedCoefs", "randEffCov", "survCoefs",
                         "survShape", "survTimeBase"};
  for (const char* name : names)
    if (!draws.containsElementNamed(name))
      Rcpp::stop("draws has no element \"%s\"", name);
  const char* residualName =
      HasResidualVariances(draws) ? "residualVar" : "residualCov";
  if (!draws.containsElementNamed(residualName))
    Rcpp::stop("draws has no element \"residualCov\"");
  const Rcpp::NumericVector shapes = draws["survShape"];
  const Rcpp::NumericVector bases = draws["survTimeBase"];
  const int K = shapes.size();
  if (K < 1) Rcpp::stop("draws must hold at least one draw");
  if (bases.size() != K)
    Rcpp::stop("draws$survTimeBase must have %d elements, not %d", K,
               static_cast<int>(bases.size()));
  const Rcpp::NumericMatrix fixed = draws["fixedCoefs"];
  const Rcpp::NumericMatrix randEff = draws["randEffCov"];
  const Rcpp::NumericMatrix residual = draws[residualName];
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
                    k = in_.survCovariates.n_elem;
  draws_.resize(K);
  cd4Coefs_.set_size(pCD4, K);
  vlCoefs_.set_size(pVL, K);
  for (int d = 0; d < K; ++d) {
    Draw& draw = draws_[d];
    const arma::vec beta = DrawColumn(draws, "fixedCoefs", pCD4 + pVL, d);
    cd4Coefs_.col(d) = beta.head(pCD4);
    vlCoefs_.col(d) = beta.tail(pVL);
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
    ReadCovariances(draws, d, draw);
    for (arma::uword j = 0; j < k; ++j)
      draw.survLinear += in_.survCovariates[j] * draw.survCoefs[j];
    draw.survSlope = k > 2 ? draw.survCoefs[2] : 0.0;
  }
  sameTimeBase_ = true;
  for (const Draw& draw : draws_)
    sameTimeBase_ = sameTimeBase_ && draw.survTimeBase == draws_[0].survTimeBase;

  if (K == 1) {
    // The plain posterior of the draw's parameters, by its own path.
    single_.reset(new Single);
    Single& s = *single_;
    Covariances& c = covariances_.front();
    s.fixedCoefs = arma::join_cols(cd4Coefs_, vlCoefs_);
    s.survCoefs = draws_[0].survCoefs;
    s.randEffCov = c.randEffCov;
    // Two variances given as such: only the diagonal, so that a person of
    // many measurements costs no n x n matrix unless the dense path needs it.
    const bool diagonal = c.twoVariances && c.residualCov.n_rows != n_;
    if (diagonal) {
      s.residualCov.set_size(n_, 1);
      for (arma::uword i = 0; i < n_; ++i)
        s.residualCov[i] = i < nVL_ ? c.varVL : c.varCD4;
    } else {
      s.residualCov = DenseResidual(c);
    }
    s.survShape = draws_[0].survShape;
    s.survTimeBase = draws_[0].survTimeBase;
    s.inputs.reset(new ModelInputs{
        in_.y, in_.survCovariates, s.survTimeBase, s.survCoefs, s.survShape,
        s.fixedCoefs, s.randEffCov, in_.cd4Model, in_.cd4Data, in_.vlModel,
        in_.vlData, in_.randEffModel, in_.randEffData, s.residualCov,
        diagonal});
    s.density.reset(new PosteriorDensity(*s.inputs, true, Wording::kNamed));
    return;
  }

  for (std::size_t e = 0; e < covariances_.size(); ++e) {
    Covariances& c = covariances_[e];
    if (n_ > 0) CheckBlock(c);
    if (c.block) {
      // Entries that differ only in their residual variances share L: the
      // first projection and the last are compared, as for the entries.
      bool shared = false;
      for (std::size_t k : {std::size_t(0), projections_.size() - 1}) {
        if (projections_.empty() || shared) break;
        const Covariances& other = covariances_[projections_[k].owner];
        if (std::equal(c.randEffCov.begin(), c.randEffCov.end(),
                       other.randEffCov.begin())) {
          c.projection = k;
          shared = true;
        }
      }
      if (!shared) {
        projections_.emplace_back();
        projections_.back().owner = e;
        projections_.back().vl.set_size(q_, q_);
        projections_.back().cd4.set_size(q_, q_);
        c.projection = projections_.size() - 1;
      }
    }
    anyBlock_ = anyBlock_ || c.block;
    anyOther_ = anyOther_ || !c.block;
    if (n_ > 0 && !c.block) {
      c.lowRank.reset(new LowRankGaussian(c.randEffCov, DenseResidual(c)));
      if (!c.lowRank->Usable()) c.lowRank.reset();
    }
  }
  batched_ = n_ > 0 && anyBlock_ && !anyOther_ && projections_.size() == 1;
  if (batched_) {
    std::vector<double> invVarVL(K), invVarCD4(K), logDetR(K);
    for (int d = 0; d < K; ++d) {
      const Covariances& c = covariances_[draws_[d].covariances];
      invVarVL[d] = c.invVarVL;
      invVarCD4[d] = c.invVarCD4;
      logDetR[d] = c.logDetR;
    }
    batch_.SetDraws(invVarVL, invVarCD4, logDetR, q_, n_);
  }
  if (nVL_ > 0) vlMeans_ = DrawMeans(vl_, vlCoefs_, in_.y.head(nVL_));
  if (nCD4_ > 0) cd4Means_ = DrawMeans(cd4_, cd4Coefs_, in_.y.tail(nCD4_));
  // The Gram form pays when the n p work per draw of the direct form
  // outweighs the n p^2 work per offset and the p^2 work per draw it costs
  // instead (counted in multiply-adds, p the columns that change with w in
  // the direct form, all columns but the folded ones in the Gram form). A
  // multiply-add of the direct form costs about 0.6 of one of the Gram
  // form (its loops run over the draws, contiguous, and skip the zeros of
  // the designs; measured on 6 to 250 rows and 100 draws).
  if (anyBlock_) {
    const double nv = static_cast<double>(nVL_), nc = static_cast<double>(nCD4_);
    const double pv = static_cast<double>(vlMeans_.ReducedCoefs().n_rows),
                 pc = static_cast<double>(cd4Means_.ReducedCoefs().n_rows);
    const double vv = static_cast<double>(vlMeans_.Varying()),
                 vc = static_cast<double>(cd4Means_.Varying());
    const double q = static_cast<double>(q_), draws = static_cast<double>(K);
    const double direct =
        draws * (nv * vv + nc * vc + (q + 2.0) * (nv + nc) + q * q);
    const double gram = nv * (0.5 * pv * pv + q * pv) +
                        nc * (0.5 * pc * pc + q * pc) +
                        draws * (pv * pv + pc * pc + (q + 2.0) * (pv + pc) +
                                 q * q);
    gram_ = gram < 0.6 * direct;
  }
  if (gram_) {
    cd4Mean0_ = arma::mean(cd4Means_.ReducedCoefs(), 1);
    vlMean0_ = arma::mean(vlMeans_.ReducedCoefs(), 1);
    cd4Delta_ = cd4Means_.ReducedCoefs().each_col() - cd4Mean0_;
    vlDelta_ = vlMeans_.ReducedCoefs().each_col() - vlMean0_;
  }
  difference_.set_size(n_);
  terms_.set_size(K);
  u_.set_size(q_);
  x_.set_size(q_);
  c_.set_size(q_);
}

// L' G L for the Gram matrix G of each block of rows. R equivalent:
//   vl <- t(L) %*% gramVL %*% L; cd4 <- t(L) %*% gramCD4 %*% L
void MixtureDensity::Project(Projection& projection) {
  const arma::uword q = q_;
  const arma::mat& L = covariances_[projection.owner].factorD;
  double t[64];
  arma::mat big;
  double* T = t;
  if (q * q > 64) {
    big.set_size(q, q);
    T = big.memptr();
  }
  for (int b = 0; b < 2; ++b) {
    const double* G = (b == 0 ? gramVL_ : gramCD4_).memptr();
    arma::mat& out = b == 0 ? projection.vl : projection.cd4;
    for (arma::uword j = 0; j < q; ++j)
      for (arma::uword i = 0; i < q; ++i) {
        double total = 0.0;
        for (arma::uword k = j; k < q; ++k) total += G[i + k * q] * L.at(k, j);
        T[i + j * q] = total;
      }
    for (arma::uword j = 0; j < q; ++j)
      for (arma::uword i = j; i < q; ++i) {
        double total = 0.0;
        for (arma::uword k = i; k < q; ++k) total += L.at(k, i) * T[k + j * q];
        out.at(i, j) = total;
      }
  }
}

// M = I + L' (Z_vl'Z_vl / var_vl + Z_cd4'Z_cd4 / var_cd4) L and its factor,
// from the projections of the entry's L.
void MixtureDensity::PrepareCapacitance(Covariances& c, const arma::mat& Z) {
  c.prepared = false;
  c.capacitanceReady = false;
  if (c.block) {
    const Projection& projection = projections_[c.projection];
    const double* vl = projection.vl.memptr();
    const double* cd4 = projection.cd4.memptr();
    double* m = c.capacitance.memptr();
    for (arma::uword j = 0; j < q_; ++j)
      for (arma::uword i = j; i < q_; ++i) {
        const arma::uword at = i + j * q_;
        m[at] = vl[at] * c.invVarVL + cd4[at] * c.invVarCD4 + (i == j ? 1.0 : 0.0);
      }
    c.capacitanceReady = FactorCapacitance(c.capacitance, c.logDetM, n_);
  }
  if (!c.capacitanceReady && c.lowRank) c.prepared = c.lowRank->Prepare(Z);
}

// An entry's capacitance factor (or low-rank form) once per evaluation.
void MixtureDensity::Prepare(Covariances& c, const arma::mat& Z) {
  if (c.preparedAt == evaluation_) return;
  PrepareCapacitance(c, Z);
  c.preparedAt = evaluation_;
}

// The Gram form's per-draw sums of squares and Z'd of both blocks.
void MixtureDensity::GramTerms(const arma::mat& cd4Design,
                               const arma::mat& vlDesign, const arma::mat& Z) {
  const arma::uword K = draws_.size();
  auto block = [&](const arma::mat& X, const arma::vec& beta0,
                   const arma::mat& delta, arma::uword first, arma::uword rows,
                   arma::rowvec& squares, arma::mat& zd) {
    squares.zeros(K);
    zd.zeros(q_, K);
    if (rows == 0) return;
    const arma::mat Zb = Z.rows(first, first + rows - 1);
    const arma::vec d0 = in_.y.subvec(first, first + rows - 1) - X * beta0;
    const arma::mat H = X.t() * X;
    arma::mat Hdelta;
    MultiplyMany(H, delta, Hdelta);
    const arma::rowvec g = (X.t() * d0).t() * delta;
    const double s0 = arma::dot(d0, d0);
    for (arma::uword k = 0; k < K; ++k)
      squares[k] = s0 - 2.0 * g[k] + arma::dot(delta.col(k), Hdelta.col(k));
    const arma::mat ZX = Zb.t() * X;
    MultiplyMany(ZX, delta, zd);
    const arma::vec zd0 = Zb.t() * d0;
    zd.each_col() -= zd0;
    zd *= -1.0;
  };
  if (nVL_ > 0)
    block(vlMeans_.Reduced(vlDesign), vlMean0_, vlDelta_, 0, nVL_, sqVL_,
          zdVL_);
  else
    block(vlDesign, vlMean0_, vlDelta_, 0, 0, sqVL_, zdVL_);
  if (nCD4_ > 0)
    block(cd4Means_.Reduced(cd4Design), cd4Mean0_, cd4Delta_, nVL_, nCD4_,
          sqCD4_, zdCD4_);
  else
    block(cd4Design, cd4Mean0_, cd4Delta_, nVL_, 0, sqCD4_, zdCD4_);
}

// The same sums of squares and Z'd from the residuals of all draws (one
// row per draw).
void MixtureDensity::DirectTerms(const arma::mat& Z) {
  const arma::uword K = draws_.size();
  auto block = [&](const arma::mat* residuals, arma::uword first,
                   arma::uword rows, arma::rowvec& squares, arma::mat& zd) {
    squares.zeros(K);
    zdT_.zeros(K, q_);
    if (rows > 0) {
      for (arma::uword i = 0; i < rows; ++i) {
        const double* r = residuals->colptr(i);
        double* sq = squares.memptr();
#pragma omp simd
        for (arma::uword k = 0; k < K; ++k) sq[k] += r[k] * r[k];
      }
      CrossAccumulateMany(Z, first, rows, *residuals, zdT_);
    }
    zd = zdT_.t();
  };
  block(vlResiduals_, 0, nVL_, sqVL_, zdVL_);
  block(cd4Residuals_, nVL_, nCD4_, sqCD4_, zdCD4_);
}

// d' V^-1 d = d' R^-1 d - c' M^-1 c with c = L' u, u = Z' R^-1 d (in u_),
// in the block form whose capacitance factor is ready. ok is false when
// rounding has eaten too much of the difference.
double MixtureDensity::BlockQuadratic(const Covariances& c, double dRd,
                                      bool& ok) {
  const arma::uword q = q_;
  const arma::mat& L = c.factorD;
  for (arma::uword j = 0; j < q; ++j) {
    double total = 0.0;
    for (arma::uword k = j; k < q; ++k) total += L.at(k, j) * u_[k];
    x_[j] = total;
  }
  // c' M^-1 c = |G^-1 c|^2 with M = G G': one triangular solve.
  const arma::mat& G = c.capacitance;
  double explained = 0.0;
  for (arma::uword i = 0; i < q; ++i) {
    double total = x_[i];
    for (arma::uword k = 0; k < i; ++k) total -= G.at(i, k) * x_[k];
    x_[i] = total / G.at(i, i);
    explained += x_[i] * x_[i];
  }
  const double quadratic = dRd - explained;
  ok = std::isfinite(quadratic) && quadratic >= 1e-8 * dRd;
  return quadratic;
}

// y - X beta_d into difference_, from the residuals of all draws when they
// were formed in one product at this offset.
void MixtureDensity::Difference(std::size_t d, const arma::mat& cd4Design,
                                const arma::mat& vlDesign) {
  if (nVL_ > 0) {
    if (residualsReady_)
      difference_.head(nVL_) = vlResiduals_->row(d).t();
    else
      difference_.head(nVL_) = in_.y.head(nVL_) - vlDesign * vlCoefs_.col(d);
  }
  if (nCD4_ > 0) {
    if (residualsReady_)
      difference_.tail(nCD4_) = cd4Residuals_->row(d).t();
    else
      difference_.tail(nCD4_) =
          in_.y.tail(nCD4_) - cd4Design * cd4Coefs_.col(d);
  }
}

// R equivalent, with D = L L' and R = diag(1 / invVar):
//   M <- diag(q) + t(L) %*% crossprod(Z, Z / diag(R)) %*% L
//   x <- solve(M, t(L) %*% crossprod(Z, difference / diag(R)))
//   r <- (difference - Z %*% (L %*% x)) / sqrt(diag(R))
//   -n / 2 * log(2 * pi) - (log(det(R)) + log(det(M))) / 2 -
//     (sum(r^2) + sum(x^2)) / 2
// with the capacitance factor made once per offset for the draws sharing c.
bool MixtureDensity::DirectBlockLogPdf(const Covariances& c,
                                       const arma::mat& Z, double& out) {
  const arma::uword q = q_;
  const arma::mat& L = c.factorD;
  // u <- Z' R^-1 difference, x <- L' u, x <- M^-1 x, u <- L x.
  for (arma::uword j = 0; j < q; ++j) {
    const double* z = Z.colptr(j);
    double vl = 0.0, cd4 = 0.0;
    for (arma::uword i = 0; i < nVL_; ++i) vl += z[i] * difference_[i];
    for (arma::uword i = nVL_; i < n_; ++i) cd4 += z[i] * difference_[i];
    u_[j] = vl * c.invVarVL + cd4 * c.invVarCD4;
  }
  for (arma::uword j = 0; j < q; ++j) {
    double total = 0.0;
    for (arma::uword k = j; k < q; ++k) total += L.at(k, j) * u_[k];
    x_[j] = total;
  }
  CholeskySolveInPlace(c.capacitance, x_.memptr(), q);
  for (arma::uword i = 0; i < q; ++i) {
    double total = 0.0;
    for (arma::uword k = 0; k <= i; ++k) total += L.at(i, k) * x_[k];
    u_[i] = total;
  }
  double quadratic = 0.0;
  for (arma::uword i = 0; i < q; ++i) quadratic += x_[i] * x_[i];
  for (arma::uword j = 0; j < q; ++j) {
    const double* z = Z.colptr(j);
    const double v = u_[j];
    for (arma::uword i = 0; i < n_; ++i) difference_[i] -= z[i] * v;
  }
  for (arma::uword i = 0; i < n_; ++i)
    quadratic += difference_[i] * difference_[i] *
                 (i < nVL_ ? c.invVarVL : c.invVarCD4);
  out = LowRankLogPdf(n_, c.logDetR, c.logDetM, quadratic);
  return std::isfinite(out);
}

// The log-likelihood of draw d at the current offset, by the cheapest form
// its covariances allow, down to the plain Cholesky of V.
double MixtureDensity::DrawLogLikelihood(std::size_t d,
                                         const arma::mat& cd4Design,
                                         const arma::mat& vlDesign,
                                         const arma::mat& Z) {
  Covariances& c = covariances_[draws_[d].covariances];
  double logLikelihood = 0.0;
  if (termsReady_ && c.capacitanceReady) {
    for (arma::uword j = 0; j < q_; ++j)
      u_[j] = zdVL_.at(j, d) * c.invVarVL + zdCD4_.at(j, d) * c.invVarCD4;
    const double dRd = sqVL_[d] * c.invVarVL + sqCD4_[d] * c.invVarCD4;
    bool ok = false;
    const double quadratic = BlockQuadratic(c, dRd, ok);
    if (ok) {
      logLikelihood = LowRankLogPdf(n_, c.logDetR, c.logDetM, quadratic);
      if (std::isfinite(logLikelihood)) return logLikelihood;
    }
  }
  // Every other form needs the draw's difference itself.
  Difference(d, cd4Design, vlDesign);
  if (c.capacitanceReady) {
    if (DirectBlockLogPdf(c, Z, logLikelihood)) return logLikelihood;
    Difference(d, cd4Design, vlDesign);  // the block form overwrote it
  }
  if (!c.prepared && c.lowRank) c.prepared = c.lowRank->Prepare(Z);
  if (c.prepared && c.lowRank->LogPdfPrepared(difference_, logLikelihood))
    return logLikelihood;
  covariance_ = Z * c.randEffCov * Z.t();
  covariance_ += DenseResidual(c);
  return LogMVNPdfInPlace(difference_, covariance_);
}

double MixtureDensity::Log(const double& w) {
  if (single_) return single_->density->Log(w) - draws_[0].logPriorMass;
  // The designs depend on w and the person only: built once for all draws.
  const arma::mat& cd4Design = cd4_.Update(w);
  const arma::mat& vlDesign = vl_.Update(w);
  const arma::mat& randEffDesign = randEff_.Update(w);
  if (n_ > 0) {
    if (anyBlock_) {
      gramVL_.zeros(q_, q_);
      gramCD4_.zeros(q_, q_);
      if (nVL_ > 0) {
        const auto z = randEffDesign.rows(0, nVL_ - 1);
        gramVL_ = z.t() * z;
      }
      if (nCD4_ > 0) {
        const auto z = randEffDesign.rows(nVL_, n_ - 1);
        gramCD4_ = z.t() * z;
      }
    }
    termsReady_ = false;
    if (gram_) {
      GramTerms(cd4Design, vlDesign, randEffDesign);
      termsReady_ = true;
    }
    // The residuals of all draws in one product per design, unless every
    // draw takes the Gram form.
    residualsReady_ = !gram_ || anyOther_;
    if (residualsReady_) {
      if (nCD4_ > 0) cd4Residuals_ = &cd4Means_.Residuals(cd4Design);
      if (nVL_ > 0) vlResiduals_ = &vlMeans_.Residuals(vlDesign);
      if (!gram_ && anyBlock_) {
        DirectTerms(randEffDesign);
        termsReady_ = true;
      }
    }
    for (Projection& projection : projections_) Project(projection);
    ++evaluation_;
    if (batched_) {
      const Projection& projection = projections_.front();
      batch_.LogLikelihoods(projection.vl, projection.cd4,
                            covariances_[projection.owner].factorD, zdVL_,
                            zdCD4_, sqVL_, sqCD4_, batchOut_, batchOk_);
    } else {
      for (Covariances& c : covariances_) Prepare(c, randEffDesign);
    }
  }
  const double logTime =
      sameTimeBase_ ? std::log(draws_[0].survTimeBase + w) : kNaN;
  double highest = -kInf;
  for (std::size_t d = 0; d < draws_.size(); ++d) {
    const Draw& draw = draws_[d];
    double logLikelihood = 0.0;
    if (n_ > 0 && batched_ && batchOk_[d]) {
      logLikelihood = batchOut_[d];
    } else if (n_ > 0) {
      Prepare(covariances_[draw.covariances], randEffDesign);
      logLikelihood = DrawLogLikelihood(d, cd4Design, vlDesign, randEffDesign);
    }
    const double t = logLikelihood + DrawLogSurvival(draw, logTime, w) -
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

// R equivalent: -exp(survShape * logTime + a - w b), which is
// -(base + w)^survShape * exp(a - w b); LogSurvival's pow where the
// logarithm of the time is not finite.
double MixtureDensity::DrawLogSurvival(const Draw& draw, double logTime,
                                       double w) const {
  if (!std::isfinite(logTime))
    return LogSurvival(in_.survCovariates, draw.survCoefs, draw.survShape,
                       draw.survTimeBase, w);
  return -std::exp(draw.survShape * logTime + draw.survLinear -
                   w * draw.survSlope);
}

void MixtureDensity::AppendKinks(std::vector<double>& out) const {
  if (single_) {
    single_->density->AppendKinks(out);
    return;
  }
  AppendDesignKinks(cd4_, out);
  AppendDesignKinks(vl_, out);
}

namespace {

void CheckLimits(double lower, double upper) {
  if (!std::isfinite(lower) || !std::isfinite(upper) || !(lower < upper))
    Rcpp::stop("lower and upper must be finite with lower < upper, not %g "
               "and %g", lower, upper);
}

}  // namespace

double SurvivalLogMass(const arma::mat& covariates, const arma::vec& coefs,
                       double shape, double timeBase, double lower,
                       double upper) {
  return LogPriorMass(covariates, coefs, shape, timeBase, lower, upper);
}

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
