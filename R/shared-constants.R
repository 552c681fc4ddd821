# The one R copy of the constants the native library fixes: the spline
# knots, the offset of the log-time column, the order of the fourteen inputs
# and the column-position keys the design updates read.

# The knots of the age and calendar splines, as the native designs use them
# (src/design_matrices.cpp); a spline basis has one column more than knots.
# A model fitted with other knots is refused (check_knots()).
native_knots <- list(age = c(25, 35, 45), calendar = c(16, 22))

# The offset in the log-time column, log(DTime + w + native_log_time_offset):
# it keeps the logarithm finite at the origin.
native_log_time_offset <- 0.013

# The fourteen inputs in the order of PostW().
subject_inputs <- c("y", "survCovariates", "survTimeBase", "survCoefs",
                    "survShape", "fixedCoefs", "randEffCov", "cd4Model",
                    "cd4Data", "vlModel", "vlData", "randEffModel",
                    "randEffData", "residualCov")

# Column-position keys each design update reads.
cd4_keys <- c("colsDTime", "colsAge", "colsCalendar", "colsGender",
              "colsRegion", "colsTrans", "colsDTimeGender", "colsDTimeRegion",
              "colsDTimeTrans", "colsDTimeAge")

vl_keys <- c("colsDTime", "colsLogDTime", "colsAge", "colsCalendar",
             "colsGender", "colsRegion", "colsTrans", "colsDTimeGender",
             "colsDTimeRegion", "colsDTimeTrans", "colsDTimeAge",
             "colsLogDTimeGender", "colsLogDTimeRegion", "colsLogDTimeTrans",
             "colsLogDTimeAge")

randeff_keys <- c("colsDTimeConsc", "colsDTimeConsr", "colsLogDTimeConsr")

# Widest group the design updates write: the shifted time and its log take
# one column, each spline basis one more than its knots.
group_widths <- c(colsDTime = 1, colsLogDTime = 1,
                  colsAge = length(native_knots$age) + 1,
                  colsCalendar = length(native_knots$calendar) + 1)

# Product groups: target, the group it multiplies, the time column.
product_groups <- list(
  c("colsDTimeGender", "colsGender", "colsDTime"),
  c("colsDTimeRegion", "colsRegion", "colsDTime"),
  c("colsDTimeTrans", "colsTrans", "colsDTime"),
  c("colsDTimeAge", "colsAge", "colsDTime"),
  c("colsLogDTimeGender", "colsGender", "colsLogDTime"),
  c("colsLogDTimeRegion", "colsRegion", "colsLogDTime"),
  c("colsLogDTimeTrans", "colsTrans", "colsLogDTime"),
  c("colsLogDTimeAge", "colsAge", "colsLogDTime")
)

# Groups that the design updates write; the others (colsGender, colsRegion,
# colsTrans) are only read.
written_groups <- c("colsDTime", "colsLogDTime", "colsAge", "colsCalendar",
                    grep("^cols(Log)?DTime.", c(vl_keys, randeff_keys),
                         value = TRUE))
