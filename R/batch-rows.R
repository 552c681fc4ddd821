# The rows of a batch: the one row prototype every batch front door fills,
# and the estimate of one person written into it.

# Diagnostics a user seldom reads; print() leaves them out.
batch_internal_columns <- c("log_constant", "constant", "error_estimate",
                            "evaluations")

# Probabilities of the quantile rows kept with a batch.
posterior_probs <- seq(0, 1, by = 0.01)

# The row of a person before anything is known, with every column any batch
# front door reports, each of its type: infection_times(), the register
# report of register_subjects() and estimate_infections() each keep the
# columns they document. `quantiles` becomes the column `posterior`.
# The status of the row of a person whom an interrupted run did not reach.
not_reached_status <- "error: interrupted"

empty_row <- function(id = NA_character_, level = NA_real_) {
  list(id = as.character(id), first_positive = NA_real_,
       prob_before_arrival = NA_real_, median = NA_real_,
       interval_lower = NA_real_, interval_upper = NA_real_,
       mode = NA_real_, mean = NA_real_, sd = NA_real_, level = level,
       prob_before = NA_real_, n_cd4 = NA_integer_, n_vl = NA_integer_,
       lower_limit = NA_real_, upper_limit = NA_real_, status = "ok",
       message = NA_character_, w_true = NA_real_,
       infection_date_true = NA_real_, upper_limit_reason = NA_character_,
       n_missing = NA_integer_, n_after_treatment = NA_integer_,
       n_below_limit = NA_integer_, arrival_years = NA_real_,
       prob_before_arrival_min = NA_real_,
       prob_before_arrival_max = NA_real_,
       problems = NA_character_, n_refused = NA_integer_,
       n_before_first_positive = NA_integer_, arrival_years_end = NA_real_,
       log_constant = NA_real_, constant = NA_real_,
       error_estimate = NA_real_, evaluations = NA_integer_,
       quantiles = rep(NA_real_, length(posterior_probs)))
}

# One row of infection_times() as a list; never fails. A condition is kept
# as its kind in `status` and its text in `message`. The settings were
# checked once for the batch; only the person's own limit is worked out
# here.
infection_time_row <- function(item, settings) {
  row <- empty_row(item$id, settings$level)
  w_true <- attr(item$subject, "w_true")
  if (is.numeric(w_true) && length(w_true) == 1) {
    row$w_true <- as.double(w_true)
  }
  row_conditions({
    subject <- as_subject(item$subject)
    row$n_cd4 <- nrow(subject$cd4Data)
    row$n_vl <- nrow(subject$vlData)
    limits <- own_limits(subject, settings$lower,
                         if (is.null(settings$upper)) Inf else settings$upper,
                         settings$min_age)
    if (natural_register_limit(subject, limits$upper)) limits$capped <- FALSE
    fit_settings <- settings
    fit_settings$upper <- limits$upper
    fit <- estimate_w(subject, fit_settings, limits$capped,
                      draws = if (is.null(settings$draws))
                        attr(subject, "draws") else settings$draws,
                      t = if (is.null(item$before)) numeric(0) else
                        item$before)
    row$lower_limit <- fit$limits[["lower"]]
    row$upper_limit <- fit$limits[["upper"]]
    if (!is.null(item$before)) row$prob_before <- fit$prob_above
    fit_row(row, fit)
  })
}

# Built here rather than inside infection_times() so that the closure sent
# to each worker carries only the settings and the progressor, not the
# whole list of subjects.
batch_worker <- function(settings, step) {
  force(settings)
  force(step)
  function(item) {
    row <- infection_time_row(item, settings)
    step()
    row
  }
}

