# infection_times(): many subjects, one row each.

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
#' @param lower,level,rel_tol As for [infection_time()], the same for every
#'   subject.
#' @param rel.tol The earlier name of `rel_tol`; it still works.
#' @param upper `NULL` (the default) for each person's own limit, or a
#'   single finite number of years: a cap on it (see the section "The limits of w").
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
#'     `"internal_columns"`, and `print()` leaves them out;
#'   * `posterior` (see below).
#'
#'   The last column, `posterior`, is a numeric matrix column: one row per
#'   subject of the posterior quantiles of `w` at probabilities
#'   `seq(0, 1, by = 0.01)` (the exact quantiles of the estimate, as
#'   [quantile()][estimate_methods] gives them), which [quantile()][estimate_methods], [confint()][estimate_methods]
#'   at other levels, [expected_infections()] and the cohort plots use. As a
#'   column it stays with its person through `[`, [rbind()], [merge()] and
#'   dplyr's verbs; `print()` leaves it out.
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
                            rel_tol = 1e-8, before = NULL, min_age = 12,
                            draws = NULL, rel.tol = NULL) {
  rel_tol <- renamed_argument(rel_tol, rel.tol, missing(rel_tol), "rel_tol",
                              "rel.tol")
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
  settings <- batch_settings(lower, upper, level, rel_tol$value, min_age,
                             rel_tol$name)
  if (!is.null(draws)) settings$draws <- check_draw_matrix(draws)

  items <- lapply(seq_len(n), function(i) {
    list(subject = subjects[[i]], id = ids[i],
         before = if (is.null(before)) NULL else before[i])
  })

  rows <- batch_lapply(items, n, function(step) batch_worker(settings, step),
                      per_future = 500L)

  columns <- c("id", "median", "interval_lower", "interval_upper", "mode",
               "mean", "sd", "level", if (!is.null(before)) "prob_before",
               "n_cd4", "n_vl", "lower_limit", "upper_limit", "status",
               "message", "w_true", batch_internal_columns)
  table <- rows_to_columns(rows, empty_row("", settings$level))
  if (all(is.na(table$w_true))) columns <- setdiff(columns, "w_true")
  out <- new_infection_estimates(columns_frame(table, columns),
                                 batch_internal_columns, table$quantiles)
  # How the table was made (the subjects carry their own parameters).
  attr(out, "run") <- run_metadata(NULL, list(
    level = settings$level, interval = "equal-tailed",
    rel_tol = settings$rel.tol, lower = as.double(settings$lower),
    upper = as.double(settings$upper %||% NA_real_),
    min_age = as.double(settings$min_age %||% NA_real_),
    draws = if (is.null(draws)) "none" else
      text_hash(exact_number_text(as.vector(settings$draws)))),
    run_date = NULL)
  batch_warning(out)
  out
}
