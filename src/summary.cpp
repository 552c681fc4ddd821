// The whole posterior summary of one person: log normalising constant, mode, moments, quantiles, HPD region, grid.
#include "zentrovaKit.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace zentrovaKit {

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kEpsilon = std::numeric_limits<double>::epsilon();

// Gauss-Kronrod 15-point rule on [-1, 1] (the 7-point Gauss rule embedded):
// abscissae from the end inwards, then the centre.
const double kXgk[8] = {
    0.991455371120812639206854697526329, 0.949107912342758524526189684047851,
    0.864864423359769072789712788640926, 0.741531185599394439863864773280788,
    0.586087235467691130294144845693013, 0.405845151377397166906606412076961,
    0.207784955007898467600689403773245, 0.0};
const double kWgk[8] = {
    0.022935322010529224963732008058970, 0.063092092629978553290700663189204,
    0.104790010322250183839876322541518, 0.140653259715525918745189590510238,
    0.169004726639267902826583426598550, 0.190350578064785409913256402421014,
    0.204432940075298892414161999234649, 0.209482141084727828012999174891714};
const double kWg[4] = {
    0.129484966168869693270611432679082, 0.279705391489276667901467771423780,
    0.381830050505118944950369775488975, 0.417959183673469387755102040816327};

constexpr int kNodes = 15;

// Node j of the 15, in ascending order on [-1, 1].
inline double Abscissa(int j) {
  return j < 7 ? -kXgk[j] : (j == 7 ? 0.0 : kXgk[14 - j]);
}
inline double KronrodWeight(int j) { return kWgk[std::min(j, 14 - j)]; }
// The Gauss weight of node j, 0 for the Kronrod-only nodes.
inline double GaussWeight(int j) {
  const int k = std::min(j, 14 - j);
  return (k % 2 == 1) ? kWg[(k - 1) / 2] : 0.0;
}

// Legendre polynomials P_0 .. P_15 at u.
inline void Legendre(double u, double* p) {
  p[0] = 1.0;
  p[1] = u;
  for (int k = 1; k < kNodes; ++k)
    p[k + 1] = ((2 * k + 1) * u * p[k] - k * p[k - 1]) / (k + 1);
}

// Maps the 15 node values of a panel to the Legendre coefficients of the
// polynomial of degree 14 through them: R equivalent solve(V), with
// V[j, k] = P_(k-1)(node j).
const arma::mat& InterpolationMatrix() {
  static const arma::mat inverse = [] {
    arma::mat v(kNodes, kNodes);
    double p[kNodes + 1];
    for (int j = 0; j < kNodes; ++j) {
      Legendre(Abscissa(j), p);
      for (int k = 0; k < kNodes; ++k) v(j, k) = p[k];
    }
    return arma::mat(arma::inv(v));
  }();
  return inverse;
}

struct DensityNotFinite {};

// The log density with its evaluation count, a look for an interrupt, and the first value that is NaN or +Inf, which
// is remembered and then treated as -Inf so that a search can finish.
class Counted {
public:
  explicit Counted(const ModelInputs& inputs) : density_(inputs, true) {}
  double operator()(double w) {
    ++count;
    poll_();
    const double v = density_.Log(w);
    if (std::isnan(v) || v == kInf) {
      if (!notFinite) {
        notFinite = true;
        badW = w;
        badValue = v;
      }
      return -kInf;
    }
    return v;
  }
  void AppendKinks(std::vector<double>& out) const {
    density_.AppendKinks(out);
  }

  unsigned long count = 0;
  bool notFinite = false;
  double badW = kNaN, badValue = kNaN;

private:
  PosteriorDensity density_;
  InterruptPoller poll_;
};

struct Panel {
  double a, b;
  double logF[kNodes];
  double f[kNodes];  // exp(logF - logMax)
  double value = 0.0, error = 0.0;
  bool splittable = true;
};

void EvaluateNodes(Panel& p, Counted& logDensity) {
  const double centre = 0.5 * (p.a + p.b), half = 0.5 * (p.b - p.a);
  for (int j = 0; j < kNodes; ++j)
    p.logF[j] = logDensity(centre + half * Abscissa(j));
}

