// The whole summary of one posterior: log normalising constant, mode, moments, quantiles, HPD region, grid.
#ifndef ZENTROVAKIT_SUMMARY_H
#define ZENTROVAKIT_SUMMARY_H

#include "model_inputs.h"
#include "posterior.h"

#include <RcppArmadillo.h>

namespace zentrovaKit {

// The summary of any log density (which must have been evaluated once
// before it reports its kinks: the summariser evaluates it at lower first).
// settings is a named list (see SummarisePostW).
Rcpp::List SummariseLogDensity(const Rcpp::List& settings,
                               LogDensity& density);

}  // namespace zentrovaKit

// The function the SummarisePostW routine hands its arguments to: the
// summary of one person's posterior over [lower, upper].
Rcpp::List SummarisePostW(const Rcpp::List& settings,
                          const zentrovaKit::ModelInputs& model);

#endif  // ZENTROVAKIT_SUMMARY_H
