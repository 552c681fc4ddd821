// The .Call routines, their registration table and the library's initialisation.
#include "conversions.h"
#include "marker_model.h"
#include "mixture.h"
#include "model_inputs.h"
#include "mvn_density.h"
#include "partition.h"
#include "posterior.h"
#include "spline.h"
#include "summary.h"

#include <R_ext/Rdynload.h>

// Each routine converts its arguments in positional order (so the first bad
// argument decides the message), calls one function and wraps its result;
// BEGIN_RCPP/END_RCPP turn every failure into an R error condition.

using zentrovaKit::ColumnVector;
using zentrovaKit::DoubleArgument;
using zentrovaKit::ListArgument;
using zentrovaKit::DataArgument;
using zentrovaKit::Matrix;
using zentrovaKit::ModelList;
using zentrovaKit::Scalar;
using zentrovaKit::SubjectData;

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
  // diagonalAllowed: residualCov may be given as the vector of its diagonal
  // (the routines added beside the five original ones).
  explicit ModelArguments(const SEXP (&x)[14], bool diagonalAllowed = false)
      : y(x[0]), survCovariates(x[1], "survCovariates"), survTimeBase(x[2]),
        survCoefs(x[3], "survCoefs"), survShape(x[4]),
        fixedCoefs(x[5], "fixedCoefs"), randEffCov(x[6], "randEffCov"),
        cd4Model(ListArgument(x[7], "cd4Model")),
        cd4Data(DataArgument(x[8], "cd4Data")),
        vlModel(ListArgument(x[9], "vlModel")),
        vlData(DataArgument(x[10], "vlData")),
        randEffModel(ListArgument(x[11], "randEffModel")),
        randEffData(DataArgument(x[12], "randEffData")),
        residualCov(x[13], "residualCov", diagonalAllowed),
        inputs{y, survCovariates, survTimeBase, survCoefs, survShape,
               fixedCoefs, randEffCov, cd4Model, cd4Data, vlModel, vlData,
               randEffModel, randEffData, residualCov,
               residualCov.IsColumn()} {}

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

namespace {

// A posterior routine of one leading argument: the leading argument
// converted (as Lead) before the fourteen model arguments, then the kernel.
template <typename Lead, typename Kernel>
SEXP OnModel(Kernel kernel, SEXP leadSEXP, const SEXP (&modelSEXP)[14],
             bool diagonalAllowed = false) {
  Lead lead(leadSEXP);
  const ModelArguments model(modelSEXP, diagonalAllowed);
  return Rcpp::wrap(kernel(lead, model()));
}

}  // namespace

extern "C" SEXP _zentrovaKit_PostW(SEXP wSEXP, ZENTROVAKIT_MODEL_SEXPS) {
  BEGIN_RCPP
  return OnModel<Scalar>(PostW, wSEXP, ZENTROVAKIT_MODEL_SEXP_ARRAY);
  END_RCPP
}

extern "C" SEXP _zentrovaKit_VPostW(SEXP wsSEXP, ZENTROVAKIT_MODEL_SEXPS) {
  BEGIN_RCPP
  return OnModel<ColumnVector>(VPostW, wsSEXP, ZENTROVAKIT_MODEL_SEXP_ARRAY);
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
  return OnModel<ColumnVector>(LogVPostW, wsSEXP, ZENTROVAKIT_MODEL_SEXP_ARRAY,
                               true);
  END_RCPP
}

extern "C" SEXP _zentrovaKit_SummarisePostW(SEXP settingsSEXP,
                                            ZENTROVAKIT_MODEL_SEXPS) {
  BEGIN_RCPP
  Rcpp::RObject result;
  ModelList settings(ListArgument(settingsSEXP, "settings"));
  const ModelArguments model(ZENTROVAKIT_MODEL_SEXP_ARRAY, true);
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
  const ModelArguments model(ZENTROVAKIT_MODEL_SEXP_ARRAY, true);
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
  const ModelArguments model(ZENTROVAKIT_MODEL_SEXP_ARRAY, true);
  result = Rcpp::wrap(LogMixturePostW(ws, lower, upper, draws, model()));
  return result;
  END_RCPP
}

// The general marker model: one person list (see src/marker_model.cpp)
// after the routine's own leading arguments.

extern "C" SEXP _zentrovaKit_LogMarkerPostW(SEXP wsSEXP, SEXP personSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  ColumnVector ws(wsSEXP);
  ModelList person(ListArgument(personSEXP, "person"));
  result = Rcpp::wrap(LogMarkerPostW(ws, person));
  return result;
  END_RCPP
}

extern "C" SEXP _zentrovaKit_SummariseMarkerPostW(SEXP settingsSEXP,
                                                  SEXP personSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  ModelList settings(ListArgument(settingsSEXP, "settings"));
  ModelList person(ListArgument(personSEXP, "person"));
  result = Rcpp::wrap(SummariseMarkerPostW(settings, person));
  return result;
  END_RCPP
}

extern "C" SEXP _zentrovaKit_SummariseMarkerMixturePostW(SEXP settingsSEXP,
                                                         SEXP drawsSEXP,
                                                         SEXP personSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  ModelList settings(ListArgument(settingsSEXP, "settings"));
  ModelList draws(ListArgument(drawsSEXP, "draws"));
  ModelList person(ListArgument(personSEXP, "person"));
  result = Rcpp::wrap(SummariseMarkerMixturePostW(settings, draws, person));
  return result;
  END_RCPP
}

