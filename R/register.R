# Register tables to subjects: column mapping, register rules, limits of w.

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
#' @section Register rules: Each rule is counted per person and reported in
#'   the columns of `report` (and of [estimate_infections()]):
#'
#'   * a measurement with a missing date, marker or value is left out
#'     (`n_missing`);
#'   * a measurement dated after the start of treatment is left out
#'     (`n_after_treatment`): treatment changes both markers; one taken on
#'     the day treatment starts is kept;
#'   * a viral load below the detection limit (flagged in `below_limit`,
#'     written as `"<limit"`, 0, or a value below the limit) gets
#'     `vl_below_limit` times the limit (`n_below_limit`), the limit taken
#'     from the `detection_limit` column where it is given and from
#'     `vl_detection_limit` otherwise;
#'   * these are errors for the person (no subject, the row says why):
#'     a measurement dated before the first positive test; an unknown
#'     marker code or level of a categorical covariate; a CD4 count below 0
#'     or above 5000 cells per microlitre; a negative viral load, or one
#'     between 0 and 10 copies per millilitre that is not flagged as below
#'     the limit (it looks log10-transformed); an age at the first positive
#'     test below 0 or above 110; a date of a test, measurement or treatment
#'     start before `earliest_date` (1980) or after `today` (arrival dates
#'     are checked against `today` and the birth date only); a last negative
#'     test on or after the first positive one; a missing first positive
#'     test, age, or level; an identifier that appears twice in `people`;
#'   * a person left with no usable measurement gets an error row that
#'     gives the counts;
#'   * measurements of identifiers that are not in `people` are counted in
#'     `unmatched`, and a warning of class `zentrovaKit_register_warning`
#'     names them.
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
#'   measurements (see the section on the tables).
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
#' @param x A `register_subjects` object.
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
#'     `first_positive`, `status` (`"ok"` or `"error: register"`),
#'     `message`, `n_cd4`, `n_vl` (measurements used), `n_missing`,
#'     `n_after_treatment`, `n_below_limit`, `lower_limit`, `upper_limit`,
#'     `upper_limit_reason`, `arrival_years`, `w_true` and
#'     `infection_date_true` (`NA` where unknown);
#'   * `unmatched`: a data frame of the identifiers of `measurements` that
#'     are not in `people` and their numbers of rows.
#' @seealso [estimate_infections()] for the dated estimates of a register.
#' @export
#' @examples
#' people <- example_people[1:5, ]
#' measurements <- example_measurements[example_measurements$id %in% people$id, ]
#' reg <- register_subjects(people, measurements, example_model)
#' reg
#' reg$report
#' infection_time(reg$subjects[[1]])
register_subjects <- function(people, measurements, model,
                              people_columns = NULL,
                              measurement_columns = NULL,
                              markers = c(cd4 = "cd4", vl = "vl"),
                              vl_detection_limit = 50, vl_below_limit = 0.5,
                              min_age = 12, upper = NULL,
                              earliest_date = as.Date("1980-01-01"),
                              today = Sys.Date()) {
  settings <- register_settings(model, markers, vl_detection_limit,
                                vl_below_limit, min_age, upper,
                                earliest_date, today)
  tables <- register_tables(people, measurements, people_columns,
                            measurement_columns)
  built <- build_chunk(tables$people, tables$measurements, settings,
                       duplicated_ids(tables$people$id))
  if (nrow(tables$unmatched) > 0) unmatched_warning(tables$unmatched)
  report <- built$report
  subjects <- built$subjects
  names(subjects) <- report$id
  structure(list(subjects = subjects, report = report,
                 unmatched = tables$unmatched),
            class = "register_subjects")
}

