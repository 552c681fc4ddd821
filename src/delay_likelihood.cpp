// The register's log marginal likelihood under a prior of w, and its
// gradient, from the nodes of one pass over the register: the sums over a
// few million nodes that the optimiser of fit_delay_prior() asks for at
// every step, done here without the temporary vectors (and the garbage
// collections) that the same arithmetic costs in R.
#include <Rcpp.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// The element of the named list of nodes, of the type and length asked
// (length < 0: any), or an error naming it.
SEXP NodeElement(SEXP list, const char* name, SEXPTYPE type, R_xlen_t length) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  if (TYPEOF(list) != VECSXP || TYPEOF(names) != STRSXP)
    Rcpp::stop("delay likelihood: the nodes must be a named list");
  for (R_xlen_t i = 0; i < Rf_xlength(list); ++i) {
    if (std::strcmp(CHAR(STRING_ELT(names, i)), name) != 0) continue;
    SEXP x = VECTOR_ELT(list, i);
    if (static_cast<SEXPTYPE>(TYPEOF(x)) != type)
      Rcpp::stop("delay likelihood: '%s' must be of type %s, not %s", name,
                 Rf_type2char(type), Rf_type2char(TYPEOF(x)));
    if (length >= 0 && Rf_xlength(x) != length)
      Rcpp::stop("delay likelihood: '%s' must have length %d, not %d", name,
                 static_cast<int>(length), static_cast<int>(Rf_xlength(x)));
    return x;
  }
  Rcpp::stop("delay likelihood: the nodes have no element '%s'", name);
}

// log S(x) = -(time_base + x)^shape exp(eta - c_age x) and what its
// gradient needs: h = -log S, and log(time_base + x) (0 where
// time_base + x <= 0, whose power is 0 or not a number anyway). The power
// goes through that log, which the gradient needs anyway.
struct Survival {
  double log_s, h, log_time;
};

inline Survival LogSurvival(double time_base, double x, double eta,
                            double age_coef, double shape) {
  double tw = time_base + x;
  double lt = std::log(tw);
  double h = std::exp(shape * lt + eta - age_coef * x);
  return {-h, h, tw > 0 ? lt : 0.0};
}

// log sum_j exp(a_j) rescaled by the largest a_j (0 when that is not
// finite), and the shares exp(a_j) / sum into `share`. Sums over people and
// nodes are kept in long double, as R's sum() keeps them: the optimiser
// stops on relative changes of the total of 10 rounding units (factr), and
// in double the rounding of thousands of terms comes near that.
double LogSumShares(std::vector<double>& a, std::vector<double>& share) {
  double m = -std::numeric_limits<double>::infinity();
  for (double v : a) if (v > m) m = v;
  if (!std::isfinite(m)) m = 0;
  long double total = 0;
  share.resize(a.size());
  for (std::size_t j = 0; j < a.size(); ++j) {
    share[j] = std::exp(a[j] - m);
    total += share[j];
  }
  const double sum = static_cast<double>(total);
  for (double& s : share) s /= sum;
  return m + std::log(sum);
}

}  // namespace

// The kernel. With n people and k survival terms, person i has the nodes
// start[i] .. start[i + 1] - 1 of x (their log weights under the pass's
// prior divided by its S, `log_weight`), and the prior's normalisation the
// nodes lower + (upper - lower) * unit_x with weights (upper - lower) *
// unit_w. In R, for person i with theta = c(coef, log(shape)):
//   log_constant[i] + log(sum(exp(log_weight + log_s(x))))
//     - log(sum((upper - lower) * unit_w * exp(log_s(z))))
// summed over people; the gradient (over theta) when `gradient` is not
// null.
double DelayLogLikelihood(const double* x, const double* log_weight,
                          const int* start, int n, const double* log_constant,
                          const double* covariates, int k,
                          const double* time_base, const double* lower,
                          const double* upper, const double* unit_x,
                          const double* unit_w, int n_unit, int age,
                          const double* theta, double* gradient) {
  const double shape = std::exp(theta[k]);
  const double age_coef = age > 0 ? theta[age - 1] : 0.0;
  std::vector<double> a, share, h, log_time, xs;
  std::vector<double> log_unit_w(n_unit);
  for (int l = 0; l < n_unit; ++l) log_unit_w[l] = std::log(unit_w[l]);
  std::vector<long double> grad(k + 1, 0.0L);
  long double value = 0;
  for (int i = 0; i < n; ++i) {
    double eta = 0;
    for (int m = 0; m < k; ++m) eta += covariates[i + static_cast<R_xlen_t>(m) * n] * theta[m];
    // The posterior's nodes (side +1), then the normalisation's (side -1).
    for (int side = 0; side < 2; ++side) {
      int count = side == 0 ? start[i + 1] - start[i] : n_unit;
      a.resize(count);
      h.resize(count);
      log_time.resize(count);
      xs.resize(count);
      double span = upper[i] - lower[i];
      double log_span = std::log(span);
      for (int j = 0; j < count; ++j) {
        double at = side == 0 ? x[start[i] + j] : lower[i] + span * unit_x[j];
        Survival s = LogSurvival(time_base[i], at, eta, age_coef, shape);
        a[j] = s.log_s + (side == 0 ? log_weight[start[i] + j]
                                    : log_span + log_unit_w[j]);
        h[j] = s.h;
        log_time[j] = s.log_time;
        xs[j] = at;
      }
      double sign = side == 0 ? 1.0 : -1.0;
      value += sign * LogSumShares(a, share);
      if (!gradient) continue;
      // d log S / d coef = -h * covariates (+ h * x for the age term),
      // d log S / d log(shape) = -h * shape * log(time_base + x).
      long double ph = 0, phx = 0, phlog = 0;
      for (int j = 0; j < count; ++j) {
        double p = share[j] * h[j];
        ph += p;
        phx += p * xs[j];
        phlog += p * log_time[j];
      }
      for (int m = 0; m < k; ++m)
        grad[m] -= sign * ph * covariates[i + static_cast<R_xlen_t>(m) * n];
      if (age > 0) grad[age - 1] += sign * phx;
      grad[k] -= sign * shape * phlog;
    }
    value += log_constant[i];
  }
  if (gradient) for (int m = 0; m <= k; ++m) gradient[m] = static_cast<double>(grad[m]);
  return static_cast<double>(value);
}

