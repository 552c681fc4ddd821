# register_subjects(): the people of a register built one at a time into
# subjects with their report rows.

#' Subjects from a surveillance register
#'
#' Builds, for every person of a register, the subject that the posterior
#' routines need: it converts dates to the model's times, applies the
#' marker scales, stacks the viral loads before the CD4 counts, builds the
#' three designs with the columns the model's terms imply and the random
#' effects, residual covariance and survival covariates, and works out the
#' person's limits of `w`. The register rules below are applied and
#' counted per person. [estimate_infections()] does the same chunk by chunk
#' and returns dated estimates.
#'
#' @section The two tables: `people` has one row per person with (default
#'   column names in brackets, changed through `people_columns`):
#'
#'   * `id` (`"id"`): the person's identifier;
#'   * `first_positive` (`"first_positive"`): the date of the first positive
#'     test, the origin of the person's measurement times;
#'   * `birth_date` (`"birth_date"`) or `age` (`"age"`, years at the first
#'     positive test): the birth date is used where both are given;
#'   * `gender`, `region`, `transmission` (same names): the levels of the
#'     model's categorical covariates, as strings or factors (see
#'     `model$covariates`);
#'   * optional: `arrival` (`"arrival"`, the date of arrival in the
#'     country), `last_negative` (`"last_negative"`, the date of the last
#'     negative test), `treatment_start` (`"treatment_start"`) and
#'     `infection_date_true` (`"infection_date_true"`, known only for
#'     simulated data, reported beside the estimate).
#'
#'   `measurements` has one row per measurement: `id`, `date`, `marker`
#'   (`"cd4"` for a CD4 count in cells per microlitre, `"vl"` for a viral
#'   load in copies per millilitre; other codes through `markers`) and
#'   `value`, and optionally `below_limit` (`TRUE` for a viral load reported
#'   as below the detection limit) and `detection_limit` (copies per
#'   millilitre), changed through `measurement_columns`. A `value` given as
#'   text such as `"<50"` is a viral load below the limit 50. Rows may come
#'   in any order. Dates may be `Date` objects or ISO strings
#'   (`"2019-03-14"`).
#'
#' @section Register rules: The tables are first read as [read_register()]
#'   reads them (with `mapping`, or a mapping made of the column names and
#'   `markers`; a `register_data` object from [read_register()] may be given
#'   as `people`). A bad measurement row costs that row, never the person:
#'   it is left out, counted, and listed in the person's `problems`, which
#'   holds every problem of the person, not just the first. Each rule is
#'   counted per person in the columns of `report` (and of
#'   [estimate_infections()]) and per register in the table of
#'   `summary()` (rule, rows and people affected, example ids):
#'
#'   * a measurement with a missing date, marker or value is left out
#'     (`n_missing`); one with a value that could not be read, a date before
#'     `earliest_date` (1980) or after `today`, a CD4 count below 0 or above
#'     5000 cells per microlitre, a negative viral load, one between 0
#'     and 10 copies per millilitre not flagged as below the limit (it looks
#'     log10-transformed), one above 1e12 copies per millilitre (more than
#'     any blood holds) or a value that the model's scale of its marker
#'     cannot take (a CD4 count of 0 under a `log` or `log10` scale), is
#'     left out and listed (`n_refused`);
#'   * a doubtful value is kept and named: a viral load of 1e10 copies per
#'     millilitre or more, or a CD4 count above 3600 cells per microlitre
#'     (the plausible ranges of the model's scales, see
#'     [subject_posterior()]), gives the person the status
#'     `"warning: implausible value"` and a message naming the person and
#'     each such measurement (its row, date and value); so does an age,
#'     calendar time or follow-up outside the plausible ranges of
#'     [subject_posterior()]. `register_subjects()` sums these people up in
#'     one warning of class `zentrovaKit_register_warning`;
#'   * a measurement dated up to `window` days (30) before the first
#'     positive test is kept (`n_before_first_positive`): the test was
#'     recorded late, and the lower limit of `w` rises so that the
#'     infection precedes every measurement kept (the subject's origin
#'     moves back to the earliest of them, see the limits); one earlier
#'     than that is left out and listed;
#'   * a measurement dated after the start of treatment is left out
#'     (`n_after_treatment`): treatment changes both markers; one taken on
#'     the day treatment starts is kept, as it shows the untreated state;
#'   * a viral load below the detection limit (flagged in `below_limit`,
#'     written as `"<limit"` or a below-limit word, 0, or a value below the
#'     limit) gets `vl_below_limit` times the limit (`n_below_limit`), the
#'     limit written in the value (`"<20"`) first, then the
#'     `detection_limit` column, then `vl_detection_limit`;
#'   * an arrival date that could not be read, lies after `today` or before
#'     the birth date costs only `prob_before_arrival` (`NA`, the reason in
#'     `problems`); an arrival known to the year or month gives the
#'     probability averaged over an arrival uniform in that interval;
#'   * a categorical covariate that is missing or unknown (`NA`, or one of
#'     the mapping's `unknown_levels` such as `"Unknown"`) is integrated
#'     over: the person's posterior is the mixture over the model's levels,
#'     each weighted by `level_weights` (by default the register's own
#'     frequencies among the people whose level is known, reported in
#'     `level_weights`) and by how well it explains the person's data: with
#'     `p_L(w | y)` the posterior under level `L` and `m_L` its marginal
#'     likelihood, the mixture is `sum_L a_L m_L p_L(w | y) / sum_L a_L
#'     m_L`. It is computed as the mixture over the model's draws is (see
#'     [infection_time()]), one component per level (and per draw);
#'   * these leave the person without an estimate (status
#'     `"error: register"`, every reason in `message`): a missing or
#'     unreadable first positive test, age or birth date; an age at the
#'     first positive test below 0 or above 110, or below `min_age`; a
#'     level the model does not have, or a table without the covariate's
#'     column; a first positive test or treatment start outside
#'     `earliest_date` to `today`; a last negative test on or after the
#'     first positive one (one known to a year or month limits `w` by the
#'     start of its interval); an identifier that appears twice in
#'     `people`; no usable measurement;
#'   * measurements of identifiers that are not in `people` (compared as
#'     trimmed text) are counted in `unmatched`, and a warning of class
#'     `zentrovaKit_register_warning` names them, quoted.
#'
#' @section Limits of w: `w` is the time from infection to the first
#'   positive test. Its lower limit is 0; its upper limit, per person, is
#'   the smallest of
#'
#'   * the time back to the age `min_age`, the youngest plausible age at
#'     infection (12 years by default, as for [infection_times()]: an
#'     infection before it is not plausible for the sexual and injecting
#'     transmission that registers of adults record; set 0 for perinatal
#'     infections);
#'   * the time back to the last negative test, where there is one;
#'   * `upper`, a cap you may set (none by default).
#'
#'   The upper limit used and the reason (`"min_age"`, `"last_negative"` or
#'   `"upper"`) are reported. The first two are natural bounds: posterior
#'   mass piled against them is what the data and the bound say, not a
#'   fault, and gives no warning. Mass piled against the cap `upper` is cut
#'   off by a choice: [infection_time()] and [estimate_infections()] warn
#'   about it (class `zentrovaKit_limit_warning`). A person younger than
#'   `min_age` is an error.
#'
#' @param people,measurements Data frames: the register's people and their
#'   measurements (see [register_subjects()], section "The two tables").
#' @param model An [infection_model()], such as [example_model].
#' @param people_columns,measurement_columns Named character vectors that
#'   map the roles above to the tables' column names, for example
#'   `c(id = "patient_id", first_positive = "diagnosis_date")`; roles not
#'   given keep their default names.
#' @param markers Named character vector: the codes of the `marker` column
#'   for CD4 counts and viral loads.
#' @param vl_detection_limit The detection limit of the viral-load assay
#'   (copies per millilitre), used where the `detection_limit` column is
#'   missing or empty.
#' @param vl_below_limit The value given to a viral load below the
#'   detection limit, as a fraction of the limit (by default half of it).
#' @param min_age The youngest plausible age at infection, in years (see
#'   the limits).
#' @param upper `NULL` (no cap) or a cap on the upper limit of `w`, in
#'   years.
#' @param earliest_date,today The range of plausible dates of tests,
#'   measurements and treatment.
#' @param window Days before the first positive test within which a
#'   measurement is kept (see the rules).
#' @param mapping `NULL`, a [register_mapping()] or the path of a mapping
#'   file: how the tables are read. Roles given in `people_columns` and
#'   `measurement_columns` override its column names.
#' @param level_weights The weights of the model's levels for people whose
#'   level of a categorical covariate is unknown, a setting of the run:
#'
#'   * `NULL` or `"register"` (the default): the frequencies of the levels
#'     among the people of the register given to this call whose level is
#'     known. They depend on the people in the call: the same person
#'     estimated in another batch (a quarter of the register) can move by
#'     days. For batches, give one of the others;
#'   * a reference table of people: a data frame with the covariates'
#'     columns (`gender`, `region`, `transmission`) holding the model's
#'     levels, or a [read_register()] result, such as the whole register or
#'     last year's: the frequencies among its people;
#'   * the estimates (or [register_subjects()] result) of an earlier run:
#'     the weights it used, so that a later batch uses the same;
#'   * `"equal"`: the same weight for every level;
#'   * a list named by categorical covariates: for each, the weights of the
#'     model's levels (named by level, scaled to sum to 1). Covariates it
#'     leaves out take the register's frequencies.
#'
#'   The weights used, with their source (`"register"`, `"reference"`,
#'   `"equal"`, `"given"` or `"given and register"`) in the attribute
#'   `"source"`, are in the result's `level_weights` and, for a database
#'   run, in its results table's settings.
#' @param .build_subjects Internal: `FALSE` applies the rules only (see
#'   [check_register()]).
#' @param x,object A `register_subjects` object.
#' @param ... Ignored.
#' @return An object of class `register_subjects`, a list of
#'   * `subjects`: a list with one element per row of `people`, in that
#'     order, named by `id`: a [subject_posterior()] object, or `NULL` for a
#'     person without one. Each subject carries the attributes `"id"`,
#'     `"origin"` (the date of the first positive test), `"limits"`,
#'     `"upper_limit_reason"`, `"arrival_years"` (years from arrival to the
#'     first positive test, or `NA`), where known `"w_true"`, and, for a
#'     model with draws, `"draws"` (the model's draws under the subject's
#'     parameter names, see [subject_parameters()]); [infection_time()]
#'     uses the limits and the draws and prints the dates.
#'   * `report`: a data frame with one row per person: `id`,
#'     `first_positive`, `status` (`"ok"`, `"warning: <kinds>"` or
#'     `"error: register"`),
#'     `message`, `n_cd4`, `n_vl` (measurements used), `n_missing`,
#'     `n_after_treatment`, `n_below_limit`, `lower_limit`, `upper_limit`,
#'     `upper_limit_reason`, `arrival_years`, `w_true` and
#'     `infection_date_true` (`NA` where unknown);
#'   * `unmatched`: a data frame of the identifiers of `measurements` that
#'     are not in `people` and their numbers of rows;
#'   * `rules`: the per-rule table that `summary()` prints;
#'   * `level_weights`: the weights of the levels used for unknown levels.
#'
#'   The report also has `problems` (every problem of the person, `NA` when
#'   none), `n_refused` and `n_before_first_positive`; `lower_limit` is the
#'   time back to the earliest measurement kept (0 without one before the
#'   first positive test).
#' @seealso [estimate_infections()] for the dated estimates of a register.
#' @export
#' @examples
#' people <- example_people[1:5, ]
#' measurements <- example_measurements[example_measurements$id %in% people$id, ]
#' reg <- register_subjects(people, measurements, example_model)
#' reg
#' reg$report
#' infection_time(reg$subjects[[1]])
register_subjects <- with_rule_defaults(function(people, measurements,
                                                  model,
                                                  .build_subjects = TRUE) {
  settings <- register_settings(model, markers, vl_detection_limit,
                                vl_below_limit, min_age, upper,
                                earliest_date, today, window, level_weights)
  settings$build_subjects <- .build_subjects
  tables <- register_tables(people, measurements, people_columns,
                            measurement_columns, settings$markers, mapping)
  settings$level_weights <- register_level_weights(settings$model,
                                                   tables$people,
                                                   level_weights)
  model_use_warnings(settings$model, tables$people)
  built <- build_chunk(tables$people, tables$measurements, settings,
                       duplicated_ids(tables$people$id))
  if (nrow(tables$unmatched) > 0) unmatched_warning(tables$unmatched)
  report <- built$report
  warned <- startsWith(report$status, "warning")
  if (any(warned)) {
    zk_warning("register_warning", "register", sum(warned), " of ",
               nrow(report), " people have doubtful values, kept (see the ",
               "status and message columns of $report): ",
               name_list(report$message[warned], 3))
  }
  subjects <- built$subjects
  names(subjects) <- report$id
  structure(list(subjects = subjects, report = report,
                 unmatched = tables$unmatched,
                 rules = register_rule_table(built$rules, report$id,
                                             tables),
                 level_weights = settings$level_weights),
            class = "register_subjects")
})

