// Conversion of the routines' R arguments: numbers, matrices, design lists and subject data frames.
#include "conversions.h"

#include <climits>
#include <string>

namespace zentrovaKit {

SEXP AllocVector(SEXPTYPE type, R_xlen_t n) {
  return Rcpp::unwindProtect([&] { return Rf_allocVector(type, n); });
}

}  // namespace zentrovaKit

namespace {

using zentrovaKit::AllocVector;

// Nothing an argument holds is ever evaluated: no as.list() or
// as.data.frame() (whose methods, and the do.call() inside, run calls found
// in the data), no active binding, no promise. Lists, environments, data
// frames and matrices are taken apart here, and every allocation unwinds
// through the destructors of what was converted before it if it fails.

bool IsNumberType(SEXP x) {
  switch (TYPEOF(x)) {
    case REALSXP: case INTSXP: case LGLSXP: case CPLXSXP: case RAWSXP:
      return true;
    default:
      return false;
  }
}

bool IsAtomicVector(SEXP x) { return IsNumberType(x) || TYPEOF(x) == STRSXP; }

// The storage of a numeric argument as double: the argument itself, or R's
// coercion of it (integer, logical, complex, raw) as a new vector.
}  // namespace

Rcpp::NumericVector zentrovaKit::DoubleArgument(SEXP x) {
  // Longer vectors than the linear algebra's (32-bit) sizes would wrap.
  if (IsNumberType(x) &&
      static_cast<double>(XLENGTH(x)) > static_cast<double>(ARMA_MAX_UWORD))
    Rcpp::stop("a vector of %.0f elements is too long",
               static_cast<double>(XLENGTH(x)));
  if (TYPEOF(x) == REALSXP) return Rcpp::NumericVector(x);
  if (!IsNumberType(x))
    throw Rcpp::not_compatible(
        "Not compatible with requested type: [type=%s; target=double].",
        Rf_type2char(TYPEOF(x)));
  return Rcpp::NumericVector(
      Rcpp::unwindProtect([&] { return Rf_coerceVector(x, REALSXP); }));
}

namespace {

std::string DimText(int d) {
  return d == NA_INTEGER ? std::string("NA") : std::to_string(d);
}

// The rows and columns of a matrix, refusing a dim attribute that does not
// describe the vector's length (as a corrupted serialized object can carry
// one): a view by it would read past the data.
}  // namespace

void zentrovaKit::MatrixShape(SEXP x, const char* name, int* rows, int* cols) {
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (Rf_length(dim) != 2) throw Rcpp::not_a_matrix();
  if (TYPEOF(dim) != INTSXP)
    Rcpp::stop("%s: its dim attribute is of type %s, not integer", name,
               Rf_type2char(TYPEOF(dim)));
  const int r = INTEGER(dim)[0], c = INTEGER(dim)[1];
  if (r == NA_INTEGER || c == NA_INTEGER || r < 0 || c < 0 ||
      static_cast<double>(r) * static_cast<double>(c) !=
          static_cast<double>(XLENGTH(x)))
    Rcpp::stop("%s: its dim attribute (%s x %s) does not match its %.0f "
               "elements",
               name, DimText(r), DimText(c), static_cast<double>(XLENGTH(x)));
  *rows = r;
  *cols = c;
}

