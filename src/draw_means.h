// The means of one design under many coefficient vectors at once: the work that many parameter draws share.
#ifndef ZENTROVAKIT_DRAW_MEANS_H
#define ZENTROVAKIT_DRAW_MEANS_H

#include "design_matrices.h"

#include <RcppArmadillo.h>

#include <vector>

namespace zentrovaKit {

// C <- A B, or C <- C - A B with subtract, for column-major A (m x p), B
// (p x K) and C (m x K). R equivalent: C <- A %*% B (C <- C - A %*% B).
void MultiplyMany(const arma::mat& A, const arma::mat& B, arma::mat& C,
                  bool subtract = false);

// C <- C + A' B over rows [first, first + rows) of A (m x q), for B of
// draws in rows (K x rows) and C (K x q), skipping the zeros of A.
// R equivalent: C <- C + t(crossprod(A[rows, ], t(B))).
void CrossAccumulateMany(const arma::mat& A, arma::uword first,
                         arma::uword rows, const arma::mat& B, arma::mat& C);

// The residuals y - X(w) beta_k of all K coefficient vectors of one design.
// Of X only the columns that change with w are multiplied at each w: the
// columns that keep "dm" are multiplied once, and a column that is a
// constant times a time column has its coefficients folded into that
// column's. For the person of a register the plain covariates and their
// time products are such columns, about a third of the design.
class DrawMeans {
public:
  DrawMeans() = default;
  // coefs is p x K; y the design's rows of the observations.
  DrawMeans(const FixedDesignUpdater& design, const arma::mat& coefs,
            const arma::vec& y);
  // At the design as Update(w) left it, one row per draw (K x n): the
  // loops then run over the draws, contiguous, and skip the design's
  // zeros (the spline bases and their products hold many).
  const arma::mat& Residuals(const arma::mat& design);
  // The design without its folded columns (n x r) and the coefficients to
  // go with it (r x K): the same means by fewer columns.
  const arma::mat& Reduced(const arma::mat& design);
  const arma::mat& ReducedCoefs() const { return reducedCoefs_; }
  // The number of columns multiplied at each w by Residuals.
  arma::uword Varying() const { return varying_.size(); }

private:
  std::vector<arma::uword> fixed_, varying_;  // columns of the design
  arma::mat fixedResiduals_;  // y - X_fixed beta_fixed, K x n
  arma::mat varyingCoefs_;    // folded, K x |varying_|
  arma::mat residuals_;
  arma::mat reduced_, reducedCoefs_;  // fixed columns first, then varying
};

}  // namespace zentrovaKit

#endif  // ZENTROVAKIT_DRAW_MEANS_H
