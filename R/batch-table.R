# The table of a batch, "infection_estimates": its constructor, and the
# dated table of register rows.

# A data frame of batch rows as an "infection_estimates" object; `internal`
# names the diagnostic columns print() hides, `quantiles` has one row per
# person of posterior quantiles of w at posterior_probs and becomes the
# matrix column `posterior`, so that each person's posterior travels with
# their row through `[`, rbind(), merge() and dplyr's verbs.
new_infection_estimates <- function(x, internal = character(0),
                                    quantiles = NULL) {
  stopifnot(is.data.frame(x))
  if (!is.null(quantiles)) {
    stopifnot(is.matrix(quantiles), nrow(quantiles) == nrow(x))
    dimnames(quantiles) <- list(NULL, format_percent(posterior_probs))
    x[["posterior"]] <- quantiles
  }
  attr(x, "internal_columns") <- intersect(internal, names(x))
  class(x) <- c("infection_estimates", "data.frame")
  x
}

# The posterior column of a table of estimates (any data frame that kept
# it), checked; `what` names the caller for the error when it is gone.
estimates_posterior <- function(x, what) {
  q <- if (is.data.frame(x)) x[["posterior"]]
  if (is.null(q)) {
    zk_error("posterior", what, " needs each person's posterior, the ",
             "column `posterior` of the estimates, and this table has none ",
             "(it was dropped, by select() or [, columns] for example): ",
             "keep the column, or estimate again")
  }
  if (!is.matrix(q) || !is.numeric(q) || nrow(q) != nrow(x) ||
      ncol(q) != length(posterior_probs)) {
    zk_error("posterior", what, " needs the column `posterior` of the ",
             "estimates to be a numeric matrix of ", length(posterior_probs),
             " posterior quantiles of w per person, not ", shape_text(q))
  }
  q
}

# Posterior quantiles of w at any probabilities, one row per person,
# linear between the quantiles at every 1% that the estimates hold
# (exact at whole percentages).
posterior_at <- function(q, probs) {
  grid <- posterior_probs
  j <- pmin(findInterval(probs, grid, rightmost.closed = TRUE),
            length(grid) - 1L)
  out <- matrix(NA_real_, nrow(q), length(probs))
  for (k in seq_along(probs)) {
    f <- (probs[k] - grid[j[k]]) / (grid[j[k] + 1L] - grid[j[k]])
    lo <- q[, j[k]]
    hi <- q[, j[k] + 1L]
    out[, k] <- if (f == 0) lo else if (f == 1) hi else lo + f * (hi - lo)
  }
  out
}

format_percent <- function(p) paste0(format(100 * p, trim = TRUE), "%")

# The register rules counted, then the internals of infection_times().
register_internal_columns <- c("upper_limit_reason", "problems",
                               "prob_before_arrival_min",
                               "prob_before_arrival_max",
                               "n_missing", "n_refused",
                               "n_before_first_positive",
                               "n_after_treatment", "n_below_limit",
                               "log_constant", "constant", "error_estimate",
                               "evaluations")

# The columns of the rows (rows_to_columns()) in the documented column
# order, with dates (day numbers given their class, as as.Date(x, origin =)
# would, without parsing the origin).
estimate_frame <- function(table, fit_settings, with_truth) {
  estimates <- c("prob_before_arrival", "median", "interval_lower",
                 "interval_upper", "mode", "mean", "sd", "level", "n_cd4",
                 "n_vl", "lower_limit", "upper_limit", "status", "message")
  r <- table
  day <- 365.25
  fp <- as.double(r$first_positive)
  as_date <- function(x) structure(as.double(x), class = "Date")
  to_date <- function(w) as_date(round(fp - w * day))
  out <- c(list(id = r$id, first_positive = as_date(fp),
                infection_date = to_date(r$median),
                infection_earliest = to_date(r$interval_upper),
                infection_latest = to_date(r$interval_lower)),
           r[estimates],
           if (with_truth) list(w_true = r$w_true,
                                infection_date_true =
                                  as_date(r$infection_date_true)),
           r[register_internal_columns])
  out <- structure(out, class = "data.frame",
                   row.names = .set_row_names(length(fp)))
  new_infection_estimates(out, register_internal_columns, table$quantiles)
}
