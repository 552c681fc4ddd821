# Dated infection-time estimates of a whole register, chunk by chunk.

#' Dated infection-time estimates for a register
#'
#' Estimates, for every person of a register, when the infection happened:
#' the people are split into chunks, each chunk's rows of the two tables go
#' to a worker, which builds the subjects (as [register_subjects()] does),
#' estimates them with [infection_time()] over the person's own limits of
#' `w`, and returns rows. No process ever holds the subjects of the whole
#' register, so the memory of the calling process grows with the tables,
#' not with the subjects.
#'
#' @section Parallel and distributed runs: The chunks go through
#'   [future.apply::future_lapply()], so [future::plan()] alone decides
#'   where they run (`plan(multisession, workers = 4)`, a cluster, ...);
#'   with `options(zentrovaKit.future = FALSE)` they run one after another
#'   with [lapply()]. The results do not depend on it. Progress is signalled
#'   through 'progressr', one step per person, a chunk at a time; wrap the
#'   call in [progressr::with_progress()] to see it.
#'
#' @section Dates: The first positive test is the origin: the estimated
#'   infection date is `first_positive` minus the posterior median of `w`,
#'   the earliest date `first_positive` minus the upper end of the interval
#'   and the latest minus its lower end, each rounded to the day, with
#'   365.25 days to the year.
#'
#' @section Warnings: A person whose posterior mass is piled against an
#'   upper limit set by `max_years` (the density there is at least 10% of
#'   its maximum) gets the status `"warning: upper limit"`, and a warning of
#'   class `zentrovaKit_limit_warning` lists them: the cap cuts off mass and
#'   drives the summaries. Mass against a natural bound (the minimum age of
#'   exposure, the last negative test) is not flagged. Other warnings of
#'   [infection_time()] give `"warning: degenerate posterior"`. When some
#'   people have no estimate or a warning, a warning of class
#'   `zentrovaKit_batch_warning` says how many.
#'
#' @inheritParams register_subjects
#' @param level Probability of the equal-tailed interval.
#' @param rel.tol Relative accuracy of each normalising constant, as for
#'   [infection_time()].
#' @param chunk_size Number of people per chunk.
#' @param ... The register rules and column names of [register_subjects()]:
#'   `people_columns`, `measurement_columns`, `markers`,
#'   `vl_detection_limit`, `vl_below_limit`, `exposure_age`, `max_years`,
#'   `earliest_date`, `today`.
#' @return A data frame of class `c("infection_estimates", "data.frame")`
#'   with one row per row of `people`, in that order, and the columns
#'
#'   * `id`, `first_positive` (Date);
#'   * `infection_date` (Date: the posterior median), `infection_earliest`
#'     and `infection_latest` (Dates: the interval at `level`);
#'   * `prob_before_arrival`: the posterior probability that the infection
#'     happened before the arrival date (`NA` without one);
#'   * `median`, `interval_lower`, `interval_upper`, `mode`, `mean`, `sd`:
#'     the posterior of `w` in years; `level`;
#'   * `n_cd4`, `n_vl`: the measurements used;
#'   * `lower_limit`, `upper_limit`: the limits of `w` used for the person;
#'   * `status`: `"ok"`, `"warning: <kind>"` or `"error: <kind>"` (for
#'     example `"error: register"` for a register rule); `message`: the full
#'     text, `NA` when ok;
#'   * `w_true` and `infection_date_true`, only when the people table has
#'     true infection dates (simulated data);
#'   * internal columns, named in the attribute `"internal_columns"`:
#'     `upper_limit_reason`, `n_missing`, `n_after_treatment`,
#'     `n_below_limit` (the register rules, counted), `log_constant`,
#'     `constant` (the normalising constant) and `evaluations`.
#'
#'   The attribute `"posterior_quantiles"` is a numeric matrix with one row
#'   per person (named by `id`; `NA` where there is no estimate) and the
#'   posterior quantiles of `w` at the probabilities `seq(0, 1, by = 0.01)`
#'   in its 101 columns: a compact posterior for cohort summaries. The
#'   attribute `"unmatched"` lists identifiers of `measurements` that are
#'   not in `people`.
#' @seealso [register_subjects()], [infection_time()], [example_people].
#' @export
#' @examples
#' people <- example_people[1:10, ]
#' measurements <- example_measurements[example_measurements$id %in% people$id, ]
#' est <- estimate_infections(people, measurements, example_model)
#' est[, c("id", "first_positive", "infection_date", "infection_earliest",
#'         "infection_latest", "status")]
#' \donttest{
#' if (requireNamespace("future", quietly = TRUE)) {
#'   old <- future::plan(future::multisession, workers = 2)
#'   est <- estimate_infections(example_people[1:40, ], example_measurements,
#'                              example_model)  # warns of the other 260 ids
#'   future::plan(old)
#' }
#' }
estimate_infections <- function(people, measurements, model, level = 0.95,
                                rel.tol = 1e-8, chunk_size = 100L, ...) {
  rules <- do.call(register_rule_arguments, list(...))
  settings <- register_settings(model, rules$markers,
                                rules$vl_detection_limit,
                                rules$vl_below_limit, rules$exposure_age,
                                rules$max_years, rules$earliest_date,
                                rules$today)
  fit_settings <- check_settings(0, 1, level, rel.tol)
  if (!is.numeric(chunk_size) || length(chunk_size) != 1 ||
      is.na(chunk_size) || chunk_size < 1) {
    input_error("chunk_size must be a whole number of people >= 1, not ",
                shape_text(chunk_size))
  }
  tables <- register_tables(people, measurements, rules$people_columns,
                            rules$measurement_columns)
  p <- tables$people
  m <- tables$measurements
  n <- nrow(p)
  dup <- duplicated_ids(p$id)

  # The measurements are split by person once; each chunk then carries
  # only its own rows of the two tables.
  ids <- unique(p$id[!is.na(p$id)])
  by_person <- split(seq_len(nrow(m)), factor(m$id, levels = ids))
  where <- match(p$id, ids)
  starts <- seq(1L, max(n, 1L), by = as.integer(chunk_size))
  chunks <- lapply(starts[starts <= n], function(s) {
    idx <- s:min(n, s + as.integer(chunk_size) - 1L)
    pos <- unique(where[idx])
    rows <- unlist(by_person[pos[!is.na(pos)]], use.names = FALSE)
    list(people = p[idx, , drop = FALSE],
         measurements = m[if (is.null(rows)) integer(0) else rows, ,
                          drop = FALSE])
  })
  rm(by_person)

  use_progress <- requireNamespace("progressr", quietly = TRUE)
  step <- if (use_progress) progressr::progressor(steps = n) else
    function(...) invisible(NULL)
  worker <- register_worker(settings, fit_settings, dup, step)
  use_future <- isTRUE(getOption("zentrovaKit.future", TRUE)) &&
    requireNamespace("future.apply", quietly = TRUE)
  results <- if (use_future) {
    future.apply::future_lapply(chunks, worker, future.seed = NULL,
                                future.packages = "zentrovaKit")
  } else {
    lapply(chunks, worker)
  }
  rm(chunks)

  rows <- do.call(rbind, lapply(results, `[[`, "rows"))
  quantiles <- do.call(rbind, lapply(results, `[[`, "quantiles"))
  if (n == 0) {
    rows <- estimate_rows(list(), fit_settings)
    quantiles <- matrix(NA_real_, 0, length(posterior_probs))
  }
  out <- estimate_frame(rows, any(!is.na(p$infection_date_true)))
  dimnames(quantiles) <- list(out$id, paste0(100 * posterior_probs, "%"))
  attr(out, "posterior_quantiles") <- quantiles
  attr(out, "unmatched") <- tables$unmatched
  if (nrow(tables$unmatched) > 0) unmatched_warning(tables$unmatched)
  batch_warnings(out, settings)
  out
}