# The estimate of one register person (built by the register rules, with
# its row so far, `row`) written into its row; never fails. The limits are
# the person's own, and mass piled at a natural one gives no warning.
# estimate_chunk() passes the summariser's result when it made the call.
estimate_person <- function(built, fit_settings, est = NULL, row) {
  row$level <- fit_settings$level
  if (is.null(built$subject)) return(row)
  row_conditions({
    settings <- fit_settings
    # The subject's origin may lie `shift` years before the first positive
    # test (measurements kept from just before it); the row reports w from
    # the first positive test.
    shift <- attr(built$subject, "origin_shift") %||% 0
    settings$lower <- row$lower_limit - shift
    settings$upper <- row$upper_limit - shift
    # The register path built and checked the subject, its plausibility
    # included (the warnings are in the row already).
    subject <- built$subject
    t <- if (is.na(row$arrival_years)) numeric(0) else
      arrival_times(row$arrival_years, row$arrival_years_end) - shift
    fit <- estimate_w(subject, settings,
                      capped = identical(row$upper_limit_reason, "upper"),
                      interval = fit_settings$interval %||% "equal-tailed",
                      draws = attr(subject, "draws"), t = t, est = est)
    # An arrival known to a year or a month: the probability averaged over
    # an arrival uniform in that interval, from the summariser's P(w > t),
    # and its bounds, arrival at the start and at the end of the interval.
    if (length(t) > 0) {
      p <- fit$prob_above
      row$prob_before_arrival <- mean(p)
      row$prob_before_arrival_min <- min(p)
      row$prob_before_arrival_max <- max(p)
    }
    row <- fit_row(row, fit)
    for (col in c("median", "interval_lower", "interval_upper", "mode",
                  "mean", "quantiles")) {
      row[[col]] <- row[[col]] + shift
    }
    row
  })
}

# The estimates of a chunk of register people (what the register rules
# built for each: its subject, or none, and its row so far) as the chunk's
# columns, each person's row as estimate_person() writes it. The
# summariser is called once per person with little around it, and gives
# the row's quantiles with the summary; the
# figures of the estimates that need no condition (the usual case) are
# written for the whole chunk at once, and only a person whose estimate
# fails, warns or holds figures that are not finite, or who has draws,
# goes through estimate_person(), which raises and keeps the conditions.
estimate_chunk <- function(built, fit_settings) {
  # The rows so far, as the register rules wrote them (for_each_person()).
  cols <- attr(built, "columns")
  cols$level <- rep(fit_settings$level, length(built))
  subjects <- lapply(built, .subset2, "subject")
  has <- which(!vapply(subjects, is.null, NA))
  if (length(has) == 0) return(cols)
  subjects <- subjects[has]
  # w from the subject's origin, which may lie `shift` years before the
  # first positive test; the row reports w from the first positive test.
  shift <- vapply(subjects, function(s) attr(s, "origin_shift") %||% 0, 0)
  lower <- cols$lower_limit[has] - shift
  upper <- cols$upper_limit[has] - shift
  arrival <- cols$arrival_years[has]
  capped <- cols$upper_limit_reason[has] %in% "upper"
  plain <- vapply(subjects, function(s) is.null(attr(s, "draws")), NA)
  native_settings <- summary_settings(fit_settings)
  # The row's quantiles come with the summary, from the same call.
  native_settings$probs <- posterior_probs
  est <- vector("list", length(has))
  for (k in which(plain)) {
    native_settings$lower <- lower[k]
    native_settings$upper <- upper[k]
    native_settings$t <- if (is.na(arrival[k])) numeric(0) else
      arrival_times(arrival[k], cols$arrival_years_end[has[k]]) - shift[k]
    est[[k]] <- tryCatch(subject_summary(subjects[[k]], native_settings),
                         error = identity)
  }
  quiet <- plain & vapply(seq_along(est), function(k) {
    quiet_estimate(est[[k]], lower[k], capped[k]) &&
      !extrapolated_estimate(est[[k]], subjects[[k]], lower[k], upper[k])
  }, NA)
  for (k in which(!quiet)) {
    i <- has[k]
    cols <- set_row(cols, i, estimate_person(built[[i]], fit_settings,
                                             est[[k]], column_row(cols, i)))
  }
  k <- which(quiet)
  if (length(k) == 0) return(cols)
  i <- has[k]
  e <- est[k]
  value <- function(name) vapply(e, .subset2, numeric(1), name)
  s <- shift[k]
  interval <- if (identical(fit_settings$interval, "hpd")) {
    vapply(e, function(x) c(min(x$hpd[, "lower"]), max(x$hpd[, "upper"])),
           numeric(2))
  } else {
    vapply(e, .subset2, numeric(2), "interval")
  }
  cols$median[i] <- value("median") + s
  cols$interval_lower[i] <- interval[1, ] + s
  cols$interval_upper[i] <- interval[2, ] + s
  cols$mode[i] <- value("mode") + s
  cols$mean[i] <- value("mean") + s
  cols$sd[i] <- value("sd")
  cols$log_constant[i] <- value("logConstant")
  cols$constant[i] <- exp(cols$log_constant[i])
  cols$error_estimate[i] <- value("errorEstimate")
  cols$evaluations[i] <- as.integer(value("evaluations"))
  cols$quantiles[i, ] <- matrix(unlist(lapply(e, .subset2, "quantiles"),
                                       use.names = FALSE),
                                length(k), length(posterior_probs),
                                byrow = TRUE) + s
  # An arrival known to a year or a month: the probability averaged over
  # an arrival uniform in that interval, and its bounds.
  dated <- which(!is.na(arrival[k]))
  if (length(dated) > 0) {
    p <- lapply(e[dated], .subset2, "probAbove")
    cols$prob_before_arrival[i[dated]] <- vapply(p, mean, numeric(1))
    cols$prob_before_arrival_min[i[dated]] <- vapply(p, min, numeric(1))
    cols$prob_before_arrival_max[i[dated]] <- vapply(p, max, numeric(1))
  }
  cols
}

