// Gauss-Kronrod panels of a log density: the counted evaluations, the first pass and the adaptive refinement.
#ifndef ZENTROVAKIT_QUADRATURE_H
#define ZENTROVAKIT_QUADRATURE_H

#include "interrupt.h"
#include "posterior.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace zentrovaKit {

// Gauss-Kronrod 15-point rule on [-1, 1] (the 7-point Gauss rule embedded):
// abscissae from the end inwards, then the centre.
constexpr double kXgk[8] = {
    0.991455371120812639206854697526329, 0.949107912342758524526189684047851,
    0.864864423359769072789712788640926, 0.741531185599394439863864773280788,
    0.586087235467691130294144845693013, 0.405845151377397166906606412076961,
    0.207784955007898467600689403773245, 0.0};
constexpr double kWgk[8] = {
    0.022935322010529224963732008058970, 0.063092092629978553290700663189204,
    0.104790010322250183839876322541518, 0.140653259715525918745189590510238,
    0.169004726639267902826583426598550, 0.190350578064785409913256402421014,
    0.204432940075298892414161999234649, 0.209482141084727828012999174891714};
constexpr double kWg[4] = {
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

// The log density with its evaluation count, a look for an interrupt, and
// the first value that is NaN or +Inf, which is remembered and then treated
// as -Inf so that a search can finish.
// budget is the number of evaluations the whole estimate may take; every
// stage asks Affords() before it spends.
class CountedDensity {
public:
  CountedDensity(LogDensity& density, double budget)
      : budget_(budget), density_(density) {}
  double operator()(double w);
  void AppendKinks(std::vector<double>& out) const {
    density_.AppendKinks(out);
  }
  bool Affords(double evaluations) const {
    return static_cast<double>(count) + evaluations <= budget_;
  }
  double Remaining() const { return budget_ - static_cast<double>(count); }

  unsigned long count = 0;
  bool notFinite = false;
  double badW = std::numeric_limits<double>::quiet_NaN();
  double badValue = std::numeric_limits<double>::quiet_NaN();

private:
  const double budget_;
  LogDensity& density_;
  InterruptPoller poll_;
};

// One panel [a, b] of the partition: the log density at its 15 nodes and,
// after Estimate, their values relative to exp(logMax), its 15-point
// integral and error estimate.
struct Panel {
  double a, b;
  double logF[kNodes];
  double f[kNodes];  // exp(logF - logMax)
  double value = 0.0, error = 0.0;
  bool splittable = true;
};

void EvaluateNodes(Panel& p, CountedDensity& logDensity);

// The 15-point estimate of the panel's integral of exp(logF - logMax) and
// its error estimate, as QUADPACK's qk15 forms it.
void Estimate(Panel& p, double logMax);

constexpr std::size_t kFewKinks = 16;

// The offsets inside (lower, upper) where the density has a kink, sorted,
// those within 1e-9 of the range of each other counted once.
std::vector<double> KinksInside(const CountedDensity& logDensity, double lower,
                                double upper);

// The first pass over [lower, upper]: eight equal pieces (fewer when the
// budget is small), cut at every kink when there are at most kFewKinks of
// them. When there are more, kinks closer to each other than a piece's
// width are merged into one run, cut at its first and last kink only; the
// kinks inside a run are left to the refinement, which splits at them where
// the error asks for it. So the pass costs at most 15 * (8 + 2 * 9) + 2
// evaluations, however many rows and kinks there are, and never more than
// half the budget.
std::vector<Panel> FirstPass(CountedDensity& logDensity, double lower,
                             double upper, const std::vector<double>& kinks);

// Splits the panel holding x at x (both halves evaluated anew) when it is
// at least minWidth wide; nothing happens when x lies within minimumGap of
// the ends of its panel.
void SplitAt(std::vector<Panel>& panels, double x, double minimumGap,
             double minWidth, CountedDensity& logDensity);

// What the adaptive refinement reached: the sum of the panels' integrals
// (relative to exp(logMax)), of their error estimates, the accuracy aimed
// at, and its status (0 converged, 1 stopped at maxEvaluations, 4 converged
// only to the accuracy that the rounding of the log density allows).
struct Refinement {
  double total = 0.0, error = 0.0, target = 0.0, logMax = 0.0;
  int status = 0;
};

// Global adaptive refinement: splits the panel with the largest error until
// the summed error is within relTol of the total (or rounding allows no
// better, or the next split would pass the budget). logMax is the
// highest log density seen so far; panels are estimated against it.
// A panel is split at its kinks (at most 8 at once, spread over them), one
// without kinks at its midpoint.
Refinement Refine(std::vector<Panel>& panels, CountedDensity& logDensity,
                  double logMax, double relTol,
                  const std::vector<double>& kinks);

}  // namespace zentrovaKit

#endif  // ZENTROVAKIT_QUADRATURE_H
