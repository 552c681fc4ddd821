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

// The fourteen model arguments shared by the three posterior routines, in
// their fixed order; declared inside each routine so that conversion still
// runs strictly left to right after the offset arguments.
#define ZENTROVAKIT_MODEL_ARGUMENTS                               \
  ColumnVector y(ySEXP);                                          \
  Matrix survCovariates(survCovariatesSEXP);                      \
  Scalar survTimeBase(survTimeBaseSEXP);                          \
  Matrix survCoefs(survCoefsSEXP);                                \
  Scalar survShape(survShapeSEXP);                                \
  Matrix fixedCoefs(fixedCoefsSEXP);                              \
  Matrix randEffCov(randEffCovSEXP);                              \
  ModelList cd4Model(cd4ModelSEXP);                               \
  SubjectData cd4Data(cd4DataSEXP);                               \
  ModelList vlModel(vlModelSEXP);                                 \
  SubjectData vlData(vlDataSEXP);                                 \
  ModelList randEffModel(randEffModelSEXP);                       \
  SubjectData randEffData(randEffDataSEXP);                       \
  Matrix residualCov(residualCovSEXP)

#define ZENTROVAKIT_MODEL_SEXPS                                           \
  SEXP ySEXP, SEXP survCovariatesSEXP, SEXP survTimeBaseSEXP,             \
      SEXP survCoefsSEXP, SEXP survShapeSEXP, SEXP fixedCoefsSEXP,        \
      SEXP randEffCovSEXP, SEXP cd4ModelSEXP, SEXP cd4DataSEXP,           \
      SEXP vlModelSEXP, SEXP vlDataSEXP, SEXP randEffModelSEXP,           \
      SEXP randEffDataSEXP, SEXP residualCovSEXP

#define ZENTROVAKIT_MODEL_VALUES                                          \
  y, survCovariates, survTimeBase, survCoefs, survShape, fixedCoefs,      \
      randEffCov, cd4Model, cd4Data, vlModel, vlData, randEffModel,       \
      randEffData, residualCov

extern "C" SEXP _zentrovaKit_PostW(SEXP wSEXP, ZENTROVAKIT_MODEL_SEXPS) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rngScope;
  Scalar w(wSEXP);
  ZENTROVAKIT_MODEL_ARGUMENTS;
  result = Rcpp::wrap(PostW(w, ZENTROVAKIT_MODEL_VALUES));
  return result;
  END_RCPP
}

extern "C" SEXP _zentrovaKit_VPostW(SEXP wsSEXP, ZENTROVAKIT_MODEL_SEXPS) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rngScope;
  ColumnVector ws(wsSEXP);
  ZENTROVAKIT_MODEL_ARGUMENTS;
  result = Rcpp::wrap(VPostW(ws, ZENTROVAKIT_MODEL_VALUES));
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
  ZENTROVAKIT_MODEL_ARGUMENTS;
  result = Rcpp::wrap(IntegratePostW(lower, upper, ZENTROVAKIT_MODEL_VALUES));
  return result;
  END_RCPP
}

static const R_CallMethodDef callMethods[] = {
    {"_zentrovaKit_Lspline", (DL_FUNC)&_zentrovaKit_Lspline, 2},
    {"_zentrovaKit_GetLogMVNPdf", (DL_FUNC)&_zentrovaKit_GetLogMVNPdf, 3},
    {"_zentrovaKit_PostW", (DL_FUNC)&_zentrovaKit_PostW, 15},
    {"_zentrovaKit_VPostW", (DL_FUNC)&_zentrovaKit_VPostW, 15},
    {"_zentrovaKit_IntegratePostW", (DL_FUNC)&_zentrovaKit_IntegratePostW, 16},
    {NULL, NULL, 0}};

extern "C" void R_init_zentrovaKit(DllInfo* dll) {
  R_registerRoutines(dll, NULL, callMethods, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
