// Linear spline basis: one column per segment between consecutive knots.
#include "spline.h"

#include "conversions.h"

#include <climits>
#include <cmath>

namespace {

// A missing value passes through; a missing bound wins every comparison it loses.
inline double LowerOf(double v, double bound) {
  return (std::isnan(v) || v < bound) ? v : bound;
}

inline double HigherOf(double v, double bound) {
  return (std::isnan(v) || v > bound) ? v : bound;
}

}  // namespace

namespace zentrovaKit {

// R equivalent, column j of K + 1:
//   j == 1:     pmin(x, k[1])
//   1 < j <= K: pmax(pmin(x, k[j]), k[j - 1]) - k[j - 1]
//   j == K + 1: pmax(x, k[K]) - k[K]
// (pmin/pmax here keep NA and NaN of x as they are.)
void LsplineInto(const double* xs, std::size_t n, const double* k,
                 std::size_t nKnots, double* out) {
  for (std::size_t r = 0; r < n; ++r) out[r] = LowerOf(xs[r], k[0]);

  for (std::size_t j = 1; j < nKnots; ++j) {
    double* col = out + j * n;
    for (std::size_t r = 0; r < n; ++r)
      col[r] = HigherOf(LowerOf(xs[r], k[j]), k[j - 1]) - k[j - 1];
  }

  const double last = k[nKnots - 1];
  double* col = out + nKnots * n;
  for (std::size_t r = 0; r < n; ++r) col[r] = HigherOf(xs[r], last) - last;
}

Rcpp::NumericVector Lspline(const Rcpp::NumericVector& x,
                            const Rcpp::NumericVector& knots) {
  const R_xlen_t n = x.size();
  const R_xlen_t nKnots = knots.size();
  if (nKnots == 0) Rcpp::stop("knots must hold at least one knot");
  // R matrix dimensions are ints.
  if (n > INT_MAX || nKnots + 1 > INT_MAX)
    Rcpp::stop("x and knots are too long for a basis matrix");

  const double cells = static_cast<double>(n) * static_cast<double>(nKnots + 1);
  if (cells > static_cast<double>(R_XLEN_T_MAX))
    Rcpp::stop("x and knots are too long for a basis matrix");

  // Allocated through AllocVector, so that a basis too large for memory is an
  // error that still releases the converted arguments.
  Rcpp::NumericVector basis(AllocVector(REALSXP, static_cast<R_xlen_t>(cells)));
  basis.attr("dim") = Rcpp::Dimension(static_cast<int>(n),
                                      static_cast<int>(nKnots + 1));
  LsplineInto(x.begin(), static_cast<std::size_t>(n), knots.begin(),
              static_cast<std::size_t>(nKnots), basis.begin());
  return basis;
}

}  // namespace zentrovaKit

Rcpp::NumericVector Lspline(const Rcpp::NumericVector& x,
                            const Rcpp::NumericVector& knots) {
  return zentrovaKit::Lspline(x, knots);
}
