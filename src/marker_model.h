// The posterior of w under the general marker model: any set of markers, each with its own design, variance and censoring.
#ifndef ZENTROVAKIT_MARKER_MODEL_H
#define ZENTROVAKIT_MARKER_MODEL_H

#include <RcppArmadillo.h>

// A person under the general model is one named list (see marker_model.cpp
// for its fields): the survival factor's inputs, the covariance of the
// random effects shared by all markers, and a list of markers. Parameters
// (coefficients, residual variances, random-effects covariance, survival
// coefficients) may be replaced by the columns of a draws list.

// The log posterior at every offset of ws.
Rcpp::NumericVector LogMarkerPostW(const arma::vec& ws,
                                   const Rcpp::List& person);

// The summary of the posterior over [settings$lower, settings$upper], as
// SummarisePostW gives it.
Rcpp::List SummariseMarkerPostW(const Rcpp::List& settings,
                                const Rcpp::List& person);

// The summary of the posterior averaged over the draws of the parameters,
// each draw's prior normalised over [lower, upper].
Rcpp::List SummariseMarkerMixturePostW(const Rcpp::List& settings,
                                       const Rcpp::List& draws,
                                       const Rcpp::List& person);

// The log-likelihood of the markers alone (no survival factor) of each
// person of people at its offset, under column k of draws for every person
// (k = 1 when draws has one column). For fitting.
Rcpp::NumericVector MarkerLogLikelihoods(const Rcpp::List& people,
                                         const arma::vec& ws,
                                         const Rcpp::List& draws);

#endif  // ZENTROVAKIT_MARKER_MODEL_H
