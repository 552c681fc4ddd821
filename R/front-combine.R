# Tables of estimates that know how they were made: the run (model hash,
# settings, kind and level of the interval, level weights) travels with the
# table, and rbind() or dplyr::bind_rows() of tables made differently is
# refused, so that a combined table can never carry one label for rows
# made another way.

#' Combine tables of estimates made the same way
#'
#' A table of estimates ([estimate_infections()], [infection_times()],
#' [read_estimates()]) records how it was made in its attribute `"run"`
#' (see [write_estimates()], section "The metadata"): the model's hash, the
#' settings (the kind and level of the interval, the integration accuracy,
#' the limits of `w`, the register rules) and the weights of the levels
#' given to people whose level is unknown. `rbind()` and
#' `dplyr::bind_rows()` of tables made the same way give one table with that
#' record; tables that differ in any of these are refused with an error of
#' class `zentrovaKit_mixed_runs_error` that names each difference, since
#' the combined table (and a file written from it) would label some rows
#' wrongly. Combine `as.data.frame()` copies to put such tables side by
#' side knowingly.
#'
#' @param ... Tables of estimates.
#' @param deparse.level Ignored.
#' @return An `infection_estimates` object: the rows of all the tables, the
#'   record of their run, their unmatched ids and register rules together.
#' @name combine_estimates
#' @examples
#' people <- example_people[1:6, ]
#' m <- example_measurements[example_measurements$id %in% people$id, ]
#' # Two batches with the same weights for unknown levels combine.
#' a <- estimate_infections(people[1:3, ], m, example_model,
#'                          level_weights = "equal")
#' b <- estimate_infections(people[4:6, ], m, example_model,
#'                          level_weights = "equal")
#' nrow(rbind(a, b))
#' hpd <- estimate_infections(people[4:6, ], m, example_model,
#'                            level_weights = "equal", interval = "hpd")
#' try(rbind(a, hpd))
NULL

#' @rdname combine_estimates
#' @export
rbind.infection_estimates <- function(..., deparse.level = 1) {
  parts <- Filter(Negate(is.null), list(...))
  if (!all(vapply(parts, inherits, logical(1), "infection_estimates"))) {
    zk_error("mixed_runs", "rbind() of estimates takes tables of estimates ",
             "(infection_estimates objects) only, not ",
             shape_text(Find(function(p) !inherits(p, "infection_estimates"),
                             parts)),
             ": use as.data.frame() on each to combine other tables")
  }
  check_same_run(parts, "rbind()")
  bind_estimates(parts)
}

# What must agree for two tables to be one: the model, each setting, the
# kind and level of the interval and the level weights.
run_signature <- function(x) {
  run <- attr(x, "run")
  level <- run$settings$level %||% unique(x$level[!is.na(x$level)])
  list(model = if (is.null(run)) "(not recorded)" else
         paste0(run$model_hash %|NA|% "none", " (",
                run$model_description %|NA|% "no model", ")"),
       interval = estimates_interval(x),
       level = if (length(level) == 0) "(no rows)" else
         paste(format(level, digits = 15), collapse = ", "),
       settings = run$settings,
       level_weights = attr(x, "level_weights"))
}

`%|NA|%` <- function(a, b) if (is.null(a) || is.na(a)) b else a

# The kind of interval of estimates, from their run or their attribute.
estimates_interval <- function(x) {
  kind <- attr(x, "run")$settings$interval %||% attr(x, "interval")
  if (is.character(kind) && length(kind) == 1 && !is.na(kind)) kind else
    "equal-tailed"
}

check_same_run <- function(parts, what) {
  if (length(parts) < 2) return(invisible(TRUE))
  ref <- run_signature(parts[[1]])
  for (k in seq_along(parts)[-1]) {
    got <- run_signature(parts[[k]])
    differ <- character(0)
    note <- function(name, a, b) {
      differ <<- c(differ, sprintf("%s %s in table 1, %s in table %d", name,
                                   a, b, k))
    }
    if (!identical(ref$model, got$model)) note("model", ref$model, got$model)
    if (!identical(ref$interval, got$interval)) {
      note("interval", ref$interval, got$interval)
    }
    if (!identical(ref$level, got$level) && ref$level != "(no rows)" &&
        got$level != "(no rows)") {
      note("level", ref$level, got$level)
    }
    keys <- setdiff(union(names(ref$settings), names(got$settings)),
                    c("interval", "level"))
    for (key in keys) {
      a <- settings_text(list(ref$settings[[key]]))
      b <- settings_text(list(got$settings[[key]]))
      if (!identical(a, b)) {
        note(paste("setting", key), shown(ref$settings[[key]]),
             shown(got$settings[[key]]))
      }
    }
    if (!identical(ref$level_weights, got$level_weights) &&
        !any(startsWith(differ, "setting level_weights"))) {
      note("level weights", weights_text(ref$level_weights),
           weights_text(got$level_weights))
    }
    if (length(differ) > 0) {
      zk_error("mixed_runs", what, " of estimates made differently: ",
               paste(differ, collapse = "; "), ". One table would label ",
               "some rows wrongly: estimate them with the same model and ",
               "settings, or combine as.data.frame() copies knowingly")
    }
  }
  invisible(TRUE)
}

weights_text <- function(w) {
  if (is.null(w) || length(w) == 0) return("none")
  paste(vapply(names(w), function(k) paste0(k, " (", paste(
    names(w[[k]]), format(w[[k]], digits = 4), sep = " ",
    collapse = ", "), ")"), character(1)), collapse = "; ")
}

# The rows of tables made the same way as one table: the first one's
# record of its run, all unmatched ids, the register rules counted
# together.
bind_estimates <- function(parts) {
  first <- parts[[1]]
  frames <- lapply(parts, function(p) {
    q <- p[["posterior"]]
    p <- as.data.frame(p)
    for (a in c("run", "rules", "level_weights", "interval", "unmatched")) {
      attr(p, a) <- NULL
    }
    p[["posterior"]] <- NULL
    list(frame = p, posterior = q)
  })
  out <- do.call(rbind, c(lapply(frames, `[[`, "frame"),
                          list(make.row.names = FALSE,
                               stringsAsFactors = FALSE)))
  qs <- lapply(frames, `[[`, "posterior")
  q <- if (all(vapply(qs, is.matrix, logical(1)))) do.call(rbind, qs)
  est <- new_infection_estimates(out, attr(first, "internal_columns") %||%
                                   character(0), q)
  for (a in c("run", "level_weights", "interval")) {
    attr(est, a) <- attr(first, a)
  }
  unmatched <- Filter(Negate(is.null), lapply(parts, attr, "unmatched"))
  if (length(unmatched) > 0) {
    attr(est, "unmatched") <- do.call(rbind, unmatched)
  }
  rules <- Filter(Negate(is.null), lapply(parts, attr, "rules"))
  if (length(rules) > 0) {
    all <- do.call(rbind, rules)
    rownames(all) <- NULL
    attr(est, "rules") <- all
  }
  est
}

# dplyr::bind_rows() combines through 'vctrs': the same check, the same
# combined table.

#' @exportS3Method vctrs::vec_ptype2
vec_ptype2.infection_estimates.infection_estimates <- function(x, y, ...) {
  check_same_run(list(x, y), "dplyr::bind_rows()")
  x[0, , drop = FALSE]
}

#' @exportS3Method vctrs::vec_cast
vec_cast.infection_estimates.infection_estimates <- function(x, to, ...) {
  x
}
