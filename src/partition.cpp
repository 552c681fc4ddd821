// The normalised posterior as one polynomial per panel: density, CDF, quantiles and the HPD region, also of a partition returned to R.
#include "partition.h"

#include "conversions.h"

#include <algorithm>
#include <cmath>

namespace zentrovaKit {

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kEpsilon = std::numeric_limits<double>::epsilon();
const double kInfinity = std::numeric_limits<double>::infinity();

// The ratios of the three-term recurrence, (2k + 1) / (k + 1) and
// k / (k + 1), and 1 / (2k + 1) of the integrals J_k: products with them
// rather than divisions, which cost several times as much and make up most
// of a quantile's Newton search.
struct LegendreRatios {
  double up[kNodes + 1], back[kNodes + 1], inverseOdd[kNodes + 1];
  LegendreRatios() {
    for (int k = 0; k <= kNodes; ++k) {
      up[k] = (2.0 * k + 1.0) / (k + 1.0);
      back[k] = k / (k + 1.0);
      inverseOdd[k] = 1.0 / (2.0 * k + 1.0);
    }
  }
};
const LegendreRatios kRatios;

// Legendre polynomials P_0 .. P_15 at u.
inline void Legendre(double u, double* p) {
  p[0] = 1.0;
  p[1] = u;
  for (int k = 1; k < kNodes; ++k)
    p[k + 1] = kRatios.up[k] * u * p[k] - kRatios.back[k] * p[k - 1];
}

// Maps the 15 node values of a panel to the Legendre coefficients of the
// polynomial of degree 14 through them: R equivalent solve(V), with
// V[j, k] = P_(k-1)(node j).
const arma::mat& InterpolationMatrix() {
  // Built on the first call and kept for the life of the process, so the 15 x 15 inverse is
  // computed once however many partitions are made.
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

}  // namespace

// Turns node values into Legendre coefficients panel by panel while accumulating the probability
// below each panel in start_, which has one entry more than there are panels: start_[i] and
// start_[i + 1] bound the CDF on panel i.
Partition::Partition(const std::vector<Panel>& panels, double total) {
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
    // A view of the panel's own storage, not a copy; the const_cast is harmless because f is only
    // read.
    arma::vec f(const_cast<double*>(p.f), kNodes, false, true);
    arma::vec c = interpolation * f;
    // Over [-1, 1] every P_k but P_0 integrates to zero and P_0 gives 2, so the integral over the
    // panel is (b - a) / 2 * 2 * c[0].
    const double interpolated = (p.b - p.a) * c[0];
    // The polynomial is stretched so that its integral equals the panel's own value: with width 2
    // and c[0] = 0.24 it integrates to 0.48, and a value of 0.5 gives a scale of 0.5 / 0.48. Where
    // either is not positive the shape is kept as it is.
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
    // The coefficients are divided by the same sum as start_; otherwise the CDF computed from them
    // would no longer meet the start of the next panel.
    for (double& s : start_) s /= cumulative;
    coefficients_ /= cumulative;
  }
}

// Rebuilds a partition from matrices that come back from R, so whatever the other methods rely on
// is checked here: at least one panel, ordered and disjoint intervals, and a cumulative that does
// not fall.
Partition::Partition(const arma::mat& panels, const arma::mat& coefficients) {
  const arma::uword m = panels.n_rows;
  if (panels.n_cols != 3 || m == 0)
    Rcpp::stop("panels must have a row per panel and the 3 columns a, b and "
               "cumulative, not %u x %u", panels.n_rows, panels.n_cols);
  if (coefficients.n_rows != static_cast<arma::uword>(kNodes) ||
      coefficients.n_cols != m)
    Rcpp::stop("coefficients must be %d x %u (a column per panel), not %u x %u",
               kNodes, m, coefficients.n_rows, coefficients.n_cols);
  if (!coefficients.is_finite())
    Rcpp::stop("coefficients must be finite");
  a_.resize(m);
  b_.resize(m);
  start_.resize(m + 1);
  for (arma::uword i = 0; i < m; ++i) {
    a_[i] = panels(i, 0);
    b_[i] = panels(i, 1);
    start_[i] = panels(i, 2);
    const double before = i == 0 ? -kInfinity : b_[i - 1];
    // Written as a negated condition so that NaN is refused too. Gaps pass, overlaps do not: [0,
    // 1] followed by [1.5, 2] is accepted, followed by [0.9, 2] it is not.
    if (!(std::isfinite(a_[i]) && std::isfinite(b_[i]) && a_[i] < b_[i] &&
          a_[i] >= before))
      Rcpp::stop("panels: row %u must be finite with a < b, beginning at or "
                 "after the end of the row before, not [%g, %g]", i + 1,
                 a_[i], b_[i]);
    const double previous = i == 0 ? 0.0 : start_[i - 1];
    if (!(start_[i] >= previous && start_[i] <= 1.0))
      Rcpp::stop("panels: cumulative must rise from 0 to at most 1, not %g "
                 "at row %u", start_[i], i + 1);
  }
  // The third column holds only the probability before each panel, so the closing entry is
  // supplied here.
  start_[m] = 1.0;
  coefficients_ = coefficients;
}

