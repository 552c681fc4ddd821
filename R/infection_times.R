#' Infection times of many subjects
#'
#' Runs [infection_time()] on every subject of a list and returns one row
#' per subject, in input order, with the estimates first and the
#' diagnostics after. A subject whose input is invalid, or whose computation
#' fails, keeps its row: its estimates are `NA`, its `status` says
#' `"error: <kind>"` and its `message` says why. Warnings (see
#' [infection_time()]) go to the same two columns instead of the console.
#'
#' @section The limits of w: `w` cannot exceed the time since the person
#'   could first have been exposed: by default the upper limit of each
#'   person is their age at the origin (the first positive test, the `Age`
#'   of their measurement rows) minus `min_age`, the youngest plausible age
#'   at infection. Posterior mass that piles up at that limit is what the
#'   model and the data say (an infection soon after the earliest plausible
#'   age), so it gives no warning. A numeric `upper` is a cap chosen by the
#'   user: each person's limit is then the smaller of `upper` and their own,
#'   and when the cap is the one that binds and it cuts off posterior mass
#'   (the density there is at least 10% of its maximum) the row gets the
#'   status `"warning: upper limit"`. With `min_age = NULL` there is no
#'   age limit and `upper` applies to everyone, as in [infection_time()].
#'   The limits used are in the columns `lower_limit` and `upper_limit`.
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
#' @param lower,level,rel.tol As for [infection_time()], the same for every
#'   subject.
#' @param upper `NULL` (the default) for each person's own limit, or a
#'   single finite number of years: a cap on it (see the section on limits).
#' @param draws Optional draws of the model's parameters, the same for
#'   every subject (see [parameter_draws()] and [infection_time()]): every
#'   estimate then comes from the posterior averaged over them, each draw's
#'   prior normalised over that person's own limits. Without them, a
#'   register person ([register_subjects()]) whose model carries draws uses
#'   the model's.
#' @param before Optional numeric vector of times, one for every subject or
#'   a single one for all: adds the column `prob_before`, the posterior
#'   probability that the subject was infected more than `before` years
#'   before the origin (for migrants, with `before` the time from arrival to
#'   the origin, the probability of infection before arrival). `NA` gives
#'   `NA`.
#' @param min_age The youngest plausible age at infection, in years (12 by
#'   default), or `NULL` for no age limit (then `upper` must be given).
#' @return A data frame of class `c("infection_estimates", "data.frame")`
#'   with one row per subject and the columns
#'
#'   * `id`;
#'   * the estimates in years of `w`: `median`, `interval_lower`,
#'     `interval_upper` (the equal-tailed interval at `level`), `mode`,
#'     `mean`, `sd`, `level`, and `prob_before` (only with `before`);
#'   * `n_cd4`, `n_vl`, the numbers of measurements;
#'   * `lower_limit`, `upper_limit`, the limits of `w` used for that person;
#'   * `status`: `"ok"`, `"warning: <kind>"` or `"error: <kind>"`, the kind
#'     taken from the class of the condition (for example `"error: input"`
#'     for a `zentrovaKit_input_error`, `"warning: upper limit"`), and
#'     `message`, its full text (`NA` when `"ok"`);
#'   * `w_true`, only when some subject carries the attribute `"w_true"`, as
#'     the simulated ones do;
#'   * internals: `log_constant` and `constant` (the normalising constant,
#'     its logarithm and itself), `error_estimate` (the integrator's
#'     estimate of the constant's relative error) and `evaluations` (of the
#'     density). Their names are in the attribute
#'     `"internal_columns"`, and `print()` leaves them out.
#'
#'   The attribute `"posterior_quantiles"` holds, one row per subject, the
#'   posterior quantiles of `w` at probabilities `seq(0, 1, by = 0.01)`
#'   (interpolated in the posterior distribution function on the grid of
#'   the estimate, within about a day of the exact ones), which [expected_infections()] and the cohort plots use.
#'   When some subject failed or warned, a warning of class
#'   `zentrovaKit_batch_warning` says how many; [summary()][summary.infection_estimates]
#'   says why.
#' @seealso [summary.infection_estimates()], [plot.infection_estimates()],
#'   [expected_infections()].
#' @export
#' @examples
#' res <- infection_times(example_cohort[5:9], before = 1)
#' res
#' summary(res)
#' \donttest{
#' if (requireNamespace("future", quietly = TRUE)) {
#'   old <- future::plan(future::multisession, workers = 2)
#'   res <- infection_times(example_cohort[1:20])
#'   future::plan(old)
#' }
#' }
infection_times <- function(subjects, lower = 0, upper = NULL, level = 0.95,
                            rel.tol = 1e-8, before = NULL, min_age = 12,
                            draws = NULL) {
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
  settings <- batch_settings(lower, upper, level, rel.tol, min_age)
  if (!is.null(draws)) settings$draws <- check_draw_matrix(draws)

  items <- lapply(seq_len(n), function(i) {
    list(subject = subjects[[i]], id = ids[i],
         before = if (is.null(before)) NULL else before[i])
  })

  rows <- batch_lapply(items, n, function(step) batch_worker(settings, step))

  columns <- c("id", "median", "interval_lower", "interval_upper", "mode",
               "mean", "sd", "level", if (!is.null(before)) "prob_before",
               "n_cd4", "n_vl", "lower_limit", "upper_limit", "status",
               "message",
               if (any(vapply(rows, function(r) !is.na(r$w_true),
                              logical(1)))) "w_true",
               batch_internal_columns)
  out <- rows_to_frame(rows, columns, empty_row("", settings))
  quantiles <- do.call(rbind, lapply(rows, `[[`, "quantiles"))
  if (is.null(quantiles)) {
    quantiles <- matrix(NA_real_, 0, length(posterior_probs))
  }
  out <- new_infection_estimates(out, batch_internal_columns, quantiles)
  batch_warning(out)
  out
}

