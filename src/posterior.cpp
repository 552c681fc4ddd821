// Posterior density of the infection-time offset: the functor and its pointwise, vector and integral forms.
#include "zentrovaKit.h"

#include <RcppNumerical.h>

#include <cmath>

namespace zentrovaKit {

// Unnormalised posterior density of the offset w for one person. Holds only
// references: whatever it is built over must outlive it.
class PostW : public Numer::Func {
public:
  PostW(const arma::vec& y, const arma::mat& survCovariates,
        const double& survTimeBase, const arma::mat& survCoefs,
        const double& survShape, const arma::mat& fixedCoefs,
        const arma::mat& randEffCov, const Rcpp::List& cd4Model,
        const Rcpp::DataFrame& cd4Data, const Rcpp::List& vlModel,
        const Rcpp::DataFrame& vlData, const Rcpp::List& randEffModel,
        const Rcpp::DataFrame& randEffData, const arma::mat& residualCov)
      : y(y), survCovariates(survCovariates), survTimeBase(survTimeBase),
        survCoefs(survCoefs), survShape(survShape), fixedCoefs(fixedCoefs),
        randEffCov(randEffCov), cd4Model(cd4Model), cd4Data(cd4Data),
        vlModel(vlModel), vlData(vlData), randEffModel(randEffModel),
        randEffData(randEffData), residualCov(residualCov) {}

  double operator()(const double& w) const override;

private:
  const arma::vec& y;
  const arma::mat& survCovariates;
  const double& survTimeBase;
  const arma::mat& survCoefs;
  const double& survShape;
  const arma::mat& fixedCoefs;
  const arma::mat& randEffCov;
  const Rcpp::List& cd4Model;
  const Rcpp::DataFrame& cd4Data;
  const Rcpp::List& vlModel;
  const Rcpp::DataFrame& vlData;
  const Rcpp::List& randEffModel;
  const Rcpp::DataFrame& randEffData;
  const arma::mat& residualCov;
};


namespace {

// Fixed integration settings: absolute and relative tolerance just below
// 2^-13, at most 100 subintervals, the 15-point Gauss-Kronrod rule.
constexpr int kMaxSubintervals = 100;
constexpr double kTolerance = 0.0001220703;

void CheckDims(const arma::mat& m, arma::uword rows, arma::uword cols,
               const char* name, const char* why) {
  if (m.n_rows != rows || m.n_cols != cols)
    Rcpp::stop("%s must be %u x %u %s, not %u x %u", name, rows, cols, why,
               m.n_rows, m.n_cols);
}

}  // namespace

// R equivalent, with X the stacked design (viral-load rows on top, CD4
// columns first) and Z the random-effects design:
//   cw <- survCovariates; cw[1, 3] <- cw[1, 3] - w
//   V <- Z %*% randEffCov %*% t(Z) + residualCov
//   exp(dmvnorm(y, X %*% fixedCoefs, V, log = TRUE) -
//       (survTimeBase + w)^survShape * exp(cw %*% survCoefs))
double PostW::operator()(const double& w) const {
  if (survCovariates.n_rows != 1 || survCovariates.n_cols < 3)
    Rcpp::stop("survCovariates must be a single row of at least 3 covariates, "
               "not %u x %u",
               survCovariates.n_rows, survCovariates.n_cols);
  CheckDims(survCoefs, survCovariates.n_cols, 1, "survCoefs",
            "to match survCovariates");

  arma::mat covariates = survCovariates;
  covariates(0, 2) -= w;
  const double relativeHazard =
      std::exp(arma::as_scalar(covariates * survCoefs));

  const arma::mat cd4Design = UpdateCD4DesignMatrix(cd4Model, cd4Data, w);
  const arma::mat vlDesign = UpdateVLDesignMatrix(vlModel, vlData, w);
  const arma::mat randEffDesign =
      UpdateRandEffDesignMatrix(randEffModel, randEffData, w);

  const arma::uword nCD4 = cd4Design.n_rows, pCD4 = cd4Design.n_cols;
  const arma::uword nVL = vlDesign.n_rows, pVL = vlDesign.n_cols;
  const arma::uword n = nVL + nCD4, q = randEffDesign.n_cols;
  CheckDims(fixedCoefs, pCD4 + pVL, 1, "fixedCoefs",
            "(the CD4 then the viral-load coefficients)");
  CheckDims(randEffDesign, n, q, "randEffModel$dm",
            "(one row per viral-load and CD4 measurement)");
  CheckDims(randEffCov, q, q, "randEffCov",
            "to match the columns of randEffModel$dm");
  CheckDims(residualCov, n, n, "residualCov", "to match y");
  if (y.n_elem != n)
    Rcpp::stop("y must hold %u values (viral loads, then CD4 counts), not %u",
               n, y.n_elem);

  // The two biomarkers sit on the anti-diagonal: viral-load rows first,
  // CD4 columns first.
  const arma::mat design = arma::join_cols(
      arma::join_rows(arma::zeros<arma::mat>(nVL, pCD4), vlDesign),
      arma::join_rows(cd4Design, arma::zeros<arma::mat>(nCD4, pVL)));
  const arma::vec mean = design * fixedCoefs;
  const arma::mat covariance =
      randEffDesign * (randEffCov * randEffDesign.t()) + residualCov;

  const double logLikelihood = LogMVNPdf(y, mean, covariance);
  const double cumulativeHazard =
      std::pow(survTimeBase + w, survShape) * relativeHazard;
  return std::exp(logLikelihood - cumulativeHazard);
}

}  // namespace zentrovaKit

