// Knot constants and the offset-dependent rewrites of the CD4, viral-load and random-effects designs.
#include "zentrovaKit.h"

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
// only); a position listed twice keeps the column written last.
void AssignGroup(arma::mat& design, const Columns& group, const double* value,
                 arma::uword valueRows) {
  const arma::uword n = design.n_rows;
  for (std::size_t j = 0; j < group.size(); ++j)
    std::copy(value + j * valueRows, value + j * valueRows + n,
              design.colptr(group[j]));
}

// R equivalent: design[, source] * design[, time], with the source columns
// copied before the time column is read.
arma::mat TimeProduct(const arma::mat& design, const Columns& source,
                      arma::uword time) {
  arma::mat product(design.n_rows, source.size());
  for (std::size_t j = 0; j < source.size(); ++j)
    product.col(j) = design.col(source[j]);
  product.each_col() %= design.col(time);
  return product;
}

// Fixed-effects designs share one set of groups; CD4 reads a subset of the
// keys in its own order, the viral-load design all of them in another.
enum Group {
  kDTime, kLogDTime, kAge, kCalendar, kGender, kRegion, kTrans,
  kDTimeGender, kDTimeRegion, kDTimeTrans, kDTimeAge,
  kLogDTimeGender, kLogDTimeRegion, kLogDTimeTrans, kLogDTimeAge,
  kGroupCount
};

const char* const kGroupKeys[kGroupCount] = {
    "colsDTime", "colsLogDTime", "colsAge", "colsCalendar", "colsGender",
    "colsRegion", "colsTrans", "colsDTimeGender", "colsDTimeRegion",
    "colsDTimeTrans", "colsDTimeAge", "colsLogDTimeGender",
    "colsLogDTimeRegion", "colsLogDTimeTrans", "colsLogDTimeAge"};

const Group kCD4LookupOrder[] = {kDTime, kAge, kCalendar, kDTimeGender,
                                 kDTimeRegion, kDTimeTrans, kDTimeAge,
                                 kGender, kRegion, kTrans};

const Group kVLLookupOrder[] = {
    kDTime, kGender, kRegion, kTrans, kAge, kLogDTime, kCalendar,
    kDTimeGender, kDTimeRegion, kDTimeTrans, kDTimeAge,
    kLogDTimeGender, kLogDTimeRegion, kLogDTimeTrans, kLogDTimeAge};

struct Product {
  Group target, source, time;
};

// Products in the order they are written; each reads the time column as it
// stands after the plain time and spline groups were written.
const Product kProducts[] = {
    {kDTimeGender, kGender, kDTime},       {kDTimeRegion, kRegion, kDTime},
    {kDTimeTrans, kTrans, kDTime},         {kDTimeAge, kAge, kDTime},
    {kLogDTimeGender, kGender, kLogDTime}, {kLogDTimeRegion, kRegion, kLogDTime},
    {kLogDTimeTrans, kTrans, kLogDTime},   {kLogDTimeAge, kAge, kLogDTime}};

arma::mat UpdateFixedDesign(const Rcpp::List& model, const Rcpp::DataFrame& data,
                            const double& w, const Group* order,
                            std::size_t nKeys, bool withLogTime,
                            const char* owner, const char* dataName) {
  arma::mat design = Rcpp::as<arma::mat>(model["dm"]);
  if (design.n_rows == 0) return design;
  const arma::uword n = design.n_rows;

  // Every name is looked up before anything is checked, so that a missing
  // key or column is always what gets reported first.
  std::vector<Rcpp::NumericVector> positions;
  positions.reserve(nKeys);
  for (std::size_t i = 0; i < nKeys; ++i) {
    Rcpp::NumericVector p = model[kGroupKeys[order[i]]];
    positions.push_back(p);
  }
  const Rcpp::NumericVector dtime = data["DTime"];
  const Rcpp::NumericVector age = data["Age"];
  const Rcpp::NumericVector calendar = data["Calendar"];

  Columns groups[kGroupCount];
  for (std::size_t i = 0; i < nKeys; ++i)
    groups[order[i]] = ToColumns(positions[i], design.n_cols, owner,
                                 kGroupKeys[order[i]]);

  CheckLength(dtime, n, dataName, "DTime", owner);
  CheckLength(age, n, dataName, "Age", owner);
  CheckLength(calendar, n, dataName, "Calendar", owner);
  const arma::uword ageWidth = ageKnots.size() + 1;
  const arma::uword calendarWidth = calendarKnots.size() + 1;
  CheckWidth(groups[kDTime], 1, owner, kGroupKeys[kDTime], "the shifted time");
  CheckWidth(groups[kLogDTime], 1, owner, kGroupKeys[kLogDTime],
             "the log time");
  CheckWidth(groups[kAge], ageWidth, owner, kGroupKeys[kAge],
             "the age spline basis");
  CheckWidth(groups[kCalendar], calendarWidth, owner, kGroupKeys[kCalendar],
             "the calendar spline basis");
  for (const Product& product : kProducts) {
    const Columns& target = groups[product.target];
    if (target.size() > groups[product.source].size())
      Rcpp::stop("%s$%s lists %u positions but %s$%s lists %u", owner,
                 kGroupKeys[product.target], target.size(), owner,
                 kGroupKeys[product.source], groups[product.source].size());
    if (!target.empty() && groups[product.time].empty())
      Rcpp::stop("%s$%s is not empty, so %s$%s must name the time column",
                 owner, kGroupKeys[product.target], owner,
                 kGroupKeys[product.time]);
  }

  arma::vec shifted(n);
  for (arma::uword r = 0; r < n; ++r) shifted[r] = dtime[r] + w;
  AssignGroup(design, groups[kDTime], shifted.memptr(), n);

  const Rcpp::NumericVector ageBasis = Lspline(age - w, ageKnots);
  AssignGroup(design, groups[kAge], ageBasis.begin(), age.size());

  if (withLogTime) {
    const arma::vec logTime = arma::log(shifted + logTimeOffset);
    AssignGroup(design, groups[kLogDTime], logTime.memptr(), n);
  }

  const Rcpp::NumericVector calendarBasis =
      Lspline(calendar - w, calendarKnots);
  AssignGroup(design, groups[kCalendar], calendarBasis.begin(),
              calendar.size());

  for (const Product& product : kProducts) {
    const Columns& target = groups[product.target];
    if (target.empty()) continue;
    const arma::mat value =
        TimeProduct(design, groups[product.source], groups[product.time][0]);
    AssignGroup(design, target, value.memptr(), n);
  }
  return design;
}

}  // namespace

