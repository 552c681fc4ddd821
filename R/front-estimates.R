# The batch result "infection_estimates": subsetting that keeps its
# attributes, print() without the internals, and summary().

#' @export
`[.infection_estimates` <- function(x, ...) {
  out <- NextMethod()
  if (!is.data.frame(out)) return(out)
  attr(out, "internal_columns") <- intersect(attr(x, "internal_columns"),
                                             names(out))
  out
}

#' Print and summarise a batch of infection-time estimates
#'
#' `print()` shows the columns a reader wants (the estimates, counts,
#' limits and the short `status`) and leaves out the full `message` and the
#' internal columns listed in the attribute `"internal_columns"`; they stay
#' in the data frame. `summary()` says in a few lines how many people were
#' estimated, how many warned or failed, and why.
#'
#' @param x,object An `infection_estimates` object, from [infection_times()]
#'   or a register estimation.
#' @param n Number of rows to print; by default all of them up to 20, else
#'   the first 10.
#' @param digits Significant digits of the numbers.
#' @param ... Ignored.
#' @return `print()`: `x`, invisibly. `summary()`: an object of class
#'   `summary.infection_estimates`, a list with the counts `n`,
#'   `estimated`, `warned` and `failed`, a data frame `reasons` of the
#'   statuses other than `"ok"` with their counts and an example message,
#'   and `medians`, the quartiles of the posterior medians of `w`.
#' @seealso [as.data.frame.infection_estimates()] for all the columns.
#' @export
#' @examples
#' res <- infection_times(example_cohort[1:6])
#' res
#' summary(res)
print.infection_estimates <- function(x, n = NULL, digits = 3, ...) {
  hidden <- c("message", "posterior", attr(x, "internal_columns"))
  shown <- setdiff(names(x), hidden)
  total <- nrow(x)
  if (is.null(n)) n <- if (total <= 20) total else 10
  cat(sprintf("Infection-time estimates of %d %s (w in years from infection to the first positive test)\n",
              total, if (total == 1) "person" else "people"))
  frame <- as.data.frame(unclass(x)[shown], stringsAsFactors = FALSE,
                         optional = TRUE)
  frame <- frame[seq_len(min(n, total)), , drop = FALSE]
  if (nrow(frame) > 0) print(frame, digits = digits, row.names = FALSE)
  if (total > n) cat(sprintf("... %d more rows\n", total - n))
  counts <- status_counts(x$status)
  if (!is.null(counts) && total > 0) {
    cat(sprintf("%d ok, %d with warnings, %d failed%s\n",
                counts[["ok"]], counts[["warning"]], counts[["error"]],
                if (counts[["ok"]] < total)
                  "; summary() says why, the message column in full" else ""))
  }
  invisible(x)
}

status_counts <- function(status) {
  if (is.null(status)) return(NULL)
  c(ok = sum(status == "ok", na.rm = TRUE),
    warning = sum(startsWith(status, "warning"), na.rm = TRUE),
    error = sum(startsWith(status, "error"), na.rm = TRUE))
}

#' @rdname print.infection_estimates
#' @export
summary.infection_estimates <- function(object, ...) {
  status <- object$status
  if (is.null(status)) status <- rep("ok", nrow(object))
  estimated <- !is.na(object$median)
  other <- status != "ok"
  reasons <- data.frame(status = character(0), people = integer(0),
                        estimated = integer(0), example = character(0),
                        stringsAsFactors = FALSE)
  for (s in unique(status[other])) {
    rows <- which(status == s)
    example <- if (is.null(object$message)) NA_character_ else
      object$message[rows[1]]
    reasons[nrow(reasons) + 1L, ] <- list(s, length(rows),
                                          sum(estimated[rows]), example)
  }
  reasons <- reasons[order(-reasons$people), , drop = FALSE]
  rownames(reasons) <- NULL
  structure(list(n = nrow(object), estimated = sum(estimated),
                 warned = sum(startsWith(status, "warning")),
                 failed = sum(startsWith(status, "error")),
                 reasons = reasons,
                 medians = if (any(estimated))
                   stats::quantile(object$median[estimated],
                                   c(0.25, 0.5, 0.75)) else NULL,
                 level = object$level[1],
                 rules = attr(object, "rules")),
            class = "summary.infection_estimates")
}

#' @rdname print.infection_estimates
#' @export
print.summary.infection_estimates <- function(x, digits = 3, ...) {
  cat(sprintf("Infection-time estimates of %d %s\n", x$n,
              if (x$n == 1) "person" else "people"))
  cat(sprintf("  estimated: %d (%d of them with a warning)\n", x$estimated,
              sum(x$reasons$estimated[startsWith(x$reasons$status,
                                                 "warning")])))
  cat(sprintf("  no estimate: %d (%d failed with an error)\n",
              x$n - x$estimated, x$failed))
  if (!is.null(x$medians)) {
    cat(sprintf("  posterior medians of w: %s years (quartiles %s and %s)\n",
                format(x$medians[[2]], digits = digits),
                format(x$medians[[1]], digits = digits),
                format(x$medians[[3]], digits = digits)))
  }
  if (nrow(x$reasons) > 0) {
    cat("  why:\n")
    width <- max(nchar(x$reasons$status))
    for (i in seq_len(nrow(x$reasons))) {
      cat(sprintf("    %-*s %5d  e.g. %s\n", width, x$reasons$status[i],
                  x$reasons$people[i],
                  shorten(x$reasons$example[i], 120)))
    }
  }
  if (!is.null(x$rules)) print_rule_table(x$rules)
  invisible(x)
}

shorten <- function(text, width) {
  if (is.na(text) || nchar(text) <= width) return(text)
  paste0(substr(text, 1, width - 3), "...")
}
