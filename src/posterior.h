// The posterior density of the infection-time offset w for one person, and the routines' functions on it.
#ifndef ZENTROVAKIT_POSTERIOR_H
#define ZENTROVAKIT_POSTERIOR_H

#include "conversions.h"
#include "design_matrices.h"
#include "model_inputs.h"

#include <RcppArmadillo.h>

#include <memory>
#include <vector>

namespace zentrovaKit {

// What the summariser integrates: a log density of w with the offsets where
// it has kinks. The plain posterior and the mixture over parameter draws
// both take this form.
class LogDensity {
public:
  virtual ~LogDensity() = default;
  virtual double Log(const double& w) = 0;
  virtual void AppendKinks(std::vector<double>& out) const = 0;
};

// The unnormalised log posterior of w for one person: log-likelihood minus
// cumulative hazard. Holds a copy of the references in inputs and, once it
// has been evaluated, a workspace with everything that does not depend on w
// (built by the first evaluation, kept only if it was built completely, so
// that the first evaluation reports a bad input). With lowRank the
// log-likelihood goes through LowRankGaussian where that is safe; wording
// says how a key or column that is not numeric is refused.
class PosteriorDensity : public LogDensity {
public:
  PosteriorDensity(const ModelInputs& inputs, bool lowRank, Wording wording);
  ~PosteriorDensity();
  double Log(const double& w) override;
  // The offsets where Age - w or Calendar - w equals a knot, for the rows of
  // the two designs that use the splines; needs one evaluation first.
  void AppendKinks(std::vector<double>& out) const override;

private:
  class Workspace;
  const ModelInputs in_;
  const bool lowRank_;
  const Wording wording_;
  std::unique_ptr<Workspace> workspace_;
};

// The log density at every offset of ws, looking for interrupts.
Rcpp::NumericVector LogValues(LogDensity& density, const arma::vec& ws);

}  // namespace zentrovaKit

// The functions the posterior routines hand their converted arguments to.
double PostW(const double& w, const zentrovaKit::ModelInputs& model);

Rcpp::NumericVector VPostW(const arma::vec& ws,
                           const zentrovaKit::ModelInputs& model);

Rcpp::List IntegratePostW(const double& lower, const double& upper,
                          const zentrovaKit::ModelInputs& model);

// The log posterior at every offset of ws by the summariser's evaluation.
Rcpp::NumericVector LogVPostW(const arma::vec& ws,
                              const zentrovaKit::ModelInputs& model);

#endif  // ZENTROVAKIT_POSTERIOR_H