posterior_probs <- seq(0, 1, by = 0.01)

# The arguments of the register rules, with the defaults of
# register_subjects(); an unknown name is an error here.
register_rule_arguments <- function(people_columns = NULL,
                                    measurement_columns = NULL,
                                    markers = c(cd4 = "cd4", vl = "vl"),
                                    vl_detection_limit = 50,
                                    vl_below_limit = 0.5, exposure_age = 12,
                                    max_years = Inf,
                                    earliest_date = as.Date("1980-01-01"),
                                    today = Sys.Date()) {
  list(people_columns = people_columns,
       measurement_columns = measurement_columns, markers = markers,
       vl_detection_limit = vl_detection_limit,
       vl_below_limit = vl_below_limit, exposure_age = exposure_age,
       max_years = max_years, earliest_date = earliest_date, today = today)
}

# Built here so that the closure a worker receives carries the settings and
# the progressor, not the tables.
register_worker <- function(settings, fit_settings, dup, step) {
  force(settings)
  force(fit_settings)
  force(dup)
  force(step)
  function(chunk) {
    out <- estimate_chunk(chunk$people, chunk$measurements, settings,
                          fit_settings, dup)
    step(amount = nrow(chunk$people))
    out
  }
}

# Builds and estimates the people of one chunk, one at a time, so that only
# one subject exists at any moment.
estimate_chunk <- function(people, measurements, settings, fit_settings,
                           dup) {
  est <- for_each_person(people, measurements, settings, dup, function(b) {
    estimate_person(b, settings, fit_settings)
  }, validate = FALSE)
  quantiles <- matrix(NA_real_, length(est), length(posterior_probs))
  for (i in seq_along(est)) {
    if (!is.null(est[[i]]$quantiles)) quantiles[i, ] <- est[[i]]$quantiles
  }
  list(rows = estimate_rows(lapply(est, `[[`, "row"), fit_settings),
       quantiles = quantiles)
}

