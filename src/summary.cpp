// The whole posterior summary of one person, stage by stage: first pass, peak, refinement, summaries.
#include "summary.h"

#include "partition.h"
#include "quadrature.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace zentrovaKit {

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kEpsilon = std::numeric_limits<double>::epsilon();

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

struct Settings {
  double lower, upper, level, relTol, gridSize, maxEvaluations;
  Rcpp::NumericVector t;
  // Optional: probabilities at which the result also holds the quantiles
  // (a batch row's posterior), found here rather than by a second call.
  bool withQuantiles = false;
  Rcpp::NumericVector probs;
};

Settings ReadSettings(const Rcpp::List& settings) {
  Settings s;
  s.lower = Setting(settings, "lower");
  s.upper = Setting(settings, "upper");
  s.level = Setting(settings, "level");
  s.relTol = Setting(settings, "relTol");
  s.t = settings["t"];
  s.gridSize = Setting(settings, "gridSize");
  s.maxEvaluations = Setting(settings, "maxEvaluations");
  if (settings.containsElementNamed("probs")) {
    s.withQuantiles = true;
    s.probs = Rcpp::as<Rcpp::NumericVector>(settings["probs"]);
    for (R_xlen_t i = 0; i < s.probs.size(); ++i)
      if (!(s.probs[i] >= 0.0 && s.probs[i] <= 1.0))
        Rcpp::stop("settings: probs must lie between 0 and 1, not %g "
                   "(element %d)", s.probs[i], static_cast<int>(i + 1));
  }
  if (!std::isfinite(s.lower) || !std::isfinite(s.upper) || !(s.lower < s.upper))
    Rcpp::stop("settings: lower and upper must be finite with lower < upper, "
               "not %g and %g", s.lower, s.upper);
  if (!(s.level > 0.0 && s.level < 1.0))
    Rcpp::stop("settings: level must lie strictly between 0 and 1, not %g",
               s.level);
  if (!(s.relTol > 0.0))
    Rcpp::stop("settings: relTol must be positive, not %g", s.relTol);
  if (!(s.gridSize >= 2.0 && s.gridSize <= 1e6))
    Rcpp::stop("settings: gridSize must be between 2 and 1e6, not %g",
               s.gridSize);
  if (!(s.maxEvaluations >= 100.0))
    Rcpp::stop("settings: maxEvaluations must be at least 100, not %g",
               s.maxEvaluations);
  return s;
}

// The peak of the density: its mode, the log density there and its scale.
struct Peak {
  double mode = kNaN, logMode = -kInf, scale = kNaN;
};

// Status of the peak search: found, the log density -Inf at every node, or
// an evaluation that was not finite.
enum PeakStatus { kPeakFound, kPeakNone, kPeakNotFinite };

