# as.data.frame(), confint() and nobs() of a batch ("infection_estimates");
# documented with those of one estimate (estimate-methods.R).

#' @rdname estimate_methods
#' @export
as.data.frame.infection_estimates <- function(x, row.names = NULL,
                                              optional = FALSE, ...) {
  attr(x, "internal_columns") <- NULL
  attr(x, "posterior_quantiles") <- NULL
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
    out <- batch_quantiles(object, c((1 - level) / 2, (1 + level) / 2),
                           "level")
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

# Columns of a batch's posterior quantiles at `probs`, which must lie on
# the grid of the attribute "posterior_quantiles".
batch_quantiles <- function(object, probs, what) {
  q <- attr(object, "posterior_quantiles")
  cols <- vapply(probs, function(p) {
    i <- which(abs(posterior_probs - p) < 1e-9)
    if (length(i) == 1) i else NA_integer_
  }, integer(1))
  if (is.null(q) || anyNA(cols)) {
    input_error(what, " must be the batch's own level (",
                format(object$level[1]), ") or one whose tail ",
                "probabilities are whole percentages, which the batch's ",
                "posterior quantiles hold",
                if (is.null(q)) " (this batch has none)" else "")
  }
  q[, cols, drop = FALSE]
}

#' @rdname estimate_methods
#' @export
nobs.infection_estimates <- function(object, ...) {
  sum(!is.na(object$median))
}
