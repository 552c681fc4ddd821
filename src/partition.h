// The normalised posterior as one polynomial per panel: density, CDF, quantiles and the HPD region, also of a partition returned to R.
#ifndef ZENTROVAKIT_PARTITION_H
#define ZENTROVAKIT_PARTITION_H

#include "quadrature.h"

#include <RcppArmadillo.h>

#include <cstddef>
#include <limits>
#include <vector>

namespace zentrovaKit {

// The normalised posterior on the accepted panels: on each, the polynomial
// through its 15 node values, scaled so that its integral is the panel's
// 15-point estimate divided by the total. Density, CDF and quantiles all
// come from these polynomials, so they agree with the constant.
class Partition {
public:
  Partition(const std::vector<Panel>& panels, double total);

  // A partition as the summariser returned it: its panel table (columns a,
  // b and cumulative, a row per panel) and its normalised coefficients (15 x
  // panels), checked, so that it can be evaluated again after the summary.
  Partition(const arma::mat& panels, const arma::mat& coefficients);

  std::size_t size() const { return a_.size(); }
  double lower() const { return a_.front(); }
  double upper() const { return b_.back(); }

  double Density(double x) const;

  // Density and CDF at x from one evaluation of the polynomials.
  void DensityAndCdf(double x, double& density, double& cdf) const;

  double Cdf(double x) const;

  double Quantile(double prob) const;

  double PanelStart(std::size_t i) const { return a_[i]; }
  double PanelEnd(std::size_t i) const { return b_[i]; }
  double CumulativeAt(std::size_t i) const { return start_[i]; }
  const arma::mat& coefficients() const { return coefficients_; }

private:
  std::size_t Locate(double x) const;
  double Unit(std::size_t i, double x) const;
  // R equivalent: start + h / 2 * sum(c * J(u)), with J_0(u) = u + 1 and
  // J_k(u) = (P_(k+1)(u) - P_(k-1)(u)) / (2k + 1), the integrals from -1.
  // With density given, the density at x from the same evaluation.
  double CdfOn(std::size_t i, double x, double* density = nullptr) const;

  std::vector<double> a_, b_, start_;
  arma::mat coefficients_;  // 15 x panels, normalised
};

// The highest-density region at level: the set where the density exceeds
// the threshold that gives it that mass. The threshold is found first by
// bisection on a table of the density and CDF (8 steps per panel, the
// crossings interpolated linearly), then refined by regula falsi with the
// crossings solved on the polynomials and the mass from their CDF.
struct HpdRegion {
  std::vector<double> starts, ends;
  double mass = std::numeric_limits<double>::quiet_NaN();
};

class HpdFinder {
public:
  explicit HpdFinder(const Partition& partition);

  HpdRegion Find(double level) const;

private:
  // The mass above c with the crossings interpolated in the table.
  double TableMass(double c) const;

  // Where the density crosses c between x_[j] and x_[j + 1]: regula falsi
  // (Illinois) on density - c, which changes sign there.
  double Crossing(std::size_t j, double c) const;

  HpdRegion Region(double c) const;

  const Partition& partition_;
  std::vector<double> x_, d_, f_;
  double highest_ = 0.0;
};

// A returned partition evaluated at a vector: the density at w, the
// distribution function at t (NA for NA) and the quantiles at probs (NA for
// NA), with the panel table and coefficients checked first.
Rcpp::NumericVector PartitionDensity(const arma::mat& panels,
                                     const arma::mat& coefficients,
                                     const arma::vec& w);
Rcpp::NumericVector PartitionCdf(const arma::mat& panels,
                                 const arma::mat& coefficients,
                                 const arma::vec& t);
Rcpp::NumericVector PartitionQuantile(const arma::mat& panels,
                                      const arma::mat& coefficients,
                                      const arma::vec& probs);

}  // namespace zentrovaKit

#endif  // ZENTROVAKIT_PARTITION_H