# The estimate of one built person as a row (a list of scalars).
estimate_person <- function(built, settings, fit_settings) {
  info <- built$info
  row <- list(id = info$id, first_positive = info$first_positive,
              prob_before_arrival = NA_real_, median = NA_real_,
              interval_lower = NA_real_, interval_upper = NA_real_,
              mode = NA_real_, mean = NA_real_, sd = NA_real_,
              level = fit_settings$level, n_cd4 = info$n_cd4,
              n_vl = info$n_vl, lower_limit = info$lower_limit,
              upper_limit = info$upper_limit, status = info$status,
              message = info$message, w_true = info$w_true,
              infection_date_true = info$infection_date_true,
              upper_limit_reason = info$upper_limit_reason,
              n_missing = info$n_missing,
              n_after_treatment = info$n_after_treatment,
              n_below_limit = info$n_below_limit, log_constant = NA_real_,
              constant = NA_real_, evaluations = NA_integer_)
  if (is.null(built$subject)) return(list(row = row, quantiles = NULL))
  caught <- list()
  fit <- tryCatch(
    withCallingHandlers(
      infection_time(built$subject, lower = info$lower_limit,
                     upper = info$upper_limit, level = fit_settings$level,
                     rel.tol = fit_settings$rel.tol),
      warning = function(w) {
        caught[[length(caught) + 1L]] <<- w
        invokeRestart("muffleWarning")
      }),
    error = function(e) e)
  if (inherits(fit, "error")) {
    row$status <- paste0("error: ", condition_kind(fit))
    row$message <- conditionMessage(fit)
    return(list(row = row, quantiles = NULL))
  }
  row$median <- fit$median
  row$interval_lower <- fit$interval[["lower"]]
  row$interval_upper <- fit$interval[["upper"]]
  row$mode <- fit$mode
  row$mean <- fit$mean
  row$sd <- fit$sd
  row$constant <- fit$constant
  row$log_constant <- log(fit$constant)
  row$evaluations <- as.integer(fit$evaluations)
  if (!is.na(info$arrival_years)) {
    row$prob_before_arrival <- prob_infected_before(fit, info$arrival_years)
  }

  # The limit policy: the warning that infection_time() gives for mass
  # against the upper limit is replaced by this package's own, which flags
  # only a cap chosen by the user.
  piled <- vapply(caught, function(w) {
    grepl("piled at the upper limit", conditionMessage(w), fixed = TRUE)
  }, logical(1))
  others <- caught[!piled]
  messages <- vapply(others, conditionMessage, character(1))
  kinds <- vapply(others, condition_kind, character(1))
  if (identical(info$upper_limit_reason, "max_years") &&
      upper_edge_density(fit) >= 0.1) {
    messages <- c(messages, sprintf(paste0(
      "the posterior mass is piled at the upper limit max_years = %s: the ",
      "density there is %.3g%% of its maximum, so the cap cuts off mass ",
      "and drives the summaries; consider a larger max_years"),
      format(info$upper_limit), 100 * upper_edge_density(fit)))
    kinds <- c(kinds, "upper limit")
  }
  if (length(messages) > 0) {
    row$status <- paste0("warning: ", kinds[length(kinds)])
    row$message <- paste(unique(messages), collapse = "; ")
  }
  q <- if (is.na(fit$median)) NULL else
    fast_quantiles(fit, posterior_probs)
  list(row = row, quantiles = q)
}