extern "C" SEXP _zentrovaKit_MarkerLogLikelihoods(SEXP peopleSEXP,
                                                  SEXP wsSEXP,
                                                  SEXP drawsSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  ModelList people(ListArgument(peopleSEXP, "people"));
  ColumnVector ws(wsSEXP);
  ModelList draws(ListArgument(drawsSEXP, "draws"));
  result = Rcpp::wrap(MarkerLogLikelihoods(people, ws, draws));
  return result;
  END_RCPP
}

namespace {

// A partition that the summariser returned, evaluated by kernel at x: the
// panel table, its coefficients and x converted in that order.
template <typename Kernel>
SEXP OnPartition(Kernel kernel, SEXP panelsSEXP, SEXP coefficientsSEXP,
                 SEXP xSEXP) {
  const Matrix panels(panelsSEXP, "panels");
  const Matrix coefficients(coefficientsSEXP, "coefficients");
  const ColumnVector x(xSEXP);
  return Rcpp::wrap(kernel(panels, coefficients, x));
}

}  // namespace

// The routines that evaluate a partition the summariser returned, one per
// kernel of partition.h: _zentrovaKit_<kernel>(panels, coefficients, x).
#define ZENTROVAKIT_PARTITION_ROUTINE(kernel)                               \
  extern "C" SEXP _zentrovaKit_##kernel(SEXP panelsSEXP,                    \
                                        SEXP coefficientsSEXP, SEXP xSEXP) { \
    BEGIN_RCPP                                                              \
    return OnPartition(zentrovaKit::kernel, panelsSEXP, coefficientsSEXP,   \
                       xSEXP);                                              \
    END_RCPP                                                                \
  }

ZENTROVAKIT_PARTITION_ROUTINE(PartitionDensity)
ZENTROVAKIT_PARTITION_ROUTINE(PartitionCdf)
ZENTROVAKIT_PARTITION_ROUTINE(PartitionQuantile)

// Defined in file_kind.cpp: the kind of entry a path names, for the file
// writer and readers of the R layer.
extern "C" SEXP _zentrovaKit_FileKind(SEXP pathSEXP);

// Defined in register_inputs.cpp: the model inputs of a register chunk's
// people, built from the chunk's vectors.
extern "C" SEXP _zentrovaKit_RegisterInputs(SEXP chunkSEXP, SEXP layoutSEXP);

// Defined in duplicate_rows.cpp: the rows of a register table that repeat
// an earlier row.
extern "C" SEXP _zentrovaKit_DuplicateRows(SEXP columnsSEXP);

// Defined in delay_likelihood.cpp: the register's log marginal likelihood
// under a prior of w, and its gradient, from the nodes of a pass.
extern "C" SEXP _zentrovaKit_DelayLogLikelihood(SEXP nodesSEXP, SEXP thetaSEXP,
                                                SEXP withGradientSEXP);

// Defined in quote_scan.cpp: the first quote of a delimited text that
// breaks CSV's rules, and where.
extern "C" SEXP _zentrovaKit_QuoteScan(SEXP sourceSEXP, SEXP quoteSEXP,
                                       SEXP delimiterSEXP);

// Defined in raise_interrupt.cpp: a user interrupt raised again.
extern "C" SEXP _zentrovaKit_RaiseInterrupt();

// Defined in release_memory.cpp: freed memory handed back to the system.
extern "C" SEXP _zentrovaKit_ReleaseMemory();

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
    {"_zentrovaKit_LogMarkerPostW", (DL_FUNC)&_zentrovaKit_LogMarkerPostW, 2},
    {"_zentrovaKit_SummariseMarkerPostW",
     (DL_FUNC)&_zentrovaKit_SummariseMarkerPostW, 2},
    {"_zentrovaKit_SummariseMarkerMixturePostW",
     (DL_FUNC)&_zentrovaKit_SummariseMarkerMixturePostW, 3},
    {"_zentrovaKit_MarkerLogLikelihoods",
     (DL_FUNC)&_zentrovaKit_MarkerLogLikelihoods, 3},
    {"_zentrovaKit_PartitionDensity", (DL_FUNC)&_zentrovaKit_PartitionDensity, 3},
    {"_zentrovaKit_PartitionCdf", (DL_FUNC)&_zentrovaKit_PartitionCdf, 3},
    {"_zentrovaKit_PartitionQuantile", (DL_FUNC)&_zentrovaKit_PartitionQuantile, 3},
    {"_zentrovaKit_FileKind", (DL_FUNC)&_zentrovaKit_FileKind, 1},
    {"_zentrovaKit_RegisterInputs", (DL_FUNC)&_zentrovaKit_RegisterInputs, 2},
    {"_zentrovaKit_DuplicateRows", (DL_FUNC)&_zentrovaKit_DuplicateRows, 1},
    {"_zentrovaKit_QuoteScan", (DL_FUNC)&_zentrovaKit_QuoteScan, 3},
    {"_zentrovaKit_DelayLogLikelihood",
     (DL_FUNC)&_zentrovaKit_DelayLogLikelihood, 3},
    {"_zentrovaKit_RaiseInterrupt", (DL_FUNC)&_zentrovaKit_RaiseInterrupt, 0},
    {"_zentrovaKit_ReleaseMemory", (DL_FUNC)&_zentrovaKit_ReleaseMemory, 0},
    {NULL, NULL, 0}};

extern "C" void R_init_zentrovaKit(DllInfo* dll) {
  R_registerRoutines(dll, NULL, callMethods, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
