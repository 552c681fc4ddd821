// The fourteen model inputs of many register people at once, from a chunk's
// vectors: what person_subject_inputs() builds one person at a time in R,
// where each of its small objects costs an interpreted call and feeds the
// garbage collector. The R function stays the reference; the two give
// identical objects.
#include <Rinternals.h>

#include <cstring>
#include <initializer_list>

namespace {

// The element of a named list, or an error naming the key (a caller's slip,
// never a user's).
SEXP Element(SEXP list, const char* name) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  if (TYPEOF(list) != VECSXP || TYPEOF(names) != STRSXP)
    Rf_error("register inputs: a named list was expected");
  for (R_xlen_t i = 0; i < Rf_xlength(list); ++i) {
    if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0)
      return VECTOR_ELT(list, i);
  }
  Rf_error("register inputs: no element '%s'", name);
}

SEXP Typed(SEXP list, const char* name, SEXPTYPE type) {
  SEXP x = Element(list, name);
  if (TYPEOF(x) != type)
    Rf_error("register inputs: '%s' must be of type %s", name,
             Rf_type2char(type));
  return x;
}

int One(SEXP list, const char* name) {
  SEXP x = Typed(list, name, INTSXP);
  if (Rf_xlength(x) != 1) Rf_error("register inputs: '%s' must be one number", name);
  return INTEGER(x)[0];
}

// Sets column p (1-based) of an n x m matrix to `value` (or to 1 - value).
void FillColumn(double* x, int n, int m, int p, const double* value,
                bool complement) {
  if (p < 1 || p > m) Rf_error("register inputs: column %d outside 1..%d", p, m);
  double* col = x + static_cast<R_xlen_t>(p - 1) * n;
  for (int r = 0; r < n; ++r) col[r] = complement ? 1.0 - value[r] : value[r];
}

// A design's model list: list(dm = dm) followed by the layout's groups.
SEXP ModelList(SEXP dm, SEXP groups) {
  const R_xlen_t k = Rf_xlength(groups);
  SEXP out = PROTECT(Rf_allocVector(VECSXP, k + 1));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, k + 1));
  SEXP groupNames = Rf_getAttrib(groups, R_NamesSymbol);
  SET_VECTOR_ELT(out, 0, dm);
  SET_STRING_ELT(names, 0, Rf_mkChar("dm"));
  for (R_xlen_t i = 0; i < k; ++i) {
    SET_VECTOR_ELT(out, i + 1, VECTOR_ELT(groups, i));
    SET_STRING_ELT(names, i + 1, STRING_ELT(groupNames, i));
  }
  Rf_setAttrib(out, R_NamesSymbol, names);
  UNPROTECT(2);
  return out;
}

// A data frame of plain columns, as frame() makes it.
SEXP Frame(SEXP columns, SEXP names, SEXP className, int n) {
  Rf_setAttrib(columns, R_NamesSymbol, names);
  SEXP rows;
  if (n > 0) {
    rows = PROTECT(Rf_allocVector(INTSXP, 2));
    INTEGER(rows)[0] = NA_INTEGER;
    INTEGER(rows)[1] = -n;
  } else {
    rows = PROTECT(Rf_allocVector(INTSXP, 0));
  }
  Rf_setAttrib(columns, R_RowNamesSymbol, rows);
  Rf_setAttrib(columns, R_ClassSymbol, className);
  UNPROTECT(1);
  return columns;
}

SEXP Names(std::initializer_list<const char*> names) {
  SEXP out = PROTECT(Rf_allocVector(STRSXP, names.size()));
  R_xlen_t i = 0;
  for (const char* name : names) SET_STRING_ELT(out, i++, Rf_mkChar(name));
  UNPROTECT(1);
  return out;
}

SEXP Repeat(double value, int n) {
  SEXP out = Rf_allocVector(REALSXP, n);
  for (int r = 0; r < n; ++r) REAL(out)[r] = value;
  return out;
}

}  // namespace