# Posterior quantiles of w at many probabilities at once: the CDF
# (prob_infected_before()) at the nodes of the fit's grid brackets each
# quantile, and a few vectorised steps of regula falsi with the Illinois
# modification close in on it. quantile() finds each one with its own root
# search, which is exact too but costs more than the estimate itself for
# 101 probabilities.
fast_quantiles <- function(fit, probs, steps = 8L) {
  w <- sort(unique(fit$grid$w))
  cdf <- function(x) 1 - prob_infected_before(fit, x)
  fw <- cummax(cdf(w))
  k <- findInterval(probs, fw, rightmost.closed = TRUE, all.inside = TRUE)
  lo <- w[k]; hi <- w[k + 1L]
  flo <- fw[k] - probs; fhi <- fw[k + 1L] - probs
  side <- integer(length(probs))
  for (s in seq_len(steps)) {
    open <- flo < 0 & fhi > 0
    if (!any(open)) break
    x <- lo[open] - flo[open] * (hi[open] - lo[open]) / (fhi[open] - flo[open])
    fx <- cdf(x) - probs[open]
    left <- fx <= 0
    idx <- which(open)
    # Illinois: halve the value at the end that stays, so that the
    # brackets shrink from both sides.
    l <- idx[left]; r <- idx[!left]
    lo[l] <- x[left]; flo[l] <- fx[left]
    fhi[l] <- ifelse(side[l] == -1L, fhi[l] / 2, fhi[l]); side[l] <- -1L
    hi[r] <- x[!left]; fhi[r] <- fx[!left]
    flo[r] <- ifelse(side[r] == 1L, flo[r] / 2, flo[r]); side[r] <- 1L
  }
  out <- ifelse(flo >= 0, lo, ifelse(fhi <= 0, hi,
                                     lo - flo * (hi - lo) / (fhi - flo)))
  out[probs <= 0] <- fit$limits[["lower"]]
  out[probs >= 1] <- fit$limits[["upper"]]
  out
}

# The density at the upper limit relative to its maximum, from the grid.
upper_edge_density <- function(fit) {
  g <- fit$grid
  if (is.null(g) || nrow(g) == 0) return(NA_real_)
  top <- max(g$density)
  if (!(top > 0)) return(NA_real_)
  g$density[which.max(g$w)] / top
}

# "register", "input", "degenerate posterior", ... from a condition's class.
condition_kind <- function(cond) {
  cls <- setdiff(class(cond), c("zentrovaKit_error", "zentrovaKit_warning"))
  cls <- cls[startsWith(cls, "zentrovaKit_")]
  if (length(cls) == 0) return("other")
  kind <- sub("_(error|warning)$", "", sub("^zentrovaKit_", "", cls[1]))
  gsub("_", " ", kind, fixed = TRUE)
}

