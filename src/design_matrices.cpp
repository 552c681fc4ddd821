// Knot constants and the offset-dependent rewrites of the CD4, viral-load and random-effects designs.
#include "design_matrices.h"

#include "spline.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace zentrovaKit {

const Rcpp::NumericVector ageKnots = Rcpp::NumericVector::create(25.0, 35.0, 45.0);
const Rcpp::NumericVector calendarKnots = Rcpp::NumericVector::create(16.0, 22.0);

namespace {

typedef std::vector<arma::uword> Columns;  // 0-based column indices

std::string FormatPosition(double p) {
  if (ISNA(p)) return "NA";
  if (std::isnan(p)) return "NaN";
  return tfm::format("%g", p);
}

// Positions are 1-based and truncated toward zero; anything that does not
// land on a column of the working matrix is refused before it is used.
Columns ToColumns(const Rcpp::NumericVector& positions, arma::uword nCols,
                  const char* owner, const char* key) {
  Columns columns(positions.size());
  for (R_xlen_t i = 0; i < positions.size(); ++i) {
    const double p = positions[i];
    const double truncated = std::trunc(p);
    if (!std::isfinite(p) || truncated < 1.0 ||
        truncated > static_cast<double>(nCols))
      Rcpp::stop("%s$%s: position %s is not a column of %s$dm, which has %u "
                 "columns",
                 owner, key, FormatPosition(p), owner, nCols);
    columns[i] = static_cast<arma::uword>(truncated) - 1;
  }
  return columns;
}

void CheckLength(const Rcpp::NumericVector& column, arma::uword nRows,
                 const char* data, const char* name, const char* owner) {
  if (column.size() < static_cast<R_xlen_t>(nRows))
    Rcpp::stop("%s$%s has %d values but %s$dm has %u rows", data, name,
               static_cast<long long>(column.size()), owner, nRows);
}

void CheckWidth(const Columns& group, arma::uword width, const char* owner,
                const char* key, const char* what) {
  if (group.size() > width)
    Rcpp::stop("%s$%s lists %u positions but %s has %u column%s", owner, key,
               group.size(), what, width, width == 1 ? "" : "s");
}

// The j-th listed column receives the j-th column of value (leading rows
// only); a position listed twice keeps the column written last. The caller
// has checked every listed column against the design (ToColumns) and that
// value holds at least group.size() columns of valueRows >= n rows.
void AssignGroup(arma::mat& design, const Columns& group, const double* value,
                 arma::uword valueRows) {
  const arma::uword n = design.n_rows;
  for (std::size_t j = 0; j < group.size(); ++j)
    std::copy(value + j * valueRows, value + j * valueRows + n,
              design.colptr(group[j]));
}

typedef FixedDesignUpdater::Group Group;

const char* const kGroupKeys[FixedDesignUpdater::kGroupCount] = {
    "colsDTime", "colsLogDTime", "colsAge", "colsCalendar", "colsGender",
    "colsRegion", "colsTrans", "colsDTimeGender", "colsDTimeRegion",
    "colsDTimeTrans", "colsDTimeAge", "colsLogDTimeGender",
    "colsLogDTimeRegion", "colsLogDTimeTrans", "colsLogDTimeAge"};

// Fixed-effects designs share one set of groups; CD4 reads a subset of the
// keys in its own order, the viral-load design all of them in another.
const Group kCD4LookupOrder[] = {
    FixedDesignUpdater::kDTime,       FixedDesignUpdater::kAge,
    FixedDesignUpdater::kCalendar,    FixedDesignUpdater::kDTimeGender,
    FixedDesignUpdater::kDTimeRegion, FixedDesignUpdater::kDTimeTrans,
    FixedDesignUpdater::kDTimeAge,    FixedDesignUpdater::kGender,
    FixedDesignUpdater::kRegion,      FixedDesignUpdater::kTrans};

const Group kVLLookupOrder[] = {
    FixedDesignUpdater::kDTime,          FixedDesignUpdater::kGender,
    FixedDesignUpdater::kRegion,         FixedDesignUpdater::kTrans,
    FixedDesignUpdater::kAge,            FixedDesignUpdater::kLogDTime,
    FixedDesignUpdater::kCalendar,       FixedDesignUpdater::kDTimeGender,
    FixedDesignUpdater::kDTimeRegion,    FixedDesignUpdater::kDTimeTrans,
    FixedDesignUpdater::kDTimeAge,       FixedDesignUpdater::kLogDTimeGender,
    FixedDesignUpdater::kLogDTimeRegion, FixedDesignUpdater::kLogDTimeTrans,
    FixedDesignUpdater::kLogDTimeAge};

struct Product {
  Group target, source, time;
};

// Products in the order they are written; each reads the time column as it
// stands after the plain time and spline groups were written.
const Product kProducts[] = {
    {FixedDesignUpdater::kDTimeGender, FixedDesignUpdater::kGender,
     FixedDesignUpdater::kDTime},
    {FixedDesignUpdater::kDTimeRegion, FixedDesignUpdater::kRegion,
     FixedDesignUpdater::kDTime},
    {FixedDesignUpdater::kDTimeTrans, FixedDesignUpdater::kTrans,
     FixedDesignUpdater::kDTime},
    {FixedDesignUpdater::kDTimeAge, FixedDesignUpdater::kAge,
     FixedDesignUpdater::kDTime},
    {FixedDesignUpdater::kLogDTimeGender, FixedDesignUpdater::kGender,
     FixedDesignUpdater::kLogDTime},
    {FixedDesignUpdater::kLogDTimeRegion, FixedDesignUpdater::kRegion,
     FixedDesignUpdater::kLogDTime},
    {FixedDesignUpdater::kLogDTimeTrans, FixedDesignUpdater::kTrans,
     FixedDesignUpdater::kLogDTime},
    {FixedDesignUpdater::kLogDTimeAge, FixedDesignUpdater::kAge,
     FixedDesignUpdater::kLogDTime}};
static_assert(sizeof(kProducts) / sizeof(Product) ==
                  FixedDesignUpdater::kProductCount,
              "one reuse flag per product");

// Leading n values of a data column that CheckLength has passed, copied:
// a coerced integer or logical column is a temporary R object.
arma::vec LeadingValues(const Rcpp::NumericVector& column, arma::uword n) {
  return arma::vec(column.begin(), n);
}

std::vector<double> KnotValues(const Rcpp::NumericVector& knots) {
  return std::vector<double>(knots.begin(), knots.end());
}

}  // namespace

