// Posterior density of the infection-time offset: the functor and its pointwise, vector and integral forms.
#include "posterior.h"

#include "interrupt.h"
#include "low_rank.h"
#include "mvn_density.h"

#include <RcppNumerical.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

namespace zentrovaKit {

// Unnormalised posterior density of the offset w for one person, in the form
// the integrator takes: exp() of PosteriorDensity::Log, by the plain path.
class PostW : public Numer::Func {
public:
  explicit PostW(const ModelInputs& inputs)
      : density(inputs, false, Wording::kRcpp) {}

  double operator()(const double& w) const override {
    return std::exp(density.Log(w));
  }

private:
  mutable PosteriorDensity density;
};


namespace {

// Fixed integration settings: absolute and relative tolerance just below
// 2^-13, at most 100 subintervals, the 15-point Gauss-Kronrod rule.
constexpr int kMaxSubintervals = 100;
constexpr double kTolerance = 0.0001220703;
// "errorCode" of an integral whose value is not finite; the integrator's own
// codes are 0 to 7.
constexpr int kNonFiniteValue = 8;

void CheckDims(arma::uword nRows, arma::uword nCols, arma::uword rows,
               arma::uword cols, const char* name, const char* why) {
  if (nRows != rows || nCols != cols)
    Rcpp::stop("%s must be %u x %u %s, not %u x %u", name, rows, cols, why,
               nRows, nCols);
}

void CheckDims(const arma::mat& m, arma::uword rows, arma::uword cols,
               const char* name, const char* why) {
  CheckDims(m.n_rows, m.n_cols, rows, cols, name, why);
}

void CheckSurvival(const arma::mat& survCovariates, const arma::mat& survCoefs) {
  if (survCovariates.n_rows != 1 || survCovariates.n_cols < 3)
    Rcpp::stop("survCovariates must be a single row of at least 3 covariates, "
               "not %u x %u",
               survCovariates.n_rows, survCovariates.n_cols);
  CheckDims(survCoefs, survCovariates.n_cols, 1, "survCoefs",
            "to match survCovariates");
}

// Rows first to first + R - 1 of y <- A %*% x, with R independent sums in
// registers.
template <int R>
void AccumulateRows(const double* a, arma::uword nRows, arma::uword nCols,
                    const double* coefs, arma::uword first, double* out) {
  double sums[R] = {};
  for (arma::uword j = 0; j < nCols; ++j) {
    const double* col = a + j * nRows + first;
    for (int k = 0; k < R; ++k) sums[k] += coefs[j] * col[k];
  }
  for (int k = 0; k < R; ++k) out[first + k] = sums[k];
}

// R equivalent: y <- A %*% x. Each element is accumulated from 0 over the
// columns in ascending order, as the reference BLAS's dgemv does, so the
// sums are the same; several rows at a time keep independent sums in
// registers, which matters for designs of a few rows. y must hold A.n_rows
// elements and x A.n_cols (the caller's shapes).
void MultiplyInto(const arma::mat& A, const arma::vec& x, arma::vec& y) {
  const arma::uword nRows = A.n_rows, nCols = A.n_cols;
  const double* a = A.memptr();
  const double* coefs = x.memptr();
  double* out = y.memptr();
  arma::uword i = 0;
  for (; i + 4 <= nRows; i += 4) AccumulateRows<4>(a, nRows, nCols, coefs, i, out);
  switch (nRows - i) {
    case 3: AccumulateRows<3>(a, nRows, nCols, coefs, i, out); break;
    case 2: AccumulateRows<2>(a, nRows, nCols, coefs, i, out); break;
    case 1: AccumulateRows<1>(a, nRows, nCols, coefs, i, out); break;
    default: break;
  }
}

// The largest dense covariance (with its factor, in place) a person whose
// residual covariance was given as a diagonal may fall back to.
constexpr double kMaxDenseBytes = 2e9;

// Whether 0 * x is not 0 for some element (x infinite or NaN).
bool AnyNonFinite(const arma::vec& x) {
  for (arma::uword i = 0; i < x.n_elem; ++i)
    if (!std::isfinite(x[i])) return true;
  return false;
}

}  // namespace

// What the evaluations of one call share: the converted and checked designs
// with their working matrices, the coefficient blocks and the buffers of the
// mean and covariance. Its members are built in declaration order, which is
// the order in which the straightforward evaluation reads and checks its
// inputs, so the first evaluation fails exactly where and how that one does.
class PosteriorDensity::Workspace {
public:
  Workspace(const ModelInputs& f, bool lowRank, Wording wording)
      : survivalChecked((CheckSurvival(f.survCovariates, f.survCoefs), true)),
        cd4(f.cd4Model, f.cd4Data, FixedDesignUpdater::kCD4, wording),
        vl(f.vlModel, f.vlData, FixedDesignUpdater::kVL, wording),
        randEff(f.randEffModel, f.randEffData, wording),
        nCD4(cd4.n_rows()), pCD4(cd4.n_cols()), nVL(vl.n_rows()),
        pVL(vl.n_cols()), n(nVL + nCD4),
        shapesChecked((CheckShapes(f), true)),
        covariates(f.survCovariates),
        cd4Coefs(f.fixedCoefs.memptr(), pCD4),
        vlCoefs(f.fixedCoefs.memptr() + pCD4, pVL),
        // In X %*% fixedCoefs the zero blocks add 0 * beta, which is NaN
        // when a coefficient of the other design is not finite.
        vlMeanIsNaN(nVL > 0 && AnyNonFinite(cd4Coefs)),
        cd4MeanIsNaN(nCD4 > 0 && AnyNonFinite(vlCoefs)),
        cd4Mean(nCD4), vlMean(nVL), difference(n),
        diagonal(f.residualDiagonal) {
    if (lowRank && n > 0) {
      lowRankGaussian.reset(
          new LowRankGaussian(f.randEffCov, f.residualCov, diagonal));
      if (!lowRankGaussian->Usable()) lowRankGaussian.reset();
    }
  }