# Whether the summariser's result `est` converged without any condition to
# raise: finite figures and no mass piled at a limit that is flagged (the
# lower one above 0, the upper one when it is a cap). What is not quiet
# goes through infection_time_object(), which says why.
quiet_estimate <- function(est, lower, capped) {
  if (!is.list(est) || inherits(est, "condition") ||
      !identical(est$status, 0L)) {
    return(FALSE)
  }
  edge <- est$edgeDensity
  grid <- est$grid
  is.finite(sum(est$mode, est$mean, est$median, est$interval,
                est$logConstant, grid$w, grid$density, grid$cdf)) &&
    !(lower > 0 && edge[["lower"]] >= piled_density) &&
    !(capped && edge[["upper"]] >= piled_density)
}

# Whether a converged summary puts enough mass beyond the model's data range
# to warn (range_condition()); such a row goes through estimate_person(),
# which raises the warning.
extrapolated_estimate <- function(est, subject, lower, upper) {
  range <- attr(subject, "data_range")
  if (is.null(range)) return(FALSE)
  part <- list(panels = est$panels, coefficients = est$coefficients)
  length(range_conditions(subject, range, c(lower = lower, upper = upper),
                          function(t) partition_cdf(part, t))) > 0
}

# A person's row (a list of the prototype's columns) written into row i of
# a chunk's columns.
set_row <- function(cols, i, row) {
  for (col in names(cols)) {
    if (is.matrix(cols[[col]])) {
      cols[[col]][i, ] <- row[[col]]
    } else if (is.list(cols[[col]])) {
      cols[[col]][i] <- list(row[[col]])
    } else {
      cols[[col]][i] <- row[[col]]
    }
  }
  cols
}

# Row i of a chunk's columns as a person's row (a list of the prototype's
# columns): what set_row() writes.
column_row <- function(cols, i) {
  lapply(cols, function(x) {
    if (is.matrix(x)) x[i, ] else if (is.list(x)) x[[i]] else x[i]
  })
}

# Times from arrival to the first positive test over which the probability
# of infection before arrival is averaged: the midpoints of 64 equal parts
# of the interval, or the one time of a full date.
arrival_times <- function(start, end) {
  if (is.na(end) || end >= start) return(start)
  end + (start - end) * (seq_len(64) - 0.5) / 64
}