// The 15-point estimate of the panel's integral of exp(logF - logMax) and
// its error estimate, as QUADPACK's qk15 forms it.
void Estimate(Panel& p, double logMax) {
  const double half = 0.5 * (p.b - p.a);
  double kronrod = 0.0, gauss = 0.0;
  for (int j = 0; j < kNodes; ++j) {
    p.f[j] = std::exp(p.logF[j] - logMax);
    kronrod += KronrodWeight(j) * p.f[j];
    gauss += GaussWeight(j) * p.f[j];
  }
  const double mean = 0.5 * kronrod;
  double asc = 0.0;
  for (int j = 0; j < kNodes; ++j)
    asc += KronrodWeight(j) * std::fabs(p.f[j] - mean);
  p.value = kronrod * half;
  double error = std::fabs((kronrod - gauss) * half);
  asc *= half;
  if (asc != 0.0 && error != 0.0)
    error = asc * std::min(1.0, std::pow(200.0 * error / asc, 1.5));
  const double absolute = std::fabs(p.value);
  if (absolute > std::numeric_limits<double>::min() / (50.0 * kEpsilon))
    error = std::max(50.0 * kEpsilon * absolute, error);
  p.error = error;
}

// Minimum of f on [a, b] by Brent's method (golden section and parabolic
// steps), as stats::optimize does; returns x and sets fx.
template <class F>
double BrentMinimum(double a, double b, F f, double tol, double& fx,
                    int maxIterations) {
  const double c = 0.5 * (3.0 - std::sqrt(5.0));
  const double eps = std::sqrt(kEpsilon);
  double v = a + c * (b - a), w = v, x = v, d = 0.0, e = 0.0;
  fx = f(x);
  double fv = fx, fw = fx;
  const double tol3 = tol / 3.0;
  for (int it = 0; it < maxIterations; ++it) {
    const double xm = 0.5 * (a + b), tol1 = eps * std::fabs(x) + tol3,
                 t2 = 2.0 * tol1;
    if (std::fabs(x - xm) <= t2 - 0.5 * (b - a)) break;
    double p = 0.0, q = 0.0, r = 0.0;
    if (std::fabs(e) > tol1) {
      r = (x - w) * (fx - fv);
      q = (x - v) * (fx - fw);
      p = (x - v) * q - (x - w) * r;
      q = 2.0 * (q - r);
      if (q > 0.0) p = -p; else q = -q;
      r = e;
      e = d;
    }
    double u;
    if (std::fabs(p) >= std::fabs(0.5 * q * r) || p <= q * (a - x) ||
        p >= q * (b - x)) {
      e = (x < xm) ? b - x : a - x;
      d = c * e;
    } else {
      d = p / q;
      u = x + d;
      if (u - a < t2 || b - u < t2) d = (x < xm) ? tol1 : -tol1;
    }
    if (std::fabs(d) >= tol1) u = x + d;
    else u = d > 0.0 ? x + tol1 : x - tol1;
    const double fu = f(u);
    if (fu <= fx) {
      if (u < x) b = x; else a = x;
      v = w; fv = fw; w = x; fw = fx; x = u; fx = fu;
    } else {
      if (u < x) a = u; else b = u;
      if (fu <= fw || w == x) {
        v = w; fv = fw; w = u; fw = fu;
      } else if (fu <= fv || v == x || v == w) {
        v = u; fv = fu;
      }
    }
  }
  return x;
}