  double Evaluate(const ModelInputs& f, const double& w);
  void AppendKinks(std::vector<double>& out) const {
    AppendDesignKinks(cd4, out);
    AppendDesignKinks(vl, out);
  }

private:
  void CheckShapes(const ModelInputs& f) const {
    const arma::uword q = randEff.n_cols();
    CheckDims(f.fixedCoefs, pCD4 + pVL, 1, "fixedCoefs",
              "(the CD4 then the viral-load coefficients)");
    CheckDims(randEff.n_rows(), q, n, q, "randEffModel$dm",
              "(one row per viral-load and CD4 measurement)");
    CheckDims(f.randEffCov, q, q, "randEffCov",
              "to match the columns of randEffModel$dm");
    if (f.residualDiagonal)
      CheckDims(f.residualCov, n, 1, "residualCov",
                "(its diagonal, one value per measurement)");
    else
      CheckDims(f.residualCov, n, n, "residualCov", "to match y");
    if (f.y.n_elem != n)
      Rcpp::stop("y must hold %u values (viral loads, then CD4 counts), not %u",
                 n, f.y.n_elem);
  }

  bool survivalChecked;
  FixedDesignUpdater cd4;
  FixedDesignUpdater vl;
  RandEffDesignUpdater randEff;
  const arma::uword nCD4, pCD4, nVL, pVL, n;
  bool shapesChecked;

