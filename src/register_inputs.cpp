// The subjects of many register people at once, from a chunk's vectors:
// the fourteen model inputs that person_subject_inputs() builds one person
// at a time in R, with the attributes register_subject() gives them, where
// each small object costs an interpreted call and feeds the garbage
// collector. The R functions stay the reference; the two give identical
// objects.
#include <Rcpp.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>

namespace {

// Everything the routine reads is checked before anything is built: a list
// that does not hold what the R side promises is an R error naming the
// element, never a read or write outside a vector.

// The element of a named list, or an error naming the key.
SEXP Element(SEXP list, const char* what, const char* name) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  if (TYPEOF(list) != VECSXP || TYPEOF(names) != STRSXP)
    Rcpp::stop("register inputs: '%s' must be a named list", what);
  for (R_xlen_t i = 0; i < Rf_xlength(list); ++i) {
    if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0)
      return VECTOR_ELT(list, i);
  }
  Rcpp::stop("register inputs: '%s' has no element '%s'", what, name);
}

SEXP Typed(SEXP list, const char* what, const char* name, SEXPTYPE type) {
  SEXP x = Element(list, what, name);
  if (static_cast<SEXPTYPE>(TYPEOF(x)) != type)
    Rcpp::stop("register inputs: '%s' must be of type %s, not %s", name,
               Rf_type2char(type), Rf_type2char(TYPEOF(x)));
  return x;
}

// An integer vector of the given length, every element non-missing and at
// least `least`.
SEXP Counts(SEXP list, const char* what, const char* name, R_xlen_t length,
            int least) {
  SEXP x = Typed(list, what, name, INTSXP);
  if (Rf_xlength(x) != length)
    Rcpp::stop("register inputs: '%s' has %lld elements, %lld expected", name,
               static_cast<long long>(Rf_xlength(x)),
               static_cast<long long>(length));
  const int* v = INTEGER(x);
  for (R_xlen_t i = 0; i < length; ++i) {
    if (v[i] == NA_INTEGER || v[i] < least)
      Rcpp::stop("register inputs: '%s'[%lld] is %s, at least %d expected",
                 name, static_cast<long long>(i + 1),
                 v[i] == NA_INTEGER ? "NA" : std::to_string(v[i]).c_str(),
                 least);
  }
  return x;
}

SEXP Doubles(SEXP list, const char* what, const char* name, R_xlen_t length) {
  SEXP x = Typed(list, what, name, REALSXP);
  if (Rf_xlength(x) != length)
    Rcpp::stop("register inputs: '%s' has %lld elements, %lld expected", name,
               static_cast<long long>(Rf_xlength(x)),
               static_cast<long long>(length));
  return x;
}

int One(SEXP list, const char* name, int least) {
  return INTEGER(Counts(list, "layout", name, 1, least))[0];
}

// Positions (1-based) into something with `size` places.
SEXP Positions(SEXP list, const char* name, int size) {
  SEXP x = Typed(list, "layout", name, INTSXP);
  const int* v = INTEGER(x);
  for (R_xlen_t i = 0; i < Rf_xlength(x); ++i) {
    if (v[i] == NA_INTEGER || v[i] < 1 || v[i] > size)
      Rcpp::stop("register inputs: '%s'[%lld] is %s, a position in 1..%d "
                 "expected", name, static_cast<long long>(i + 1),
                 v[i] == NA_INTEGER ? "NA" : std::to_string(v[i]).c_str(),
                 size);
  }
  return x;
}

// A list whose names, when it has them, are one per element.
SEXP Groups(SEXP list, const char* name) {
  SEXP x = Typed(list, "layout", name, VECSXP);
  SEXP names = Rf_getAttrib(x, R_NamesSymbol);
  if (names != R_NilValue &&
      (TYPEOF(names) != STRSXP || Rf_xlength(names) != Rf_xlength(x)))
    Rcpp::stop("register inputs: '%s' must have one name per element", name);
  return x;
}

