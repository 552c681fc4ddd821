# The methods users of lm() and survfit() reach for first, on one estimate
# ("infection_time"): as.data.frame(), confint() and nobs().

#' Estimates as rows, intervals and counts
#'
#' `as.data.frame()` gives one estimate as a one-row data frame with the
#' columns of a batch row (see [infection_times()]), or a batch as a plain
#' data frame with every column, internals included. `confint()` gives the
#' equal-tailed posterior interval of `w` (years from infection to the
#' origin), as a matrix with a row per person. `nobs()` counts the
#' measurements behind one estimate, or the people estimated in a batch.
#'
#' @param x,object An `infection_time` object (from [infection_time()]) or
#'   an `infection_estimates` object (from [infection_times()] or a
#'   register estimation).
#' @param row.names,optional Ignored; present for compatibility with
#'   [as.data.frame()].
#' @param parm Which people (ids or row numbers) for a batch; ignored for
#'   one estimate, whose only parameter is `"w"`.
#' @param level Probability of the interval. For one estimate any level
#'   works (other levels come from [quantile()][quantile.infection_time]);
#'   so it does for a batch: its own level gives the columns
#'   `interval_lower` and `interval_upper`, any other comes from each
#'   person's posterior, the column `posterior` (quantiles of `w` at every
#'   1%, linear in between). A batch whose `posterior` column was dropped
#'   gives an error of class `zentrovaKit_posterior_error` for another
#'   level; `quantile()` of a batch gives that error too.
#' @param ... Ignored.
#' @return `as.data.frame()`: a data frame. `quantile()` of a batch: a
#'   matrix of the posterior quantiles of `w`, a row per person and a
#'   column per probability. `confint()`: a matrix of two
#'   columns named like those of [stats::confint()] (`"2.5 %"`,
#'   `"97.5 %"`). `nobs()`: for one estimate the number of CD4 counts and
#'   viral loads, for a batch the number of people with an estimate.
#' @name estimate_methods
#' @examples
#' fit <- infection_time(example_subject)
#' as.data.frame(fit)
#' confint(fit)
#' confint(fit, level = 0.5)
#' nobs(fit)
#'
#' res <- infection_times(example_cohort[1:4])
#' confint(res)
#' confint(res, level = 0.8)
#' quantile(res, c(0.1, 0.5, 0.9))
#' nobs(res)
#' head(as.data.frame(res), 2)
NULL

#' @rdname estimate_methods
#' @export
as.data.frame.infection_time <- function(x, row.names = NULL,
                                         optional = FALSE, ...) {
  status <- if (length(x$warnings) == 0) "ok" else
    if (is.na(x$median)) "warning: degenerate posterior" else "warning"
  data.frame(
    median = x$median, interval_lower = x$interval[["lower"]],
    interval_upper = x$interval[["upper"]], mode = x$mode, mean = x$mean,
    sd = x$sd, level = x$level,
    n_cd4 = if (is.null(x$nobs)) NA_integer_ else as.integer(x$nobs[["cd4"]]),
    n_vl = if (is.null(x$nobs)) NA_integer_ else as.integer(x$nobs[["vl"]]),
    lower_limit = x$limits[["lower"]], upper_limit = x$limits[["upper"]],
    status = status,
    message = if (length(x$warnings) == 0) NA_character_ else
      paste(x$warnings, collapse = "; "),
    log_constant = x$log_constant, constant = x$constant,
    error_estimate = x$error_estimate,
    evaluations = as.integer(x$evaluations),
    stringsAsFactors = FALSE)
}

#' @rdname estimate_methods
#' @export
confint.infection_time <- function(object, parm, level = object$level, ...) {
  level <- check_probability(level, "level")
  out <- if (isTRUE(all.equal(level, object$level))) {
    unname(object$interval)
  } else {
    quantile(object, c((1 - level) / 2, (1 + level) / 2), names = FALSE)
  }
  matrix(out, 1, 2, dimnames = list("w", interval_names(level)))
}

# "2.5 %" and "97.5 %", as stats::confint() names its columns.
interval_names <- function(level) {
  probs <- c((1 - level) / 2, (1 + level) / 2)
  paste(format(100 * probs, trim = TRUE, scientific = FALSE, digits = 3),
        "%")
}

#' @rdname estimate_methods
#' @importFrom stats nobs confint
#' @export
nobs.infection_time <- function(object, ...) {
  if (is.null(object$nobs)) return(NA_integer_)
  as.integer(sum(object$nobs))
}
