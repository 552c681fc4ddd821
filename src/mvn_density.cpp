// Multivariate normal log-density through the Cholesky factor of the covariance, never its inverse.
#include "mvn_density.h"

#include <cmath>
#include <stdexcept>

namespace zentrovaKit {

// R equivalent:
//   U <- chol(covariance); z <- backsolve(U, point - mean, transpose = TRUE)
//   -length(point) / 2 * log(2 * pi) - sum(log(diag(U))) - sum(z^2) / 2
double LogMVNPdf(const arma::vec& point, const arma::vec& mean,
                 const arma::mat& covariance) {
  if (covariance.n_rows != covariance.n_cols)
    Rcpp::stop("covariance must be a square matrix, not %u x %u",
               covariance.n_rows, covariance.n_cols);
  if (mean.n_elem != point.n_elem)
    Rcpp::stop("mean has %u elements but point has %u", mean.n_elem,
               point.n_elem);
  arma::vec difference = point - mean;
  arma::mat factor = covariance;
  return LogMVNPdfInPlace(difference, factor);
}

// The window within which LogMVNPdfInPlace lets its product run: 2^-400, 2^400.
const double kRescaleBelow = std::ldexp(1.0, -400);
const double kRescaleAbove = std::ldexp(1.0, 400);

// R equivalent:
//   U <- chol(covariance); z <- backsolve(U, difference, transpose = TRUE)
//   -n / 2 * log(2 * pi) - sum(log(diag(U))) - sum(z^2) / 2
// The factor stays in covariance's storage, and one triangular solve gives
// the quadratic form: neither the covariance nor its factor is inverted.
double LogMVNPdfInPlace(arma::vec& difference, arma::mat& covariance) {
  const arma::uword n = difference.n_elem;
  if (covariance.n_rows != n || covariance.n_cols != n)
    Rcpp::stop("covariance is %u x %u but point has %u elements",
               covariance.n_rows, covariance.n_cols, n);
  // LAPACK wants a leading dimension of at least 1, even for n = 0; an empty
  // covariance has nothing to factorise (as for arma::chol).
  if (n == 0) return 0.0;
  char uplo = 'U';
  arma::blas_int order = static_cast<arma::blas_int>(n);
  arma::blas_int info = 0;
  arma::lapack::potrf(&uplo, &order, covariance.memptr(), &order, &info);
  // The failure arma::chol raises, with its type and message.
  if (info != 0) throw std::runtime_error("chol(): decomposition failed");

  // Forward substitution with U': z[j] <- (z[j] - U[1:(j-1), j] . z[1:(j-1)])
  // / U[j, j]; column j of U is contiguous. Only the upper triangle is read.
  // The log-determinant sum(log(diag(U))) is taken as the logarithm of the
  // product of the diagonal, kept as mantissa * 2^exponent so that it can
  // neither overflow nor underflow: one logarithm instead of n.
  double* z = difference.memptr();
  double mantissa = 1.0;
  long exponent = 0;
  for (arma::uword j = 0; j < n; ++j) {
    const double* col = covariance.colptr(j);
    double total = z[j];
    for (arma::uword i = 0; i < j; ++i) total -= col[i] * z[i];
    z[j] = total / col[j];
    // A factor's diagonal lies in [2^-538, 2^512] (square roots of positive
    // finite pivots), so from [2^-400, 2^400] the product cannot leave the
    // normal range before it is brought back.
    mantissa *= col[j];
    if (mantissa < kRescaleBelow || mantissa > kRescaleAbove) {
      int e = 0;
      mantissa = std::frexp(mantissa, &e);
      exponent += e;
    }
  }
  double quadratic = 0.0;
  for (arma::uword i = 0; i < n; ++i) quadratic += z[i] * z[i];

  // exponent * log(2) in two parts: the first is exact for |exponent| < 2^20.
  constexpr double kLog2High = 6.93147180369123816490e-01;
  constexpr double kLog2Low = 1.90821492927058770002e-10;
  const double logDeterminantHalf =
      std::log(mantissa) + (static_cast<double>(exponent) * kLog2High +
                            static_cast<double>(exponent) * kLog2Low);
  return (static_cast<double>(n) * kLogInvSqrt2Pi - logDeterminantHalf) -
         quadratic * 0.5;
}

}  // namespace zentrovaKit

double GetLogMVNPdf(const arma::vec& point, const arma::vec& mean,
                    const arma::mat& covariance) {
  return zentrovaKit::LogMVNPdf(point, mean, covariance);
}