// nodes: the named list delay_objective() makes once per pass (x,
// log_weight, start, log_constant, covariates, time_base, lower, upper,
// unit_x, unit_w, age); theta the parameters; with_gradient TRUE or FALSE.
// Returns the value, with the gradient as its attribute "gradient".
extern "C" SEXP _zentrovaKit_DelayLogLikelihood(SEXP nodes, SEXP theta,
                                                SEXP with_gradient) {
  BEGIN_RCPP
  if (TYPEOF(theta) != REALSXP || Rf_xlength(theta) < 1)
    Rcpp::stop("delay likelihood: theta must be a double vector of the "
               "survival coefficients and the log shape");
  if (TYPEOF(with_gradient) != LGLSXP || Rf_xlength(with_gradient) != 1 ||
      LOGICAL(with_gradient)[0] == NA_LOGICAL)
    Rcpp::stop("delay likelihood: with_gradient must be TRUE or FALSE");
  const int k = static_cast<int>(Rf_xlength(theta)) - 1;
  SEXP log_constant = NodeElement(nodes, "log_constant", REALSXP, -1);
  const R_xlen_t n = Rf_xlength(log_constant);
  if (n > std::numeric_limits<int>::max() / 2)
    Rcpp::stop("delay likelihood: too many people");
  SEXP x = NodeElement(nodes, "x", REALSXP, -1);
  SEXP log_weight = NodeElement(nodes, "log_weight", REALSXP, Rf_xlength(x));
  SEXP start = NodeElement(nodes, "start", INTSXP, n + 1);
  SEXP covariates = NodeElement(nodes, "covariates", REALSXP, n * k);
  SEXP time_base = NodeElement(nodes, "time_base", REALSXP, n);
  SEXP lower = NodeElement(nodes, "lower", REALSXP, n);
  SEXP upper = NodeElement(nodes, "upper", REALSXP, n);
  SEXP unit_x = NodeElement(nodes, "unit_x", REALSXP, -1);
  SEXP unit_w = NodeElement(nodes, "unit_w", REALSXP, Rf_xlength(unit_x));
  SEXP age = NodeElement(nodes, "age", INTSXP, 1);
  const int* s = INTEGER(start);
  if (s[0] != 0 || s[n] != Rf_xlength(x))
    Rcpp::stop("delay likelihood: 'start' must run from 0 to the number of "
               "nodes (%d)", static_cast<int>(Rf_xlength(x)));
  for (R_xlen_t i = 0; i < n; ++i) {
    if (s[i + 1] < s[i])
      Rcpp::stop("delay likelihood: 'start' must not decrease (at person %d)",
                 static_cast<int>(i + 1));
  }
  const int a = INTEGER(age)[0];
  if (a == NA_INTEGER || a < 0 || a > k)
    Rcpp::stop("delay likelihood: 'age' must be 0 (no age term) or the "
               "position of the age term, 1 to %d", k);
  Rcpp::NumericVector gradient(k + 1);
  const bool want = LOGICAL(with_gradient)[0] == TRUE;
  double value = DelayLogLikelihood(
      REAL(x), REAL(log_weight), s, static_cast<int>(n), REAL(log_constant),
      REAL(covariates), k, REAL(time_base), REAL(lower), REAL(upper),
      REAL(unit_x), REAL(unit_w), static_cast<int>(Rf_xlength(unit_x)), a,
      REAL(theta), want ? gradient.begin() : nullptr);
  Rcpp::NumericVector out = Rcpp::NumericVector::create(value);
  if (want) out.attr("gradient") = gradient;
  return out;
  END_RCPP
}