estimate_rows <- function(rows, fit_settings) {
  if (length(rows) > 0) return(rows_to_frame(rows))
  empty <- estimate_person(list(info = list(
    id = NA_character_, first_positive = NA_real_, n_cd4 = NA_integer_,
    n_vl = NA_integer_, lower_limit = NA_real_, upper_limit = NA_real_,
    status = NA_character_, message = NA_character_, w_true = NA_real_,
    infection_date_true = NA_real_, upper_limit_reason = NA_character_,
    n_missing = NA_integer_, n_after_treatment = NA_integer_,
    n_below_limit = NA_integer_, arrival_years = NA_real_), subject = NULL),
    NULL, fit_settings)$row
  rows_to_frame(list(empty))[0, , drop = FALSE]
}

internal_estimate_columns <- c("upper_limit_reason", "n_missing",
                               "n_after_treatment", "n_below_limit",
                               "log_constant", "constant", "evaluations")

# The rows in the documented column order, with dates.
estimate_frame <- function(rows, with_truth) {
  day <- 365.25
  fp <- as.Date(rows$first_positive, origin = "1970-01-01")
  to_date <- function(w) as.Date(round(as.numeric(fp) - w * day),
                                 origin = "1970-01-01")
  out <- data.frame(
    id = rows$id, first_positive = fp,
    infection_date = to_date(rows$median),
    infection_earliest = to_date(rows$interval_upper),
    infection_latest = to_date(rows$interval_lower),
    prob_before_arrival = rows$prob_before_arrival,
    median = rows$median, interval_lower = rows$interval_lower,
    interval_upper = rows$interval_upper, mode = rows$mode,
    mean = rows$mean, sd = rows$sd, level = rows$level,
    n_cd4 = as.integer(rows$n_cd4), n_vl = as.integer(rows$n_vl),
    lower_limit = rows$lower_limit, upper_limit = rows$upper_limit,
    status = rows$status, message = rows$message,
    stringsAsFactors = FALSE)
  if (with_truth) {
    out$w_true <- rows$w_true
    out$infection_date_true <- as.Date(rows$infection_date_true,
                                       origin = "1970-01-01")
  }
  for (col in internal_estimate_columns) out[[col]] <- rows[[col]]
  out$evaluations <- as.integer(out$evaluations)
  rownames(out) <- NULL
  attr(out, "internal_columns") <- internal_estimate_columns
  class(out) <- c("infection_estimates", "data.frame")
  out
}

batch_warnings <- function(out, settings) {
  limit <- out$status == "warning: upper limit"
  if (any(limit)) {
    warning(warningCondition(sprintf(
      "the posterior mass of %d people is piled at the upper limit max_years = %s, which cuts it off: %s (see the status column)",
      sum(limit), format(settings$max_years), name_list(out$id[limit], 10)),
      class = c("zentrovaKit_limit_warning", "zentrovaKit_warning"),
      call = NULL))
  }
  failed <- startsWith(out$status, "error")
  warned <- startsWith(out$status, "warning") & !limit
  if (any(failed) || any(warned)) {
    warning(warningCondition(sprintf(
      "of %d people, %d have no estimate and %d gave warnings (see the status and message columns)",
      nrow(out), sum(failed), sum(warned)),
      class = c("zentrovaKit_batch_warning", "zentrovaKit_warning"),
      call = NULL))
  }
}

#' @rdname estimate_infections
#' @param x An `infection_estimates` data frame.
#' @param internals Whether to print the internal columns too.
#' @export
print.infection_estimates <- function(x, ..., internals = FALSE) {
  cols <- names(x)
  if (!internals) cols <- setdiff(cols, attr(x, "internal_columns"))
  y <- x
  class(y) <- "data.frame"
  print(y[, cols, drop = FALSE], ...)
  invisible(x)
}