// The mode: the highest node, refined between its neighbours by Brent's
// search; then the scale of the peak from differences of the log density,
// and Newton steps that settle the mode of a flat peak.
PeakStatus FindPeak(const std::vector<Panel>& panels, const Settings& s,
                    double logAtLower, double logAtUpper,
                    CountedDensity& logDensity, Peak& peak) {
  const double lower = s.lower, upper = s.upper, width = upper - lower;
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
  if (nodes[best].second == -kInf) return kPeakNone;

  const double left = nodes[best == 0 ? 0 : best - 1].first;
  const double right = nodes[std::min(best + 1, nodes.size() - 1)].first;
  double mode = nodes[best].first, logMode = nodes[best].second;
  {
    // Up to 200 steps, and no more than a quarter of what is left to spend.
    const int steps = static_cast<int>(
        std::min(200.0, std::max(0.0, 0.25 * logDensity.Remaining() - 1.0)));
    double negative = 0.0;
    const double x = BrentMinimum(
        left, right, [&](double w) { return -logDensity(w); }, 1e-10 * width,
        negative, steps);
    if (-negative > logMode) {
      mode = x;
      logMode = -negative;
    }
  }
  if (logDensity.notFinite) return kPeakNotFinite;

  // The scale of the peak: 1 / sqrt(-g'' + g'^2) from differences of the
  // log density g, at a step small against that scale; one-sided at a limit.
  double scale = width;
  double h = std::max(1e-3 * (right - left), 1e-9 * width);
  for (int it = 0; it < 8 && logDensity.Affords(2); ++it) {
    double d1, d2;
    if (mode - h < lower || mode + h > upper) {
      const double side = mode - h < lower ? 1.0 : -1.0;
      const double g1 = logDensity(mode + side * h);
      const double g2 = logDensity(mode + 2 * side * h);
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
  // Newton steps on central differences of the log density at a step far
  // below the peak's scale: Brent's search alone leaves the mode of a flat
  // peak uncertain to about the square root of the rounding of g.
  if (mode - scale > lower && mode + scale < upper) {
    for (int it = 0; it < 3 && logDensity.Affords(3); ++it) {
      const double step_h = 1e-4 * scale;
      const double gp = logDensity(mode + step_h), gm = logDensity(mode - step_h);
      const double d1 = (gp - gm) / (2.0 * step_h);
      const double d2 = (gp - 2.0 * logMode + gm) / (step_h * step_h);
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
  peak.mode = mode;
  peak.logMode = logMode;
  peak.scale = scale;
  return logDensity.notFinite ? kPeakNotFinite : kPeakFound;
}

// Breakpoints at the mode and at graded distances from it, where the panel
// holding them is still coarse for that distance.
void SplitAroundPeak(std::vector<Panel>& panels, const Peak& peak,
                     const Settings& s, CountedDensity& logDensity) {
  const double minimumGap = 1e-9 * (s.upper - s.lower);
  std::vector<double> ladder = {peak.mode};
  const double steps[] = {0.5, 1.5, 3, 6, 12, 25, 50, 100, 200};
  for (double k : steps) {
    ladder.push_back(peak.mode - k * peak.scale);
    ladder.push_back(peak.mode + k * peak.scale);
  }
  for (double x : ladder) {
    if (!(x > s.lower + minimumGap && x < s.upper - minimumGap)) continue;
    if (!logDensity.Affords(2 * kNodes)) return;
    SplitAt(panels, x, minimumGap, std::fabs(x - peak.mode), logDensity);
  }
}

// Mean and variance by the 15-point rule on the panels' nodes.
void Moments(const std::vector<Panel>& panels, double total, double& mean,
             double& variance) {
  mean = 0.0;
  for (const Panel& p : panels) {
    const double centre = 0.5 * (p.a + p.b), half = 0.5 * (p.b - p.a);
    for (int j = 0; j < kNodes; ++j)
      mean += half * KronrodWeight(j) * (centre + half * Abscissa(j)) * p.f[j];
  }
  mean /= total;
  variance = 0.0;
  for (const Panel& p : panels) {
    const double centre = 0.5 * (p.a + p.b), half = 0.5 * (p.b - p.a);
    for (int j = 0; j < kNodes; ++j) {
      const double d = centre + half * Abscissa(j) - mean;
      variance += half * KronrodWeight(j) * d * d * p.f[j];
    }
  }
  variance /= total;
}

Rcpp::NumericMatrix HpdTable(const HpdRegion& hpd) {
  Rcpp::NumericMatrix pieces(static_cast<int>(hpd.starts.size()), 2);
  for (std::size_t k = 0; k < hpd.starts.size(); ++k) {
    pieces(k, 0) = hpd.starts[k];
    pieces(k, 1) = hpd.ends[k];
  }
  pieces.attr("dimnames") = Rcpp::List::create(
      R_NilValue, Rcpp::CharacterVector::create("lower", "upper"));
  return pieces;
}

// The grid: equal steps over the range, the panel ends and midpoints
// (dense where the density needed it) and the mode, with the density and
// CDF of the partition there. A data frame built directly:
// DataFrame::create goes through R's as.data.frame(), which costs more than
// the rest of a small estimate.
Rcpp::List Grid(const Partition& partition, const std::vector<Panel>& panels,
                const Settings& s, double mode) {
  std::vector<double> gridW;
  const int steps = static_cast<int>(s.gridSize) - 1;
  const double width = s.upper - s.lower;
  for (int k = 0; k <= steps; ++k)
    gridW.push_back(k == steps ? s.upper : s.lower + width * k / steps);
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
  Rcpp::List grid = Rcpp::List::create(Rcpp::Named("w") = gw,
                                       Rcpp::Named("density") = gd,
                                       Rcpp::Named("cdf") = gc);
  grid.attr("row.names") = Rcpp::IntegerVector::create(
      NA_INTEGER, -static_cast<int>(gridW.size()));
  grid.attr("class") = "data.frame";
  return grid;
}

Rcpp::NumericMatrix PanelTable(const Partition& partition) {
  const std::size_t m = partition.size();
  Rcpp::NumericMatrix table(static_cast<int>(m), 3);
  for (std::size_t i = 0; i < m; ++i) {
    table(i, 0) = partition.PanelStart(i);
    table(i, 1) = partition.PanelEnd(i);
    table(i, 2) = partition.CumulativeAt(i);
  }
  table.attr("dimnames") = Rcpp::List::create(
      R_NilValue, Rcpp::CharacterVector::create("a", "b", "cumulative"));
  return table;
}

// Everything read off the refined panels: the constant, the moments, the
// quantiles, the HPD region, P(w > t), the grid and the partition itself.
void AddSummaries(NamedList& out, const std::vector<Panel>& panels,
                  const Refinement& r, const Peak& peak, const Settings& s,
                  double logAtLower, double logAtUpper) {
  double mean = kNaN, variance = kNaN;
  Moments(panels, r.total, mean, variance);
  const Partition partition(panels, r.total);
  const HpdRegion hpd = HpdFinder(partition).Find(s.level);

  Rcpp::NumericVector probAbove(AllocVector(REALSXP, s.t.size()));
  for (R_xlen_t i = 0; i < s.t.size(); ++i)
    probAbove[i] = std::isnan(s.t[i]) ? NA_REAL : 1.0 - partition.Cdf(s.t[i]);

  const double tail = 0.5 * (1.0 - s.level);
  out.Add("logConstant", r.logMax + std::log(r.total));
  out.Add("errorEstimate", r.error / r.total);
  out.Add("mode", peak.mode);
  out.Add("mean", mean);
  out.Add("sd", std::sqrt(std::max(variance, 0.0)));
  out.Add("median", partition.Quantile(0.5));
  out.Add("interval", Rcpp::NumericVector::create(
      Rcpp::Named("lower") = partition.Quantile(tail),
      Rcpp::Named("upper") = partition.Quantile(1.0 - tail)));
  if (s.withQuantiles) {
    Rcpp::NumericVector quantiles(AllocVector(REALSXP, s.probs.size()));
    for (R_xlen_t i = 0; i < s.probs.size(); ++i)
      quantiles[i] = partition.Quantile(s.probs[i]);
    out.Add("quantiles", quantiles);
  }
  out.Add("hpd", HpdTable(hpd));
  out.Add("hpdMass", hpd.mass);
  out.Add("probAbove", probAbove);
  out.Add("grid", Grid(partition, panels, s, peak.mode));
  out.Add("panels", PanelTable(partition));
  out.Add("coefficients", Rcpp::NumericMatrix(
      kNodes, static_cast<int>(partition.size()),
      partition.coefficients().begin()));
  out.Add("accuracyLimit", r.target);
  out.Add("edgeDensity", Rcpp::NumericVector::create(
      Rcpp::Named("lower") = std::exp(logAtLower - peak.logMode),
      Rcpp::Named("upper") = std::exp(logAtUpper - peak.logMode)));
}

// The elements every summary ends with, failed or not.
Rcpp::List Finish(NamedList& out, int status, const CountedDensity& logDensity,
                  double logMax) {
  out.Add("status", status);
  out.Add("evaluations", static_cast<double>(logDensity.count));
  out.Add("notFiniteAt", Rcpp::NumericVector::create(
                             Rcpp::Named("w") = logDensity.badW,
                             Rcpp::Named("value") = logDensity.badValue));
  out.Add("logMax", logMax);
  return out.Build();
}

}  // namespace

// Status: 0 converged, 1 stopped at maxEvaluations before reaching relTol,
// 2 the log density is -Inf at every offset evaluated (the data are
// impossible under the model), 3 the density is NaN or +Inf at some offset,
// 4 converged only to the accuracy that the rounding of the log density
// allows, which is coarser than relTol.
Rcpp::List SummariseLogDensity(const Rcpp::List& settings,
                               LogDensity& density) {
  const Settings s = ReadSettings(settings);
  // maxEvaluations bounds every stage, the first pass included.
  CountedDensity logDensity(density, s.maxEvaluations);
  NamedList out;
  // The first evaluation builds the workspace and reports a bad input.
  const double logAtLower = logDensity(s.lower);
  const double logAtUpper = logDensity(s.upper);

  const std::vector<double> kinks = KinksInside(logDensity, s.lower, s.upper);
  std::vector<Panel> panels = FirstPass(logDensity, s.lower, s.upper, kinks);
  out.Add("firstPassEvaluations", static_cast<double>(logDensity.count));
  if (logDensity.notFinite) return Finish(out, 3, logDensity, kNaN);

  Peak peak;
  switch (FindPeak(panels, s, logAtLower, logAtUpper, logDensity, peak)) {
    case kPeakNone: return Finish(out, 2, logDensity, -kInf);
    case kPeakNotFinite: return Finish(out, 3, logDensity, kNaN);
    case kPeakFound: break;
  }
  SplitAroundPeak(panels, peak, s, logDensity);
  if (logDensity.notFinite) return Finish(out, 3, logDensity, kNaN);

  const Refinement r =
      Refine(panels, logDensity, peak.logMode, s.relTol, kinks);
  if (logDensity.notFinite) return Finish(out, 3, logDensity, kNaN);

  AddSummaries(out, panels, r, peak, s, logAtLower, logAtUpper);
  return Finish(out, r.status, logDensity, r.logMax);
}

}  // namespace zentrovaKit

// Settings: lower, upper (finite, lower < upper), level (0 < level < 1),
// relTol (> 0), t (offsets for P(w > t)), gridSize (>= 2) and
// maxEvaluations, and optionally probs (the result then holds "quantiles"
// at them); the status of the result is that of SummariseLogDensity.
Rcpp::List SummarisePostW(const Rcpp::List& settings,
                          const zentrovaKit::ModelInputs& model) {
  zentrovaKit::PosteriorDensity density(model, true,
                                        zentrovaKit::Wording::kNamed);
  return zentrovaKit::SummariseLogDensity(settings, density);
}
