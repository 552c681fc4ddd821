// Gauss-Kronrod panels of a log density: the counted evaluations, the first pass and the adaptive refinement.
#include "quadrature.h"

#include <cmath>

namespace zentrovaKit {

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kEpsilon = std::numeric_limits<double>::epsilon();

}  // namespace

double CountedDensity::operator()(double w) {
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

void EvaluateNodes(Panel& p, CountedDensity& logDensity) {
  const double centre = 0.5 * (p.a + p.b), half = 0.5 * (p.b - p.a);
  for (int j = 0; j < kNodes; ++j)
    p.logF[j] = logDensity(centre + half * Abscissa(j));
}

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

std::vector<double> KinksInside(const CountedDensity& logDensity, double lower,
                                double upper) {
  std::vector<double> all;
  logDensity.AppendKinks(all);
  const double minimumGap = 1e-9 * (upper - lower);
  std::vector<double> inside;
  for (double x : all)
    if (x > lower + minimumGap && x < upper - minimumGap) inside.push_back(x);
  std::sort(inside.begin(), inside.end());
  std::vector<double> kinks;
  for (double x : inside)
    if (kinks.empty() || x - kinks.back() > minimumGap) kinks.push_back(x);
  return kinks;
}

std::vector<Panel> FirstPass(CountedDensity& logDensity, double lower,
                             double upper, const std::vector<double>& kinks) {
  const double width = upper - lower;
  // Half the budget at most, and never less than one panel.
  const int affordable = std::max(
      1, static_cast<int>((0.5 * logDensity.Remaining()) / kNodes));
  const int pieces = std::min(8, affordable);
  const double pieceWidth = width / pieces;
  std::vector<double> breaks = {lower, upper};
  for (int k = 1; k < pieces; ++k) breaks.push_back(lower + width * k / pieces);
  int spare = affordable - pieces;
  // A few kinks are all cut at; many are merged into runs.
  const double merge = kinks.size() <= kFewKinks ? 0.0 : pieceWidth;
  for (std::size_t i = 0; i < kinks.size() && spare > 0;) {
    std::size_t last = i;
    while (last + 1 < kinks.size() && kinks[last + 1] - kinks[last] < merge)
      ++last;
    breaks.push_back(kinks[i]);
    --spare;
    if (last != i && spare > 0) {
      breaks.push_back(kinks[last]);
      --spare;
    }
    i = last + 1;
  }
  std::sort(breaks.begin(), breaks.end());
  const double minimumGap = 1e-9 * width;
  std::vector<double> cuts;
  for (double x : breaks)
    if (cuts.empty() || x - cuts.back() > minimumGap) cuts.push_back(x);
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
  return panels;
}

void SplitAt(std::vector<Panel>& panels, double x, double minimumGap,
             double minWidth, CountedDensity& logDensity) {
  for (std::size_t i = 0; i < panels.size(); ++i) {
    Panel& p = panels[i];
    if (!(x > p.a + minimumGap && x < p.b - minimumGap)) continue;
    if (p.b - p.a < minWidth) return;
    Panel right;
    right.a = x;
    right.b = p.b;
    p.b = x;
    EvaluateNodes(p, logDensity);
    EvaluateNodes(right, logDensity);
    panels.insert(panels.begin() + i + 1, right);
    return;
  }
}

namespace {

constexpr std::size_t kKinksAtOnce = 8;

// Where to split [a, b]: at every kink inside it when it holds at most
// kKinksAtOnce (so that a kink costs one panel, as if the first pass had
// cut there), at kKinksAtOnce of them evenly spread over its kinks when it
// holds more, at its midpoint when it holds none.
std::vector<double> SplitPoints(double a, double b,
                                const std::vector<double>& kinks) {
  const double margin = 1e-6 * (b - a);  // strictly inside
  auto first = std::upper_bound(kinks.begin(), kinks.end(), a + margin);
  auto last = std::lower_bound(kinks.begin(), kinks.end(), b - margin);
  if (first >= last) return {0.5 * (a + b)};
  const std::size_t count = last - first;
  if (count <= kKinksAtOnce) return std::vector<double>(first, last);
  std::vector<double> cuts(kKinksAtOnce);
  for (std::size_t k = 0; k < kKinksAtOnce; ++k)
    cuts[k] = *(first + (k + 1) * count / (kKinksAtOnce + 1));
  return cuts;
}

}  // namespace

Refinement Refine(std::vector<Panel>& panels, CountedDensity& logDensity,
                  double logMax, double relTol,
                  const std::vector<double>& kinks) {
  Refinement r;
  for (const Panel& p : panels)
    for (int j = 0; j < kNodes; ++j) logMax = std::max(logMax, p.logF[j]);
  for (Panel& p : panels) Estimate(p, logMax);

  // The log density is only as exact as its rounding, about epsilon times
  // its size; where that is large (the data far from the model) it bounds
  // the accuracy that any refinement can reach.
  const double noise = 4.0 * kEpsilon * std::max(1.0, std::fabs(logMax));
  r.target = std::max(relTol, 10.0 * noise);

  const double width = panels.back().b - panels.front().a;
  const double minimumWidth = 1e-12 * std::max(1.0, width);
  for (;;) {
    r.total = 0.0;
    r.error = 0.0;
    std::size_t worst = panels.size();
    for (std::size_t i = 0; i < panels.size(); ++i) {
      r.total += panels[i].value;
      r.error += panels[i].error;
      if (panels[i].splittable &&
          (worst == panels.size() || panels[i].error > panels[worst].error))
        worst = i;
    }
    if (r.error <= r.target * r.total) {
      if (r.target > relTol) r.status = 4;
      break;
    }
    const Panel& p = panels[worst];
    const std::vector<double> cuts =
        worst == panels.size() ? std::vector<double>()
                               : SplitPoints(p.a, p.b, kinks);
    if (worst == panels.size() ||
        !logDensity.Affords(kNodes * (static_cast<double>(cuts.size()) + 1.0))) {
      r.status = 1;
      break;
    }
    if (p.b - p.a < minimumWidth) {
      panels[worst].splittable = false;
      continue;
    }
    std::vector<Panel> pieces(cuts.size() + 1);
    double highest = logMax;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      pieces[k].a = k == 0 ? p.a : cuts[k - 1];
      pieces[k].b = k == cuts.size() ? p.b : cuts[k];
      EvaluateNodes(pieces[k], logDensity);
      for (int j = 0; j < kNodes; ++j)
        highest = std::max(highest, pieces[k].logF[j]);
    }
    if (logDensity.notFinite) break;
    if (highest > logMax + 50.0) {
      // A much higher value than the mode search found: rescale everything.
      logMax = highest;
      for (Panel& q : panels) Estimate(q, logMax);
    }
    for (Panel& piece : pieces) Estimate(piece, logMax);
    panels[worst] = pieces[0];
    panels.insert(panels.begin() + worst + 1, pieces.begin() + 1, pieces.end());
  }
  r.logMax = logMax;
  return r;
}

}  // namespace zentrovaKit