#' Check a register without estimating it
#'
#' Applies the register rules of [register_subjects()] to every person and
#' reports them, without building the model inputs: the quick look at an
#' export before it is estimated. The report is that of
#' [register_subjects()] (`status` `"ok"` means the person can be
#' estimated), with the same per-rule table.
#'
#' @inheritParams register_subjects
#' @param x A `register_check` object.
#' @return An object of class `register_check`: a list of `report`,
#'   `unmatched`, `rules` and `level_weights`, as for [register_subjects()];
#'   `summary()` prints the per-rule table.
#' @seealso [read_register()], [register_subjects()],
#'   [estimate_infections()].
#' @export
#' @examples
#' dir <- system.file("extdata", "messy_export", package = "zentrovaKit")
#' reg <- read_register(file.path(dir, "cases.csv"),
#'                      file.path(dir, "labs.csv"),
#'                      file.path(dir, "mapping.json"))
#' chk <- check_register(reg, model = example_model,
#'                       today = as.Date("2026-12-21"))
#' summary(chk)
check_register <- function(people, measurements, model, ...) {
  out <- register_subjects(people, measurements, model, ...,
                           .build_subjects = FALSE)
  out$subjects <- NULL
  class(out) <- "register_check"
  out
}

#' @rdname check_register
#' @export
print.register_check <- function(x, ...) {
  r <- x$report
  # A person whose values are doubtful can be estimated too.
  ok <- !startsWith(r$status, "error")
  cat(sprintf("Register check: %d people, %d can be estimated, %d cannot\n",
              nrow(r), sum(ok), sum(!ok)))
  for (i in utils::head(which(r$status != "ok"), 5)) {
    cat("  ", dQuote(r$id[i], FALSE), ": ", r$message[i], "\n", sep = "")
  }
  shown <- sum(r$status != "ok")
  if (shown > 5) cat(sprintf("  ... and %d more (see $report)\n", shown - 5))
  invisible(x)
}

