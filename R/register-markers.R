# The values of the markers beside CD4 and viral load in a register read
# with a mapping that names them: their rules, row by row, and the values a
# marker model takes.

#' The new markers' values of a register, and why rows are left out
#'
#' Takes the rows of the markers of a [marker_model()] beside CD4 and viral
#' load (a recency assay's ODn, a sequence's ambiguity) from a register read
#' by [read_register()] with a mapping that names their codes and units
#' (see [register_mapping()]), and applies their rules, one reason per row
#' that is left out:
#'
#' * a row that the reader refused (a value that is not a number, an
#'   ambiguity whose value does not fit its declared unit, a unit of
#'   another marker) keeps the reader's reason;
#' * a person without a first positive test has no origin for the times;
#' * a value taken more than `window` days before the first positive test
#'   is left out, as for CD4 and viral load;
#' * a value taken after the start of treatment is left out: treatment
#'   lowers a recency assay's reading and stops the virus diversifying, so
#'   neither reads the time since infection any more (one taken on the day
#'   treatment starts is kept);
#' * a value outside the assay's range of the marker's [marker_spec()], or
#'   a marker the model does not have, is left out with the reason of
#'   [check_marker_values()]; a value at a censored end of the range is kept
#'   as censored.
#'
#' The reader gives every ambiguity in percent; a marker declared in the
#' model as a fraction gets its values divided by 100 here.
#'
#' @param register A `register_data` object from [read_register()].
#' @param x A [marker_model()].
#' @param window Days before the first positive test within which a value
#'   is kept.
#' @return A data frame with one row per row of the new markers: `id`,
#'   `row` (of the measurement table), `marker`, `date`, `time` (years from
#'   the first positive test), `value` (in the model's unit) and `reason`
#'   (`NA` for a value that is used).
#' @seealso [estimate_marker_infections()].
#' @export
#' @examples
#' people <- data.frame(id = c("a", "b"), first_positive = "2020-03-01",
#'                      birth_date = "1985-01-01", gender = "Male",
#'                      region = "Europe", transmission = "MSM",
#'                      treatment_start = c("2020-03-20", ""))
#' labs <- data.frame(id = c("a", "a", "b", "b"),
#'                    date = c("2020-03-01", "2020-04-01", "2020-03-02",
#'                             "2020-03-02"),
#'                    marker = c("LAg", "LAg", "AMB", "CD4"),
#'                    value = c("1.2", "0.8", "0.004", "420"))
#' map <- register_mapping(markers = list(cd4 = "CD4", vl = "VL",
#'                                        odn = "LAg", ambiguity = "AMB"),
#'                         default_units = list(cd4 = "cells/uL",
#'                                              vl = "copies/mL",
#'                                              ambiguity = "fraction"))
#' reg <- read_register(people, labs, map)
#' amb <- marker_spec("ambiguity",
#'   mean = list("(Intercept)" = "intercept", slope = "time"),
#'   coefs = c("(Intercept)" = 0, slope = 0.2), residual_var = 0.01,
#'   random = "slope", unit = "percent", range = c(0, 100), censor = "below")
#' odn <- marker_spec("odn",
#'   mean = list("(Intercept)" = "intercept",
#'               rise = list("log_time_spline", knots = 2.4, scale = 0.15)),
#'   coefs = c("(Intercept)" = 0.05, rise1 = 1.3, rise2 = 0),
#'   residual_var = 0.04, random = "rise1", unit = "ODn", range = c(0, 6),
#'   censor = "both")
#' x <- marker_model(example_model, list(odn, amb),
#'                   random_var = c("odn:rise1" = 0.1,
#'                                  "ambiguity:slope" = 0.005))
#' register_marker_values(reg, x)
register_marker_values <- function(register, x, window = 30) {
  if (!inherits(register, "register_data")) {
    register_error("register must be a register_data object from ",
                   "read_register(), not ", shape_text(register))
  }
  if (!inherits(x, "marker_model")) {
    register_error("x must be a marker_model(), not ", shape_text(x))
  }
  if (!is.numeric(window) || length(window) != 1 || !is.finite(window) ||
      window < 0) {
    register_error("window must be a number of days >= 0, not ",
                   shape_text(window))
  }
  m <- register$measurements
  p <- register$people
  rows <- which(!is.na(m$marker) & !(m$marker %in% c("cd4", "vl")))
  id <- m$id[rows]
  at <- match(id, p$id)
  fp <- p$first_positive[at]
  treatment <- if (is.null(p$treatment_start)) rep(as.Date(NA), length(at))
    else p$treatment_start[at]
  date <- m$date[rows]
  value <- m$value[rows]
  marker <- m$marker[rows]
  reason <- if (is.null(m$problem)) rep(NA_character_, length(rows)) else
    m$problem[rows]
  unset <- function(test, text) {
    hit <- is.na(reason) & (test %in% TRUE)
    reason[hit] <<- text[hit]
  }
  unset(is.na(date), rep("no date", length(rows)))
  unset(is.na(value), rep("no value", length(rows)))
  unset(is.na(fp), rep("the person has no first positive test, so the value has no time", length(rows)))
  days <- as.numeric(date - fp)
  unset(days < -window, sprintf(
    "%s value taken %d days before the first positive test (more than the window of %g days)",
    marker, as.integer(-days), window))
  unset(date > treatment, sprintf(
    "%s value taken after treatment start on %s: treatment changes the marker, which then no longer reads the time since infection",
    marker, format(treatment)))
  # In the model's units: the reader gives ambiguity in percent.
  frac <- marker %in% names(x$markers)[vapply(x$markers, function(s)
    s$unit == "fraction", logical(1))]
  value[frac] <- value[frac] / 100
  time <- days / 365.25
  usable <- is.na(reason)
  if (any(usable)) {
    checked <- check_marker_values(x, data.frame(
      marker = marker[usable], time = time[usable], value = value[usable]))
    reason[usable] <- checked$reason
  }
  frame(list(id = id, row = if (is.null(m$row)) rows else m$row[rows],
             marker = marker, date = date, time = time, value = value,
             reason = reason))
}