double PostW(const double& w, const arma::vec& y,
             const arma::mat& survCovariates, const double& survTimeBase,
             const arma::mat& survCoefs, const double& survShape,
             const arma::mat& fixedCoefs, const arma::mat& randEffCov,
             const Rcpp::List& cd4Model, const Rcpp::DataFrame& cd4Data,
             const Rcpp::List& vlModel, const Rcpp::DataFrame& vlData,
             const Rcpp::List& randEffModel, const Rcpp::DataFrame& randEffData,
             const arma::mat& residualCov) {
  const zentrovaKit::PostW density(
      y, survCovariates, survTimeBase, survCoefs, survShape, fixedCoefs,
      randEffCov, cd4Model, cd4Data, vlModel, vlData, randEffModel,
      randEffData, residualCov);
  return density(w);
}

Rcpp::NumericVector VPostW(const arma::vec& ws, const arma::vec& y,
                           const arma::mat& survCovariates,
                           const double& survTimeBase,
                           const arma::mat& survCoefs, const double& survShape,
                           const arma::mat& fixedCoefs,
                           const arma::mat& randEffCov,
                           const Rcpp::List& cd4Model,
                           const Rcpp::DataFrame& cd4Data,
                           const Rcpp::List& vlModel,
                           const Rcpp::DataFrame& vlData,
                           const Rcpp::List& randEffModel,
                           const Rcpp::DataFrame& randEffData,
                           const arma::mat& residualCov) {
  const zentrovaKit::PostW density(
      y, survCovariates, survTimeBase, survCoefs, survShape, fixedCoefs,
      randEffCov, cd4Model, cd4Data, vlModel, vlData, randEffModel,
      randEffData, residualCov);
  Rcpp::NumericVector values(ws.n_elem);
  for (arma::uword i = 0; i < ws.n_elem; ++i) values[i] = density(ws[i]);
  values.attr("dim") = R_NilValue;
  return values;
}

Rcpp::List IntegratePostW(const double& lower, const double& upper,
                          const arma::vec& y, const arma::mat& survCovariates,
                          const double& survTimeBase,
                          const arma::mat& survCoefs, const double& survShape,
                          const arma::mat& fixedCoefs,
                          const arma::mat& randEffCov,
                          const Rcpp::List& cd4Model,
                          const Rcpp::DataFrame& cd4Data,
                          const Rcpp::List& vlModel,
                          const Rcpp::DataFrame& vlData,
                          const Rcpp::List& randEffModel,
                          const Rcpp::DataFrame& randEffData,
                          const arma::mat& residualCov) {
  const zentrovaKit::PostW density(
      y, survCovariates, survTimeBase, survCoefs, survShape, fixedCoefs,
      randEffCov, cd4Model, cd4Data, vlModel, vlData, randEffModel,
      randEffData, residualCov);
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
  return Rcpp::List::create(Rcpp::Named("value") = value,
                            Rcpp::Named("errorEstimate") = errorEstimate,
                            Rcpp::Named("errorCode") = errorCode);
}