double Partition::Density(double x) const {
  // Both limits belong to the support; NaN fails the comparison and gives 0.
  if (!(x >= lower() && x <= upper())) return 0.0;
  const std::size_t i = Locate(x);
  double p[kNodes + 1];
  Legendre(Unit(i, x), p);
  const double* c = coefficients_.colptr(i);
  double total = 0.0;
  for (int k = 0; k < kNodes; ++k) total += c[k] * p[k];
  // A polynomial through nonnegative node values can still dip below zero between the nodes, hence
  // the floor.
  return std::max(total, 0.0);
}

// Density and CDF at x from one evaluation of the polynomials.
void Partition::DensityAndCdf(double x, double& density, double& cdf) const {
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
    partial += c[k] * (p[k + 1] - p[k - 1]) * kRatios.inverseOdd[k];
  density = std::max(total, 0.0);
  cdf = std::min(start_[i + 1],
                 std::max(start_[i], start_[i] + 0.5 * (b_[i] - a_[i]) * partial));
}

double Partition::Cdf(double x) const {
  // Tested first because NaN fails both comparisons below and would reach Locate.
  if (std::isnan(x)) return kNaN;
  if (x <= lower()) return 0.0;
  if (x >= upper()) return 1.0;
  return CdfOn(Locate(x), x);
}

// Inverts the CDF in two stages: start_ picks the panel, then a bracketed Newton search runs
// inside it. With start_ = 0, 0.3, 0.8, 1 and prob = 0.5, the panel is the second and share is
// (0.5 - 0.3) / 0.5 = 0.4, so the search starts 40% of the way across.
double Partition::Quantile(double prob) const {
  if (std::isnan(prob)) return kNaN;
  if (prob <= 0.0) return lower();
  if (prob >= 1.0) return upper();
  // The first panel whose end reaches prob.
  std::size_t i = std::lower_bound(start_.begin() + 1, start_.end(), prob) -
                  (start_.begin() + 1);
  if (i >= size()) i = size() - 1;
  double lo = a_[i], hi = b_[i];
  // Start where the CDF, taken as linear on the panel, reaches prob.
  const double mass = start_[i + 1] - start_[i];
  const double share = mass > 0.0 ? (prob - start_[i]) / mass : 0.5;
  // Kept off the panel's ends so that the first evaluation is interior and shortens the bracket
  // whichever side it falls on.
  double x = lo + (hi - lo) * std::min(0.999, std::max(0.001, share));
  for (int it = 0; it < 200 && hi - lo > 4.0 * kEpsilon * std::max(1.0, std::fabs(x)); ++it) {
    double slope = 0.0;
    const double g = CdfOn(i, x, &slope) - prob;
    // The CDF is not resolved more finely than its rounding.
    if (std::fabs(g) <= 2.0 * kEpsilon * prob) return x;
    // The root stays between lo and hi because the CDF rises with x.
    if (g < 0.0) lo = x; else hi = x;
    // A Newton step from x when it stays inside the bracket, bisection
    // otherwise. A step within the rounding of x ends the search: the CDF
    // may never come within 2 epsilon of prob, and the bracket closes on
    // one side only while Newton converges.
    const double next = slope > 0.0 ? x - g / slope : kNaN;
    // Also true when next is NaN, that is when the density at x is zero and there is no Newton
    // step.
    if (!(next > lo && next < hi)) {
      x = 0.5 * (lo + hi);
    } else if (std::fabs(next - x) <= 4.0 * kEpsilon * std::max(1.0, std::fabs(x))) {
      return next;
    } else {
      x = next;
    }
  }
  return x;
}