FixedDesignUpdater::FixedDesignUpdater(const Rcpp::List& model,
                                       const Rcpp::DataFrame& data, Kind kind,
                                       Wording wording)
    : withLogTime_(kind == kVL) {
  const Group* order = withLogTime_ ? kVLLookupOrder : kCD4LookupOrder;
  const std::size_t nKeys =
      withLogTime_ ? sizeof(kVLLookupOrder) / sizeof(Group)
                   : sizeof(kCD4LookupOrder) / sizeof(Group);
  const char* owner = withLogTime_ ? "vlModel" : "cd4Model";
  const char* dataName = withLogTime_ ? "vlData" : "cd4Data";

  base_ = CopyMatrix(model["dm"], owner, "dm", wording);
  if (base_.n_rows == 0) return;
  const arma::uword n = base_.n_rows;

  // Every name is looked up before anything is checked, so that a missing
  // key or column is always what gets reported first.
  std::vector<Rcpp::NumericVector> positions;
  positions.reserve(nKeys);
  for (std::size_t i = 0; i < nKeys; ++i) {
    const char* key = kGroupKeys[order[i]];
    positions.push_back(LookUpNumeric(model, owner, key, wording));
  }
  const Rcpp::NumericVector dtime =
      LookUpNumeric(data, dataName, "DTime", wording);
  const Rcpp::NumericVector age = LookUpNumeric(data, dataName, "Age", wording);
  const Rcpp::NumericVector calendar =
      LookUpNumeric(data, dataName, "Calendar", wording);

  for (std::size_t i = 0; i < nKeys; ++i)
    groups_[order[i]] = ToColumns(positions[i], base_.n_cols, owner,
                                  kGroupKeys[order[i]]);

  CheckLength(dtime, n, dataName, "DTime", owner);
  CheckLength(age, n, dataName, "Age", owner);
  CheckLength(calendar, n, dataName, "Calendar", owner);
  const arma::uword ageWidth = ageKnots.size() + 1;
  const arma::uword calendarWidth = calendarKnots.size() + 1;
  CheckWidth(groups_[kDTime], 1, owner, kGroupKeys[kDTime], "the shifted time");
  CheckWidth(groups_[kLogDTime], 1, owner, kGroupKeys[kLogDTime],
             "the log time");
  CheckWidth(groups_[kAge], ageWidth, owner, kGroupKeys[kAge],
             "the age spline basis");
  CheckWidth(groups_[kCalendar], calendarWidth, owner, kGroupKeys[kCalendar],
             "the calendar spline basis");
  std::size_t widestProduct = 0;
  for (const Product& product : kProducts) {
    const Columns& target = groups_[product.target];
    if (target.size() > groups_[product.source].size())
      Rcpp::stop("%s$%s lists %u positions but %s$%s lists %u", owner,
                 kGroupKeys[product.target], target.size(), owner,
                 kGroupKeys[product.source], groups_[product.source].size());
    if (!target.empty() && groups_[product.time].empty())
      Rcpp::stop("%s$%s is not empty, so %s$%s must name the time column",
                 owner, kGroupKeys[product.target], owner,
                 kGroupKeys[product.time]);
    widestProduct = std::max(widestProduct, target.size());
  }

  // Everything below only copies and allocates; nothing more can be refused.
  dtime_ = LeadingValues(dtime, n);
  age_ = LeadingValues(age, n);
  calendar_ = LeadingValues(calendar, n);
  ageKnots_ = KnotValues(ageKnots);
  calendarKnots_ = KnotValues(calendarKnots);
  design_ = base_;
  shifted_.set_size(n);
  input_.set_size(n);
  if (withLogTime_) logTime_.set_size(n);
  ageBasis_.set_size(n, ageWidth);
  calendarBasis_.set_size(n, calendarWidth);
  product_.set_size(n, widestProduct);
  PlanReuse();
}

