// The knot constants and the offset-dependent rewrites of the CD4, viral-load and random-effects designs.
#ifndef ZENTROVAKIT_DESIGN_MATRICES_H
#define ZENTROVAKIT_DESIGN_MATRICES_H

#include "conversions.h"

#include <RcppArmadillo.h>

#include <cstddef>
#include <vector>

namespace zentrovaKit {

// Knots of the age and calendar-time spline bases, created when the library loads.
extern const Rcpp::NumericVector ageKnots;
extern const Rcpp::NumericVector calendarKnots;

// Added to the shifted time before taking its logarithm.
constexpr double logTimeOffset = 0.013;

// One design update split in two: the constructor does the offset-independent
// half once per call (it looks up and converts "dm", the position keys and
// the data columns in the documented lookup order, and checks them); Update(w)
// then rewrites the offset-dependent columns into a working matrix that it
// reuses and returns. What it keeps is owned (copies), never a view of an R
// object. wording says how a key or column that is not numeric is refused.
class FixedDesignUpdater {
public:
  enum Kind { kCD4, kVL };
  FixedDesignUpdater(const Rcpp::List& model, const Rcpp::DataFrame& data,
                     Kind kind, Wording wording);
  const arma::mat& Update(const double& w);
  arma::uword n_rows() const { return base_.n_rows; }
  arma::uword n_cols() const { return base_.n_cols; }

  // Where the density has kinks: the leading n values of Age and Calendar,
  // and whether the design uses their spline bases at all.
  const arma::vec& age() const { return age_; }
  const arma::vec& calendar() const { return calendar_; }
  bool usesAge() const { return !groups_[kAge].empty(); }
  bool usesCalendar() const { return !groups_[kCalendar].empty(); }

  // How each column of the updated design depends on w, read off the steps
  // of Update, so that work over many coefficient vectors can skip what
  // does not change: a kFixed column keeps "dm" at every w; a kScaled one is
  // scale times column `of` at every w (a time product whose source has the
  // same value on every row, e.g. DTime x Gender of one person); the others
  // change with w.
  struct ColumnForm {
    enum Kind { kFixed, kScaled, kVarying } kind = kFixed;
    arma::uword of = 0;
    double scale = 0.0;
  };
  std::vector<ColumnForm> ColumnForms() const;
  const arma::mat& dm() const { return base_; }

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

// The same split for the random-effects design.
class RandEffDesignUpdater {
public:
  RandEffDesignUpdater(const Rcpp::List& model, const Rcpp::DataFrame& data,
                       Wording wording);
  const arma::mat& Update(const double& w);
  arma::uword n_rows() const { return base_.n_rows; }
  arma::uword n_cols() const { return base_.n_cols; }

private:
  arma::mat base_, design_;
  // Column of each target group, or -1 when the group is empty.
  long conscCol_, consrCol_, logConsrCol_;
  arma::vec consc_, consr_, dtime_;  // leading n values of the columns
};

// The offsets where Age - w or Calendar - w of a row of design equals a knot,
// for the rows of a design that uses the splines.
void AppendDesignKinks(const FixedDesignUpdater& design,
                       std::vector<double>& out);

}  // namespace zentrovaKit

#endif  // ZENTROVAKIT_DESIGN_MATRICES_H
