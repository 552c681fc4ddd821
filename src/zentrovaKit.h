// Declarations shared by the zentrovaKit sources: spline basis, design updates, log-density, posterior.
#ifndef ZENTROVAKIT_H
#define ZENTROVAKIT_H

// Armadillo's rudimentary symmetry check in chol() prints a warning for a
// covariance whose lower triangle does not mirror the upper one; only the
// upper triangle is meant to count, and the library prints nothing.
#ifndef ARMA_WARN_LEVEL
#define ARMA_WARN_LEVEL 0
#endif

#include <RcppArmadillo.h>

namespace zentrovaKit {

// Knots of the age and calendar-time spline bases, created when the library loads.
extern const Rcpp::NumericVector ageKnots;
extern const Rcpp::NumericVector calendarKnots;

// Added to the shifted time before taking its logarithm.
constexpr double logTimeOffset = 0.013;

Rcpp::NumericVector Lspline(const Rcpp::NumericVector& x,
                            const Rcpp::NumericVector& knots);

arma::mat UpdateCD4DesignMatrix(const Rcpp::List& cd4Model,
                                const Rcpp::DataFrame& cd4Data,
                                const double& w);
arma::mat UpdateVLDesignMatrix(const Rcpp::List& vlModel,
                               const Rcpp::DataFrame& vlData,
                               const double& w);
arma::mat UpdateRandEffDesignMatrix(const Rcpp::List& randEffModel,
                                    const Rcpp::DataFrame& randEffData,
                                    const double& w);

// The log-density kernel behind GetLogMVNPdf; the posterior calls it directly.
double LogMVNPdf(const arma::vec& point, const arma::vec& mean,
                 const arma::mat& covariance);

}  // namespace zentrovaKit

// The functions the .Call routines hand their converted arguments to.
Rcpp::NumericVector Lspline(const Rcpp::NumericVector& x,
                            const Rcpp::NumericVector& knots);

double GetLogMVNPdf(const arma::vec& point, const arma::vec& mean,
                    const arma::mat& covariance);

double PostW(const double& w, const arma::vec& y,
             const arma::mat& survCovariates, const double& survTimeBase,
             const arma::mat& survCoefs, const double& survShape,
             const arma::mat& fixedCoefs, const arma::mat& randEffCov,
             const Rcpp::List& cd4Model, const Rcpp::DataFrame& cd4Data,
             const Rcpp::List& vlModel, const Rcpp::DataFrame& vlData,
             const Rcpp::List& randEffModel, const Rcpp::DataFrame& randEffData,
             const arma::mat& residualCov);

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
                           const arma::mat& residualCov);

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
                          const arma::mat& residualCov);

#endif  // ZENTROVAKIT_H