#' @rdname check_register
#' @param object A `register_check` object.
#' @export
summary.register_check <- function(object, ...) {
  summary.register_subjects(object)
}

#' @rdname register_subjects
#' @export
summary.register_subjects <- function(object, ...) {
  structure(list(people = nrow(object$report),
                 ok = sum(!startsWith(object$report$status, "error")),
                 rules = object$rules),
            class = "summary.register_subjects")
}

#' @rdname register_subjects
#' @export
print.summary.register_subjects <- function(x, ...) {
  cat(sprintf("Register check: %d people, %d pass the rules\n", x$people,
              x$ok))
  print_rule_table(x$rules)
  invisible(x)
}

#' @rdname register_subjects
#' @export
print.register_subjects <- function(x, ...) {
  r <- x$report
  # A person whose row warns has a subject too.
  has <- !startsWith(r$status, "error")
  ok <- r$status == "ok"
  cat(sprintf("Register subjects: %d people, %d with a subject, %d without\n",
              nrow(r), sum(has), sum(!has)))
  cat(sprintf("  measurements used: %d CD4 counts, %d viral loads; left out: %d missing, %d after treatment start; %d viral loads below the detection limit\n",
              sum(r$n_cd4, na.rm = TRUE), sum(r$n_vl, na.rm = TRUE),
              sum(r$n_missing, na.rm = TRUE),
              sum(r$n_after_treatment, na.rm = TRUE),
              sum(r$n_below_limit, na.rm = TRUE)))
  if (nrow(x$unmatched) > 0) {
    cat(sprintf("  %d identifiers of measurements are not in people\n",
                nrow(x$unmatched)))
  }
  for (i in utils::head(which(!ok), 5)) {
    cat("  ", r$id[i], ": ", r$message[i], "\n", sep = "")
  }
  if (sum(!ok) > 5) cat(sprintf("  ... and %d more (see $report)\n",
                                sum(!ok) - 5))
  invisible(x)
}

