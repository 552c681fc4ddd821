#' Infection times of many subjects
#'
#' Runs [infection_time()] on every subject of a list and returns one data
#' frame row per subject. A subject whose input is invalid, or whose
#' computation fails, gets its message in the `error` column and `NA`
#' estimates; the others are not lost. Warnings (see [infection_time()]) go
#' to the `warning` column instead of the console, and one warning at the
#' end says how many subjects had either.
#'
#' @section Parallel and distributed runs: When the 'future.apply' package is
#'   installed the subjects are processed with
#'   [future.apply::future_lapply()], so the way they are run is chosen by
#'   [future::plan()] alone: sequentially by default,
#'   `future::plan(future::multisession, workers = 4)` on four local cores,
#'   `future::plan(future::cluster, workers = c("n1", "n2"))` on other
#'   machines, or a batch-scheduler backend such as 'future.batchtools'.
#'   Without 'future.apply' (or with `options(zentrovaKit.future = FALSE)`)
#'   they are processed one after another with [lapply()]. The results are
#'   the same either way: the computation uses no random numbers.
#'
#' @section Progress: When the 'progressr' package is installed, one progress
#'   step is signalled per subject, also from parallel workers. As with any
#'   function that uses 'progressr', the caller decides whether and how it is
#'   shown, for example with
#'   `progressr::with_progress(infection_times(example_cohort))`, or for a
#'   whole session with `progressr::handlers(global = TRUE)`.
#'
#' @param subjects A list of subjects, each a [subject_posterior()] object or
#'   a list of the fourteen model inputs, such as [example_cohort]. Names, if
#'   any, become the `id` column.
#' @param lower,upper,level,rel.tol As for [infection_time()], the same for
#'   every subject.
#' @param before Optional numeric vector of times, one for every subject or
#'   a single one for all: adds the column `prob_before`, the posterior
#'   probability that the subject was infected more than `before` years
#'   before the origin (for migrants, with `before` the time from arrival to
#'   the origin, the probability of infection before arrival). `NA` gives
#'   `NA`.
#' @return A data frame with one row per subject and the columns `id`,
#'   `n_cd4`, `n_vl` (numbers of measurements), `mode`, `mean`, `sd`,
#'   `median`, `interval_lower`, `interval_upper`, `level`, `constant` (the
#'   normalising constant), `native_constant` (that of [IntegratePostW()]),
#'   `prob_before` (only with `before`), `w_true` (only when some subject
#'   carries the attribute `"w_true"`, as the simulated ones do), `warning`
#'   and `error` (`NA` when there was none).
#' @export
#' @examples
#' res <- infection_times(example_cohort[5:9], before = 1)
#' res[, c("id", "median", "interval_lower", "interval_upper", "prob_before")]
#' \donttest{
#' if (requireNamespace("future", quietly = TRUE)) {
#'   old <- future::plan(future::multisession, workers = 2)
#'   res <- infection_times(example_cohort[1:20])
#'   future::plan(old)
#' }
#' }
infection_times <- function(subjects, lower = 0, upper = 20, level = 0.95,
                            rel.tol = 1e-8, before = NULL) {
  if (!is.list(subjects) || is.data.frame(subjects)) {
    input_error("subjects must be a list of subjects, not ",
                shape_text(subjects))
  }
  if (inherits(subjects, "subject_posterior") ||
      all(c("y", "residualCov") %in% names(subjects))) {
    input_error("subjects must be a list of subjects, but it looks like a ",
                "single subject: use infection_time() for one, or wrap it ",
                "in list()")
  }
  n <- length(subjects)
  ids <- names(subjects)
  if (is.null(ids)) ids <- as.character(seq_len(n))
  ids[is.na(ids) | ids == ""] <- as.character(which(is.na(ids) | ids == ""))
  if (!is.null(before)) {
    # NA (a logical) gives NA, as for a missing arrival date.
    if (is.logical(before) && !is.object(before) && all(is.na(before))) {
      before <- as.double(before)
    }
    if (!is.numeric(before) || !(length(before) %in% c(1, n))) {
      input_error("before must be numeric, one value for every one of the ",
                  n, " subjects or a single one, not ", shape_text(before))
    }
    before <- rep_len(as.double(before), n)
  }
  # Checked once here, so that a bad setting is one error, not n rows of it.
  settings <- check_settings(lower, upper, level, rel.tol)

  items <- lapply(seq_len(n), function(i) {
    list(subject = subjects[[i]], id = ids[i],
         before = if (is.null(before)) NULL else before[i])
  })

  use_progress <- requireNamespace("progressr", quietly = TRUE)
  step <- if (use_progress) progressr::progressor(steps = n) else
    function(...) invisible(NULL)
  worker <- batch_worker(settings, step)
  use_future <- isTRUE(getOption("zentrovaKit.future", TRUE)) &&
    requireNamespace("future.apply", quietly = TRUE)
  rows <- if (use_future) {
    # The estimates draw no random numbers, and future is left to check it.
    future.apply::future_lapply(items, worker, future.seed = FALSE,
                                future.packages = "zentrovaKit")
  } else {
    lapply(items, worker)
  }

  columns <- c("id", "n_cd4", "n_vl", "mode", "mean", "sd", "median",
               "interval_lower", "interval_upper", "level", "constant",
               "native_constant",
               if (!is.null(before)) "prob_before",
               if (any(vapply(rows, function(r) !is.na(r$w_true),
                              logical(1)))) "w_true",
               "warning", "error")
  out <- lapply(columns, function(col) {
    values <- lapply(rows, `[[`, col)
    if (col %in% c("id", "warning", "error")) {
      vapply(values, as.character, character(1))
    } else if (col %in% c("n_cd4", "n_vl")) {
      vapply(values, as.integer, integer(1))
    } else {
      vapply(values, as.double, numeric(1))
    }
  })
  names(out) <- columns
  out <- as.data.frame(out, stringsAsFactors = FALSE)
  failed <- sum(!is.na(out$error))
  warned <- sum(!is.na(out$warning))
  if (failed > 0 || warned > 0) {
    warning(warningCondition(sprintf(
      "of %d subjects, %d failed (see the error column) and %d gave warnings (see the warning column)",
      n, failed, warned), class = "zentrovaKit_batch_warning", call = NULL))
  }
  out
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

# One row of infection_times() as a list; never fails.
infection_time_row <- function(item, settings) {
  row <- list(id = item$id, n_cd4 = NA_integer_, n_vl = NA_integer_,
              mode = NA_real_, mean = NA_real_, sd = NA_real_,
              median = NA_real_, interval_lower = NA_real_,
              interval_upper = NA_real_, level = settings$level,
              constant = NA_real_, native_constant = NA_real_,
              prob_before = NA_real_, w_true = NA_real_,
              warning = NA_character_, error = NA_character_)
  w_true <- attr(item$subject, "w_true")
  if (is.numeric(w_true) && length(w_true) == 1) row$w_true <- w_true
  caught <- character(0)
  result <- tryCatch(
    withCallingHandlers({
      subject <- as_subject(item$subject)
      row$n_cd4 <- nrow(subject$cd4Data)
      row$n_vl <- nrow(subject$vlData)
      fit <- infection_time(subject, lower = settings$lower,
                            upper = settings$upper, level = settings$level,
                            rel.tol = settings$rel.tol)
      row$mode <- fit$mode
      row$mean <- fit$mean
      row$sd <- fit$sd
      row$median <- fit$median
      row$interval_lower <- fit$interval[["lower"]]
      row$interval_upper <- fit$interval[["upper"]]
      row$constant <- fit$constant
      if (!is.null(fit$native)) row$native_constant <- fit$native$value
      if (!is.null(item$before)) {
        row$prob_before <- prob_infected_before(fit, item$before)
      }
      row
    }, warning = function(w) {
      caught <<- c(caught, conditionMessage(w))
      invokeRestart("muffleWarning")
    }),
    error = function(e) {
      row$error <- conditionMessage(e)
      row
    })
  if (length(caught) > 0) {
    result$warning <- paste(unique(caught), collapse = "; ")
  }
  result
}
