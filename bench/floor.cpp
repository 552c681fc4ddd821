// The floor of one posterior evaluation, for bench/posterior.R only (never
// part of the package): with every design computed beforehand (Z and the
// difference y - X beta), one evaluation cannot do less than
//   V <- Z %*% (D %*% t(Z)) + R; U <- chol(V);
//   z <- backsolve(U, difference, transpose = TRUE); sum(z^2)
// This loop does exactly that `reps` times, with its buffers allocated once,
// through the same Armadillo products, the same LAPACK dpotrf and the same
// kind of triangular solve as the package's evaluation. Not included: the
// log-determinant, the survival factor and the design updates, which the
// package's evaluation also has to do.
// [[Rcpp::depends(RcppArmadillo)]]
#include <RcppArmadillo.h>

// [[Rcpp::export]]
double FloorLoop(const arma::mat& Z, const arma::mat& D, const arma::mat& R,
                 const arma::vec& difference, int reps) {
  const arma::uword n = Z.n_rows;
  if (D.n_rows != Z.n_cols || D.n_cols != Z.n_cols || R.n_rows != n ||
      R.n_cols != n || difference.n_elem != n || n == 0)
    Rcpp::stop("FloorLoop: inconsistent sizes");
  arma::mat DZt(D.n_rows, n), V(n, n);
  arma::vec z(n);
  double total = 0.0;
  for (int rep = 0; rep < reps; ++rep) {
    DZt = D * Z.t();
    V = Z * DZt;
    V += R;
    char uplo = 'U';
    arma::blas_int order = static_cast<arma::blas_int>(n), info = 0;
    arma::lapack::potrf(&uplo, &order, V.memptr(), &order, &info);
    if (info != 0) Rcpp::stop("FloorLoop: chol failed");
    z = difference;
    double* x = z.memptr();
    for (arma::uword j = 0; j < n; ++j) {
      const double* col = V.colptr(j);
      double t = x[j];
      for (arma::uword i = 0; i < j; ++i) t -= col[i] * x[i];
      x[j] = t / col[j];
    }
    double q = 0.0;
    for (arma::uword i = 0; i < n; ++i) q += x[i] * x[i];
    total += q;
  }
  return total / reps;  // the quadratic form, so that nothing is optimised away
}
