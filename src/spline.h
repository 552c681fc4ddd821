// Linear spline basis: the routine's function and the raw kernel the design updates write with.
#ifndef ZENTROVAKIT_SPLINE_H
#define ZENTROVAKIT_SPLINE_H

#include <RcppArmadillo.h>

#include <cstddef>

namespace zentrovaKit {

// The basis matrix of x for the knots, as an R numeric vector with a dim.
Rcpp::NumericVector Lspline(const Rcpp::NumericVector& x,
                            const Rcpp::NumericVector& knots);

// The columns of Lspline(x, knots) for n values, written column after column
// into out (n * (nKnots + 1) doubles); Lspline itself is built on it.
void LsplineInto(const double* x, std::size_t n, const double* knots,
                 std::size_t nKnots, double* out);

}  // namespace zentrovaKit

// The function the Lspline routine hands its arguments to.
Rcpp::NumericVector Lspline(const Rcpp::NumericVector& x,
                            const Rcpp::NumericVector& knots);

#endif  // ZENTROVAKIT_SPLINE_H