// The normalised posterior on the accepted panels: on each, the polynomial
// through its 15 node values, scaled so that its integral is the panel's
// 15-point estimate divided by the total. Density, CDF and quantiles all
// come from these polynomials, so they agree with the constant.
class Partition {
public:
  Partition(const std::vector<Panel>& panels, double total) {
    const arma::mat& interpolation = InterpolationMatrix();
    const std::size_t m = panels.size();
    a_.resize(m);
    b_.resize(m);
    start_.resize(m + 1);
    coefficients_.set_size(kNodes, m);
    double cumulative = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
      const Panel& p = panels[i];
      a_[i] = p.a;
      b_[i] = p.b;
      arma::vec f(const_cast<double*>(p.f), kNodes, false, true);
      arma::vec c = interpolation * f;
      const double interpolated = (p.b - p.a) * c[0];
      const double scale =
          (interpolated > 0.0 && p.value > 0.0) ? p.value / interpolated : 1.0;
      c *= scale / total;
      coefficients_.col(i) = c;
      start_[i] = cumulative;
      cumulative += (p.b - p.a) * c[0];
    }
    start_[m] = cumulative;
    // Exactly 1 at the upper limit.
    if (cumulative > 0.0) {
      for (double& s : start_) s /= cumulative;
      coefficients_ /= cumulative;
    }
  }

  std::size_t size() const { return a_.size(); }
  double lower() const { return a_.front(); }
  double upper() const { return b_.back(); }

  double Density(double x) const {
    if (!(x >= lower() && x <= upper())) return 0.0;
    const std::size_t i = Locate(x);
    double p[kNodes + 1];
    Legendre(Unit(i, x), p);
    const double* c = coefficients_.colptr(i);
    double total = 0.0;
    for (int k = 0; k < kNodes; ++k) total += c[k] * p[k];
    return std::max(total, 0.0);
  }

  // Density and CDF at x from one evaluation of the polynomials.
  void DensityAndCdf(double x, double& density, double& cdf) const {
    if (!(x > lower() && x < upper())) {
      density = (x == lower() || x == upper()) ? Density(x) : 0.0;
      cdf = Cdf(x);
      return;
    }
    const std::size_t i = Locate(x);
    double p[kNodes + 1];
    const double u = Unit(i, x);
    Legendre(u, p);
    const double* c = coefficients_.colptr(i);
    double total = 0.0, partial = c[0] * (u + 1.0);
    for (int k = 0; k < kNodes; ++k) total += c[k] * p[k];
    for (int k = 1; k < kNodes; ++k)
      partial += c[k] * (p[k + 1] - p[k - 1]) / (2 * k + 1);
    density = std::max(total, 0.0);
    cdf = std::min(start_[i + 1],
                   std::max(start_[i], start_[i] + 0.5 * (b_[i] - a_[i]) * partial));
  }

  double Cdf(double x) const {
    if (std::isnan(x)) return kNaN;
    if (x <= lower()) return 0.0;
    if (x >= upper()) return 1.0;
    return CdfOn(Locate(x), x);
  }

  double Quantile(double prob) const {
    if (std::isnan(prob)) return kNaN;
    if (prob <= 0.0) return lower();
    if (prob >= 1.0) return upper();
    // The first panel whose end reaches prob.
    std::size_t i = std::lower_bound(start_.begin() + 1, start_.end(), prob) -
                    (start_.begin() + 1);
    if (i >= size()) i = size() - 1;
    double lo = a_[i], hi = b_[i];
    double x = lo + (hi - lo) * 0.5;
    for (int it = 0; it < 200 && hi - lo > 4.0 * kEpsilon * std::max(1.0, std::fabs(x)); ++it) {
      const double g = CdfOn(i, x) - prob;
      // The CDF is not resolved more finely than its rounding.
      if (std::fabs(g) <= 2.0 * kEpsilon * prob) return x;
      if (g < 0.0) lo = x; else hi = x;
      // A Newton step from x when it stays inside the bracket, bisection
      // otherwise.
      const double slope = Density(x);
      const double next = slope > 0.0 ? x - g / slope : kNaN;
      x = (next > lo && next < hi) ? next : 0.5 * (lo + hi);
    }
    return x;
  }

  double PanelStart(std::size_t i) const { return a_[i]; }
  double PanelEnd(std::size_t i) const { return b_[i]; }
  double CumulativeAt(std::size_t i) const { return start_[i]; }
  const arma::mat& coefficients() const { return coefficients_; }

private:
  std::size_t Locate(double x) const {
    std::size_t i = std::upper_bound(a_.begin(), a_.end(), x) - a_.begin();
    return i == 0 ? 0 : i - 1;
  }
  double Unit(std::size_t i, double x) const {
    const double u = 2.0 * (x - a_[i]) / (b_[i] - a_[i]) - 1.0;
    return std::min(1.0, std::max(-1.0, u));
  }
  // R equivalent: start + h / 2 * sum(c * J(u)), with J_0(u) = u + 1 and
  // J_k(u) = (P_(k+1)(u) - P_(k-1)(u)) / (2k + 1), the integrals from -1.
  double CdfOn(std::size_t i, double x) const {
    double p[kNodes + 1];
    const double u = Unit(i, x);
    Legendre(u, p);
    const double* c = coefficients_.colptr(i);
    double partial = c[0] * (u + 1.0);
    for (int k = 1; k < kNodes; ++k)
      partial += c[k] * (p[k + 1] - p[k - 1]) / (2 * k + 1);
    const double value = start_[i] + 0.5 * (b_[i] - a_[i]) * partial;
    return std::min(start_[i + 1], std::max(start_[i], value));
  }

  std::vector<double> a_, b_, start_;
  arma::mat coefficients_;  // 15 x panels, normalised
};

