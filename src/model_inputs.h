// The fourteen model inputs of one person, passed together from the routines down to the density.
#ifndef ZENTROVAKIT_MODEL_INPUTS_H
#define ZENTROVAKIT_MODEL_INPUTS_H

#include <RcppArmadillo.h>

namespace zentrovaKit {

// In the routines' positional order: references to the entry layer's
// converted arguments, which outlive every use of the struct.
struct ModelInputs {
  const arma::vec& y;
  const arma::mat& survCovariates;
  const double& survTimeBase;
  const arma::mat& survCoefs;
  const double& survShape;
  const arma::mat& fixedCoefs;
  const arma::mat& randEffCov;
  const Rcpp::List& cd4Model;
  const Rcpp::DataFrame& cd4Data;
  const Rcpp::List& vlModel;
  const Rcpp::DataFrame& vlData;
  const Rcpp::List& randEffModel;
  const Rcpp::DataFrame& randEffData;
  const arma::mat& residualCov;
  // residualCov holds only the diagonal (n x 1): the package's own routines
  // take it so for a person whose n x n matrix would not fit in memory.
  bool residualDiagonal;
};

}  // namespace zentrovaKit

#endif  // ZENTROVAKIT_MODEL_INPUTS_H
