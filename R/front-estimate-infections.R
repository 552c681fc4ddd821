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
#' @section Parallel and distributed runs: The chunks go to futures
#'   ([future::future()]) in blocks of 250 to 10,000 people, each about a
#'   worker's share of the people left, so [future::plan()] alone decides
#'   where they run (`plan(multisession, workers = 4)`, a cluster, ...);
#'   with `options(zentrovaKit.future = FALSE)` they run one after another
#'   in the calling process. The results do not depend on it. With
#'   `multisession` workers, `options(socketOptions = "no-delay")` set
#'   before [future::plan()] lets each block start about 40 ms sooner.
#'   Progress is signalled through 'progressr', one step per person, a
#'   chunk at a time; wrap the call in [progressr::with_progress()] to see
#'   it.
#'
#' @section Interrupts: An interrupt (Ctrl-C, SIGINT) stops the run
#'   promptly under every plan: the blocks in flight on workers are
#'   cancelled, and the call ends with an interrupt condition, as any
#'   interrupted call does. The condition has the class
#'   `zentrovaKit_interrupt` and the field `partial`: the estimates as they
#'   stood, one row per person, those not reached with the status
#'   `"error: interrupted"`. Catch it to keep them:
#'   `est <- tryCatch(estimate_infections(...), interrupt = function(e)
#'   e$partial)` (a plain interrupt that arrives before the run starts has
#'   no `partial`).
#'
#' @section Uncertainty in the model: When the model carries draws of its
#'   parameters ([infection_model()], argument `draws`), every person's
#'   estimate comes from the mixture posterior over them, each draw's prior
#'   normalised over that person's limits (see [infection_time()], section
#'   "Uncertainty in the model"): the dates, the intervals, the
#'   `posterior` column and so [expected_infections()]. A model
#'   without draws gives the estimates it always did.
#'
#' @section Dates: The first positive test is the origin: the estimated
#'   infection date is `first_positive` minus the posterior median of `w`,
#'   the earliest date `first_positive` minus the upper end of the interval
#'   and the latest minus its lower end, each rounded to the day, with
#'   365.25 days to the year.
#'
#' @section Warnings: A person whose posterior mass is piled against the
#'   cap `upper` (the density there is at least 10% of its maximum) gets
#'   the status `"warning: upper limit"`, and a warning of class
#'   `zentrovaKit_limit_warning` lists them: the cap cuts off mass and
#'   drives the summaries. Mass against a natural bound (`min_age`, the last
#'   negative test) is not flagged. Other warnings of [infection_time()]
#'   give `"warning: <kind>"` with the kind of the condition. When some
#'   people have no estimate or a warning, a warning of class
#'   `zentrovaKit_batch_warning` says how many; [summary()][summary.infection_estimates]
#'   says why.
#'
#' @section Outside the data: A model from [fit_infection_model()] records
#'   the range of the seroconverters it was fitted to (`data_range`: their
#'   ages and calendar times at infection and the times since infection of
#'   their measurements). Beyond it the marker trajectories are the fitted
#'   lines carried on (the age and calendar splines' outer slopes, the
#'   slopes in time), which the data never saw, and their error grows with
#'   the distance; in simulations the intervals of people infected there
#'   covered the truth markedly less often than those of the others. Each
#'   of the three is held against the person's posterior: where at least
#'   half of its mass (the person is more likely than not infected there)
#'   lies on infection dates at which the age at infection,
#'   the date of infection, or the time since infection of the person's
#'   last measurement is outside the seroconverters' (their longest time
#'   since infection; shorter times are not flagged), the row's status
#'   gets the kind `"age extrapolated"`, `"calendar extrapolated"` or
#'   `"time extrapolated"` (as `"warning: age extrapolated, time
#'   extrapolated"`, beside any other warning), and `message` gives the
#'   mass and the seroconverters' range, and for age and calendar time the
#'   loss to expect: in simulations with a known truth the 95% intervals of
#'   people so flagged covered about 92% and the 80% ones 75% (against 95%
#'   and 80% under the true model), so read such an interval as too
#'   narrow. [infection_time()] on such a
#'   register subject gives a warning of class
#'   `zentrovaKit_extrapolation_warning` for each, with the fields
#'   `covariate` (`"age"`, `"calendar"` or `"time"`) and `prob_outside`.
#'   The estimate is still given and is the same as without the range: it
#'   is the model's answer, but it rests on the model's form where no
#'   seroconverter was. With seroconverters followed for a few years and a
#'   register whose people are diagnosed years after infection, many rows
#'   get `"time extrapolated"`: the slopes in time are then carried beyond
#'   the follow-up, which only longer follow-up of seroconverters can
#'   check. A model without the range (made by hand, or read from an older
#'   file) is not checked.
#'
#' @inheritParams register_subjects
#' @param level Probability of the interval.
#' @param interval `"equal-tailed"` (the quantiles at `(1 - level) / 2` and
#'   `(1 + level) / 2`) or `"hpd"`: the highest-density region (spanning
#'   both pieces when it has two), which covers recent infections, whose
#'   posterior is piled against the lower limit, far better.
#' @param rel_tol Relative accuracy of each normalising constant, as for
#'   [infection_time()].
#' @param rel.tol The earlier name of `rel_tol`; it still works.
#' @param chunk_size Number of people per chunk.
#' @param ... The register rules and column names of [register_subjects()]:
#'   `people_columns`, `measurement_columns`, `markers`,
#'   `vl_detection_limit`, `vl_below_limit`, `min_age`, `upper`,
#'   `earliest_date`, `today`, `window`, `mapping`, `level_weights`. The
#'   weights used for unknown levels (by default the frequencies among
#'   these `people`; see `level_weights` in [register_subjects()] for a
#'   setting that gives every batch the same) are in the attribute
#'   `"level_weights"` (their source in its attribute `"source"`), the
#'   per-rule table in `"rules"`, the kind of interval in `"interval"`. `people` may be a
#'   `register_data` object from [read_register()].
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
#'     `upper_limit_reason`, `problems` (every problem of the person),
#'     `prob_before_arrival_min` and `prob_before_arrival_max` (for an
#'     arrival known to a year or month: the probabilities at the start and
#'     the end of its interval, between which `prob_before_arrival`, their
#'     average over the interval, lies; equal for a full date),
#'     `n_missing`, `n_refused`, `n_before_first_positive`,
#'     `n_after_treatment`, `n_below_limit` (the register rules, counted),
#'     `log_constant`,
#'     `constant` (the normalising constant), `error_estimate` and
#'     `evaluations`; `print()` leaves them out;
#'   * `posterior`, a numeric matrix column with one row per person (`NA`
#'     where there is no estimate) of the posterior quantiles of `w` at the
#'     probabilities `seq(0, 1, by = 0.01)` in its 101 columns, as for
#'     [infection_times()]: a compact posterior, kept with its person by
#'     `[`, [rbind()], [merge()] and dplyr's verbs, for
#'     [quantile()][estimate_methods], [confint()][estimate_methods],
#'     [expected_infections()] and the cohort plots.
#'
#'   The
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
                                rel_tol = 1e-8, chunk_size = 100L,
                                interval = c("equal-tailed", "hpd"), ...,
                                rel.tol = NULL) {
  rel_tol <- renamed_argument(rel_tol, rel.tol, missing(rel_tol), "rel_tol",
                              "rel.tol")
  # Passed on as they are: do.call() would evaluate a call given as a value.
  rules <- register_rule_arguments(...)
  settings <- rule_settings(model, rules)
  fit_settings <- check_settings(0, 1, level, rel_tol$value, rel_tol$name)
  fit_settings$interval <- match.arg(interval)
  if (!is.numeric(chunk_size) || length(chunk_size) != 1 ||
      is.na(chunk_size) || chunk_size < 1) {
    input_error("chunk_size must be a whole number of people >= 1, not ",
                shape_text(chunk_size))
  }
  if (missing(measurements) && inherits(people, "register_data")) {
    measurements <- NULL
  }
  tables <- register_tables(people, measurements, rules$people_columns,
                            rules$measurement_columns, settings$markers,
                            rules$mapping)
  p <- tables$people
  m <- tables$measurements
  settings$level_weights <- register_level_weights(settings$model, p,
                                                   rules$level_weights)
  model_use_warnings(settings$model, p)
  n <- nrow(p)
  dup <- duplicated_ids(p$id)

  # Blocks of whole chunks go to the workers, 250 to 10,000 people each
  # (a future costs tens of milliseconds to start; the last blocks are
  # small so that the workers end together); a block carries only its
  # people's measurements.
  # Each block's rows are written into the register's columns as it
  # arrives, while the workers compute the others, so that nothing is
  # left to join at the end.
  rows_of <- person_rows(p, m)
  rows <- column_collector(n, bind_columns(list(), lists = "rules"))
  # How the table was made (the level weights those used, with their
  # source): rbind() refuses tables made otherwise, and write_estimates()
  # records it. Made before the run, so that an interrupt has it at hand.
  record <- run_metadata(
    settings$model, register_run_settings(fit_settings$level,
                                          fit_settings$interval,
                                          fit_settings$rel.tol, rules,
                                          settings$level_weights),
    run_date = NULL)
  as_estimates <- function(table) {
    out <- estimate_frame(table, fit_settings,
                          any(!is.na(p$infection_date_true)))
    attr(out, "unmatched") <- tables$unmatched
    attr(out, "rules") <- register_rule_table(table$rules, out$id, tables)
    attr(out, "level_weights") <- settings$level_weights
    # The kind of interval is not in the columns; write_estimates()
    # records it.
    attr(out, "interval") <- fit_settings$interval
    attr(out, "run") <- record
    out
  }
  batch_blocks(n, function(i) {
    list(people = frame_rows(p, i), measurements = frame_rows(m, rows_of(i)))
  }, function(step) {
    register_worker(register_chunk_builder(settings, dup), fit_settings,
                    chunk_size, step)
  }, min_block = 250, max_block = 10000, unit = as.integer(chunk_size),
  done = rows$add, partial = function(done) {
    # After an interrupt: the rows finished, and a row for each person
    # not reached.
    left <- setdiff(seq_len(n), done)
    if (length(left) > 0) {
      rows$add(left, not_reached_columns(p, left, fit_settings$level))
    }
    as_estimates(rows$value())
  })
  out <- as_estimates(rows$value())
  rm(rows)
  if (nrow(tables$unmatched) > 0) unmatched_warning(tables$unmatched)
  capped <- out$status == "warning: upper limit"
  if (any(capped)) {
    # The classes and fields of infection_time()'s own limit warning.
    warning(warningCondition(sprintf(
      "the posterior mass of %d people is piled at the cap upper = %s, which cuts it off: %s (see the status column)",
      sum(capped), format(settings$upper), name_list(out$id[capped], 10)),
      class = c("zentrovaKit_limit_warning",
                "zentrovaKit_degenerate_posterior", "zentrovaKit_warning"),
      call = NULL, kind = "upper limit", side = "upper"))
  }
  batch_warning(out)
  out
}

# The rows of the people `i` of `p` that an interrupted run did not reach.
not_reached_columns <- function(p, i, level) {
  fp <- as.double(p$first_positive)
  rows_to_columns(lapply(i, function(k) {
    row <- empty_row(p$id[k], level)
    row$first_positive <- fp[k]
    row$status <- not_reached_status
    row$message <- "the run was interrupted before this person was estimated"
    row
  }), lists = "rules")
}
