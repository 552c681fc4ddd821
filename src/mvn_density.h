// The multivariate normal log-density: the one dense kernel, and the routine's function built on it.
#ifndef ZENTROVAKIT_MVN_DENSITY_H
#define ZENTROVAKIT_MVN_DENSITY_H

#include <RcppArmadillo.h>

namespace zentrovaKit {

// -log(sqrt(2 * pi))
constexpr double kLogInvSqrt2Pi = -0.9189385332046727;

// log N(difference; 0, covariance) by the upper Cholesky factor: factorises
// covariance in place (it is the caller's buffer and is overwritten by the
// factor; only its upper triangle is read), solves for difference in place,
// and reads the log-determinant off the factor's diagonal. Throws
// std::runtime_error "chol(): decomposition failed" for a covariance that is
// not positive definite. covariance must be n x n for n elements of
// difference; anything else is refused.
double LogMVNPdfInPlace(arma::vec& difference, arma::mat& covariance);

// log N(point; mean, covariance) for callers that keep their inputs: the
// same kernel on copies, after checking that the sizes agree.
double LogMVNPdf(const arma::vec& point, const arma::vec& mean,
                 const arma::mat& covariance);

}  // namespace zentrovaKit

// The function the GetLogMVNPdf routine hands its arguments to.
double GetLogMVNPdf(const arma::vec& point, const arma::vec& mean,
                    const arma::mat& covariance);

#endif  // ZENTROVAKIT_MVN_DENSITY_H
