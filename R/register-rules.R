# The register rules for one person: dates, age, levels, the natural limits
# of w and the usable measurements.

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

years_between <- function(from, to) (as.numeric(to) - as.numeric(from)) / 365.25

fmt_value <- function(x) {
  if (inherits(x, "Date")) return(format(x))
  if (is.character(x)) return(dQuote(x, FALSE))
  format(x)
}

# The row of a register person before the rules are applied (the batch row,
# empty_row()), with nothing counted yet; build_person() returns
# list(subject = subject or NULL, info = this row, filled in).
register_person_row <- function(id = NA_character_) {
  row <- empty_row(id)
  row[c("n_cd4", "n_vl", "n_missing", "n_after_treatment",
        "n_below_limit")] <- list(0L)
  row$lower_limit <- 0
  row
}

# The columns of the register report, in its order.
register_report_columns <- c(
  "id", "first_positive", "status", "message", "n_cd4", "n_vl",
  "n_missing", "n_after_treatment", "n_below_limit", "lower_limit",
  "upper_limit", "upper_limit_reason", "arrival_years", "w_true",
  "infection_date_true")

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
  limit <- upper_limit_of_w(age, settings$min_age, settings$upper,
                            last_negative = if (is.na(last_negative)) Inf
                            else years_between(last_negative, fp))
  info$upper_limit <- limit$upper
  info$upper_limit_reason <- limit$reason
  if (!(info$upper_limit > 0)) {
    fail("the upper limit of w is 0 (", limit$reason, "): there ",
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
