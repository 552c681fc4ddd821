// The posterior of one person averaged over draws of the model's parameters: the routines' functions.
#ifndef ZENTROVAKIT_MIXTURE_H
#define ZENTROVAKIT_MIXTURE_H

#include "model_inputs.h"

#include <RcppArmadillo.h>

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