namespace {

using zentrovaKit::DoubleArgument;
using zentrovaKit::MatrixShape;

std::string ElementName(SEXP names, R_xlen_t i) {
  if (names == R_NilValue || STRING_ELT(names, i) == NA_STRING ||
      *CHAR(STRING_ELT(names, i)) == '\0')
    return "[[" + std::to_string(static_cast<long long>(i + 1)) + "]]";
  return CHAR(STRING_ELT(names, i));
}

// Refuses an element that is not a vector of values, naming it.
void CheckElement(SEXP value, const char* owner, const std::string& element) {
  if (!IsAtomicVector(value))
    Rcpp::stop("%s$%s is of type %s, not a vector of values", owner, element,
               Rf_type2char(TYPEOF(value)));
}

// The bindings of an environment as a named list, without running any code.
Rcpp::List EnvironmentList(SEXP env, const char* owner) {
  Rcpp::CharacterVector names(
      Rcpp::unwindProtect([&] { return R_lsInternal3(env, TRUE, TRUE); }));
  Rcpp::List out(AllocVector(VECSXP, names.size()));
  for (R_xlen_t i = 0; i < names.size(); ++i) {
    const std::string element = ElementName(names, i);
    SEXP symbol = Rf_installChar(STRING_ELT(names, i));
    if (R_BindingIsActive(symbol, env))
      Rcpp::stop("%s$%s is an active binding; give a list of values", owner,
                 element);
    SEXP value = Rf_findVarInFrame3(env, symbol, TRUE);
    if (TYPEOF(value) == PROMSXP)
      Rcpp::stop("%s$%s is a promise (a delayed evaluation); give a list of "
                 "values",
                 owner, element);
    CheckElement(value, owner, element);
    SET_VECTOR_ELT(out, i, value);
  }
  if (names.size() > 0) out.attr("names") = names;
  return out;
}

// A pairlist (as.pairlist() of a list) as a list, its elements checked.
Rcpp::List PairlistList(SEXP x, const char* owner) {
  Rcpp::List out(Rcpp::unwindProtect([&] { return Rf_PairToVectorList(x); }));
  SEXP names = Rf_getAttrib(out, R_NamesSymbol);
  for (R_xlen_t i = 0; i < out.size(); ++i)
    CheckElement(VECTOR_ELT(out, i), owner, ElementName(names, i));
  return out;
}

}  // namespace

Rcpp::RObject zentrovaKit::ListArgument(SEXP x, const char* name) {
  switch (TYPEOF(x)) {
    case VECSXP:
      return Rcpp::RObject(x);
    case ENVSXP:
      return EnvironmentList(x, name);
    case LISTSXP:
      return PairlistList(x, name);
    case NILSXP:
      return Rcpp::RObject(AllocVector(VECSXP, 0));
    default:
      if (!IsAtomicVector(x))
        Rcpp::stop("%s must be a list (a design: dm and its column "
                   "positions), not of type %s",
                   name, Rf_type2char(TYPEOF(x)));
      return Rcpp::RObject(
          Rcpp::unwindProtect([&] { return Rf_coerceVector(x, VECSXP); }));
  }
}

namespace {

// Gives a list of columns the class and row names of a data frame.
void MakeDataFrame(Rcpp::List& columns) {
  const R_xlen_t rows =
      columns.size() > 0 ? XLENGTH(VECTOR_ELT(columns, 0)) : 0;
  if (rows > INT_MAX)
    Rcpp::stop("a data frame cannot have %.0f rows", static_cast<double>(rows));
  Rcpp::IntegerVector rowNames(AllocVector(INTSXP, 2));
  rowNames[0] = NA_INTEGER;
  rowNames[1] = -static_cast<int>(rows);
  columns.attr("row.names") = rowNames;
  Rcpp::CharacterVector dataFrame(AllocVector(STRSXP, 1));
  dataFrame[0] = "data.frame";
  columns.attr("class") = dataFrame;
}

// A plain list of columns as a data frame: a new list holding the same
// columns, each of which must be a vector of values, all of one length (no
// recycling: a short column is far more likely a mistake).
Rcpp::List ColumnsFrame(SEXP x, const char* name) {
  SEXP names = Rf_getAttrib(x, R_NamesSymbol);
  Rcpp::List out(AllocVector(VECSXP, XLENGTH(x)));
  for (R_xlen_t i = 0; i < XLENGTH(x); ++i) {
    SEXP column = VECTOR_ELT(x, i);
    CheckElement(column, name, ElementName(names, i));
    if (XLENGTH(column) != XLENGTH(VECTOR_ELT(x, 0)))
      Rcpp::stop("%s$%s has %.0f values but %s$%s has %.0f: the columns of a "
                 "data frame have one value per row",
                 name, ElementName(names, i), static_cast<double>(XLENGTH(column)),
                 name, ElementName(names, 0),
                 static_cast<double>(XLENGTH(VECTOR_ELT(x, 0))));
    SET_VECTOR_ELT(out, i, column);
  }
  if (names != R_NilValue) out.attr("names") = names;
  MakeDataFrame(out);
  return out;
}

// The columns of a matrix, named by its column names or V1, V2, ... as
// as.data.frame() names them.
Rcpp::List MatrixFrame(SEXP x, const char* name) {
  int rows = 0, cols = 0;
  MatrixShape(x, name, &rows, &cols);
  Rcpp::List out(AllocVector(VECSXP, cols));
  Rcpp::CharacterVector names(AllocVector(STRSXP, cols));
  SEXP dimnames = Rf_getAttrib(x, R_DimNamesSymbol);
  SEXP colnames =
      Rf_length(dimnames) == 2 ? VECTOR_ELT(dimnames, 1) : R_NilValue;
  for (int j = 0; j < cols; ++j) {
    SEXP column = AllocVector(TYPEOF(x), rows);
    SET_VECTOR_ELT(out, j, column);
    const R_xlen_t first = static_cast<R_xlen_t>(j) * rows;
    for (int r = 0; r < rows; ++r) {
      switch (TYPEOF(x)) {
        case REALSXP: REAL(column)[r] = REAL(x)[first + r]; break;
        case INTSXP: INTEGER(column)[r] = INTEGER(x)[first + r]; break;
        case LGLSXP: LOGICAL(column)[r] = LOGICAL(x)[first + r]; break;
        case CPLXSXP: COMPLEX(column)[r] = COMPLEX(x)[first + r]; break;
        case RAWSXP: RAW(column)[r] = RAW(x)[first + r]; break;
        default: SET_STRING_ELT(column, r, STRING_ELT(x, first + r)); break;
      }
    }
    if (colnames != R_NilValue && STRING_ELT(colnames, j) != NA_STRING)
      names[j] = STRING_ELT(colnames, j);
    else
      names[j] = "V" + std::to_string(j + 1);
  }
  out.attr("names") = names;
  MakeDataFrame(out);
  return out;
}

}  // namespace

