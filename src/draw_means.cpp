// The means of one design under many coefficient vectors at once: the work that many parameter draws share.
#include "draw_means.h"

#include <algorithm>

namespace zentrovaKit {

namespace {

// Four columns of C at a time, so that each column of A is read once for
// four draws.
template <bool kSubtract>
void MultiplyInto(const arma::mat& A, const arma::mat& B, arma::mat& C) {
  const arma::uword m = A.n_rows, p = A.n_cols, K = B.n_cols;
  const double* a = A.memptr();
  // The sign goes into the coefficients, so both modes share the same adding inner loop.
  const double sign = kSubtract ? -1.0 : 1.0;
  arma::uword k = 0;
  // Leftover draws go to the single-column loop below: with K = 10, this loop takes k = 0 and 4,
  // and the next takes 8 and 9.
  for (; k + 4 <= K; k += 4) {
    double* c0 = C.colptr(k);
    double* c1 = C.colptr(k + 1);
    double* c2 = C.colptr(k + 2);
    double* c3 = C.colptr(k + 3);
    // One fill clears all four columns because column-major storage puts them next to each other.
    if (!kSubtract) std::fill(c0, c0 + 4 * m, 0.0);
    for (arma::uword j = 0; j < p; ++j) {
      const double* x = a + j * m;
      const double b0 = sign * B.at(j, k), b1 = sign * B.at(j, k + 1),
                   b2 = sign * B.at(j, k + 2), b3 = sign * B.at(j, k + 3);
      for (arma::uword i = 0; i < m; ++i) {
        const double xi = x[i];
        c0[i] += xi * b0;
        c1[i] += xi * b1;
        c2[i] += xi * b2;
        c3[i] += xi * b3;
      }
    }
  }
  for (; k < K; ++k) {
    double* c0 = C.colptr(k);
    if (!kSubtract) std::fill(c0, c0 + m, 0.0);
    for (arma::uword j = 0; j < p; ++j) {
      const double* x = a + j * m;
      const double b0 = sign * B.at(j, k);
      for (arma::uword i = 0; i < m; ++i) c0[i] += x[i] * b0;
    }
  }
}

}  // namespace

void MultiplyMany(const arma::mat& A, const arma::mat& B, arma::mat& C,
                  bool subtract) {
  // Here C is an input too, so it must arrive as m x K and is not resized. The other branch sizes
  // C itself, and the kernel zeroes it before adding.
  if (subtract) {
    MultiplyInto<true>(A, B, C);
  } else {
    C.set_size(A.n_rows, B.n_cols);
    MultiplyInto<false>(A, B, C);
  }
}

void CrossAccumulateMany(const arma::mat& A, arma::uword first,
                         arma::uword rows, const arma::mat& B, arma::mat& C) {
  const arma::uword q = A.n_cols, K = B.n_rows;
  for (arma::uword i = 0; i < rows; ++i) {
    // Column i of B pairs with row first + i of A, so B holds only the block's rows, counted from
    // 0.
    const double* b = B.colptr(i);
    for (arma::uword j = 0; j < q; ++j) {
      const double a = A.at(first + i, j);
      if (a == 0.0) continue;
      double* c = C.colptr(j);
#pragma omp simd
      for (arma::uword k = 0; k < K; ++k) c[k] += a * b[k];
    }
  }
}

DrawMeans::DrawMeans(const FixedDesignUpdater& design, const arma::mat& coefs,
                     const arma::vec& y) {
  typedef FixedDesignUpdater::ColumnForm Form;
  const std::vector<Form> forms = design.ColumnForms();
  const arma::mat& dm = design.dm();
  const arma::uword n = dm.n_rows, K = coefs.n_cols;
  // Stays -1 for fixed and scaled columns. The folding below indexes with it, so the `of` of a
  // scaled column has to be a varying column.
  std::vector<long> slot(forms.size(), -1);  // row of varyingCoefs_
  for (arma::uword c = 0; c < forms.size(); ++c) {
    if (forms[c].kind == Form::kFixed) fixed_.push_back(c);
    if (forms[c].kind == Form::kVarying) {
      slot[c] = static_cast<long>(varying_.size());
      varying_.push_back(c);
    }
  }
  // Rows are copied first and folded afterwards, since the copy would overwrite a folded sum. With
  // scale 2, a coefficient 0.3 on the scaled column and 0.5 on its source, the source's row
  // becomes 0.5 + 2 * 0.3 = 1.1.
  arma::mat varyingCoefs(varying_.size(), K);
  for (std::size_t j = 0; j < varying_.size(); ++j)
    varyingCoefs.row(j) = coefs.row(varying_[j]);
  // R equivalent: beta[of, ] <- beta[of, ] + scale * beta[c, ]
  for (arma::uword c = 0; c < forms.size(); ++c)
    if (forms[c].kind == Form::kScaled)
      varyingCoefs.row(slot[forms[c].of]) += forms[c].scale * coefs.row(c);
  // Transposed so that the K draws of one column lie contiguous for the loop in Residuals.
  varyingCoefs_ = varyingCoefs.t();

  arma::mat fixedX(n, fixed_.size()), fixedCoefs(fixed_.size(), K);
  for (std::size_t j = 0; j < fixed_.size(); ++j) {
    fixedX.col(j) = dm.col(fixed_[j]);
    fixedCoefs.row(j) = coefs.row(fixed_[j]);
  }
  arma::mat fixedResiduals(n, K);
  for (arma::uword k = 0; k < K; ++k) fixedResiduals.col(k) = y;
  MultiplyMany(fixedX, fixedCoefs, fixedResiduals, true);
  fixedResiduals_ = fixedResiduals.t();
  residuals_.set_size(K, n);
  // Scaled columns get no place here, as their effect is already in the folded coefficients. The
  // fixed part is written once; the varying part has no values until Reduced fills it.
  reduced_.set_size(n, fixed_.size() + varying_.size());
  reduced_.head_cols(fixed_.size()) = fixedX;
  // The row order must match the column order of reduced_.
  reducedCoefs_ = arma::join_cols(fixedCoefs, varyingCoefs);
}

// R equivalent: t(y - X %*% beta), by rows of X and over the draws.
const arma::mat& DrawMeans::Residuals(const arma::mat& design) {
  const arma::uword n = design.n_rows, K = residuals_.n_rows;
  // Starting again from the fixed part keeps one call's subtractions out of the next. The returned
  // reference is to this same buffer, so a later call overwrites it.
  std::copy(fixedResiduals_.begin(), fixedResiduals_.end(), residuals_.begin());
  for (arma::uword i = 0; i < n; ++i) {
    double* r = residuals_.colptr(i);
    for (std::size_t j = 0; j < varying_.size(); ++j) {
      const double x = design.at(i, varying_[j]);
      if (x == 0.0) continue;
      const double* b = varyingCoefs_.colptr(j);
#pragma omp simd
      for (arma::uword k = 0; k < K; ++k) r[k] -= x * b[k];
    }
  }
  return residuals_;
}

const arma::mat& DrawMeans::Reduced(const arma::mat& design) {
  // Varying columns start after the fixed ones; with 5 fixed columns, varying_[0] lands in column
  // 5.
  const std::size_t first = fixed_.size();
  for (std::size_t j = 0; j < varying_.size(); ++j)
    std::copy(design.colptr(varying_[j]),
              design.colptr(varying_[j]) + design.n_rows,
              reduced_.colptr(first + j));
  return reduced_;
}

}  // namespace zentrovaKit