// chunk: which (the people to build, 1-based), n_cd4, n_vl, cd4_start,
// vl_start (integer; a person's rows follow its start), cd4_time, cd4_value,
// vl_time, vl_value (the kept rows of all people, values on the model's
// scales), age and calendar at each person's origin, time_base (the
// survival time base moved by each person's shift) and indicators (a
// person-by-term matrix). layout: the model's shared inputs and positions
// (register_input_layout()). Returns one list of the fourteen inputs per
// person of `which`.
extern "C" SEXP _zentrovaKit_RegisterInputs(SEXP chunk, SEXP layout) {
  SEXP which = Typed(chunk, "which", INTSXP);
  const int* nCd4 = INTEGER(Typed(chunk, "n_cd4", INTSXP));
  const int* nVl = INTEGER(Typed(chunk, "n_vl", INTSXP));
  const int* cd4Start = INTEGER(Typed(chunk, "cd4_start", INTSXP));
  const int* vlStart = INTEGER(Typed(chunk, "vl_start", INTSXP));
  SEXP cd4TimeS = Typed(chunk, "cd4_time", REALSXP);
  SEXP cd4ValueS = Typed(chunk, "cd4_value", REALSXP);
  SEXP vlTimeS = Typed(chunk, "vl_time", REALSXP);
  SEXP vlValueS = Typed(chunk, "vl_value", REALSXP);
  const double* age = REAL(Typed(chunk, "age", REALSXP));
  const double* calendar = REAL(Typed(chunk, "calendar", REALSXP));
  const double* timeBase = REAL(Typed(chunk, "time_base", REALSXP));
  SEXP indS = Typed(chunk, "indicators", REALSXP);
  const R_xlen_t people = Rf_xlength(Typed(chunk, "age", REALSXP));
  const int nTerms = people > 0 ? static_cast<int>(Rf_xlength(indS) / people) : 0;
  const double* ind = REAL(indS);

  const int pCd4 = One(layout, "p_cd4"), pVl = One(layout, "p_vl");
  const int q = One(layout, "q");
  const int denseUpTo = One(layout, "dense_up_to");
  SEXP cd4Ind = Typed(layout, "cd4_indicators", INTSXP);
  SEXP vlInd = Typed(layout, "vl_indicators", INTSXP);
  SEXP reCd4 = Typed(layout, "randeff_cd4_intercept", INTSXP);
  SEXP reVl = Typed(layout, "randeff_vl_intercept", INTSXP);
  SEXP residualVarS = Typed(layout, "residual_var", REALSXP);
  if (Rf_xlength(residualVarS) != 2)
    Rf_error("register inputs: residual_var must hold two variances");
  const double* residualVar = REAL(residualVarS);
  const int survN = One(layout, "surv_n");
  SEXP survIntercept = Typed(layout, "surv_intercept", INTSXP);
  SEXP survAge = Typed(layout, "surv_age", INTSXP);
  SEXP survIndicator = Typed(layout, "surv_indicator", INTSXP);
  SEXP survAt = Typed(layout, "surv_at", INTSXP);
  SEXP cd4Groups = Typed(layout, "cd4", VECSXP);
  SEXP vlGroups = Typed(layout, "vl", VECSXP);
  SEXP reGroups = Typed(layout, "randeff", VECSXP);
  SEXP survCoefs = Element(layout, "survCoefs");
  SEXP survShape = Element(layout, "survShape");
  SEXP fixedCoefs = Element(layout, "fixedCoefs");
  SEXP randEffCov = Element(layout, "randEffCov");
  if (Rf_xlength(cd4Ind) != nTerms || Rf_xlength(vlInd) != nTerms)
    Rf_error("register inputs: %d indicators for %d terms", nTerms,
             static_cast<int>(Rf_xlength(cd4Ind)));

  SEXP inputNames = PROTECT(Names(
      {"y", "survCovariates", "survTimeBase", "survCoefs", "survShape",
       "fixedCoefs", "randEffCov", "cd4Model", "cd4Data", "vlModel", "vlData",
       "randEffModel", "randEffData", "residualCov"}));
  SEXP dataNames = PROTECT(Names({"DTime", "Age", "Calendar"}));
  SEXP reDataNames = PROTECT(Names({"DTime", "Consc", "Consr"}));
  SEXP className = PROTECT(Rf_mkString("data.frame"));

  const R_xlen_t k = Rf_xlength(which);
  SEXP out = PROTECT(Rf_allocVector(VECSXP, k));
  for (R_xlen_t w = 0; w < k; ++w) {
    const int i = INTEGER(which)[w] - 1;
    if (i < 0 || i >= people) Rf_error("register inputs: person %d outside the chunk", i + 1);
    const int nc = nCd4[i], nv = nVl[i], n = nc + nv;
    const R_xlen_t c0 = cd4Start[i], v0 = vlStart[i];
    if (c0 < 0 || c0 + nc > Rf_xlength(cd4TimeS) || c0 + nc > Rf_xlength(cd4ValueS) ||
        v0 < 0 || v0 + nv > Rf_xlength(vlTimeS) || v0 + nv > Rf_xlength(vlValueS))
      Rf_error("register inputs: the rows of person %d lie outside the chunk's", i + 1);
    const double* cd4Time = REAL(cd4TimeS) + c0;
    const double* cd4Value = REAL(cd4ValueS) + c0;
    const double* vlTime = REAL(vlTimeS) + v0;
    const double* vlValue = REAL(vlValueS) + v0;

    SEXP inputs = PROTECT(Rf_allocVector(VECSXP, 14));
    Rf_setAttrib(inputs, R_NamesSymbol, inputNames);
    SET_VECTOR_ELT(out, w, inputs);
    UNPROTECT(1);

    // The observations, viral loads first.
    SEXP y = Rf_allocVector(REALSXP, n);
    SET_VECTOR_ELT(inputs, 0, y);
    for (int r = 0; r < nv; ++r) REAL(y)[r] = vlValue[r];
    for (int r = 0; r < nc; ++r) REAL(y)[nv + r] = cd4Value[r];

    // The survival covariates: 1 for the intercept, the age, the indicators.
    SEXP surv = Rf_allocMatrix(REALSXP, 1, survN);
    SET_VECTOR_ELT(inputs, 1, surv);
    double* s = REAL(surv);
    for (int j = 0; j < survN; ++j) s[j] = 0.0;
    for (R_xlen_t j = 0; j < Rf_xlength(survIntercept); ++j)
      s[INTEGER(survIntercept)[j] - 1] = 1.0;
    for (R_xlen_t j = 0; j < Rf_xlength(survAge); ++j)
      s[INTEGER(survAge)[j] - 1] = age[i];
    for (R_xlen_t j = 0; j < Rf_xlength(survIndicator); ++j) {
      const int at = INTEGER(survAt)[j];
      s[INTEGER(survIndicator)[j] - 1] =
          at == NA_INTEGER || at < 1 || at > nTerms
              ? NA_REAL
              : ind[i + static_cast<R_xlen_t>(at - 1) * people];
    }
    SET_VECTOR_ELT(inputs, 2, Rf_ScalarReal(timeBase[i]));
    SET_VECTOR_ELT(inputs, 3, survCoefs);
    SET_VECTOR_ELT(inputs, 4, survShape);
    SET_VECTOR_ELT(inputs, 5, fixedCoefs);
    SET_VECTOR_ELT(inputs, 6, randEffCov);

    // The two fixed-effects designs: the intercept and the indicators; the
    // columns that depend on w are filled by the routines.
    for (int marker = 0; marker < 2; ++marker) {
      const int rows = marker == 0 ? nc : nv;
      const int cols = marker == 0 ? pCd4 : pVl;
      SEXP positions = marker == 0 ? cd4Ind : vlInd;
      SEXP dm = PROTECT(Rf_allocMatrix(REALSXP, rows, cols));
      double* d = REAL(dm);
      std::memset(d, 0, sizeof(double) * static_cast<size_t>(rows) * cols);
      if (rows > 0) {
        if (cols < 1) Rf_error("register inputs: a design without columns");
        for (int r = 0; r < rows; ++r) d[r] = 1.0;
      }
      for (int j = 0; j < nTerms; ++j) {
        const int p = INTEGER(positions)[j];
        if (p == NA_INTEGER || p < 1 || p > cols)
          Rf_error("register inputs: indicator column %d outside the design", p);
        const double v = ind[i + static_cast<R_xlen_t>(j) * people];
        double* col = d + static_cast<R_xlen_t>(p - 1) * rows;
        for (int r = 0; r < rows; ++r) col[r] = v;
      }
      SET_VECTOR_ELT(inputs, marker == 0 ? 7 : 9,
                     ModelList(dm, marker == 0 ? cd4Groups : vlGroups));
      UNPROTECT(1);
      const double* time = marker == 0 ? cd4Time : vlTime;
      SEXP data = PROTECT(Rf_allocVector(VECSXP, 3));
      SEXP dtime = Rf_allocVector(REALSXP, rows);
      SET_VECTOR_ELT(data, 0, dtime);
      for (int r = 0; r < rows; ++r) REAL(dtime)[r] = time[r];
      SET_VECTOR_ELT(data, 1, Repeat(age[i], rows));
      SET_VECTOR_ELT(data, 2, Repeat(calendar[i], rows));
      SET_VECTOR_ELT(inputs, marker == 0 ? 8 : 10,
                     Frame(data, dataNames, className, rows));
      UNPROTECT(1);
    }

    // The random effects: the two intercepts by marker, viral loads first.
    SEXP isCd4 = PROTECT(Rf_allocVector(REALSXP, n));
    for (int r = 0; r < n; ++r) REAL(isCd4)[r] = r < nv ? 0.0 : 1.0;
    SEXP z = PROTECT(Rf_allocMatrix(REALSXP, n, q));
    std::memset(REAL(z), 0, sizeof(double) * static_cast<size_t>(n) * q);
    for (R_xlen_t j = 0; j < Rf_xlength(reCd4); ++j)
      FillColumn(REAL(z), n, q, INTEGER(reCd4)[j], REAL(isCd4), false);
    for (R_xlen_t j = 0; j < Rf_xlength(reVl); ++j)
      FillColumn(REAL(z), n, q, INTEGER(reVl)[j], REAL(isCd4), true);
    SET_VECTOR_ELT(inputs, 11, ModelList(z, reGroups));
    UNPROTECT(1);
    SEXP reData = PROTECT(Rf_allocVector(VECSXP, 3));
    SEXP dtime = Rf_allocVector(REALSXP, n);
    SET_VECTOR_ELT(reData, 0, dtime);
    for (int r = 0; r < nv; ++r) REAL(dtime)[r] = vlTime[r];
    for (int r = 0; r < nc; ++r) REAL(dtime)[nv + r] = cd4Time[r];
    SET_VECTOR_ELT(reData, 1, isCd4);
    SEXP consr = Rf_allocVector(REALSXP, n);
    SET_VECTOR_ELT(reData, 2, consr);
    for (int r = 0; r < n; ++r) REAL(consr)[r] = 1.0 - REAL(isCd4)[r];
    SET_VECTOR_ELT(inputs, 12, Frame(reData, reDataNames, className, n));
    UNPROTECT(2);

    // The residual covariance, diagonal: as its diagonal beyond denseUpTo.
    SEXP residual;
    if (n > denseUpTo) {
      residual = Rf_allocVector(REALSXP, n);
      for (int r = 0; r < n; ++r)
        REAL(residual)[r] = r < nv ? residualVar[0] : residualVar[1];
    } else {
      residual = Rf_allocMatrix(REALSXP, n, n);
      std::memset(REAL(residual), 0, sizeof(double) * static_cast<size_t>(n) * n);
      for (int r = 0; r < n; ++r)
        REAL(residual)[static_cast<R_xlen_t>(r) * n + r] =
            r < nv ? residualVar[0] : residualVar[1];
    }
    SET_VECTOR_ELT(inputs, 13, residual);
  }
  UNPROTECT(5);
  return out;
}