# The estimates of a fit written into a batch row; the fit's conditions
# are raised, for row_conditions() to keep.
fit_row <- function(row, fit) {
  row$median <- fit$median
  row$interval_lower <- fit$interval[["lower"]]
  row$interval_upper <- fit$interval[["upper"]]
  row$mode <- fit$mode
  row$mean <- fit$mean
  row$sd <- fit$sd
  row$constant <- fit$constant
  row$log_constant <- fit$log_constant
  row$error_estimate <- fit$error_estimate
  row$evaluations <- as.integer(fit$evaluations)
  row$quantiles <- posterior_quantile_row(fit$partition)
  for (cond in fit$conditions) warning(cond)
  row
}

# Quantiles of w at posterior_probs, by the native code that made the
# estimate (a Newton search per probability on the summariser's
# polynomials: exact, and about as fast as interpolating its grid,
# bench/quantile_rows.R). `part` holds the summariser's panels and
# coefficients: its own result, or an estimate's `partition`.
posterior_quantile_row <- function(part) {
  if (is.null(part$panels)) return(rep(NA_real_, length(posterior_probs)))
  partition_quantile(part, posterior_probs)
}

# The rows of a chunk as columns, in one pass per column: a vector of the
# prototype's type for every one-value column, a matrix with one row per
# person for a wider one (the quantiles), and a list for each column named
# in `lists`, which rows may hold or not.
rows_to_columns <- function(rows, prototype = empty_row(), lists = NULL) {
  n <- length(rows)
  out <- lapply(names(prototype), function(col) {
    proto <- prototype[[col]]
    values <- unlist(lapply(rows, .subset2, col), use.names = FALSE)
    if (length(values) != n * length(proto)) {
      # A row without the column, or with a value of another length.
      values <- vapply(rows, function(r) r[[col]], proto)
    }
    values <- as.vector(values, typeof(proto))
    if (length(proto) > 1) {
      values <- matrix(values, n, length(proto), byrow = TRUE)
    }
    values
  })
  names(out) <- names(prototype)
  for (col in lists) out[[col]] <- lapply(rows, .subset2, col)
  out
}

# The columns of several chunks, in their order, as one set of columns.
bind_columns <- function(chunks, prototype = empty_row(), lists = NULL) {
  if (length(chunks) == 0) return(rows_to_columns(list(), prototype, lists))
  out <- lapply(names(chunks[[1]]), function(col) {
    parts <- lapply(chunks, .subset2, col)
    if (is.matrix(parts[[1]])) do.call(rbind, parts) else
      if (is.list(parts[[1]])) unlist(parts, recursive = FALSE) else
        unlist(parts, use.names = FALSE)
  })
  names(out) <- names(chunks[[1]])
  out
}

# The columns of n rows (bind_columns() form) filled block by block as the
# blocks arrive, in any order: add(rows, columns) writes a block's columns
# into its rows, in place; value() gives the columns, those of `empty`
# when no block came. The columns take their types from the first block
# (a later block of a wider type widens the column, as unlist() would).
column_collector <- function(n, empty) {
  # A list in this frame, changed with <<- so that each block's rows are
  # written in place (through an environment's elements every write would
  # copy the whole column).
  cols <- NULL
  add <- function(rows, columns) {
    if (is.null(cols)) {
      cols <<- lapply(columns, function(x) {
        if (is.matrix(x)) {
          # dim<- on the new vector, not matrix(), which copies it: the
          # quantiles of 100,000 people are 80 MB.
          out <- vector(typeof(x), n * ncol(x))
          dim(out) <- c(n, ncol(x))
          if (!is.null(colnames(x))) colnames(out) <- colnames(x)
          out
        } else {
          vector(if (is.list(x)) "list" else typeof(x), n)
        }
      })
    }
    for (col in names(cols)) {
      x <- columns[[col]]
      if (is.matrix(x)) {
        cols[[col]][rows, ] <<- x
      } else {
        cols[[col]][rows] <<- if (is.list(x)) x else as.vector(x)
      }
    }
    invisible(NULL)
  }
  value <- function() if (is.null(cols)) empty else cols
  list(add = add, value = value)
}

# A data frame of the given one-value columns of a set of columns.
columns_frame <- function(table, columns) {
  out <- table[columns]
  structure(out, class = "data.frame",
            row.names = .set_row_names(length(out[[1]])))
}