# Diagnostics a user seldom reads; print() leaves them out.
batch_internal_columns <- c("log_constant", "constant", "error_estimate",
                            "evaluations")

# Probabilities of the quantile rows kept with a batch.
posterior_probs <- seq(0, 1, by = 0.01)

# The settings of infection_time() plus the age limit, checked once for the
# batch; `upper` stays NULL when each person's own limit is to be used.
batch_settings <- function(lower, upper, level, rel.tol, min_age) {
  min_age <- check_min_age(min_age)
  if (is.null(upper) && is.null(min_age)) {
    input_error("upper must be a number of years when min_age is NULL: ",
                "without an age limit, w needs a cap")
  }
  # infection_time()'s own checks, with a stand-in cap when there is none.
  settings <- check_settings(lower, if (is.null(upper)) lower + 1 else upper,
                             level, rel.tol)
  if (is.null(upper)) settings["upper"] <- list(NULL)
  settings["min_age"] <- list(min_age)
  settings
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

# The row of a person before anything is known, which also fixes the type
# of every column.
empty_row <- function(id, settings) {
  list(id = id, median = NA_real_, interval_lower = NA_real_,
       interval_upper = NA_real_, mode = NA_real_, mean = NA_real_,
       sd = NA_real_, level = settings$level, prob_before = NA_real_,
       n_cd4 = NA_integer_, n_vl = NA_integer_, lower_limit = NA_real_,
       upper_limit = NA_real_, status = "ok", message = NA_character_,
       w_true = NA_real_, log_constant = NA_real_, constant = NA_real_,
       error_estimate = NA_real_, evaluations = NA_integer_,
       quantiles = rep(NA_real_, length(posterior_probs)))
}

# One row of infection_times() as a list; never fails. A condition is kept
# as its kind in `status` and its text in `message`.
infection_time_row <- function(item, settings) {
  row <- empty_row(item$id, settings)
  w_true <- attr(item$subject, "w_true")
  if (is.numeric(w_true) && length(w_true) == 1) {
    row$w_true <- as.double(w_true)
  }
  row_conditions({
    subject <- as_subject(item$subject)
    row$n_cd4 <- nrow(subject$cd4Data)
    row$n_vl <- nrow(subject$vlData)
    fit <- infection_time(subject, lower = settings$lower,
                          upper = settings$upper, level = settings$level,
                          rel.tol = settings$rel.tol,
                          min_age = settings$min_age,
                          draws = if (is.null(settings$draws))
                            attr(subject, "draws") else settings$draws)
    row$lower_limit <- fit$limits[["lower"]]
    row$upper_limit <- fit$limits[["upper"]]
    row <- fit_row(row, fit)
    if (!is.null(item$before)) {
      row$prob_before <- prob_infected_before(fit, item$before)
    }
    row
  })
}

# Quantiles of w at posterior_probs from the distribution function at the
# nodes of the estimate's grid, inverted by linear interpolation: with
# a couple of hundred nodes this is within a day of the exact quantiles (on
# example_cohort), far finer than the 1% steps, and a root search
# per quantile would cost more than the estimate itself
# (bench/quantile_rows.R).
posterior_quantile_row <- function(fit) {
  if (is.null(fit$grid)) return(rep(NA_real_, length(posterior_probs)))
  g <- fit$grid
  if (is.null(g$cdf)) {
    w <- sort(unique(c(fit$limits[["lower"]], g$w, fit$limits[["upper"]])))
    cdf <- 1 - prob_infected_before(fit, w)
  } else {
    # The summariser's grid carries the distribution function at its nodes.
    w <- g$w
    cdf <- g$cdf
  }
  cdf <- cummax(cdf)
  q <- stats::approx(cdf, w, xout = posterior_probs,
                     ties = list("ordered", min), rule = 2)$y
  q[1] <- w[1]
  q[length(q)] <- w[length(w)]
  q
}

# A data frame of the given columns from a list of rows shaped like
# `prototype`, each column of the prototype's type.
rows_to_frame <- function(rows, columns, prototype) {
  out <- lapply(columns, function(col) {
    vapply(rows, function(r) r[[col]], prototype[[col]])
  })
  names(out) <- columns
  as.data.frame(out, stringsAsFactors = FALSE, optional = TRUE)
}

# The batch's closing warning, when some person failed or warned.
batch_warning <- function(x) {
  failed <- sum(startsWith(x$status, "error"))
  warned <- sum(startsWith(x$status, "warning"))
  if (failed > 0 || warned > 0) {
    zk_warning("batch_warning", "batch", sprintf(
      "of %d subjects, %d failed and %d gave warnings: see the status and message columns, or summary()",
      nrow(x), failed, warned))
  }
}
