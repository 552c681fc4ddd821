# The table of a batch, "infection_estimates": its constructor, and the
# dated table of register rows.

# A data frame of batch rows as an "infection_estimates" object; `internal`
# names the diagnostic columns print() hides, `quantiles` has one row per
# person of posterior quantiles of w at posterior_probs.
new_infection_estimates <- function(x, internal = character(0),
                                    quantiles = NULL) {
  stopifnot(is.data.frame(x))
  if (!is.null(quantiles)) {
    stopifnot(is.matrix(quantiles), nrow(quantiles) == nrow(x))
    dimnames(quantiles) <- list(NULL, format_percent(posterior_probs))
  }
  attr(x, "internal_columns") <- intersect(internal, names(x))
  attr(x, "posterior_quantiles") <- quantiles
  class(x) <- c("infection_estimates", "data.frame")
  x
}

format_percent <- function(p) paste0(format(100 * p, trim = TRUE), "%")

# The register rules counted, then the internals of infection_times().
register_internal_columns <- c("upper_limit_reason", "n_missing",
                               "n_after_treatment", "n_below_limit",
                               "log_constant", "constant", "error_estimate",
                               "evaluations")

# The rows in the documented column order, with dates.
estimate_frame <- function(rows, fit_settings, with_truth) {
  estimates <- c("prob_before_arrival", "median", "interval_lower",
                 "interval_upper", "mode", "mean", "sd", "level", "n_cd4",
                 "n_vl", "lower_limit", "upper_limit", "status", "message")
  r <- rows_to_frame(rows, c("id", "first_positive", estimates, "w_true",
                             "infection_date_true",
                             register_internal_columns), empty_row())
  quantiles <- matrix(as.double(unlist(lapply(rows, `[[`, "quantiles"))),
                      ncol = length(posterior_probs), byrow = TRUE)
  day <- 365.25
  fp <- as.Date(r$first_positive, origin = "1970-01-01")
  to_date <- function(w) as.Date(round(as.numeric(fp) - w * day),
                                 origin = "1970-01-01")
  out <- data.frame(
    id = r$id, first_positive = fp,
    infection_date = to_date(r$median),
    infection_earliest = to_date(r$interval_upper),
    infection_latest = to_date(r$interval_lower),
    stringsAsFactors = FALSE)
  out[estimates] <- r[estimates]
  if (with_truth) {
    out$w_true <- r$w_true
    out$infection_date_true <- as.Date(r$infection_date_true,
                                       origin = "1970-01-01")
  }
  out[register_internal_columns] <- r[register_internal_columns]
  new_infection_estimates(out, register_internal_columns, quantiles)
}