arma::mat UpdateCD4DesignMatrix(const Rcpp::List& cd4Model,
                                const Rcpp::DataFrame& cd4Data,
                                const double& w) {
  return UpdateFixedDesign(cd4Model, cd4Data, w, kCD4LookupOrder,
                           sizeof(kCD4LookupOrder) / sizeof(Group), false,
                           "cd4Model", "cd4Data");
}

arma::mat UpdateVLDesignMatrix(const Rcpp::List& vlModel,
                               const Rcpp::DataFrame& vlData, const double& w) {
  return UpdateFixedDesign(vlModel, vlData, w, kVLLookupOrder,
                           sizeof(kVLLookupOrder) / sizeof(Group), true,
                           "vlModel", "vlData");
}

// R equivalent, with t <- DTime + w:
//   dm[, colsDTimeConsc] <- t * Consc
//   dm[, colsDTimeConsr] <- t * Consr
//   dm[, colsLogDTimeConsr] <- log(t + 0.013) * Consr
arma::mat UpdateRandEffDesignMatrix(const Rcpp::List& randEffModel,
                                    const Rcpp::DataFrame& randEffData,
                                    const double& w) {
  const char* owner = "randEffModel";
  const char* dataName = "randEffData";
  arma::mat design = Rcpp::as<arma::mat>(randEffModel["dm"]);
  if (design.n_rows == 0) return design;
  const arma::uword n = design.n_rows;

  const Rcpp::NumericVector consc = randEffModel["colsDTimeConsc"];
  const Rcpp::NumericVector consr = randEffModel["colsDTimeConsr"];
  const Rcpp::NumericVector logConsr = randEffModel["colsLogDTimeConsr"];
  const Rcpp::NumericVector conscData = randEffData["Consc"];
  const Rcpp::NumericVector consrData = randEffData["Consr"];
  const Rcpp::NumericVector dtime = randEffData["DTime"];

  const Columns conscCol = ToColumns(consc, design.n_cols, owner, "colsDTimeConsc");
  const Columns consrCol = ToColumns(consr, design.n_cols, owner, "colsDTimeConsr");
  const Columns logConsrCol =
      ToColumns(logConsr, design.n_cols, owner, "colsLogDTimeConsr");
  CheckWidth(conscCol, 1, owner, "colsDTimeConsc", "its value");
  CheckWidth(consrCol, 1, owner, "colsDTimeConsr", "its value");
  CheckWidth(logConsrCol, 1, owner, "colsLogDTimeConsr", "its value");
  CheckLength(conscData, n, dataName, "Consc", owner);
  CheckLength(consrData, n, dataName, "Consr", owner);
  CheckLength(dtime, n, dataName, "DTime", owner);

  for (arma::uword r = 0; r < n; ++r) {
    const double shifted = dtime[r] + w;
    if (!conscCol.empty()) design(r, conscCol[0]) = shifted * conscData[r];
    if (!consrCol.empty()) design(r, consrCol[0]) = shifted * consrData[r];
    if (!logConsrCol.empty())
      design(r, logConsrCol[0]) =
          std::log(shifted + logTimeOffset) * consrData[r];
  }
  return design;
}

}  // namespace zentrovaKit