// The last panel starting at or before x. A point shared by two panels belongs to the right one,
// and a point in a gap to the panel before it.
std::size_t Partition::Locate(double x) const {
  std::size_t i = std::upper_bound(a_.begin(), a_.end(), x) - a_.begin();
  return i == 0 ? 0 : i - 1;
}

double Partition::Unit(std::size_t i, double x) const {
  const double u = 2.0 * (x - a_[i]) / (b_[i] - a_[i]) - 1.0;
  // The clamp absorbs rounding at the panel's ends and holds a point in a gap at u = 1, so the CDF
  // stays flat across the gap.
  return std::min(1.0, std::max(-1.0, u));
}

// R equivalent: start + h / 2 * sum(c * J(u)), with J_0(u) = u + 1 and
// J_k(u) = (P_(k+1)(u) - P_(k-1)(u)) / (2k + 1), the integrals from -1.
double Partition::CdfOn(std::size_t i, double x, double* density) const {
  double p[kNodes + 1];
  const double u = Unit(i, x);
  Legendre(u, p);
  const double* c = coefficients_.colptr(i);
  double partial = c[0] * (u + 1.0);
  for (int k = 1; k < kNodes; ++k)
    partial += c[k] * (p[k + 1] - p[k - 1]) * kRatios.inverseOdd[k];
  if (density) {
    double total = 0.0;
    for (int k = 0; k < kNodes; ++k) total += c[k] * p[k];
    *density = std::max(total, 0.0);
  }
  const double value = start_[i] + 0.5 * (b_[i] - a_[i]) * partial;
  return std::min(start_[i + 1], std::max(start_[i], value));
}