// The working matrix lives as long as the updater, and every step of Update
// overwrites whole columns. A column therefore needs "dm" restored before an
// evaluation only when some step reads it (as a product source or time
// column) before the first step of that evaluation that writes it; all
// others either are never written and keep "dm", or are written before they
// are read. Replays the steps of Update on column sets.
void FixedDesignUpdater::PlanReuse() {
  std::vector<char> written(base_.n_cols, 0), readFirst(base_.n_cols, 0),
      everWritten(base_.n_cols, 0), readByProduct(base_.n_cols, 0);
  auto write = [&](const Columns& columns) {
    for (arma::uword c : columns) written[c] = everWritten[c] = 1;
  };
  auto read = [&](arma::uword c) {
    if (!written[c]) readFirst[c] = 1;
  };
  write(groups_[kDTime]);
  write(groups_[kAge]);
  if (withLogTime_) write(groups_[kLogDTime]);
  write(groups_[kCalendar]);
  for (std::size_t k = 0; k < sizeof(kProducts) / sizeof(Product); ++k) {
    const Product& product = kProducts[k];
    const Columns& target = groups_[product.target];
    directProduct_[k] = false;
    if (target.empty()) continue;
    const Columns& source = groups_[product.source];
    const arma::uword time = groups_[product.time][0];
    read(time);
    for (std::size_t j = 0; j < target.size(); ++j) read(source[j]);
    // The product may go straight into its target columns when none of them
    // is a column that the product reads; marking the columns it reads keeps
    // this linear in the number of positions.
    readByProduct[time] = 1;
    for (std::size_t j = 0; j < target.size(); ++j) readByProduct[source[j]] = 1;
    bool disjoint = true;
    for (arma::uword t : target)
      if (readByProduct[t]) disjoint = false;
    readByProduct[time] = 0;
    for (std::size_t j = 0; j < target.size(); ++j) readByProduct[source[j]] = 0;
    directProduct_[k] = disjoint;
    write(target);
  }
  restore_.clear();
  for (arma::uword c = 0; c < base_.n_cols; ++c)
    if (readFirst[c] && everWritten[c]) restore_.push_back(c);
}

