// Conversion of the routines' R arguments into the values the C++ code takes, without evaluating any R code.
#ifndef ZENTROVAKIT_CONVERSIONS_H
#define ZENTROVAKIT_CONVERSIONS_H

#include <RcppArmadillo.h>

namespace zentrovaKit {

// Rcpp's conversions of a single number, a list and a data frame argument
// (the last two after ListArgument and DataArgument below).
typedef Rcpp::traits::input_parameter<const double&>::type Scalar;
typedef Rcpp::traits::input_parameter<const Rcpp::List&>::type ModelList;
typedef Rcpp::traits::input_parameter<const Rcpp::DataFrame&>::type SubjectData;

// Rf_allocVector, with a failed allocation raised as a C++ exception so that
// it unwinds through the destructors of the call's frames.
SEXP AllocVector(SEXPTYPE type, R_xlen_t n);

// The storage of a numeric argument as double: the argument itself, or R's
// coercion of it (integer, logical, complex, raw) as a new vector; anything
// else is refused with Rcpp's "Not compatible with requested type" message.
Rcpp::NumericVector DoubleArgument(SEXP x);

// The rows and columns of a matrix: Rcpp's "Not a matrix." without a
// two-element dim, an error naming it when the dim does not match its length.
void MatrixShape(SEXP x, const char* name, int* rows, int* cols);

// A read-only view of a numeric vector argument as a column vector, holding
// the (possibly coerced) storage for as long as the view is used.
class ColumnVector {
public:
  explicit ColumnVector(SEXP x)
      : data_(DoubleArgument(x)),
        view_(data_.begin(), static_cast<arma::uword>(data_.size()), false,
              true) {}
  operator const arma::vec&() const { return view_; }

private:
  Rcpp::NumericVector data_;
  arma::vec view_;
};

// A read-only view of a numeric matrix argument: its type is checked before
// its dimensions, as Rcpp converts a matrix argument.
class Matrix {
public:
  Matrix(SEXP x, const char* name) : data_(DoubleArgument(x)) {
    int rows = 0, cols = 0;
    MatrixShape(data_, name, &rows, &cols);
    view_ = arma::mat(data_.begin(), rows, cols, false, true);
  }
  // With vectorAsColumn, a vector without a dim attribute is taken as one
  // column (IsColumn() then true) instead of being refused.
  Matrix(SEXP x, const char* name, bool vectorAsColumn)
      : data_(DoubleArgument(x)) {
    int rows = 0, cols = 0;
    if (vectorAsColumn && Rf_isNull(Rf_getAttrib(x, R_DimSymbol))) {
      rows = static_cast<int>(data_.size());
      cols = 1;
      column_ = true;
    } else {
      MatrixShape(data_, name, &rows, &cols);
    }
    view_ = arma::mat(data_.begin(), rows, cols, false, true);
  }
  operator const arma::mat&() const { return view_; }
  bool IsColumn() const { return column_; }

private:
  Rcpp::NumericVector data_;
  arma::mat view_;
  bool column_ = false;
};

// A design list: a list as it is; an environment or a pairlist taken apart;
// an atomic vector element by element, as as.list() gives it; nothing else.
Rcpp::RObject ListArgument(SEXP x, const char* name);

// A subject data frame: a data frame as it is; a plain list, an environment
// or a pairlist of columns, or a matrix, taken apart into one; nothing else.
Rcpp::RObject DataArgument(SEXP x, const char* name);

// How an element of a design list or data frame that is not numeric is
// refused: with Rcpp's own words, which callers of the five original
// routines match, or with the element's name before them (owner$name: ...),
// for the routines added beside them.
enum class Wording { kRcpp, kNamed };

// A numeric element of a design list or data frame (owner$name) as double.
Rcpp::NumericVector NumericElement(SEXP x, const char* owner, const char* name,
                                   Wording wording);
// The same for the element called name, looked up in from (Rcpp's lookup
// and its "Index out of bounds" message for a missing name).
Rcpp::NumericVector LookUpNumeric(const Rcpp::List& from, const char* owner,
                                  const char* name, Wording wording);

// A copy of a numeric matrix element: its dimensions are checked before its
// type, as Rcpp exports a list element to a matrix ("Not a matrix." first),
// and an error names it when the dim does not match its length.
arma::mat CopyMatrix(SEXP x, const char* owner, const char* name,
                     Wording wording);

}  // namespace zentrovaKit

#endif  // ZENTROVAKIT_CONVERSIONS_H