  arma::mat covariates;  // survCovariates with its third element moved by w
  const arma::vec cd4Coefs, vlCoefs;  // the two blocks of fixedCoefs, copied
  const bool vlMeanIsNaN, cd4MeanIsNaN;
  arma::vec cd4Mean, vlMean, difference;
  const bool diagonal;  // residualCov holds only its diagonal
  // randEffCov * Z', then V and its factor: allocated by the first
  // evaluation that takes the plain path, as they are n x n.
  arma::mat randEffByZt, covariance;
  std::unique_ptr<LowRankGaussian> lowRankGaussian;  // null: plain path only
};

// R equivalent, with X the stacked design (viral-load rows on top, CD4
// columns first) and Z the random-effects design:
//   cw <- survCovariates; cw[1, 3] <- cw[1, 3] - w
//   V <- Z %*% (randEffCov %*% t(Z)) + residualCov
//   dmvnorm(y, X %*% fixedCoefs, V, log = TRUE) -
//     (survTimeBase + w)^survShape * exp(cw %*% survCoefs)
// X is never formed: each design multiplies its own block of fixedCoefs.
double PosteriorDensity::Workspace::Evaluate(const ModelInputs& f,
                                             const double& w) {
  covariates = f.survCovariates;
  covariates(0, 2) -= w;
  const double relativeHazard =
      std::exp(arma::as_scalar(covariates * f.survCoefs));

  const arma::mat& cd4Design = cd4.Update(w);
  const arma::mat& vlDesign = vl.Update(w);
  const arma::mat& randEffDesign = randEff.Update(w);

  // The designs have the rows and columns read when the workspace was built.
  MultiplyInto(vlDesign, vlCoefs, vlMean);
  MultiplyInto(cd4Design, cd4Coefs, cd4Mean);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (arma::uword i = 0; i < nVL; ++i)
    difference[i] = f.y[i] - (vlMeanIsNaN ? nan : vlMean[i]);
  for (arma::uword i = 0; i < nCD4; ++i)
    difference[nVL + i] = f.y[nVL + i] - (cd4MeanIsNaN ? nan : cd4Mean[i]);

  double logLikelihood = 0.0;
  if (!lowRankGaussian ||
      !lowRankGaussian->LogPdf(difference, randEffDesign, logLikelihood)) {
    if (diagonal && static_cast<double>(n) * static_cast<double>(n) *
                            sizeof(double) > kMaxDenseBytes)
      Rcpp::stop("the covariance of the %u measurements cannot be factorised "
                 "in its low-rank form at w = %g, and as a dense %u x %u "
                 "matrix it would take %.1f GB (more than %.0f GB)",
                 n, w, n, n,
                 static_cast<double>(n) * static_cast<double>(n) * 8 / 1e9,
                 kMaxDenseBytes / 1e9);
    randEffByZt = f.randEffCov * randEffDesign.t();
    covariance = randEffDesign * randEffByZt;
    if (diagonal)
      covariance.diag() += f.residualCov.col(0);
    else
      covariance += f.residualCov;
    logLikelihood = LogMVNPdfInPlace(difference, covariance);
  }
  const double cumulativeHazard =
      std::pow(f.survTimeBase + w, f.survShape) * relativeHazard;
  return logLikelihood - cumulativeHazard;
}

PosteriorDensity::PosteriorDensity(const ModelInputs& inputs, bool lowRank,
                                   Wording wording)
    : in_(inputs), lowRank_(lowRank), wording_(wording) {}

PosteriorDensity::~PosteriorDensity() = default;

double PosteriorDensity::Log(const double& w) {
  if (!workspace_) workspace_.reset(new Workspace(in_, lowRank_, wording_));
  return workspace_->Evaluate(in_, w);
}

void PosteriorDensity::AppendKinks(std::vector<double>& out) const {
  if (workspace_) workspace_->AppendKinks(out);
}

}  // namespace zentrovaKit

double PostW(const double& w, const zentrovaKit::ModelInputs& model) {
  const zentrovaKit::PostW density(model);
  return density(w);
}

Rcpp::NumericVector VPostW(const arma::vec& ws,
                           const zentrovaKit::ModelInputs& model) {
  const zentrovaKit::PostW density(model);
  Rcpp::NumericVector values(zentrovaKit::AllocVector(REALSXP, ws.n_elem));
  zentrovaKit::InterruptPoller poll;
  for (arma::uword i = 0; i < ws.n_elem; ++i) {
    values[i] = density(ws[i]);
    poll();
  }
  values.attr("dim") = R_NilValue;
  return values;
}

Rcpp::NumericVector zentrovaKit::LogValues(LogDensity& density,
                                           const arma::vec& ws) {
  Rcpp::NumericVector values(AllocVector(REALSXP, ws.n_elem));
  InterruptPoller poll;
  for (arma::uword i = 0; i < ws.n_elem; ++i) {
    values[i] = density.Log(ws[i]);
    poll();
  }
  return values;
}

Rcpp::NumericVector LogVPostW(const arma::vec& ws,
                              const zentrovaKit::ModelInputs& model) {
  zentrovaKit::PosteriorDensity density(model, true,
                                       zentrovaKit::Wording::kNamed);
  return zentrovaKit::LogValues(density, ws);
}

Rcpp::List IntegratePostW(const double& lower, const double& upper,
                          const zentrovaKit::ModelInputs& model) {
  const zentrovaKit::PostW density(model);
  // The integrator reads a NaN limit as an infinite one; an NA limit is far
  // more likely a mistake than a request for a half-infinite range.
  if (std::isnan(lower))
    Rcpp::stop("lower is NA or NaN; give a number, -Inf or Inf");
  if (std::isnan(upper))
    Rcpp::stop("upper is NA or NaN; give a number, -Inf or Inf");

  double errorEstimate = 0.0;
  int errorCode = 0;
  const double value = Numer::integrate(
      density, lower, upper, errorEstimate, errorCode,
      zentrovaKit::kMaxSubintervals, zentrovaKit::kTolerance,
      zentrovaKit::kTolerance, Numer::Integrator<double>::GaussKronrod15);
  // The integrator reports a NaN or infinite sum (a density that is NaN or
  // infinite somewhere, or an integral that overflows) as a success.
  if (!std::isfinite(value)) errorCode = zentrovaKit::kNonFiniteValue;
  return Rcpp::List::create(Rcpp::Named("value") = value,
                            Rcpp::Named("errorEstimate") = errorEstimate,
                            Rcpp::Named("errorCode") = errorCode);
}
