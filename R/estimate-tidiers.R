# broom's tidy() and glance() for one estimate, registered on the generics
# package when it is loaded (broom re-exports its generics), so that neither
# broom nor generics is a dependency.

#' Tidy an infection-time estimate or a batch (broom)
#'
#' Methods for the `tidy()` and `glance()` generics of the 'generics'
#' package, which 'broom' re-exports; they are registered when 'generics'
#' is loaded, so `broom::tidy(fit)` works whenever 'broom' is installed and
#' nothing is needed otherwise. The estimate is the posterior median of
#' `w`, the years from infection to the origin (the first positive test),
#' its `std.error` the posterior standard deviation and `conf.low`,
#' `conf.high` the equal-tailed interval at `conf.level`.
#'
#' @param x An `infection_time` object (from [infection_time()]) or an
#'   `infection_estimates` object (from [infection_times()] or a register
#'   estimation).
#' @param conf.int Whether to add the interval.
#' @param conf.level Its probability; as for [confint()][estimate_methods].
#' @param ... Ignored.
#' @return A tibble when the 'tibble' package is installed (as it is with
#'   'broom'), otherwise a data frame. `tidy()`: one row per person with
#'   `term` (`"w"`), `estimate`, `std.error`, `conf.low`, `conf.high`,
#'   `mode` and `mean`; for a batch also `id` first, the dated columns of a
#'   register (when present) and `status`. `glance()`: one row; for one
#'   estimate `nobs`, `n_cd4`, `n_vl`, `level`, `lower_limit`,
#'   `upper_limit`, `log_constant`, `evaluations` and `warnings` (their
#'   number); for a batch `people`, `estimated`, `warned`, `failed`,
#'   `level` and `median_w`, the median of the posterior medians.
#' @name tidy_estimates
#' @examples
#' if (requireNamespace("broom", quietly = TRUE)) {
#'   fit <- infection_time(example_subject)
#'   broom::tidy(fit)
#'   broom::glance(fit)
#'   res <- infection_times(example_cohort[1:3])
#'   broom::tidy(res)
#'   broom::glance(res)
#' }
NULL

#' @rdname tidy_estimates
#' @exportS3Method generics::tidy
tidy.infection_time <- function(x, conf.int = TRUE, conf.level = x$level,
                                ...) {
  out <- data.frame(term = "w", estimate = x$median, std.error = x$sd,
                    stringsAsFactors = FALSE)
  if (isTRUE(conf.int)) {
    ci <- if (is.na(x$median)) c(NA_real_, NA_real_) else
      confint.infection_time(x, level = conf.level)[1, ]
    out$conf.low <- ci[[1]]
    out$conf.high <- ci[[2]]
  }
  out$mode <- x$mode
  out$mean <- x$mean
  as_tidy_frame(out)
}

#' @rdname tidy_estimates
#' @exportS3Method generics::glance
glance.infection_time <- function(x, ...) {
  row <- as.data.frame.infection_time(x)
  as_tidy_frame(data.frame(
    nobs = nobs.infection_time(x), n_cd4 = row$n_cd4, n_vl = row$n_vl,
    level = x$level, lower_limit = row$lower_limit,
    upper_limit = row$upper_limit, log_constant = row$log_constant,
    evaluations = row$evaluations, warnings = length(x$warnings)))
}

as_tidy_frame <- function(x) {
  if (requireNamespace("tibble", quietly = TRUE)) tibble::as_tibble(x) else x
}