// A column written by no step keeps "dm"; a product target written once,
// whose source no step writes and is the same on every row, and whose time
// column only its own time step writes, is that constant times the time
// column, bit for bit (r[i] = f * t[i]). Columns written more than once are
// left varying: the replay does not try to tell which write wins.
std::vector<FixedDesignUpdater::ColumnForm>
FixedDesignUpdater::ColumnForms() const {
  const arma::uword p = base_.n_cols, n = base_.n_rows;
  std::vector<ColumnForm> forms(p);
  if (n == 0) return forms;
  std::vector<int> writes(p, 0);
  auto write = [&](const Columns& columns) {
    for (arma::uword c : columns) ++writes[c];
  };
  write(groups_[kDTime]);
  write(groups_[kAge]);
  if (withLogTime_) write(groups_[kLogDTime]);
  write(groups_[kCalendar]);
  for (const Product& product : kProducts) write(groups_[product.target]);
  for (arma::uword c = 0; c < p; ++c)
    if (writes[c] > 0) forms[c].kind = ColumnForm::kVarying;
  for (const Product& product : kProducts) {
    const Columns& target = groups_[product.target];
    if (target.empty()) continue;
    const bool timeWritten =
        product.time == kDTime || (product.time == kLogDTime && withLogTime_);
    const arma::uword time = groups_[product.time][0];
    if (!timeWritten || writes[time] != 1) continue;
    const Columns& source = groups_[product.source];
    for (std::size_t j = 0; j < target.size(); ++j) {
      const arma::uword c = target[j], s = source[j];
      if (writes[c] != 1 || writes[s] != 0 || c == time) continue;
      const double f = base_.at(0, s);
      bool constant = std::isfinite(f);
      for (arma::uword r = 1; r < n && constant; ++r)
        constant = base_.at(r, s) == f;
      if (!constant) continue;
      forms[c].kind = ColumnForm::kScaled;
      forms[c].of = time;
      forms[c].scale = f;
    }
  }
  return forms;
}

// The steps of the update, in their documented order, on the working matrix;
// a group that lists no position is skipped together with its value.
const arma::mat& FixedDesignUpdater::Update(const double& w) {
  if (base_.n_rows == 0) return base_;
  const arma::uword n = base_.n_rows;
  for (arma::uword c : restore_)
    std::copy(base_.colptr(c), base_.colptr(c) + n, design_.colptr(c));

  for (arma::uword r = 0; r < n; ++r) shifted_[r] = dtime_[r] + w;
  AssignGroup(design_, groups_[kDTime], shifted_.memptr(), n);

  if (!groups_[kAge].empty()) {
    for (arma::uword r = 0; r < n; ++r) input_[r] = age_[r] - w;
    LsplineInto(input_.memptr(), n, ageKnots_.data(), ageKnots_.size(),
                ageBasis_.memptr());
    AssignGroup(design_, groups_[kAge], ageBasis_.memptr(), n);
  }

  if (withLogTime_ && !groups_[kLogDTime].empty()) {
    for (arma::uword r = 0; r < n; ++r)
      logTime_[r] = std::log(shifted_[r] + logTimeOffset);
    AssignGroup(design_, groups_[kLogDTime], logTime_.memptr(), n);
  }

  if (!groups_[kCalendar].empty()) {
    for (arma::uword r = 0; r < n; ++r) input_[r] = calendar_[r] - w;
    LsplineInto(input_.memptr(), n, calendarKnots_.data(),
                calendarKnots_.size(), calendarBasis_.memptr());
    AssignGroup(design_, groups_[kCalendar], calendarBasis_.memptr(), n);
  }

  // R equivalent: design[, target] <- design[, source] * design[, time],
  // the product formed in full before it is written (or straight into the
  // target when the product reads none of the target columns).
  for (std::size_t k = 0; k < sizeof(kProducts) / sizeof(Product); ++k) {
    const Product& product = kProducts[k];
    const Columns& target = groups_[product.target];
    if (target.empty()) continue;
    const Columns& source = groups_[product.source];
    const double* time = design_.colptr(groups_[product.time][0]);
    for (std::size_t j = 0; j < target.size(); ++j) {
      const double* from = design_.colptr(source[j]);
      double* to = directProduct_[k] ? design_.colptr(target[j])
                                     : product_.colptr(j);
      for (arma::uword r = 0; r < n; ++r) to[r] = from[r] * time[r];
    }
    if (!directProduct_[k]) AssignGroup(design_, target, product_.memptr(), n);
  }
  return design_;
}