// Sets column p (1-based, checked) of an n x m matrix to `value` (or to
// 1 - value).
void FillColumn(double* x, int n, int p, const double* value,
                bool complement) {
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
    SET_STRING_ELT(names, i + 1, groupNames == R_NilValue
                                     ? R_BlankString
                                     : STRING_ELT(groupNames, i));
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

// A character vector with one element per person.
SEXP Strings(SEXP list, const char* name, R_xlen_t length) {
  SEXP x = Typed(list, "chunk", name, STRSXP);
  if (Rf_xlength(x) != length)
    Rcpp::stop("register inputs: '%s' has %lld elements, %lld expected", name,
               static_cast<long long>(Rf_xlength(x)),
               static_cast<long long>(length));
  return x;
}

// Sets an attribute to a value just allocated, kept from the collector
// while it is attached.
void SetScalar(SEXP x, SEXP symbol, SEXP value) {
  PROTECT(value);
  Rf_setAttrib(x, symbol, value);
  UNPROTECT(1);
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
// survival time base moved by each person's shift), indicators (a
// person-by-term matrix) and what the attributes take by person: id,
// origin (a day number), limit_upper, reason, arrival_years, shift and
// w_true (already from the origin; NA leaves it out). layout: the model's
// shared inputs and positions, and the range of its data or NULL
// (register_input_layout()). Returns one subject per person of `which`.
extern "C" SEXP _zentrovaKit_RegisterInputs(SEXP chunk, SEXP layout) {
  BEGIN_RCPP
  // The chunk's people and their rows.
  const R_xlen_t people = Rf_xlength(Typed(chunk, "chunk", "age", REALSXP));
  const double* age = REAL(Doubles(chunk, "chunk", "age", people));
  const double* calendar = REAL(Doubles(chunk, "chunk", "calendar", people));
  const double* timeBase = REAL(Doubles(chunk, "chunk", "time_base", people));
  const int* nCd4 = INTEGER(Counts(chunk, "chunk", "n_cd4", people, 0));
  const int* nVl = INTEGER(Counts(chunk, "chunk", "n_vl", people, 0));
  const int* cd4Start = INTEGER(Counts(chunk, "chunk", "cd4_start", people, 0));
  const int* vlStart = INTEGER(Counts(chunk, "chunk", "vl_start", people, 0));
  SEXP cd4TimeS = Typed(chunk, "chunk", "cd4_time", REALSXP);
  SEXP vlTimeS = Typed(chunk, "chunk", "vl_time", REALSXP);
  const R_xlen_t cd4Rows = Rf_xlength(cd4TimeS);
  const R_xlen_t vlRows = Rf_xlength(vlTimeS);
  SEXP cd4ValueS = Doubles(chunk, "chunk", "cd4_value", cd4Rows);
  SEXP vlValueS = Doubles(chunk, "chunk", "vl_value", vlRows);
  SEXP indS = Typed(chunk, "chunk", "indicators", REALSXP);
  SEXP indDim = Rf_getAttrib(indS, R_DimSymbol);
  if (TYPEOF(indDim) != INTSXP || Rf_xlength(indDim) != 2 ||
      INTEGER(indDim)[0] != people)
    Rcpp::stop("register inputs: 'indicators' must be a matrix with a row "
               "for each of the chunk's %lld people",
               static_cast<long long>(people));
  const int nTerms = INTEGER(indDim)[1];
  const double* ind = REAL(indS);
  SEXP which = Typed(chunk, "chunk", "which", INTSXP);
  SEXP ids = Strings(chunk, "id", people);
  SEXP reasons = Strings(chunk, "reason", people);
  const double* origin = REAL(Doubles(chunk, "chunk", "origin", people));
  const double* limitUpper =
      REAL(Doubles(chunk, "chunk", "limit_upper", people));
  const double* arrivalYears =
      REAL(Doubles(chunk, "chunk", "arrival_years", people));
  const double* shift = REAL(Doubles(chunk, "chunk", "shift", people));
  const double* wTrue = REAL(Doubles(chunk, "chunk", "w_true", people));

  // The model's layout.
  const int pCd4 = One(layout, "p_cd4", 1), pVl = One(layout, "p_vl", 1);
  const int q = One(layout, "q", 0);
  const int denseUpTo = One(layout, "dense_up_to", 0);
  SEXP cd4Ind = Positions(layout, "cd4_indicators", pCd4);
  SEXP vlInd = Positions(layout, "vl_indicators", pVl);
  if (Rf_xlength(cd4Ind) != nTerms || Rf_xlength(vlInd) != nTerms)
    Rcpp::stop("register inputs: %d indicator columns for %lld and %lld "
               "positions", nTerms, static_cast<long long>(Rf_xlength(cd4Ind)),
               static_cast<long long>(Rf_xlength(vlInd)));
  SEXP reCd4 = Positions(layout, "randeff_cd4_intercept", q);
  SEXP reVl = Positions(layout, "randeff_vl_intercept", q);
  const double* residualVar =
      REAL(Doubles(layout, "layout", "residual_var", 2));
  const int survN = One(layout, "surv_n", 0);
  SEXP survIntercept = Positions(layout, "surv_intercept", survN);
  SEXP survAge = Positions(layout, "surv_age", survN);
  SEXP survIndicator = Positions(layout, "surv_indicator", survN);
  SEXP survAt = Typed(layout, "layout", "surv_at", INTSXP);
  if (Rf_xlength(survAt) != Rf_xlength(survIndicator))
    Rcpp::stop("register inputs: 'surv_at' must have one element per "
               "'surv_indicator'");
  SEXP cd4Groups = Groups(layout, "cd4");
  SEXP vlGroups = Groups(layout, "vl");
  SEXP reGroups = Groups(layout, "randeff");
  SEXP survCoefs = Element(layout, "layout", "survCoefs");
  SEXP survShape = Element(layout, "layout", "survShape");
  SEXP fixedCoefs = Element(layout, "layout", "fixedCoefs");
  SEXP randEffCov = Element(layout, "layout", "randEffCov");
  SEXP scales = Element(layout, "layout", "scales");
  // The range of the data the model was fitted to, or NULL.
  SEXP dataRange = Element(layout, "layout", "data_range");
  SEXP covDim = Rf_getAttrib(randEffCov, R_DimSymbol);
  if (TYPEOF(covDim) != INTSXP || Rf_xlength(covDim) != 2)
    Rcpp::stop("register inputs: 'randEffCov' must be a matrix");

  // The people asked for, and that their rows lie inside the chunk's.
  const R_xlen_t k = Rf_xlength(which);
  for (R_xlen_t w = 0; w < k; ++w) {
    const int at = INTEGER(which)[w];
    if (at == NA_INTEGER || at < 1 || at > people)
      Rcpp::stop("register inputs: 'which'[%lld] is %s, a person in 1..%lld "
                 "expected", static_cast<long long>(w + 1),
                 at == NA_INTEGER ? "NA" : std::to_string(at).c_str(),
                 static_cast<long long>(people));
    const int i = at - 1;
    const std::int64_t nc = nCd4[i], nv = nVl[i];
    if (cd4Start[i] + nc > cd4Rows || vlStart[i] + nv > vlRows)
      Rcpp::stop("register inputs: the rows of person %d lie outside the "
                 "chunk's", at);
    const std::int64_t n = nc + nv;
    if (n > INT32_MAX || n * q > INT32_MAX ||
        (n <= denseUpTo && n * n > INT32_MAX))
      Rcpp::stop("register inputs: person %d has too many rows (%lld)", at,
                 static_cast<long long>(n));
  }

  SEXP inputNames = PROTECT(Names(
      {"y", "survCovariates", "survTimeBase", "survCoefs", "survShape",
       "fixedCoefs", "randEffCov", "cd4Model", "cd4Data", "vlModel", "vlData",
       "randEffModel", "randEffData", "residualCov"}));
  SEXP dataNames = PROTECT(Names({"DTime", "Age", "Calendar"}));
  SEXP reDataNames = PROTECT(Names({"DTime", "Consc", "Consr"}));
  SEXP className = PROTECT(Rf_mkString("data.frame"));
  SEXP subjectClass = PROTECT(Rf_mkString("subject_posterior"));
  SEXP dateClass = PROTECT(Rf_mkString("Date"));
  SEXP limitNames = PROTECT(Names({"lower", "upper"}));
  SEXP markNames = PROTECT(Names({"n", "q", "residual"}));
  SEXP diagonal = PROTECT(Rf_mkString("diagonal"));
  SEXP q_ = PROTECT(Rf_ScalarInteger(INTEGER(covDim)[1]));
  SEXP symbols[] = {Rf_install("scales"), Rf_install("id"),
                    Rf_install("origin"), Rf_install("limits"),
                    Rf_install("upper_limit_reason"),
                    Rf_install("arrival_years"), Rf_install("origin_shift"),
                    Rf_install("w_true"), Rf_install("data_range"),
                    Rf_install("zentrovaKit_checked")};

  SEXP out = PROTECT(Rf_allocVector(VECSXP, k));
  for (R_xlen_t w = 0; w < k; ++w) {
    const int i = INTEGER(which)[w] - 1;
    const int nc = nCd4[i], nv = nVl[i], n = nc + nv;
    const double* cd4Time = REAL(cd4TimeS) + cd4Start[i];
    const double* cd4Value = REAL(cd4ValueS) + cd4Start[i];
    const double* vlTime = REAL(vlTimeS) + vlStart[i];
    const double* vlValue = REAL(vlValueS) + vlStart[i];

    SEXP inputs = PROTECT(Rf_allocVector(VECSXP, 14));
    Rf_setAttrib(inputs, R_NamesSymbol, inputNames);
    SET_VECTOR_ELT(out, w, inputs);
    UNPROTECT(1);

    // The observations, viral loads first.
    SEXP y = Rf_allocVector(REALSXP, n);
    SET_VECTOR_ELT(inputs, 0, y);
    for (int r = 0; r < nv; ++r) REAL(y)[r] = vlValue[r];
    for (int r = 0; r < nc; ++r) REAL(y)[nv + r] = cd4Value[r];

    // The survival covariates: 1 for the intercept, the age, the
    // indicators (NA for a term the person's indicators do not have, as
    // indexing past them gives in R).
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
      for (int r = 0; r < rows; ++r) d[r] = 1.0;
      for (int j = 0; j < nTerms; ++j) {
        const double v = ind[i + static_cast<R_xlen_t>(j) * people];
        double* col =
            d + static_cast<R_xlen_t>(INTEGER(positions)[j] - 1) * rows;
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
      FillColumn(REAL(z), n, INTEGER(reCd4)[j], REAL(isCd4), false);
    for (R_xlen_t j = 0; j < Rf_xlength(reVl); ++j)
      FillColumn(REAL(z), n, INTEGER(reVl)[j], REAL(isCd4), true);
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
      std::memset(REAL(residual), 0,
                  sizeof(double) * static_cast<size_t>(n) * n);
      for (int r = 0; r < n; ++r)
        REAL(residual)[static_cast<R_xlen_t>(r) * n + r] =
            r < nv ? residualVar[0] : residualVar[1];
    }
    SET_VECTOR_ELT(inputs, 13, residual);

    // The attributes, in register_subject()'s order: the proof of the
    // checks last.
    Rf_setAttrib(inputs, R_ClassSymbol, subjectClass);
    Rf_setAttrib(inputs, symbols[0], scales);
    SetScalar(inputs, symbols[1], Rf_ScalarString(STRING_ELT(ids, i)));
    SEXP day = PROTECT(Rf_ScalarReal(origin[i]));
    Rf_setAttrib(day, R_ClassSymbol, dateClass);
    Rf_setAttrib(inputs, symbols[2], day);
    UNPROTECT(1);
    SEXP limits = PROTECT(Rf_allocVector(REALSXP, 2));
    REAL(limits)[0] = 0.0;
    REAL(limits)[1] = limitUpper[i];
    Rf_setAttrib(limits, R_NamesSymbol, limitNames);
    Rf_setAttrib(inputs, symbols[3], limits);
    UNPROTECT(1);
    SetScalar(inputs, symbols[4], Rf_ScalarString(STRING_ELT(reasons, i)));
    SetScalar(inputs, symbols[5], Rf_ScalarReal(arrivalYears[i]));
    SetScalar(inputs, symbols[6], Rf_ScalarReal(shift[i]));
    if (!ISNAN(wTrue[i]))
      SetScalar(inputs, symbols[7], Rf_ScalarReal(wTrue[i]));
    if (dataRange != R_NilValue) Rf_setAttrib(inputs, symbols[8], dataRange);
    SEXP mark = PROTECT(Rf_allocVector(VECSXP, 3));
    SET_VECTOR_ELT(mark, 0, Rf_ScalarInteger(n));
    SET_VECTOR_ELT(mark, 1, q_);
    SET_VECTOR_ELT(mark, 2, diagonal);
    Rf_setAttrib(mark, R_NamesSymbol, markNames);
    Rf_setAttrib(inputs, symbols[9], mark);
    UNPROTECT(1);
  }
  UNPROTECT(11);
  return out;
  END_RCPP
}