// Tabulates density and CDF at eight steps per panel in three parallel vectors ordered by x. Find
// uses the table for a cheap first threshold and to locate crossings.
HpdFinder::HpdFinder(const Partition& partition) : partition_(partition) {
  constexpr int kSteps = 8;
  x_.reserve(partition.size() * kSteps + 1);
  d_.reserve(partition.size() * kSteps + 1);
  f_.reserve(partition.size() * kSteps + 1);
  for (std::size_t i = 0; i < partition.size(); ++i) {
    const double a = partition.PanelStart(i), b = partition.PanelEnd(i);
    // Later panels skip k = 0, since that point is the end of the panel before; two adjoining
    // panels give 17 points, not 18.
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

// Searches for the density threshold c whose region {density > c} has mass level. Mass falls as c
// rises, so too much mass means c must go up. The table gives a first c, then exact regions refine
// it.
HpdRegion HpdFinder::Find(double level) const {
  // Bisection on the table.
  double lo = 0.0, hi = highest_;
  for (int it = 0; it < 60; ++it) {
    const double c = 0.5 * (lo + hi);
    if (TableMass(c) >= level) lo = c; else hi = c;
  }
  // A bracket of exact masses around level: mass(cLo) >= level > mass(cHi).
  double c = 0.5 * (lo + hi);
  HpdRegion best = Region(c);
  // The outer ends need no evaluation: threshold 0 is taken to hold all the mass, and no tabulated
  // density exceeds highest_, so there the mass is 0.
  double cLo = 0.0, cHi = highest_, mLo = 1.0, mHi = 0.0;
  if (best.mass >= level) { cLo = c; mLo = best.mass; } else { cHi = c; mHi = best.mass; }
  // Steps away from c by a relative 1e-6, 8e-6, 6.4e-5 and so on until the mass lands on the other
  // side of level, which usually leaves a far narrower bracket than [0, highest_].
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
    // Linear interpolation between the ends: cLo = 0.1 with mass 0.97 and cHi = 0.2 with mass 0.92
    // give 0.1 + 0.1 * 0.02 / 0.05 = 0.14 for level 0.95.
    double next = cLo + (cHi - cLo) * (mLo - level) / (mLo - mHi);
    if (!(next > cLo && next < cHi)) next = 0.5 * (cLo + cHi);
    HpdRegion r = Region(next);
    if (r.mass >= level) {
      cLo = next; mLo = r.mass;
      // When the same end moves twice running, the other end's distance from level is halved, 0.92
      // becoming 0.935 for level 0.95, so that it moves as well. From then on mHi is a weight, not
      // a mass.
      if (side == 1) mHi = level + 0.5 * (mHi - level);
      side = 1;
      // Within this loop best follows the side with at least level; a region below level is taken
      // only within 1e-13.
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

// The mass above c with the crossings interpolated in the table.
double HpdFinder::TableMass(double c) const {
  double mass = 0.0;
  for (std::size_t j = 0; j + 1 < x_.size(); ++j) {
    const bool a = d_[j] > c, b = d_[j + 1] > c;
    if (!a && !b) continue;
    const double piece = f_[j + 1] - f_[j];
    if (a && b) { mass += piece; continue; }
    // Exactly one end lies above c here, so the denominator is not zero. For a density falling
    // from 0.4 to 0.2 and c = 0.25, t is 0.75 and three quarters of the piece count; for a rising
    // one t is 0.25 and 1 - t gives the same share.
    const double t = (c - d_[j]) / (d_[j + 1] - d_[j]);
    mass += piece * (a ? t : 1.0 - t);
  }
  return mass;
}

// Where the density crosses c between x_[j] and x_[j + 1]: regula falsi
// (Illinois) on density - c, which changes sign there.
double HpdFinder::Crossing(std::size_t j, double c) const {
  double lo = x_[j], hi = x_[j + 1];
  double gLo = d_[j] - c, gHi = d_[j + 1] - c;
  int side = 0;
  for (int it = 0; it < 60; ++it) {
    double x = lo + (hi - lo) * gLo / (gLo - gHi);
    // Bisects when rounding, or an end lying exactly on c, puts the interpolated point on the
    // bracket's edge.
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

// Walks the table from left to right, opening an interval where the density rises above c and
// closing it where it falls back, so a density with two peaks can give two intervals. starts and
// ends stay paired by index.
HpdRegion HpdFinder::Region(double c) const {
  HpdRegion r;
  r.mass = 0.0;
  // A density already above c at the lower limit opens the first interval there, without a
  // crossing.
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
  // An interval still open after the last point ends at the upper limit.
  if (inside) {
    r.starts.push_back(start);
    r.ends.push_back(x_.back());
  }
  for (std::size_t k = 0; k < r.starts.size(); ++k)
    r.mass += partition_.Cdf(r.ends[k]) - partition_.Cdf(r.starts[k]);
  return r;
}

namespace {

// f of the partition at each element of x, NA where x is NA.
template <typename F>
Rcpp::NumericVector Evaluate(const arma::vec& x, F f) {
  // AllocVector leaves the storage unset; the loop fills each element.
  Rcpp::NumericVector out(AllocVector(REALSXP, x.n_elem));
  for (arma::uword i = 0; i < x.n_elem; ++i)
    out[i] = std::isnan(x[i]) ? NA_REAL : f(x[i]);
  return out;
}

}  // namespace

Rcpp::NumericVector PartitionDensity(const arma::mat& panels,
                                     const arma::mat& coefficients,
                                     const arma::vec& w) {
  const Partition partition(panels, coefficients);
  return Evaluate(w, [&](double x) { return partition.Density(x); });
}

Rcpp::NumericVector PartitionCdf(const arma::mat& panels,
                                 const arma::mat& coefficients,
                                 const arma::vec& t) {
  const Partition partition(panels, coefficients);
  return Evaluate(t, [&](double x) { return partition.Cdf(x); });
}

Rcpp::NumericVector PartitionQuantile(const arma::mat& panels,
                                      const arma::mat& coefficients,
                                      const arma::vec& probs) {
  const Partition partition(panels, coefficients);
  // All probabilities are checked before any is evaluated, because Quantile itself would quietly
  // map -0.1 to the lower limit. NaN is let through and comes back as NA.
  for (arma::uword i = 0; i < probs.n_elem; ++i)
    if (!std::isnan(probs[i]) && !(probs[i] >= 0.0 && probs[i] <= 1.0))
      Rcpp::stop("probs must lie between 0 and 1, not %g (element %u)",
                 probs[i], i + 1);
  return Evaluate(probs, [&](double p) { return partition.Quantile(p); });
}

}  // namespace zentrovaKit
