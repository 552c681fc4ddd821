// Declarations shared by the zentrovaKit sources: spline basis, design updates, log-density, posterior.
#ifndef ZENTROVAKIT_H
#define ZENTROVAKIT_H

// Armadillo's rudimentary symmetry check in chol() prints a warning for a
// covariance whose lower triangle does not mirror the upper one; only the
// upper triangle is meant to count, and the library prints nothing.
#ifndef ARMA_WARN_LEVEL
#define ARMA_WARN_LEVEL 0
#endif

#include <RcppArmadillo.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

namespace zentrovaKit {

// Argument conversions shared by the entry routines and the design updates
// (src/entry_points.cpp). None of them evaluates R code.

// Rf_allocVector, with a failed allocation raised as a C++ exception so that
// it unwinds through the destructors of the call's frames.
SEXP AllocVector(SEXPTYPE type, R_xlen_t n);

// A numeric element of a design list or data frame (owner$name) as double;
// a value of another type is refused with Rcpp's "Not compatible ..."
// message after the element's name.
Rcpp::NumericVector NumericElement(SEXP x, const char* owner,
                                   const char* name);
// The same for the element called name, looked up in from (Rcpp's lookup
// and its "Index out of bounds" message for a missing name).
Rcpp::NumericVector LookUpNumeric(const Rcpp::List& from, const char* owner,
                                  const char* name);

// A copy of a numeric matrix; "Not a matrix." without a two-element dim, and
// an error naming it when the dim does not match its length.
arma::mat CopyMatrix(SEXP x, const char* owner, const char* name);

// The fourteen model inputs of one person, in the routines' positional order:
// references to the entry layer's converted arguments, which outlive every
// use of the struct.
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
};

// Knots of the age and calendar-time spline bases, created when the library loads.
extern const Rcpp::NumericVector ageKnots;
extern const Rcpp::NumericVector calendarKnots;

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

// Added to the shifted time before taking its logarithm.
constexpr double logTimeOffset = 0.013;

Rcpp::NumericVector Lspline(const Rcpp::NumericVector& x,
                            const Rcpp::NumericVector& knots);

// The columns of Lspline(x, knots) for n values, written column after column
// into out (n * (nKnots + 1) doubles); Lspline itself is built on it.
void LsplineInto(const double* x, std::size_t n, const double* knots,
                 std::size_t nKnots, double* out);

arma::mat UpdateCD4DesignMatrix(const Rcpp::List& cd4Model,
                                const Rcpp::DataFrame& cd4Data,
                                const double& w);
arma::mat UpdateVLDesignMatrix(const Rcpp::List& vlModel,
                               const Rcpp::DataFrame& vlData,
                               const double& w);
arma::mat UpdateRandEffDesignMatrix(const Rcpp::List& randEffModel,
                                    const Rcpp::DataFrame& randEffData,
                                    const double& w);

// The log-density kernel behind GetLogMVNPdf, the reference computation that
// R callers compare against: Cholesky factor, its triangular inverse, an
// in-place product.
double LogMVNPdf(const arma::vec& point, const arma::vec& mean,
                 const arma::mat& covariance);

// The same log-density for the posterior's repeated evaluations: factorises
// covariance in place (it is the caller's buffer and is overwritten by the
// factor), solves for difference in place, and reads the log-determinant off
// the factor's diagonal. Fails like LogMVNPdf with "chol(): decomposition
// failed". Sizes are the caller's guarantee: covariance is n x n and
// difference has n elements.
double LogMVNPdfInPlace(arma::vec& difference, arma::mat& covariance);

// The offset-independent half of a design update, done once per call: the
// constructor looks up and converts "dm", the position keys and the data
// columns in the documented lookup order and checks them, with the messages
// of the update functions; Update(w) then rewrites the offset-dependent
// columns into a working matrix that it reuses and returns. What it keeps is
// owned (copies), never a view of an R object.
class FixedDesignUpdater {
public:
  enum Kind { kCD4, kVL };
  FixedDesignUpdater(const Rcpp::List& model, const Rcpp::DataFrame& data,
                     Kind kind);
  const arma::mat& Update(const double& w);
  arma::uword n_rows() const { return base_.n_rows; }
  arma::uword n_cols() const { return base_.n_cols; }

  // Where the density has kinks: the leading n values of Age and Calendar,
  // and whether the design uses their spline bases at all.
  const arma::vec& age() const { return age_; }
  const arma::vec& calendar() const { return calendar_; }
  bool usesAge() const { return !groups_[kAge].empty(); }
  bool usesCalendar() const { return !groups_[kCalendar].empty(); }

