// Multivariate normal log-density through the inverse of the Cholesky factor.
#include "zentrovaKit.h"

namespace zentrovaKit {

// -log(sqrt(2 * pi))
constexpr double kLogInvSqrt2Pi = -0.9189385332046727;

// R equivalent:
//   U <- chol(covariance); z <- backsolve(U, point - mean, transpose = TRUE)
//   -length(point) / 2 * log(2 * pi) - sum(log(diag(U))) - sum(z^2) / 2
// The covariance itself is never inverted: only its triangular factor is.
double LogMVNPdf(const arma::vec& point, const arma::vec& mean,
                 const arma::mat& covariance) {
  if (covariance.n_rows != covariance.n_cols)
    Rcpp::stop("covariance must be a square matrix, not %u x %u",
               covariance.n_rows, covariance.n_cols);
  if (mean.n_elem != point.n_elem)
    Rcpp::stop("mean has %u elements but point has %u", mean.n_elem,
               point.n_elem);
  if (covariance.n_rows != point.n_elem)
    Rcpp::stop("covariance is %u x %u but point has %u elements",
               covariance.n_rows, covariance.n_cols, point.n_elem);

  const arma::uword n = point.n_elem;
  // Throws "chol(): decomposition failed" for a covariance that is not
  // positive definite; reads the upper triangle only.
  const arma::mat upper = arma::chol(covariance, "upper");
  const arma::mat inverse = arma::inv(arma::trimatu(upper));

  const double constant =
      static_cast<double>(n) * kLogInvSqrt2Pi + arma::sum(arma::log(inverse.diag()));

  arma::vec z = point - mean;
  // z <- t(inverse) %*% z in place: descending j only reads z[1..j], which
  // still hold the differences.
  for (arma::uword jj = n; jj-- > 0;) {
    const double* col = inverse.colptr(jj);
    double total = 0.0;
    for (arma::uword i = 0; i <= jj; ++i) total += z[i] * col[i];
    z[jj] = total;
  }

  return constant - arma::dot(z, z) * 0.5;
}

}  // namespace zentrovaKit

double GetLogMVNPdf(const arma::vec& point, const arma::vec& mean,
                    const arma::mat& covariance) {
  return zentrovaKit::LogMVNPdf(point, mean, covariance);
}
