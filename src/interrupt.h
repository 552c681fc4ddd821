// A cheap, time-bounded look for a user interrupt inside long native loops.
#ifndef ZENTROVAKIT_INTERRUPT_H
#define ZENTROVAKIT_INTERRUPT_H

#include <RcppArmadillo.h>

#include <chrono>

namespace zentrovaKit {

// Called once per evaluation of a long loop: every fourth call looks at the
// clock, and when 50 ms have passed since the last look it checks for a user
// interrupt (Rcpp::checkUserInterrupt, whose exception lets every
// destructor run). Bounded by time rather than by a count, so that a loop
// of slow evaluations (thousands of measurements) stops as promptly as one
// of fast ones, at a cost of a few nanoseconds per evaluation.
class InterruptPoller {
public:
  void operator()() {
    if (++calls_ % 4 != 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::milliseconds(50)) return;
    last_ = now;
    Rcpp::checkUserInterrupt();
  }

private:
  unsigned long calls_ = 0;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

}  // namespace zentrovaKit

#endif  // ZENTROVAKIT_INTERRUPT_H