#' @rdname register_subjects
#' @export
print.register_subjects <- function(x, ...) {
  r <- x$report
  ok <- r$status == "ok"
  cat(sprintf("Register subjects: %d people, %d with a subject, %d without\n",
              nrow(r), sum(ok), sum(!ok)))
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

register_error <- function(...) zk_error("register", ...)

default_people_columns <- c(
  id = "id", first_positive = "first_positive", birth_date = "birth_date",
  age = "age", gender = "gender", region = "region",
  transmission = "transmission", arrival = "arrival",
  last_negative = "last_negative", treatment_start = "treatment_start",
  infection_date_true = "infection_date_true")
default_measurement_columns <- c(
  id = "id", date = "date", marker = "marker", value = "value",
  below_limit = "below_limit", detection_limit = "detection_limit")

column_map <- function(given, defaults, name) {
  if (is.null(given)) return(defaults)
  if (!is.character(given) || is.null(names(given)) ||
      any(!(names(given) %in% names(defaults)))) {
    register_error(name, " must be a named character vector with names ",
                   "from ", name_list(names(defaults)), ", not ",
                   if (is.character(given) && !is.null(names(given)))
                     name_list(setdiff(names(given), names(defaults)))
                   else shape_text(given))
  }
  defaults[names(given)] <- given
  defaults
}

# The tables reduced to their standard columns, with the measurement rows
# of people not in the register set aside.
register_tables <- function(people, measurements, people_columns,
                            measurement_columns) {
  pc <- column_map(people_columns, default_people_columns, "people_columns")
  mc <- column_map(measurement_columns, default_measurement_columns,
                   "measurement_columns")
  take <- function(data, map, table, required) {
    if (!is.data.frame(data)) {
      register_error(table, " must be a data frame, not ", shape_text(data))
    }
    missing <- setdiff(required, names(map)[map %in% names(data)])
    if (length(missing) > 0) {
      register_error(table, " has no column \"", map[[missing[1]]],
                     "\" (", missing[1], "): its columns are ",
                     name_list(names(data)), "; name the right one with ",
                     table, "_columns = c(", missing[1], " = \"...\")")
    }
    present <- names(map)[map %in% names(data)]
    out <- lapply(present, function(role) {
      v <- data[[map[[role]]]]
      if (is.factor(v)) v <- as.character(v)
      # Only plain vectors: a column holding a list or a call would be
      # evaluated or mangled by the data frame code below.
      if (!is.atomic(v) || !is.null(dim(v)) || length(v) != nrow(data)) {
        register_error(table, " column \"", map[[role]], "\" (", role,
                       ") must be a vector with one value per row, not ",
                       shape_text(v))
      }
      v
    })
    names(out) <- present
    frame(out)
  }
  p_required <- c("id", "first_positive")
  people <- take(people, pc, "people", p_required)
  if (!any(c("birth_date", "age") %in% names(people))) {
    register_error("people has neither a column \"", pc[["birth_date"]],
                   "\" (birth_date) nor \"", pc[["age"]], "\" (age): one ",
                   "of them is needed for the age at the first positive ",
                   "test")
  }
  measurements <- take(measurements, mc, "measurements",
                       c("id", "date", "marker", "value"))
  people$id <- as.character(people$id)
  measurements$id <- as.character(measurements$id)
  known <- measurements$id %in% people$id
  if (all(known)) {
    unmatched <- data.frame(id = character(0), rows = integer(0))
  } else {
    counts <- table(measurements$id[!known], useNA = "ifany")
    unmatched <- data.frame(id = names(counts), rows = as.integer(counts),
                            stringsAsFactors = FALSE)
    measurements <- measurements[known, , drop = FALSE]
  }
  list(people = people, measurements = measurements, unmatched = unmatched,
       columns = list(people = pc, measurements = mc))
}

unmatched_warning <- function(unmatched) {
  warning(warningCondition(sprintf(
    "%d identifiers of measurements are not in people (%d rows left out): %s",
    nrow(unmatched), sum(unmatched$rows), name_list(unmatched$id, 10)),
    class = c("zentrovaKit_register_warning", "zentrovaKit_warning"),
    call = NULL))
}

register_settings <- function(model, markers, vl_detection_limit,
                              vl_below_limit, min_age, upper,
                              earliest_date, today) {
  model <- as_infection_model(model)
  if (!is.character(markers) || length(markers) != 2 ||
      !setequal(names(markers), c("cd4", "vl")) || anyNA(markers) ||
      markers[["cd4"]] == markers[["vl"]]) {
    register_error("markers must name the two distinct codes of the ",
                   "marker column, c(cd4 = \"cd4\", vl = \"vl\"), not ",
                   shape_text(markers))
  }
  number <- function(x, name, what, lo, hi = Inf) {
    if (!is.numeric(x) || length(x) != 1 || is.na(x) || x < lo || x > hi) {
      register_error(name, " must be a single number ", what, ", not ",
                     if (is.numeric(x) && length(x) == 1) format(x) else
                       shape_text(x))
    }
    as.double(x)
  }
  date <- function(x, name) {
    d <- parse_dates(x)
    if (length(x) != 1 || is.na(d)) {
      register_error(name, " must be a single date, not ", shape_text(x))
    }
    d
  }
  settings <- list(
    model = model, layout = model_layout(model), markers = markers,
    vl_detection_limit = number(vl_detection_limit, "vl_detection_limit",
                                "of copies/mL (> 0)", 1e-12),
    vl_below_limit = number(vl_below_limit, "vl_below_limit",
                            "between 0 and 1 (a fraction of the limit)",
                            1e-12, 1),
    min_age = number(min_age, "min_age",
                          "of years between 0 and 110", 0, 110),
    upper = if (is.null(upper)) Inf else
      number(upper, "upper", "of years (> 0) or NULL for no cap", 1e-12),
    earliest_date = date(earliest_date, "earliest_date"),
    today = date(today, "today"),
    origin_date = as.Date(sprintf("%04d-01-01",
                                  as.integer(model$calendar_origin))))
  # The model's draws under the names of a subject's parameters, mapped
  # once for every person.
  if (!is.null(model$draws)) {
    settings$draws <- subject_draws_of_model(model$draws, model)
  }
  settings
}

# Dates from Date objects or ISO strings; anything else is NA.
parse_dates <- function(x) {
  if (inherits(x, "Date")) return(x)
  if (inherits(x, "POSIXt")) return(as.Date(x))
  if (is.character(x)) {
    ok <- !is.na(x) & grepl("^[0-9]{4}-[0-9]{2}-[0-9]{2}$", x)
    out <- rep(as.Date(NA), length(x))
    out[ok] <- as.Date(x[ok], format = "%Y-%m-%d")
    return(out)
  }
  if (is.logical(x) && all(is.na(x))) return(rep(as.Date(NA), length(x)))
  rep(as.Date(NA), length(x))
}

years_between <- function(from, to) (as.numeric(to) - as.numeric(from)) / 365.25

fmt_value <- function(x) {
  if (inherits(x, "Date")) return(format(x))
  if (is.character(x)) return(dQuote(x, FALSE))
  format(x)
}

duplicated_ids <- function(id) unique(id[duplicated(id) & !is.na(id)])

# Builds the people of a set (a whole register or one chunk) one at a
# time and hands each to `each`, so that a caller that does not keep the
# subjects never holds more than one. Returns the results of `each`.
for_each_person <- function(people, measurements, settings, dup, each,
                            validate = TRUE) {
  n <- nrow(people)
  ids <- unique(people$id[!is.na(people$id)])
  rows <- split(seq_len(nrow(measurements)),
                factor(measurements$id, levels = ids))
  # By position: looking a name up in a long list scans it.
  where <- match(people$id, ids)
  # Plain lists of columns: indexing them is far cheaper than indexing
  # data frames row by row.
  people <- as.list(people)
  measurements <- as.list(measurements)
  out <- vector("list", n)
  for (i in seq_len(n)) {
    id <- people$id[i]
    m_rows <- if (is.na(id)) NULL else rows[[where[i]]]
    if (is.null(m_rows)) m_rows <- integer(0)
    person <- lapply(people, `[`, i)
    meas <- lapply(measurements, `[`, m_rows)
    built <- build_person(person, meas, settings,
                          duplicated_id = !is.na(id) && id %in% dup,
                          validate = validate)
    out[[i]] <- each(built)
  }
  out
}

build_chunk <- function(people, measurements, settings, dup) {
  built <- for_each_person(people, measurements, settings, dup, identity)
  report <- rows_to_frame(lapply(built, `[[`, "info"), names(empty_info()),
                          empty_info())
  report$first_positive <- as.Date(report$first_positive,
                                   origin = "1970-01-01")
  report$infection_date_true <- as.Date(report$infection_date_true,
                                        origin = "1970-01-01")
  list(subjects = lapply(built, `[[`, "subject"), report = report)
}

# One person: list(subject = subject or NULL, info = report row as list).
# The report row of a person before anything is known; it fixes the type
# of every column.
empty_info <- function(id = NA_character_) {
  list(id = as.character(id), first_positive = NA_real_, status = "ok",
       message = NA_character_, n_cd4 = 0L, n_vl = 0L, n_missing = 0L,
       n_after_treatment = 0L, n_below_limit = 0L, lower_limit = 0,
       upper_limit = NA_real_, upper_limit_reason = NA_character_,
       arrival_years = NA_real_, w_true = NA_real_,
       infection_date_true = NA_real_)
}

build_person <- function(person, meas, settings, duplicated_id = FALSE,
                         validate = TRUE) {
  info <- empty_info(person$id)
  tryCatch(person_subject(person, meas, settings, info, duplicated_id,
                          validate),
           error = function(e) {
             info <- e$info %||% info
             info$status <- paste0("error: ", condition_kind(e))
             info$message <- conditionMessage(e)
             list(subject = NULL, info = info)
           })
}

`%||%` <- function(a, b) if (is.null(a)) b else a


# The register rules for one person; stops with a register error naming the
# person, the column, the value and what was expected.
person_subject <- function(person, meas, settings, info, duplicated_id,
                           validate) {
  id <- info$id
  # The report row so far travels with the error, so that the counts made
  # before it are kept.
  fail <- function(...) {
    who <- paste0("person ", if (is.na(id)) "with a missing id" else
      dQuote(id, FALSE))
    e <- errorCondition(paste0(who, ": ", ...), kind = "register",
                        info = info, call = NULL,
                        class = c("zentrovaKit_register_error",
                                  "zentrovaKit_error"))
    stop(e)
  }
  if (is.na(id)) fail("the id is missing")
  if (duplicated_id) {
    fail("the id appears more than once in people; each person needs one ",
         "row")
  }
  today <- settings$today
  earliest <- settings$earliest_date
  get_date <- function(role, required = FALSE, check_range = TRUE) {
    raw <- person[[role]]
    if (is.null(raw) || is.na(raw)) {
      if (required) fail(role, " is missing")
      return(as.Date(NA))
    }
    d <- parse_dates(raw)
    if (is.na(d)) {
      fail(role, " is ", fmt_value(raw), ": expected a Date or an ISO date ",
           "such as \"2019-03-14\"")
    }
    if (as.numeric(d) > as.numeric(today) ||
        (check_range && as.numeric(d) < as.numeric(earliest))) {
      fail(role, " is ", format(d), ": expected a date from ",
           if (check_range) format(earliest) else "the birth date", " to ",
           format(today))
    }
    d
  }
  fp <- get_date("first_positive", required = TRUE)
  info$first_positive <- as.numeric(fp)
  true_date <- get_date("infection_date_true", check_range = FALSE)
  if (!is.na(true_date)) {
    info$infection_date_true <- as.numeric(true_date)
    info$w_true <- years_between(true_date, fp)
  }

  birth <- get_date("birth_date", check_range = FALSE)
  if (!is.na(birth)) {
    age <- years_between(birth, fp)
    age_text <- function() {
      paste0("birth_date ", format(birth), " gives the age ",
             format(age, digits = 4))
    }
  } else {
    age <- person[["age"]]
    if (is.null(age) || is.na(age)) {
      fail("the age is missing: give birth_date or age (years at the ",
           "first positive test)")
    }
    if (!is.numeric(age)) fail("age is ", fmt_value(age), ": expected a ",
                               "number of years")
    age_text <- function() paste0("age is ", format(age))
  }
  if (age < 0 || age > 110) {
    fail(age_text(), " at the first positive test: expected 0 to 110 years")
  }

  levels <- list()
  for (role in names(settings$model$covariates)) {
    v <- person[[role]]
    lv <- settings$model$covariates[[role]]
    if (is.null(v) || is.na(v)) {
      fail(role, " is missing: expected one of ", name_list(dQuote(lv, FALSE)))
    }
    v <- as.character(v)
    if (!(v %in% lv)) {
      fail(role, " is ", dQuote(v, FALSE), ", not a level of the model: ",
           "expected one of ", name_list(dQuote(lv, FALSE)))
    }
    levels[[role]] <- v
  }

  last_negative <- get_date("last_negative")
  if (!is.na(last_negative) && last_negative >= fp) {
    fail("last_negative is ", format(last_negative), ", not before the ",
         "first positive test on ", format(fp))
  }
  arrival <- get_date("arrival", check_range = FALSE)
  if (!is.na(arrival)) {
    if (!is.na(birth) && arrival < birth) {
      fail("arrival is ", format(arrival), ", before the birth date ",
           format(birth))
    }
    info$arrival_years <- years_between(arrival, fp)
  }
  treatment <- get_date("treatment_start")

  # Limits of w: the natural bounds, then the cap.
  if (age < settings$min_age) {
    fail("the age at the first positive test, ", format(age, digits = 4),
         ", is below min_age = ", format(settings$min_age),
         " (set min_age = 0 for perinatal infections)")
  }
  bounds <- c(min_age = age - settings$min_age,
              last_negative = if (is.na(last_negative)) Inf else
                years_between(last_negative, fp),
              upper = settings$upper)
  pick <- which.min(bounds)
  info$upper_limit <- unname(bounds[pick])
  info$upper_limit_reason <- names(bounds)[pick]
  if (!(info$upper_limit > 0)) {
    fail("the upper limit of w is 0 (", names(bounds)[pick], "): there ",
         "is no time left for the infection")
  }

  m <- register_measurements(meas, fp, treatment, settings, fail)
  info$n_missing <- m$n_missing
  info$n_after_treatment <- m$n_after_treatment
  info$n_below_limit <- m$n_below_limit
  info$n_cd4 <- length(m$cd4_time)
  info$n_vl <- length(m$vl_time)
  if (info$n_cd4 + info$n_vl == 0) {
    fail("no usable measurement (", length(meas$id), " rows in measurements",
         if (m$n_missing > 0) sprintf(", %d with a missing value",
                                      m$n_missing),
         if (m$n_after_treatment > 0)
           sprintf(", %d after treatment start on %s", m$n_after_treatment,
                   format(treatment)), ")")
  }

  calendar <- years_between(settings$origin_date, fp)
  model <- settings$model
  inputs <- person_subject_inputs(
    model, settings$layout, age, calendar, levels,
    m$cd4_time, apply_scale(m$cd4_value, model$scales[["cd4"]]),
    m$vl_time, apply_scale(m$vl_value, model$scales[["vl"]]))
  # The estimation validates the subject itself (infection_time()), so the
  # chunked path skips doing it twice.
  subject <- if (!validate) inputs else
    tryCatch(validate_subject(inputs), error = function(e) {
      fail("the subject could not be built: ", conditionMessage(e))
    })
  attr(subject, "id") <- id
  attr(subject, "origin") <- fp
  attr(subject, "limits") <- c(lower = 0, upper = info$upper_limit)
  attr(subject, "upper_limit_reason") <- info$upper_limit_reason
  attr(subject, "arrival_years") <- info$arrival_years
  if (!is.na(info$w_true)) attr(subject, "w_true") <- info$w_true
  if (!is.null(settings$draws)) attr(subject, "draws") <- settings$draws
  list(subject = subject, info = info)
}

# The usable measurements of one person, sorted by date, with the counts of
# the rules applied.
register_measurements <- function(meas, fp, treatment, settings, fail) {
  n <- length(meas$id)
  value <- meas$value
  flagged <- if (is.null(meas$below_limit)) rep(FALSE, n) else
    as.logical(meas$below_limit) %in% TRUE
  limit <- if (is.null(meas$detection_limit)) rep(NA_real_, n) else
    suppressWarnings(as.numeric(meas$detection_limit))
  if (is.character(value)) {
    txt <- trimws(value)
    below_text <- !is.na(txt) & startsWith(txt, "<")
    from_text <- suppressWarnings(as.numeric(sub("^<\\s*", "", txt)))
    bad <- which(!is.na(txt) & txt != "" & is.na(from_text))
    if (length(bad) > 0) {
      fail("value ", dQuote(value[bad[1]], FALSE), " on ",
           fmt_value(meas$date[bad[1]]), " is not a number")
    }
    limit[below_text] <- from_text[below_text]
    flagged <- flagged | below_text
    value <- ifelse(below_text, NA_real_, from_text)
  } else if (!is.numeric(value) && !all(is.na(value))) {
    fail("the value column holds ", typeof(value), " values: expected ",
         "numbers")
  }
  value <- as.double(value)
  limit[is.na(limit)] <- settings$vl_detection_limit
  marker <- as.character(meas$marker)
  date_raw <- meas$date
  date <- parse_dates(date_raw)
  missing <- is.na(date_raw) | is.na(marker) | (is.na(value) & !flagged)
  bad_date <- which(!missing & is.na(date))
  if (length(bad_date) > 0) {
    fail("measurement date ", fmt_value(date_raw[bad_date[1]]),
         ": expected a Date or an ISO date such as \"2019-03-14\"")
  }
  codes <- settings$markers
  unknown <- which(!missing & !(marker %in% codes))
  if (length(unknown) > 0) {
    fail("marker ", dQuote(marker[unknown[1]], FALSE), " on ",
         format(date[unknown[1]]), " is not a known code: expected ",
         dQuote(codes[["cd4"]], FALSE), " (CD4) or ",
         dQuote(codes[["vl"]], FALSE), " (viral load)")
  }
  use <- !missing
  # Days as plain numbers: comparisons of Date objects dispatch on every call.
  day <- as.numeric(date)
  out_of_range <- which(use & (day < as.numeric(settings$earliest_date) |
                                 day > as.numeric(settings$today)))
  if (length(out_of_range) > 0) {
    fail("measurement date ", format(date[out_of_range[1]]),
         ": expected a date from ", format(settings$earliest_date), " to ",
         format(settings$today))
  }
  early <- which(use & day < as.numeric(fp))
  if (length(early) > 0) {
    fail("a ", marker_label(marker[early[1]], codes), " is dated ",
         format(date[early[1]]), ", before the first positive test on ",
         format(fp), ": expected dates on or after it")
  }
  is_cd4 <- use & marker == codes[["cd4"]]
  is_vl <- use & marker == codes[["vl"]]
  bad_cd4 <- which(is_cd4 & (flagged | value < 0 | value > 5000))
  if (length(bad_cd4) > 0) {
    i <- bad_cd4[1]
    fail("CD4 count ", if (flagged[i]) "flagged below a limit" else
      format(value[i]), " on ", format(date[i]), ": expected 0 to 5000 ",
      "cells per microlitre")
  }
  bad_vl <- which(is_vl & !flagged & value < 0)
  if (length(bad_vl) > 0) {
    fail("viral load ", format(value[bad_vl[1]]), " on ",
         format(date[bad_vl[1]]), ": expected copies per millilitre, not ",
         "a negative number")
  }
  looks_log <- which(is_vl & !flagged & value > 0 & value < 10)
  if (length(looks_log) > 0) {
    fail("viral load ", format(value[looks_log[1]]), " on ",
         format(date[looks_log[1]]), " looks log10-transformed: expected ",
         "copies per millilitre (the model applies its own scale); flag a ",
         "value below the detection limit in below_limit")
  }
  below <- is_vl & (flagged | value == 0 | value < limit)
  value[below] <- settings$vl_below_limit * limit[below]
  after <- use & !is.na(treatment) & day > as.numeric(treatment)
  keep_cd4 <- which(is_cd4 & !after)
  keep_vl <- which(is_vl & !after)
  keep_cd4 <- keep_cd4[order(day[keep_cd4])]
  keep_vl <- keep_vl[order(day[keep_vl])]
  list(cd4_time = years_between(fp, day[keep_cd4]),
       cd4_value = value[keep_cd4],
       vl_time = years_between(fp, day[keep_vl]),
       vl_value = value[keep_vl],
       n_missing = sum(missing), n_after_treatment = sum(after),
       n_below_limit = sum(below & !after))
}

marker_label <- function(code, codes) {
  if (code == codes[["cd4"]]) "CD4 count" else "viral load"
}

# Whether `upper` is a register person's natural upper limit of w (min_age
# or the last negative test): mass piled against it is what the data and
# the bound say, not a cut, so infection_time() does not warn of it.
natural_register_limit <- function(subject, upper) {
  own <- attr(subject, "limits")
  reason <- attr(subject, "upper_limit_reason")
  !is.null(own) && !is.null(reason) && reason != "upper" &&
    isTRUE(upper == own[["upper"]])
}

# The dates of a register person's estimate, below the years.
print_dates <- function(x) {
  d <- function(w) format(x$origin - round(w * 365.25))
  cat(sprintf("  first positive test %s: infection on %s (median), %s%% interval %s to %s\n",
              format(x$origin), d(x$median), format(100 * x$level),
              d(x$interval[["upper"]]), d(x$interval[["lower"]])))
}