// The highest-density region at level: the set where the density exceeds
// the threshold that gives it that mass. The threshold is found first by
// bisection on a table of the density and CDF (8 steps per panel, the
// crossings interpolated linearly), then refined by regula falsi with the
// crossings solved on the polynomials and the mass from their CDF.
struct HpdRegion {
  std::vector<double> starts, ends;
  double mass = kNaN;
};

class HpdFinder {
public:
  explicit HpdFinder(const Partition& partition) : partition_(partition) {
    constexpr int kSteps = 8;
    x_.reserve(partition.size() * kSteps + 1);
    d_.reserve(partition.size() * kSteps + 1);
    f_.reserve(partition.size() * kSteps + 1);
    for (std::size_t i = 0; i < partition.size(); ++i) {
      const double a = partition.PanelStart(i), b = partition.PanelEnd(i);
      for (int k = (i == 0 ? 0 : 1); k <= kSteps; ++k) {
        const double x = k == kSteps ? b : a + (b - a) * k / kSteps;
        double d, f;
        partition.DensityAndCdf(x, d, f);
        x_.push_back(x);
        d_.push_back(d);
        f_.push_back(f);
      }
    }
    highest_ = *std::max_element(d_.begin(), d_.end());
  }

  HpdRegion Find(double level) const {
    // Bisection on the table.
    double lo = 0.0, hi = highest_;
    for (int it = 0; it < 60; ++it) {
      const double c = 0.5 * (lo + hi);
      if (TableMass(c) >= level) lo = c; else hi = c;
    }
    // A bracket of exact masses around level: mass(cLo) >= level > mass(cHi).
    double c = 0.5 * (lo + hi);
    HpdRegion best = Region(c);
    double cLo = 0.0, cHi = highest_, mLo = 1.0, mHi = 0.0;
    if (best.mass >= level) { cLo = c; mLo = best.mass; } else { cHi = c; mHi = best.mass; }
    for (double step = 1e-6; step < 1.0; step *= 8.0) {
      const double next = best.mass >= level ? c * (1.0 + step) : c * (1.0 - step);
      if (!(next > cLo && next < cHi)) break;
      const HpdRegion r = Region(next);
      if (r.mass >= level) { cLo = next; mLo = r.mass; } else { cHi = next; mHi = r.mass; }
      if ((best.mass >= level) != (r.mass >= level)) break;
    }
    if (mLo >= level && std::fabs(mLo - level) < std::fabs(best.mass - level))
      best = Region(cLo);
    // Regula falsi (Illinois) on mass(c) - level inside the bracket.
    int side = 0;
    for (int it = 0; it < 40 && std::fabs(best.mass - level) > 1e-13 &&
                     cHi - cLo > kEpsilon * highest_; ++it) {
      double next = cLo + (cHi - cLo) * (mLo - level) / (mLo - mHi);
      if (!(next > cLo && next < cHi)) next = 0.5 * (cLo + cHi);
      HpdRegion r = Region(next);
      if (r.mass >= level) {
        cLo = next; mLo = r.mass;
        if (side == 1) mHi = level + 0.5 * (mHi - level);
        side = 1;
        best = r;
      } else {
        cHi = next; mHi = r.mass;
        if (side == -1) mLo = level + 0.5 * (mLo - level);
        side = -1;
      }
      if (std::fabs(r.mass - level) <= 1e-13) { best = r; break; }
    }
    return best;
  }

private:
  // The mass above c with the crossings interpolated in the table.
  double TableMass(double c) const {
    double mass = 0.0;
    for (std::size_t j = 0; j + 1 < x_.size(); ++j) {
      const bool a = d_[j] > c, b = d_[j + 1] > c;
      if (!a && !b) continue;
      const double piece = f_[j + 1] - f_[j];
      if (a && b) { mass += piece; continue; }
      const double t = (c - d_[j]) / (d_[j + 1] - d_[j]);
      mass += piece * (a ? t : 1.0 - t);
    }
    return mass;
  }