# The people of a set (a whole register or one chunk) through the rules
# and into subjects, a chunk at once: a list by person of the subject (NULL
# for a person without one), each handed to `each`, and with
# `each = identity` every person's row as columns in the attribute
# "columns" (chunk_columns()).
for_each_person <- function(people, measurements, settings, dup,
                            each = identity) {
  # Plain lists of columns with dates as plain day numbers: indexing a
  # Date column dispatches on every call.
  people <- lapply(as.list(people), function(x) if (inherits(x, "Date"))
    unclass(x) else x)
  measurements <- lapply(as.list(measurements), function(x)
    if (inherits(x, "Date")) unclass(x) else x)
  built <- if (length(people$id) == 0) {
    list(subjects = list(), columns = lapply(
      person_columns_prototype(), function(x) {
        if (is.matrix(x)) x[integer(0), , drop = FALSE] else x[integer(0)]
      }))
  } else {
    chunk_people(chunk_rules(people, measurements, settings, dup), settings)
  }
  out <- lapply(built$subjects, function(s) each(list(subject = s)))
  if (identical(each, identity)) attr(out, "columns") <- built$columns
  out
}

# The register's rules and model inputs for one chunk at a time, as a
# batch worker takes them (register_worker()): built here so that the
# closure carries the settings and the duplicated ids only.
register_chunk_builder <- function(settings, dup) {
  settings$input_layout <- run_input_layout(settings)
  force(dup)
  function(people, measurements) {
    for_each_person(people, measurements, settings, dup, identity)
  }
}

build_chunk <- function(people, measurements, settings, dup) {
  # Doubtful values are in each person's row (person_subject()).
  built <- for_each_person(people, measurements, settings, dup, identity)
  cols <- attr(built, "columns")
  report <- columns_frame(cols, register_report_columns)
  report$first_positive <- as.Date(report$first_positive,
                                   origin = "1970-01-01")
  report$infection_date_true <- as.Date(report$infection_date_true,
                                        origin = "1970-01-01")
  list(subjects = lapply(built, `[[`, "subject"), report = report,
       rules = cols$rules)
}
