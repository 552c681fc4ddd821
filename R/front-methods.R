# as.data.frame(), confint() and nobs() of a batch ("infection_estimates");
# documented with those of one estimate (estimate-methods.R).

#' @rdname estimate_methods
#' @export
as.data.frame.infection_estimates <- function(x, row.names = NULL,
                                              optional = FALSE, ...) {
  attr(x, "internal_columns") <- NULL
  class(x) <- "data.frame"
  x
}

#' @rdname estimate_methods
#' @export
confint.infection_estimates <- function(object, parm, level = NULL, ...) {
  own <- object$level[1]
  if (is.null(level)) level <- own
  level <- check_probability(level, "level")
  ids <- if (is.null(object$id)) as.character(seq_len(nrow(object))) else
    object$id
  if (isTRUE(all.equal(level, own))) {
    out <- cbind(object$interval_lower, object$interval_upper)
  } else {
    out <- posterior_at(estimates_posterior(object, "confint() at another level"),
                        c((1 - level) / 2, (1 + level) / 2))
  }
  dimnames(out) <- list(ids, interval_names(level))
  if (!missing(parm)) {
    rows <- if (is.character(parm)) match(parm, ids) else parm
    if (anyNA(rows) || any(rows < 1 | rows > nrow(out))) {
      input_error("parm must name people of the batch (ids or row numbers)",
                  "; not found: ", paste(parm[is.na(rows) | rows < 1 |
                                                 rows > nrow(out)],
                                         collapse = ", "))
    }
    out <- out[rows, , drop = FALSE]
  }
  out
}

#' @rdname estimate_methods
#' @param probs For `quantile()` of a batch: probabilities.
#' @param names For `quantile()` of a batch: whether to name the columns
#'   by the probabilities (`"50%"`) and the rows by the ids.
#' @export
quantile.infection_estimates <- function(x, probs = c(0.25, 0.5, 0.75),
                                         names = TRUE, ...) {
  if (!is.numeric(probs) || length(probs) == 0 || anyNA(probs) ||
      any(probs < 0 | probs > 1)) {
    input_error("probs must be probabilities between 0 and 1, not ",
                if (is.numeric(probs)) paste(format(probs), collapse = ", ")
                else shape_text(probs))
  }
  out <- posterior_at(estimates_posterior(x, "quantile()"), probs)
  if (isTRUE(names)) {
    ids <- if (is.null(x$id)) as.character(seq_len(nrow(x))) else x$id
    dimnames(out) <- list(ids, paste0(format(100 * probs, trim = TRUE,
                                             digits = 7), "%"))
  }
  out
}

#' @rdname estimate_methods
#' @export
nobs.infection_estimates <- function(object, ...) {
  sum(!is.na(object$median))
}