  // Where the density crosses c between x_[j] and x_[j + 1]: regula falsi
  // (Illinois) on density - c, which changes sign there.
  double Crossing(std::size_t j, double c) const {
    double lo = x_[j], hi = x_[j + 1];
    double gLo = d_[j] - c, gHi = d_[j + 1] - c;
    int side = 0;
    for (int it = 0; it < 60; ++it) {
      double x = lo + (hi - lo) * gLo / (gLo - gHi);
      if (!(x > lo && x < hi)) x = 0.5 * (lo + hi);
      const double g = partition_.Density(x) - c;
      if (g == 0.0) return x;
      if ((g > 0.0) == (gLo > 0.0)) {
        lo = x; gLo = g;
        if (side == 1) gHi *= 0.5;
        side = 1;
      } else {
        hi = x; gHi = g;
        if (side == -1) gLo *= 0.5;
        side = -1;
      }
      if (hi - lo <= 4.0 * kEpsilon * std::max(1.0, std::fabs(lo))) break;
    }
    return 0.5 * (lo + hi);
  }

  HpdRegion Region(double c) const {
    HpdRegion r;
    r.mass = 0.0;
    bool inside = d_[0] > c;
    double start = x_[0];
    for (std::size_t j = 0; j + 1 < x_.size(); ++j) {
      const bool next = d_[j + 1] > c;
      if (next != inside) {
        const double x = Crossing(j, c);
        if (inside) {
          r.starts.push_back(start);
          r.ends.push_back(x);
        } else {
          start = x;
        }
        inside = next;
      }
    }
    if (inside) {
      r.starts.push_back(start);
      r.ends.push_back(x_.back());
    }
    for (std::size_t k = 0; k < r.starts.size(); ++k)
      r.mass += partition_.Cdf(r.ends[k]) - partition_.Cdf(r.starts[k]);
    return r;
  }

  const Partition& partition_;
  std::vector<double> x_, d_, f_;
  double highest_ = 0.0;
};

// A named list built one element at a time.
class NamedList {
public:
  template <class T>
  void Add(const char* name, const T& value) {
    names_.push_back(name);
    values_.push_back(Rcpp::wrap(value));
  }
  Rcpp::List Build() const {
    Rcpp::List out(values_.size());
    for (std::size_t i = 0; i < values_.size(); ++i) out[i] = values_[i];
    out.names() = Rcpp::wrap(names_);
    return out;
  }

private:
  std::vector<std::string> names_;
  std::vector<Rcpp::RObject> values_;
};

double Setting(const Rcpp::List& settings, const char* name) {
  return Rcpp::as<double>(settings[name]);
}

}  // namespace

}  // namespace zentrovaKit

