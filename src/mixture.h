// The posterior of one person averaged over draws of the model's parameters: the routines' functions.
#ifndef ZENTROVAKIT_MIXTURE_H
#define ZENTROVAKIT_MIXTURE_H

#include "model_inputs.h"

#include <RcppArmadillo.h>

namespace zentrovaKit {

// log of the integral over [lower, upper] of one draw's survival factor
// exp(-(timeBase + w)^shape * exp(c_w' coefs)), c_w being covariates (1 x k)
// with its third element reduced by w; NaN when it is not finite somewhere.
double SurvivalLogMass(const arma::mat& covariates, const arma::vec& coefs,
                       double shape, double timeBase, double lower,
                       double upper);

}  // namespace zentrovaKit

// The summary of the posterior averaged over K draws of the model's
// parameters; draws is a named list (see src/mixture.cpp).
Rcpp::List SummariseMixturePostW(const Rcpp::List& settings,
                                 const Rcpp::List& draws,
                                 const zentrovaKit::ModelInputs& model);

// The log of that mixture density at every offset of ws, over [lower, upper].
Rcpp::NumericVector LogMixturePostW(const arma::vec& ws, const double& lower,
                                    const double& upper,
                                    const Rcpp::List& draws,
                                    const zentrovaKit::ModelInputs& model);

#endif  // ZENTROVAKIT_MIXTURE_H