// A non-list whose class says "data.frame" is refused too: indexing it as a
// list would be an R error thrown past every destructor.
Rcpp::RObject zentrovaKit::DataArgument(SEXP x, const char* name) {
  switch (TYPEOF(x)) {
    case VECSXP:
      if (Rf_inherits(x, "data.frame")) return Rcpp::RObject(x);
      return ColumnsFrame(x, name);
    case ENVSXP: {
      Rcpp::List columns = EnvironmentList(x, name);
      return ColumnsFrame(columns, name);
    }
    case LISTSXP: {
      Rcpp::List columns = PairlistList(x, name);
      return ColumnsFrame(columns, name);
    }
    case NILSXP: {
      Rcpp::List empty(AllocVector(VECSXP, 0));
      empty.attr("names") = Rcpp::CharacterVector(AllocVector(STRSXP, 0));
      MakeDataFrame(empty);
      return empty;
    }
    default:
      if (IsAtomicVector(x) && !Rf_inherits(x, "data.frame") &&
          Rf_length(Rf_getAttrib(x, R_DimSymbol)) == 2)
        return MatrixFrame(x, name);
      Rcpp::stop("%s must be a data frame, not of type %s", name,
                 Rf_type2char(TYPEOF(x)));
  }
}

namespace zentrovaKit {

Rcpp::NumericVector NumericElement(SEXP x, const char* owner, const char* name,
                                   Wording wording) {
  if (!IsNumberType(x)) {
    if (wording == Wording::kRcpp)
      throw Rcpp::not_compatible(
          "Not compatible with requested type: [type=%s; target=double].",
          Rf_type2char(TYPEOF(x)));
    throw Rcpp::not_compatible(
        "%s$%s: Not compatible with requested type: [type=%s; target=double].",
        owner, name, Rf_type2char(TYPEOF(x)));
  }
  return DoubleArgument(x);
}

Rcpp::NumericVector LookUpNumeric(const Rcpp::List& from, const char* owner,
                                  const char* name, Wording wording) {
  return NumericElement(from[name], owner, name, wording);
}

arma::mat CopyMatrix(SEXP x, const char* owner, const char* name,
                     Wording wording) {
  int rows = 0, cols = 0;
  const std::string label = std::string(owner) + "$" + name;
  MatrixShape(x, label.c_str(), &rows, &cols);
  const Rcpp::NumericVector values = NumericElement(x, owner, name, wording);
  return arma::mat(values.begin(), rows, cols);
}

}  // namespace zentrovaKit