RandEffDesignUpdater::RandEffDesignUpdater(const Rcpp::List& randEffModel,
                                           const Rcpp::DataFrame& randEffData,
                                           Wording wording)
    : conscCol_(-1), consrCol_(-1), logConsrCol_(-1) {
  const char* owner = "randEffModel";
  const char* dataName = "randEffData";
  base_ = CopyMatrix(randEffModel["dm"], owner, "dm", wording);
  if (base_.n_rows == 0) return;
  const arma::uword n = base_.n_rows;

  // Keys, then columns, each in its documented lookup order.
  const char* const keys[] = {"colsDTimeConsc", "colsDTimeConsr",
                              "colsLogDTimeConsr"};
  const char* const names[] = {"Consc", "Consr", "DTime"};
  std::vector<Rcpp::NumericVector> positions, columns;
  for (const char* key : keys)
    positions.push_back(LookUpNumeric(randEffModel, owner, key, wording));
  for (const char* name : names)
    columns.push_back(LookUpNumeric(randEffData, dataName, name, wording));
  const Rcpp::NumericVector &conscData = columns[0], &consrData = columns[1],
                            &dtime = columns[2];

  Columns groups[3];
  for (int k = 0; k < 3; ++k) {
    groups[k] = ToColumns(positions[k], base_.n_cols, owner, keys[k]);
    CheckWidth(groups[k], 1, owner, keys[k], "its value");
  }
  const Columns &conscCol = groups[0], &consrCol = groups[1],
                &logConsrCol = groups[2];
  CheckLength(conscData, n, dataName, "Consc", owner);
  CheckLength(consrData, n, dataName, "Consr", owner);
  CheckLength(dtime, n, dataName, "DTime", owner);

  if (!conscCol.empty()) conscCol_ = static_cast<long>(conscCol[0]);
  if (!consrCol.empty()) consrCol_ = static_cast<long>(consrCol[0]);
  if (!logConsrCol.empty()) logConsrCol_ = static_cast<long>(logConsrCol[0]);
  consc_ = LeadingValues(conscData, n);
  consr_ = LeadingValues(consrData, n);
  dtime_ = LeadingValues(dtime, n);
  // Every step writes whole columns that no step reads: "dm" once is enough.
  design_ = base_;
}

// R equivalent, with t <- DTime + w:
//   dm[, colsDTimeConsc] <- t * Consc
//   dm[, colsDTimeConsr] <- t * Consr
//   dm[, colsLogDTimeConsr] <- log(t + 0.013) * Consr
const arma::mat& RandEffDesignUpdater::Update(const double& w) {
  if (base_.n_rows == 0) return base_;
  const arma::uword n = base_.n_rows;
  // The three columns were checked against design_ when they were read.
  double* consc = conscCol_ < 0 ? nullptr : design_.colptr(conscCol_);
  double* consr = consrCol_ < 0 ? nullptr : design_.colptr(consrCol_);
  double* logConsr = logConsrCol_ < 0 ? nullptr : design_.colptr(logConsrCol_);
  for (arma::uword r = 0; r < n; ++r) {
    const double shifted = dtime_[r] + w;
    if (consc) consc[r] = shifted * consc_[r];
    if (consr) consr[r] = shifted * consr_[r];
    if (logConsr) logConsr[r] = std::log(shifted + logTimeOffset) * consr_[r];
  }
  return design_;
}

void AppendDesignKinks(const FixedDesignUpdater& design,
                       std::vector<double>& out) {
  if (design.n_rows() == 0) return;
  if (design.usesAge())
    for (double a : design.age())
      for (double k : ageKnots) out.push_back(a - k);
  if (design.usesCalendar())
    for (double c : design.calendar())
      for (double k : calendarKnots) out.push_back(c - k);
}

}  // namespace zentrovaKit