  // The groups the two designs know, in no particular order.
  enum Group {
    kDTime, kLogDTime, kAge, kCalendar, kGender, kRegion, kTrans,
    kDTimeGender, kDTimeRegion, kDTimeTrans, kDTimeAge,
    kLogDTimeGender, kLogDTimeRegion, kLogDTimeTrans, kLogDTimeAge,
    kGroupCount
  };
  static constexpr std::size_t kProductCount = 8;  // time-product groups

private:
  typedef std::vector<arma::uword> Columns;  // 0-based, checked against base_

  void PlanReuse();

  arma::mat base_;     // "dm"
  arma::mat design_;   // working matrix, n x p, kept between evaluations
  bool withLogTime_;
  Columns groups_[kGroupCount];
  Columns restore_;    // columns to reset to "dm" before each evaluation
  bool directProduct_[kProductCount] = {};
  arma::vec dtime_, age_, calendar_;  // leading n values of the columns
  std::vector<double> ageKnots_, calendarKnots_;
  arma::vec shifted_, logTime_, input_;
  arma::mat ageBasis_, calendarBasis_, product_;
};

class RandEffDesignUpdater {
public:
  RandEffDesignUpdater(const Rcpp::List& model, const Rcpp::DataFrame& data);
  const arma::mat& Update(const double& w);
  arma::uword n_rows() const { return base_.n_rows; }
  arma::uword n_cols() const { return base_.n_cols; }

private:
  arma::mat base_, design_;
  // Column of each target group, or -1 when the group is empty.
  long conscCol_, consrCol_, logConsrCol_;
  arma::vec consc_, consr_, dtime_;  // leading n values of the columns
};

// log N(difference; 0, Z D Z' + R) for a fixed D = randEffCov and R =
// residualCov and a Z that changes between evaluations, through one
// factorisation of R, the matrix determinant lemma and Woodbury's identity.
// Usable() is false when D or R rules the method out (not symmetric, not
// positive definite, ill-conditioned, not finite); LogPdf returns false when
// one evaluation cannot be trusted to full accuracy, and the caller then
// takes the plain Cholesky of V.
class LowRankGaussian {
public:
  LowRankGaussian(const arma::mat& randEffCov, const arma::mat& residualCov);
  bool Usable() const { return usable_; }
  bool LogPdf(const arma::vec& difference, const arma::mat& Z, double& out);

private:
  bool usable_ = false;
  bool diagonal_ = false;
  arma::uword n_ = 0, q_ = 0;
  arma::mat factorD_;     // lower L with D = L L'
  arma::mat factorR_;     // upper U with R = U'U (full R only)
  arma::vec invSqrtR_;    // 1 / sqrt(diag(R)) (diagonal R only)
  double logDetR_ = 0.0;
  arma::mat a_, capacitance_;  // U^-T Z L (n x q), I + a'a (q x q)
  arma::vec b_, c_;
};

// The unnormalised log posterior of w for one person: log-likelihood minus
// cumulative hazard. Holds a copy of the references in inputs and, once it
// has been evaluated, a workspace with everything that does not depend on w
// (built by the first evaluation, kept only if it was built completely, so
// that the first evaluation reports a bad input). With lowRank the
// log-likelihood goes through LowRankGaussian where that is safe.
class PosteriorDensity {
public:
  PosteriorDensity(const ModelInputs& inputs, bool lowRank);
  ~PosteriorDensity();
  double Log(const double& w);
  // The offsets where Age - w or Calendar - w equals a knot, for the rows of
  // the two designs that use the splines; needs one evaluation first.
  void AppendKinks(std::vector<double>& out) const;

private:
  class Workspace;
  const ModelInputs in_;
  const bool lowRank_;
  std::unique_ptr<Workspace> workspace_;
};

}  // namespace zentrovaKit

// The functions the .Call routines hand their converted arguments to.
Rcpp::NumericVector Lspline(const Rcpp::NumericVector& x,
                            const Rcpp::NumericVector& knots);

double GetLogMVNPdf(const arma::vec& point, const arma::vec& mean,
                    const arma::mat& covariance);

double PostW(const double& w, const zentrovaKit::ModelInputs& model);

Rcpp::NumericVector VPostW(const arma::vec& ws,
                           const zentrovaKit::ModelInputs& model);

Rcpp::List IntegratePostW(const double& lower, const double& upper,
                          const zentrovaKit::ModelInputs& model);

// The log posterior at every offset of ws by the summariser's evaluation.
Rcpp::NumericVector LogVPostW(const arma::vec& ws,
                              const zentrovaKit::ModelInputs& model);

// The whole summary of one posterior over [lower, upper]; settings is a
// named list (see R/infection_time.R for its elements).
Rcpp::List SummarisePostW(const Rcpp::List& settings,
                          const zentrovaKit::ModelInputs& model);

#endif  // ZENTROVAKIT_H