// Settings: lower, upper (finite, lower < upper), level (0 < level < 1),
// relTol (> 0), t (offsets for P(w > t)), gridSize (>= 2) and
// maxEvaluations. Status: 0 converged, 1 stopped at maxEvaluations before
// reaching relTol, 2 the log density is -Inf at every offset evaluated (the
// data are impossible under the model), 3 the density is NaN or +Inf at
// some offset, 4 converged only to the accuracy that the rounding of the
// log density allows, which is coarser than relTol.
Rcpp::List SummarisePostW(const Rcpp::List& settings,
                          const zentrovaKit::ModelInputs& model) {
  using namespace zentrovaKit;
  const double lower = Setting(settings, "lower");
  const double upper = Setting(settings, "upper");
  const double level = Setting(settings, "level");
  const double relTol = Setting(settings, "relTol");
  const Rcpp::NumericVector t = settings["t"];
  const double gridSize = Setting(settings, "gridSize");
  const double maxEvaluations = Setting(settings, "maxEvaluations");
  if (!std::isfinite(lower) || !std::isfinite(upper) || !(lower < upper))
    Rcpp::stop("settings: lower and upper must be finite with lower < upper, "
               "not %g and %g", lower, upper);
  if (!(level > 0.0 && level < 1.0))
    Rcpp::stop("settings: level must lie strictly between 0 and 1, not %g",
               level);
  if (!(relTol > 0.0)) Rcpp::stop("settings: relTol must be positive, not %g", relTol);
  if (!(gridSize >= 2.0 && gridSize <= 1e6))
    Rcpp::stop("settings: gridSize must be between 2 and 1e6, not %g", gridSize);
  if (!(maxEvaluations >= 100.0))
    Rcpp::stop("settings: maxEvaluations must be at least 100, not %g",
               maxEvaluations);

  Counted logDensity(model);
  const double width = upper - lower;
  // The first evaluation builds the workspace and reports a bad input.
  const double logAtLower = logDensity(lower);
  const double logAtUpper = logDensity(upper);

  // Breakpoints: the kinks inside the range and eight equal pieces.
  std::vector<double> breaks = {lower, upper};
  logDensity.AppendKinks(breaks);
  for (int k = 1; k < 8; ++k) breaks.push_back(lower + width * k / 8.0);
  std::vector<double> cuts;
  std::sort(breaks.begin(), breaks.end());
  const double minimumGap = 1e-9 * width;
  for (double x : breaks) {
    if (!(x >= lower && x <= upper)) continue;
    if (cuts.empty() || x - cuts.back() > minimumGap) cuts.push_back(x);
  }
  if (upper - cuts.back() <= minimumGap) cuts.back() = upper;
  else cuts.push_back(upper);

  std::vector<Panel> panels;
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
    Panel p;
    p.a = cuts[i];
    p.b = cuts[i + 1];
    EvaluateNodes(p, logDensity);
    panels.push_back(p);
  }

  NamedList out;
  auto finish = [&](int status, double logMax) {
    out.Add("status", status);
    out.Add("evaluations", static_cast<double>(logDensity.count));
    out.Add("notFiniteAt", Rcpp::NumericVector::create(
                               Rcpp::Named("w") = logDensity.badW,
                               Rcpp::Named("value") = logDensity.badValue));
    out.Add("logMax", logMax);
    return out.Build();
  };
  if (logDensity.notFinite) return finish(3, kNaN);

  // The mode: the highest node, refined between its neighbours.
  std::vector<std::pair<double, double>> nodes = {{lower, logAtLower},
                                                  {upper, logAtUpper}};
  for (const Panel& p : panels) {
    const double centre = 0.5 * (p.a + p.b), half = 0.5 * (p.b - p.a);
    for (int j = 0; j < kNodes; ++j)
      nodes.push_back({centre + half * Abscissa(j), p.logF[j]});
  }
  std::sort(nodes.begin(), nodes.end());
  std::size_t best = 0;
  for (std::size_t i = 1; i < nodes.size(); ++i)
    if (nodes[i].second > nodes[best].second) best = i;
  if (nodes[best].second == -kInf) return finish(2, -kInf);

  double mode = nodes[best].first, logMode = nodes[best].second;
  {
    const double left = nodes[best == 0 ? 0 : best - 1].first;
    const double right = nodes[std::min(best + 1, nodes.size() - 1)].first;
    double negative = 0.0;
    const double x = BrentMinimum(
        left, right, [&](double w) { return -logDensity(w); }, 1e-10 * width,
        negative, 200);
    if (-negative > logMode) {
      mode = x;
      logMode = -negative;
    }
  }
  if (logDensity.notFinite) return finish(3, kNaN);

  // The scale of the peak: 1 / sqrt(-g'' + g'^2) from differences of the
  // log density g, at a step small against that scale; one-sided at a limit.
  double scale = width;
  {
    double h = std::max(1e-3 * (nodes[std::min(best + 1, nodes.size() - 1)].first -
                                nodes[best == 0 ? 0 : best - 1].first),
                        1e-9 * width);
    for (int it = 0; it < 8; ++it) {
      double d1, d2;
      if (mode - h < lower || mode + h > upper) {
        const double s = mode - h < lower ? 1.0 : -1.0;
        const double g1 = logDensity(mode + s * h), g2 = logDensity(mode + 2 * s * h);
        d1 = (g1 - logMode) / h;
        d2 = (g2 - 2.0 * g1 + logMode) / (h * h);
      } else {
        const double gp = logDensity(mode + h), gm = logDensity(mode - h);
        d1 = (gp - gm) / (2.0 * h);
        d2 = (gp - 2.0 * logMode + gm) / (h * h);
      }
      const double curvature = std::max(-d2, 0.0) + d1 * d1;
      scale = curvature > 0.0 && std::isfinite(curvature)
                  ? 1.0 / std::sqrt(curvature)
                  : (std::isfinite(curvature) ? width : 1e-9 * width);
      scale = std::min(std::max(scale, 1e-9 * width), width);
      if (h <= scale / 8.0) break;
      h = scale / 16.0;
    }
  }
  // Newton steps on central differences of the log density at a step far
  // below the peak's scale: Brent's search alone leaves the mode of a flat
  // peak uncertain to about the square root of the rounding of g.
  if (mode - scale > lower && mode + scale < upper) {
    for (int it = 0; it < 3; ++it) {
      const double h = 1e-4 * scale;
      const double gp = logDensity(mode + h), gm = logDensity(mode - h);
      const double d1 = (gp - gm) / (2.0 * h);
      const double d2 = (gp - 2.0 * logMode + gm) / (h * h);
      if (!(d2 < 0.0)) break;
      const double step = -d1 / d2;
      if (!(std::fabs(step) < 0.1 * scale)) break;
      const double next = mode + step;
      const double logNext = logDensity(next);
      if (!(logNext >= logMode - 1e-12 * std::max(1.0, std::fabs(logMode))))
        break;
      mode = next;
      logMode = std::max(logMode, logNext);
      if (std::fabs(step) < 1e-10 * scale) break;
    }
  }
  if (logDensity.notFinite) return finish(3, kNaN);

  // Breakpoints at the mode and at graded distances from it, where the
  // panel holding them is still coarse for that distance.
  {
    std::vector<double> ladder = {mode};
    const double steps[] = {0.5, 1.5, 3, 6, 12, 25, 50, 100, 200};
    for (double k : steps) {
      ladder.push_back(mode - k * scale);
      ladder.push_back(mode + k * scale);
    }
    for (double x : ladder) {
      if (!(x > lower + minimumGap && x < upper - minimumGap)) continue;
      for (std::size_t i = 0; i < panels.size(); ++i) {
        Panel& p = panels[i];
        if (!(x > p.a + minimumGap && x < p.b - minimumGap)) continue;
        if (x != mode && p.b - p.a < std::fabs(x - mode)) break;
        Panel right;
        right.a = x;
        right.b = p.b;
        p.b = x;
        EvaluateNodes(p, logDensity);
        EvaluateNodes(right, logDensity);
        panels.insert(panels.begin() + i + 1, right);
        break;
      }
    }
  }
  if (logDensity.notFinite) return finish(3, kNaN);

  double logMax = logMode;
  for (const Panel& p : panels)
    for (int j = 0; j < kNodes; ++j) logMax = std::max(logMax, p.logF[j]);
  for (Panel& p : panels) Estimate(p, logMax);

  // The log density is only as exact as its rounding, about epsilon times
  // its size; where that is large (the data far from the model) it bounds
  // the accuracy that any refinement can reach.
  const double noise = 4.0 * kEpsilon * std::max(1.0, std::fabs(logMax));
  const double target = std::max(relTol, 10.0 * noise);

  // Global adaptive refinement: split the panel with the largest error
  // until the summed error is within relTol of the total.
  int status = 0;
  double total = 0.0, error = 0.0;
  const double minimumWidth = 1e-12 * std::max(1.0, width);
  for (;;) {
    total = 0.0;
    error = 0.0;
    std::size_t worst = panels.size();
    for (std::size_t i = 0; i < panels.size(); ++i) {
      total += panels[i].value;
      error += panels[i].error;
      if (panels[i].splittable &&
          (worst == panels.size() || panels[i].error > panels[worst].error))
        worst = i;
    }
    if (error <= target * total) {
      if (target > relTol) status = 4;
      break;
    }
    if (worst == panels.size()) {
      status = 1;
      break;
    }
    if (static_cast<double>(logDensity.count) + 2 * kNodes > maxEvaluations) {
      status = 1;
      break;
    }
    Panel& p = panels[worst];
    if (p.b - p.a < minimumWidth) {
      p.splittable = false;
      continue;
    }
    Panel right;
    right.a = 0.5 * (p.a + p.b);
    right.b = p.b;
    p.b = right.a;
    EvaluateNodes(p, logDensity);
    EvaluateNodes(right, logDensity);
    if (logDensity.notFinite) return finish(3, kNaN);
    double highest = logMax;
    for (int j = 0; j < kNodes; ++j)
      highest = std::max({highest, p.logF[j], right.logF[j]});
    if (highest > logMax + 50.0) {
      // A much higher value than the mode search found: rescale everything.
      logMax = highest;
      for (Panel& q : panels) Estimate(q, logMax);
    }
    Estimate(p, logMax);
    Estimate(right, logMax);
    panels.insert(panels.begin() + worst + 1, right);
  }

  // Moments by the same rule on the same nodes.
  double mean = 0.0;
  for (const Panel& p : panels) {
    const double centre = 0.5 * (p.a + p.b), half = 0.5 * (p.b - p.a);
    for (int j = 0; j < kNodes; ++j)
      mean += half * KronrodWeight(j) * (centre + half * Abscissa(j)) * p.f[j];
  }
  mean /= total;
  double variance = 0.0;
  for (const Panel& p : panels) {
    const double centre = 0.5 * (p.a + p.b), half = 0.5 * (p.b - p.a);
    for (int j = 0; j < kNodes; ++j) {
      const double d = centre + half * Abscissa(j) - mean;
      variance += half * KronrodWeight(j) * d * d * p.f[j];
    }
  }
  variance /= total;

  const Partition partition(panels, total);
  const HpdFinder hpdFinder(partition);
  const HpdRegion hpd = hpdFinder.Find(level);
  Rcpp::NumericMatrix hpdPieces(static_cast<int>(hpd.starts.size()), 2);
  for (std::size_t k = 0; k < hpd.starts.size(); ++k) {
    hpdPieces(k, 0) = hpd.starts[k];
    hpdPieces(k, 1) = hpd.ends[k];
  }
  hpdPieces.attr("dimnames") = Rcpp::List::create(
      R_NilValue, Rcpp::CharacterVector::create("lower", "upper"));

  Rcpp::NumericVector probAbove(AllocVector(REALSXP, t.size()));
  for (R_xlen_t i = 0; i < t.size(); ++i)
    probAbove[i] = std::isnan(t[i]) ? NA_REAL : 1.0 - partition.Cdf(t[i]);

  // The grid: equal steps over the range, the panel ends and midpoints
  // (dense where the density needed it) and the mode.
  std::vector<double> gridW;
  const int steps = static_cast<int>(gridSize) - 1;
  for (int k = 0; k <= steps; ++k)
    gridW.push_back(k == steps ? upper : lower + width * k / steps);
  for (const Panel& p : panels) {
    gridW.push_back(p.a);
    gridW.push_back(0.5 * (p.a + p.b));
  }
  gridW.push_back(mode);
  std::sort(gridW.begin(), gridW.end());
  gridW.erase(std::unique(gridW.begin(), gridW.end()), gridW.end());
  Rcpp::NumericVector gw(gridW.size()), gd(gridW.size()), gc(gridW.size());
  for (std::size_t k = 0; k < gridW.size(); ++k) {
    double d, f;
    partition.DensityAndCdf(gridW[k], d, f);
    gw[k] = gridW[k];
    gd[k] = d;
    gc[k] = f;
  }

  const std::size_t m = partition.size();
  Rcpp::NumericMatrix panelTable(static_cast<int>(m), 3);
  for (std::size_t i = 0; i < m; ++i) {
    panelTable(i, 0) = partition.PanelStart(i);
    panelTable(i, 1) = partition.PanelEnd(i);
    panelTable(i, 2) = partition.CumulativeAt(i);
  }
  panelTable.attr("dimnames") = Rcpp::List::create(
      R_NilValue, Rcpp::CharacterVector::create("a", "b", "cumulative"));

  const double tail = 0.5 * (1.0 - level);
  out.Add("logConstant", logMax + std::log(total));
  out.Add("errorEstimate", error / total);
  out.Add("mode", mode);
  out.Add("mean", mean);
  out.Add("sd", std::sqrt(std::max(variance, 0.0)));
  out.Add("median", partition.Quantile(0.5));
  out.Add("interval", Rcpp::NumericVector::create(
      Rcpp::Named("lower") = partition.Quantile(tail),
      Rcpp::Named("upper") = partition.Quantile(1.0 - tail)));
  out.Add("hpd", hpdPieces);
  out.Add("hpdMass", hpd.mass);
  out.Add("probAbove", probAbove);
  // A data frame built directly: DataFrame::create goes through R's
  // as.data.frame(), which costs more than the rest of a small estimate.
  Rcpp::List grid = Rcpp::List::create(Rcpp::Named("w") = gw,
                                       Rcpp::Named("density") = gd,
                                       Rcpp::Named("cdf") = gc);
  grid.attr("row.names") = Rcpp::IntegerVector::create(
      NA_INTEGER, -static_cast<int>(gridW.size()));
  grid.attr("class") = "data.frame";
  out.Add("grid", grid);
  out.Add("panels", panelTable);
  out.Add("coefficients", Rcpp::NumericMatrix(
      kNodes, static_cast<int>(m), partition.coefficients().begin()));
  out.Add("accuracyLimit", target);
  out.Add("edgeDensity", Rcpp::NumericVector::create(
      Rcpp::Named("lower") = std::exp(logAtLower - logMode),
      Rcpp::Named("upper") = std::exp(logAtUpper - logMode)));
  return finish(status, logMax);
}
