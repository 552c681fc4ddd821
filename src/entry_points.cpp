// The .Call routines, their registration table and the library's initialisation.
#include "zentrovaKit.h"

#include <R_ext/Rdynload.h>

// Each routine converts its arguments in positional order (so the first bad
// argument decides the message), calls one function and wraps its result;
// BEGIN_RCPP/END_RCPP turn every failure into an R error condition.

typedef Rcpp::traits::input_parameter<const Rcpp::NumericVector&>::type RVector;
typedef Rcpp::traits::input_parameter<const arma::vec&>::type ColumnVector;
typedef Rcpp::traits::input_parameter<const arma::mat&>::type Matrix;
typedef Rcpp::traits::input_parameter<const double&>::type Scalar;
typedef Rcpp::traits::input_parameter<const Rcpp::List&>::type ModelList;
typedef Rcpp::traits::input_parameter<const Rcpp::DataFrame&>::type SubjectData;

namespace {

// Rcpp turns an argument that is not a list into one, and one that is not a
// data frame into one, by evaluating as.list(<argument>) or
// as.data.frame(<argument>) with the argument itself placed in the call, so
// an argument that is a call or a symbol would run as code. The same
// conversions are made here on the argument quoted, before Rcpp sees it.
Rcpp::RObject ApplyQuoted(const char* function, SEXP x) {
  Rcpp::Shield<SEXP> quoted(
      Rf_lang2(Rf_findFun(R_QuoteSymbol, R_BaseEnv), x));
  Rcpp::Shield<SEXP> call(Rf_lang2(Rf_install(function), quoted));
  return Rcpp::RObject(Rcpp::Rcpp_fast_eval(call, R_GlobalEnv));
}

bool IsCode(SEXP x) {
  switch (TYPEOF(x)) {
    case SYMSXP: case LANGSXP: case PROMSXP: case DOTSXP: case BCODESXP:
      return true;
    default:
      return false;
  }
}

Rcpp::RObject ListArgument(SEXP x, const char* name) {
  if (TYPEOF(x) == VECSXP) return Rcpp::RObject(x);
  Rcpp::RObject list = ApplyQuoted("as.list", x);
  if (TYPEOF(list) != VECSXP)
    Rcpp::stop("%s: as.list() returned an object of type %s, not a list",
               name, Rf_type2char(TYPEOF(list)));
  return list;
}

// Also refuses what is not a list at all, even when its class says
// "data.frame": Rcpp would take such an object as it is and index it as a
// list, which R answers with an error that skips every destructor.
Rcpp::RObject DataArgument(SEXP x, const char* name) {
  if (TYPEOF(x) == VECSXP) {
    if (Rf_inherits(x, "data.frame")) return Rcpp::RObject(x);
    // as.data.frame() hands the elements of a plain list to do.call(), which
    // evaluates those that are code.
    for (R_xlen_t i = 0; i < XLENGTH(x); ++i)
      if (IsCode(VECTOR_ELT(x, i)))
        Rcpp::stop("%s: element %d is of type %s, not a column of values",
                   name, static_cast<long long>(i + 1),
                   Rf_type2char(TYPEOF(VECTOR_ELT(x, i))));
  } else {
    // Rcpp's order: as.list() of the argument (its result unused), then
    // as.data.frame() of the argument.
    ApplyQuoted("as.list", x);
  }
  Rcpp::RObject frame = ApplyQuoted("as.data.frame", x);
  if (TYPEOF(frame) != VECSXP || !Rf_inherits(frame, "data.frame"))
    Rcpp::stop("%s must be a data frame, not of type %s", name,
               Rf_type2char(TYPEOF(frame)));
  return frame;
}

}  // namespace

extern "C" SEXP _zentrovaKit_Lspline(SEXP xSEXP, SEXP knotsSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rngScope;
  RVector x(xSEXP);
  RVector knots(knotsSEXP);
  result = Rcpp::wrap(Lspline(x, knots));
  return result;
  END_RCPP
}

extern "C" SEXP _zentrovaKit_GetLogMVNPdf(SEXP pointSEXP, SEXP meanSEXP,
                                          SEXP covarianceSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rngScope;
  ColumnVector point(pointSEXP);
  ColumnVector mean(meanSEXP);
  Matrix covariance(covarianceSEXP);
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
      : y(x[0]), survCovariates(x[1]), survTimeBase(x[2]), survCoefs(x[3]),
        survShape(x[4]), fixedCoefs(x[5]), randEffCov(x[6]),
        cd4Model(ListArgument(x[7], "cd4Model")),
        cd4Data(DataArgument(x[8], "cd4Data")),
        vlModel(ListArgument(x[9], "vlModel")),
        vlData(DataArgument(x[10], "vlData")),
        randEffModel(ListArgument(x[11], "randEffModel")),
        randEffData(DataArgument(x[12], "randEffData")),
        residualCov(x[13]),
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
  Rcpp::RNGScope rngScope;
  Scalar w(wSEXP);
  const ModelArguments model(ZENTROVAKIT_MODEL_SEXP_ARRAY);
  result = Rcpp::wrap(PostW(w, model()));
  return result;
  END_RCPP
}

extern "C" SEXP _zentrovaKit_VPostW(SEXP wsSEXP, ZENTROVAKIT_MODEL_SEXPS) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rngScope;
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
  Rcpp::RNGScope rngScope;
  Scalar lower(lowerSEXP);
  Scalar upper(upperSEXP);
  const ModelArguments model(ZENTROVAKIT_MODEL_SEXP_ARRAY);
  result = Rcpp::wrap(IntegratePostW(lower, upper, model()));
  return result;
  END_RCPP
}

// The two routines below draw no random numbers and open no RNG scope, so
// they leave .Random.seed alone.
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

static const R_CallMethodDef callMethods[] = {
    {"_zentrovaKit_Lspline", (DL_FUNC)&_zentrovaKit_Lspline, 2},
    {"_zentrovaKit_GetLogMVNPdf", (DL_FUNC)&_zentrovaKit_GetLogMVNPdf, 3},
    {"_zentrovaKit_PostW", (DL_FUNC)&_zentrovaKit_PostW, 15},
    {"_zentrovaKit_VPostW", (DL_FUNC)&_zentrovaKit_VPostW, 15},
    {"_zentrovaKit_IntegratePostW", (DL_FUNC)&_zentrovaKit_IntegratePostW, 16},
    {"_zentrovaKit_LogVPostW", (DL_FUNC)&_zentrovaKit_LogVPostW, 15},
    {"_zentrovaKit_SummarisePostW", (DL_FUNC)&_zentrovaKit_SummarisePostW, 15},
    {NULL, NULL, 0}};

extern "C" void R_init_zentrovaKit(DllInfo* dll) {
  R_registerRoutines(dll, NULL, callMethods, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
