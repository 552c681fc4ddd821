# broom's tidy() and glance() for a batch of estimates (documented with
# those of one estimate, estimate-tidiers.R).

#' @rdname tidy_estimates
#' @exportS3Method generics::tidy
tidy.infection_estimates <- function(x, conf.int = TRUE, conf.level = NULL,
                                     ...) {
  dates <- intersect(c("first_positive", "infection_date",
                       "infection_earliest", "infection_latest",
                       "prob_before_arrival"), names(x))
  out <- data.frame(id = x$id, stringsAsFactors = FALSE)
  for (col in dates) out[[col]] <- x[[col]]
  out$term <- rep("w", nrow(x))
  out$estimate <- x$median
  out$std.error <- x$sd
  if (isTRUE(conf.int)) {
    ci <- confint.infection_estimates(x, level = conf.level)
    out$conf.low <- unname(ci[, 1])
    out$conf.high <- unname(ci[, 2])
  }
  out$mode <- x$mode
  out$mean <- x$mean
  out$status <- x$status
  as_tidy_frame(out)
}

#' @rdname tidy_estimates
#' @exportS3Method generics::glance
glance.infection_estimates <- function(x, ...) {
  s <- summary.infection_estimates(x)
  as_tidy_frame(data.frame(
    people = s$n, estimated = s$estimated, warned = s$warned,
    failed = s$failed, level = if (nrow(x) > 0) x$level[1] else NA_real_,
    median_w = if (is.null(s$medians)) NA_real_ else s$medians[[2]]))
}
