// The .Call routines, their registration table and the library's initialisation.
#include "zentrovaKit.h"

#include <R_ext/Rdynload.h>

// Each routine converts its arguments in positional order (so the first bad
// argument decides the message), calls one function and wraps its result;
// BEGIN_RCPP/END_RCPP turn every failure into an R error condition.


#include <climits>
#include <string>

typedef Rcpp::traits::input_parameter<const double&>::type Scalar;
typedef Rcpp::traits::input_parameter<const Rcpp::List&>::type ModelList;
typedef Rcpp::traits::input_parameter<const Rcpp::DataFrame&>::type SubjectData;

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
Rcpp::NumericVector DoubleArgument(SEXP x) {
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

std::string DimText(int d) {
  return d == NA_INTEGER ? std::string("NA") : std::to_string(d);
}

// The rows and columns of a matrix, refusing a dim attribute that does not
// describe the vector's length (as a corrupted serialized object can carry
// one): a view by it would read past the data.
void MatrixShape(SEXP x, const char* name, int* rows, int* cols) {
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

// A read-only view of a numeric matrix argument, checked against its length.
class Matrix {
public:
  Matrix(SEXP x, const char* name) : data_(DoubleArgument(x)) {
    int rows = 0, cols = 0;
    MatrixShape(data_, name, &rows, &cols);
    view_ = arma::mat(data_.begin(), rows, cols, false, true);
  }
  operator const arma::mat&() const { return view_; }

private:
  Rcpp::NumericVector data_;
  arma::mat view_;
};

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

// A design list: a list as it is; an environment or a pairlist taken apart;
// an atomic vector element by element, as as.list() gives it; nothing else.
Rcpp::RObject ListArgument(SEXP x, const char* name) {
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

// A subject data frame: a data frame as it is; a plain list, an environment
// or a pairlist of columns, or a matrix, taken apart into one; nothing else.
// A non-list whose class says "data.frame" is refused too: indexing it as a
// list would be an R error thrown past every destructor.
Rcpp::RObject DataArgument(SEXP x, const char* name) {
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

}  // namespace

namespace zentrovaKit {

Rcpp::NumericVector NumericElement(SEXP x, const char* owner,
                                   const char* name) {
  if (!IsNumberType(x))
    throw Rcpp::not_compatible(
        "%s$%s: Not compatible with requested type: [type=%s; target=double].",
        owner, name, Rf_type2char(TYPEOF(x)));
  return DoubleArgument(x);
}

Rcpp::NumericVector LookUpNumeric(const Rcpp::List& from, const char* owner,
                                  const char* name) {
  return NumericElement(from[name], owner, name);
}

arma::mat CopyMatrix(SEXP x, const char* owner, const char* name) {
  const Rcpp::NumericVector values = NumericElement(x, owner, name);
  int rows = 0, cols = 0;
  const std::string label = std::string(owner) + "$" + name;
  MatrixShape(values, label.c_str(), &rows, &cols);
  return arma::mat(values.begin(), rows, cols);
}

}  // namespace zentrovaKit

extern "C" SEXP _zentrovaKit_Lspline(SEXP xSEXP, SEXP knotsSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  const Rcpp::NumericVector x = DoubleArgument(xSEXP);
  const Rcpp::NumericVector knots = DoubleArgument(knotsSEXP);
  result = Rcpp::wrap(Lspline(x, knots));
  return result;
  END_RCPP
}

extern "C" SEXP _zentrovaKit_GetLogMVNPdf(SEXP pointSEXP, SEXP meanSEXP,
                                          SEXP covarianceSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  ColumnVector point(pointSEXP);
  ColumnVector mean(meanSEXP);
  Matrix covariance(covarianceSEXP, "covariance");
  result = Rcpp::wrap(GetLogMVNPdf(point, mean, covariance));
  return result;
  END_RCPP
}

namespace {

// The fourteen model arguments of the posterior routines, converted in their
// fixed positional order (members are built in declaration order) after the
// routine's own leading arguments, and handed on as one struct of
// references.
class ModelArguments {
public:
  explicit ModelArguments(const SEXP (&x)[14])
      : y(x[0]), survCovariates(x[1], "survCovariates"), survTimeBase(x[2]),
        survCoefs(x[3], "survCoefs"), survShape(x[4]),
        fixedCoefs(x[5], "fixedCoefs"), randEffCov(x[6], "randEffCov"),
        cd4Model(ListArgument(x[7], "cd4Model")),
        cd4Data(DataArgument(x[8], "cd4Data")),
        vlModel(ListArgument(x[9], "vlModel")),
        vlData(DataArgument(x[10], "vlData")),
        randEffModel(ListArgument(x[11], "randEffModel")),
        randEffData(DataArgument(x[12], "randEffData")),
        residualCov(x[13], "residualCov"),
        inputs{y, survCovariates, survTimeBase, survCoefs, survShape,
               fixedCoefs, randEffCov, cd4Model, cd4Data, vlModel, vlData,
               randEffModel, randEffData, residualCov} {}

  const zentrovaKit::ModelInputs& operator()() const { return inputs; }

private:
  ColumnVector y;
  Matrix survCovariates;
  Scalar survTimeBase;
  Matrix survCoefs;
  Scalar survShape;
  Matrix fixedCoefs;
  Matrix randEffCov;
  ModelList cd4Model;
  SubjectData cd4Data;
  ModelList vlModel;
  SubjectData vlData;
  ModelList randEffModel;
  SubjectData randEffData;
  Matrix residualCov;
  const zentrovaKit::ModelInputs inputs;
};

}  // namespace

// The .Call signature of the fourteen model arguments, and the same names
// gathered for ModelArguments.
#define ZENTROVAKIT_MODEL_SEXPS                                           \
  SEXP ySEXP, SEXP survCovariatesSEXP, SEXP survTimeBaseSEXP,             \
      SEXP survCoefsSEXP, SEXP survShapeSEXP, SEXP fixedCoefsSEXP,        \
      SEXP randEffCovSEXP, SEXP cd4ModelSEXP, SEXP cd4DataSEXP,           \
      SEXP vlModelSEXP, SEXP vlDataSEXP, SEXP randEffModelSEXP,           \
      SEXP randEffDataSEXP, SEXP residualCovSEXP

#define ZENTROVAKIT_MODEL_SEXP_ARRAY                                      \
  {ySEXP, survCovariatesSEXP, survTimeBaseSEXP, survCoefsSEXP,            \
   survShapeSEXP, fixedCoefsSEXP, randEffCovSEXP, cd4ModelSEXP,           \
   cd4DataSEXP, vlModelSEXP, vlDataSEXP, randEffModelSEXP,                \
   randEffDataSEXP, residualCovSEXP}

extern "C" SEXP _zentrovaKit_PostW(SEXP wSEXP, ZENTROVAKIT_MODEL_SEXPS) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Scalar w(wSEXP);
  const ModelArguments model(ZENTROVAKIT_MODEL_SEXP_ARRAY);
  result = Rcpp::wrap(PostW(w, model()));
  return result;
  END_RCPP
}

extern "C" SEXP _zentrovaKit_VPostW(SEXP wsSEXP, ZENTROVAKIT_MODEL_SEXPS) {
  BEGIN_RCPP
  Rcpp::RObject result;
  ColumnVector ws(wsSEXP);
  const ModelArguments model(ZENTROVAKIT_MODEL_SEXP_ARRAY);
  result = Rcpp::wrap(VPostW(ws, model()));
  return result;
  END_RCPP
}

extern "C" SEXP _zentrovaKit_IntegratePostW(SEXP lowerSEXP, SEXP upperSEXP,
                                            ZENTROVAKIT_MODEL_SEXPS) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Scalar lower(lowerSEXP);
  Scalar upper(upperSEXP);
  const ModelArguments model(ZENTROVAKIT_MODEL_SEXP_ARRAY);
  result = Rcpp::wrap(IntegratePostW(lower, upper, model()));
  return result;
  END_RCPP
}

extern "C" SEXP _zentrovaKit_LogVPostW(SEXP wsSEXP, ZENTROVAKIT_MODEL_SEXPS) {
  BEGIN_RCPP
  Rcpp::RObject result;
  ColumnVector ws(wsSEXP);
  const ModelArguments model(ZENTROVAKIT_MODEL_SEXP_ARRAY);
  result = Rcpp::wrap(LogVPostW(ws, model()));
  return result;
  END_RCPP
}

extern "C" SEXP _zentrovaKit_SummarisePostW(SEXP settingsSEXP,
                                            ZENTROVAKIT_MODEL_SEXPS) {
  BEGIN_RCPP
  Rcpp::RObject result;
  ModelList settings(ListArgument(settingsSEXP, "settings"));
  const ModelArguments model(ZENTROVAKIT_MODEL_SEXP_ARRAY);
  result = Rcpp::wrap(SummarisePostW(settings, model()));
  return result;
  END_RCPP
}

extern "C" SEXP _zentrovaKit_SummariseMixturePostW(SEXP settingsSEXP,
                                                   SEXP drawsSEXP,
                                                   ZENTROVAKIT_MODEL_SEXPS) {
  BEGIN_RCPP
  Rcpp::RObject result;
  ModelList settings(ListArgument(settingsSEXP, "settings"));
  ModelList draws(ListArgument(drawsSEXP, "draws"));
  const ModelArguments model(ZENTROVAKIT_MODEL_SEXP_ARRAY);
  result = Rcpp::wrap(SummariseMixturePostW(settings, draws, model()));
  return result;
  END_RCPP
}

extern "C" SEXP _zentrovaKit_LogMixturePostW(SEXP wsSEXP, SEXP lowerSEXP,
                                             SEXP upperSEXP, SEXP drawsSEXP,
                                             ZENTROVAKIT_MODEL_SEXPS) {
  BEGIN_RCPP
  Rcpp::RObject result;
  ColumnVector ws(wsSEXP);
  Scalar lower(lowerSEXP);
  Scalar upper(upperSEXP);
  ModelList draws(ListArgument(drawsSEXP, "draws"));
  const ModelArguments model(ZENTROVAKIT_MODEL_SEXP_ARRAY);
  result = Rcpp::wrap(LogMixturePostW(ws, lower, upper, draws, model()));
  return result;
  END_RCPP
}

// Defined in file_kind.cpp: the kind of entry a path names, for the file
// writer and readers of the R layer.
extern "C" SEXP _zentrovaKit_FileKind(SEXP pathSEXP);

static const R_CallMethodDef callMethods[] = {
    {"_zentrovaKit_Lspline", (DL_FUNC)&_zentrovaKit_Lspline, 2},
    {"_zentrovaKit_GetLogMVNPdf", (DL_FUNC)&_zentrovaKit_GetLogMVNPdf, 3},
    {"_zentrovaKit_PostW", (DL_FUNC)&_zentrovaKit_PostW, 15},
    {"_zentrovaKit_VPostW", (DL_FUNC)&_zentrovaKit_VPostW, 15},
    {"_zentrovaKit_IntegratePostW", (DL_FUNC)&_zentrovaKit_IntegratePostW, 16},
    {"_zentrovaKit_LogVPostW", (DL_FUNC)&_zentrovaKit_LogVPostW, 15},
    {"_zentrovaKit_SummarisePostW", (DL_FUNC)&_zentrovaKit_SummarisePostW, 15},
    {"_zentrovaKit_SummariseMixturePostW",
     (DL_FUNC)&_zentrovaKit_SummariseMixturePostW, 16},
    {"_zentrovaKit_LogMixturePostW", (DL_FUNC)&_zentrovaKit_LogMixturePostW, 18},
    {"_zentrovaKit_FileKind", (DL_FUNC)&_zentrovaKit_FileKind, 1},
    {NULL, NULL, 0}};

extern "C" void R_init_zentrovaKit(DllInfo* dll) {
  R_registerRoutines(dll, NULL, callMethods, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
