# The register rules for one person: dates, age, levels, the natural limits
# of w and the usable measurements.

register_settings <- function(model, markers, vl_detection_limit,
                              vl_below_limit, min_age, upper,
                              earliest_date, today, window = 30,
                              level_weights = NULL) {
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
    window = number(window, "window", "of days (>= 0) before the first positive test", 0, 3650),
    origin_date = as.Date(sprintf("%04d-01-01",
                                  as.integer(model$calendar_origin))))
  # Checked now; the weights themselves are worked out once the people
  # are read (register_level_weights()).
  if (!is.null(level_weights)) {
    register_level_weights(model, list(), level_weights)
  }
  # The model's draws under the names of a subject's parameters, mapped
  # once for every person.
  if (!is.null(model$draws)) {
    settings$draws <- subject_draws_of_model(model$draws, model)
  }
  # The range of the data the marker model was fitted to, which each
  # estimate is held against (person-range.R).
  if (!is.null(model$data_range)) {
    settings$data_range <- c(model$data_range,
                             origin = model$calendar_origin)
  }
  settings
}

years_between <- function(from, to) (as.numeric(to) - as.numeric(from)) / 365.25

# The row of a register person before the rules are applied (the batch row,
# empty_row()), with nothing counted yet; build_person() returns
# list(subject = subject or NULL, info = this row, filled in).
register_person_row <- function(id = NA_character_) {
  row <- empty_row(id)
  row[c("n_cd4", "n_vl", "n_missing", "n_after_treatment",
        "n_below_limit", "n_refused", "n_before_first_positive")] <- list(0L)
  row$lower_limit <- 0
  row$rules <- integer(0)
  row
}

# The columns of the register report, in its order.
register_report_columns <- c(
  "id", "first_positive", "status", "message", "problems", "n_cd4", "n_vl",
  "n_missing", "n_refused", "n_before_first_positive", "n_after_treatment",
  "n_below_limit", "lower_limit",
  "upper_limit", "upper_limit_reason", "arrival_years", "w_true",
  "infection_date_true")

# The register rules for one person. A bad measurement row costs that row:
# it is left out, counted and listed in `problems`. What leaves no estimate
# (no first positive test, an age, a level or a bound that cannot be used,
# no usable measurement) stops with a register error that lists every such
# problem of the person, each naming the column, the value and what was
# expected. `info$rules` counts the rows each rule touched.
person_subject <- function(person, meas, settings, info, duplicated_id) {
  id <- info$id
  fatal <- character(0)
  notes <- character(0)
  rules <- integer(0)
  count <- function(rule, n = 1L) {
    if (n > 0) rules[[rule]] <<- (if (rule %in% names(rules)) rules[[rule]]
                                  else 0L) + as.integer(n)
  }
  problem <- function(rule, ...) {
    fatal <<- c(fatal, paste0(...))
    count(rule)
  }
  note <- function(rule, n, ...) {
    notes <<- c(notes, paste0(...))
    count(rule, n)
  }
  # The report row so far travels with the error, so that the counts made
  # before it are kept.
  stop_if_fatal <- function(force = FALSE) {
    if (length(fatal) == 0 && !force) return(invisible(NULL))
    info$rules <- rules
    info$problems <- paste(c(fatal, notes), collapse = "; ")
    who <- paste0("person ", if (is.na(id)) "with a missing id" else
      dQuote(id, FALSE))
    # The rows left out are named too: they may be why nothing is left.
    stop(errorCondition(paste0(who, ": ", paste(c(fatal, notes),
                                                collapse = "; ")),
                        kind = "register", info = info, call = NULL,
                        class = c("zentrovaKit_register_error",
                                  "zentrovaKit_error")))
  }
  if (is.na(id)) {
    problem("missing id", "the id is missing")
    stop_if_fatal()
  }
  if (duplicated_id) {
    problem("duplicated id", "the id appears more than once in people; ",
            "each person needs one row")
    stop_if_fatal()
  }
  today <- as.numeric(settings$today)
  earliest <- as.numeric(settings$earliest_date)
  refused <- refused_roles(person)
  reason_of <- function(role) refused_reason(person, role)
  # A date of the person: NA when missing or refused (the reason kept).
  get_date <- function(role, rule, required = FALSE, check_range = TRUE,
                       is_fatal = TRUE) {
    d <- person[[role]]
    if (is.null(d)) d <- NA_real_
    # Day numbers from for_each_person(), a Date from elsewhere.
    if (!inherits(d, "Date")) oldClass(d) <- "Date"
    report <- if (is_fatal) function(...) problem(rule, ...) else
      function(...) note(rule, 1L, ...)
    if (role %in% refused) {
      report(reason_of(role))
      return(as.Date(NA))
    }
    if (is.na(d)) {
      if (required) report(role, " is missing")
      return(as.Date(NA))
    }
    v <- as.numeric(d)
    if (v > today || (check_range && v < earliest)) {
      report(role, " is ", format(d), ": expected a date from ",
             if (check_range) format(settings$earliest_date) else
               "the birth date", " to ", format(settings$today))
      return(as.Date(NA))
    }
    d
  }
  fp <- get_date("first_positive", "first positive test", required = TRUE)
  if (!is.na(fp)) info$first_positive <- as.numeric(fp)
  true_date <- get_date("infection_date_true", "simulated infection date",
                        check_range = FALSE, is_fatal = FALSE)
  if (!is.na(true_date) && !is.na(fp)) {
    info$infection_date_true <- as.numeric(true_date)
    info$w_true <- years_between(true_date, fp)
  }

  birth <- get_date("birth_date", "birth date", check_range = FALSE)
  age <- NA_real_
  if (!is.na(birth) && !is.na(fp)) {
    age <- years_between(birth, fp)
    # Made only when needed: formatting costs more than the rule.
    age_text <- function() paste0("birth_date ", format(birth),
                                  " gives the age ", format(age, digits = 4))
  } else if (!("birth_date" %in% refused)) {
    age <- person[["age"]]
    if ("age" %in% refused) {
      problem("age", reason_of("age"))
      age <- NA_real_
    } else if (is.null(age) || is.na(age)) {
      if (!is.na(fp)) {
        problem("age", "the age is missing: give birth_date or age (years ",
                "at the first positive test)")
      }
      age <- NA_real_
    }
    age_text <- function() paste0("age is ", format(age))
  }
  if (!is.na(age) && (age < 0 || age > 110)) {
    problem("age", age_text(), " at the first positive test: expected 0 to ",
            "110 years")
    age <- NA_real_
  }

  levels <- list()
  unknown <- character(0)
  for (role in names(settings$model$covariates)) {
    v <- person[[role]]
    lv <- settings$model$covariates[[role]]
    if (is.null(v)) {
      problem(paste0("no ", role, " column"), role, " is missing: expected ",
              "one of ", name_list(dQuote(lv, FALSE)))
      next
    }
    if (is.na(v)) {
      # Unknown: the posterior is the mixture over the model's levels.
      unknown <- c(unknown, role)
      wt <- settings$level_weights[[role]]
      note(paste0("unknown ", role, " (integrated)"), 1L,
           role, " is unknown: integrated over ",
           paste(sprintf("%s (%s)", names(wt), format(wt, digits = 3)),
                 collapse = ", "))
      next
    }
    v <- as.character(v)
    if (!(v %in% lv)) {
      problem(paste0("level of ", role), role, " is ", dQuote(v, FALSE),
              ", not a level of the model: expected one of ",
              name_list(dQuote(lv, FALSE)),
              " (recode it in the mapping's levels)")
      next
    }
    levels[[role]] <- v
  }

  # A last negative test known to a year or month limits w by the start of
  # its interval, the earliest it can have been.
  last_negative <- get_date("last_negative", "last negative test")
  if (!is.na(last_negative) && !is.na(fp) && last_negative >= fp) {
    problem("last negative test", "last_negative is ", format(last_negative),
            ", not before the first positive test on ", format(fp))
    last_negative <- as.Date(NA)
  }
  # A bad arrival costs only the probability of infection before arrival.
  arrival <- get_date("arrival", "arrival date", check_range = FALSE,
                      is_fatal = FALSE)
  arrival_end <- person[["arrival_end"]]
  if (is.null(arrival_end) || is.na(arrival_end)) arrival_end <- arrival
  if (!is.na(arrival) && !is.na(birth) && arrival < birth) {
    note("arrival date", 1L, "arrival is ", format(arrival), ", before the ",
         "birth date ", format(birth), ": no probability of infection ",
         "before arrival")
    arrival <- as.Date(NA)
  }
  if (!is.na(arrival) && !is.na(fp)) {
    info$arrival_years <- years_between(arrival, fp)
    info$arrival_years_end <- years_between(min(as.numeric(arrival_end),
                                                as.numeric(fp)), fp)
  }
  treatment <- get_date("treatment_start", "treatment start")

  if (!is.na(age) && age < settings$min_age) {
    problem("age", "the age at the first positive test, ",
            format(age, digits = 4), ", is below min_age = ",
            format(settings$min_age),
            " (set min_age = 0 for perinatal infections)")
    age <- NA_real_
  }
  if (is.na(fp) || is.na(age) || length(fatal) > 0) {
    # The measurements' own problems are listed too, without an estimate.
    if (!is.na(fp)) {
      m <- register_measurements(meas, fp, treatment, settings)
      notes <- c(notes, m$notes)
      for (r in names(m$rules)) count(r, m$rules[[r]])
    }
    stop_if_fatal(force = TRUE)
  }
  limit <- upper_limit_of_w(age, settings$min_age, settings$upper,
                            last_negative = if (is.na(last_negative)) Inf
                            else years_between(last_negative, fp))
  info$upper_limit <- limit$upper
  info$upper_limit_reason <- limit$reason

  m <- register_measurements(meas, fp, treatment, settings)
  notes <- c(notes, m$notes)
  for (r in names(m$rules)) count(r, m$rules[[r]])
  info$n_missing <- m$n_missing
  info$n_after_treatment <- m$n_after_treatment
  info$n_below_limit <- m$n_below_limit
  info$n_refused <- m$n_refused
  info$n_before_first_positive <- m$n_early_kept
  info$n_cd4 <- length(m$cd4_time)
  info$n_vl <- length(m$vl_time)
  # Measurements kept from before the first positive test move the origin
  # back to the earliest of them, and w must reach at least that far.
  shift <- m$shift
  info$lower_limit <- shift
  if (info$n_cd4 + info$n_vl == 0) {
    problem("no usable measurement", "no usable measurement (",
            length(meas$id), " rows in measurements",
            if (m$n_missing > 0) sprintf(", %d with a missing value",
                                         m$n_missing),
            if (m$n_refused > 0) sprintf(", %d refused", m$n_refused),
            if (m$n_after_treatment > 0)
              sprintf(", %d after treatment start on %s",
                      m$n_after_treatment, format(treatment)), ")")
  }
  if (!(info$upper_limit > shift)) {
    problem("no time for the infection", "the upper limit of w, ",
            format(info$upper_limit, digits = 4), " years (",
            limit$reason, "), leaves no time for an infection before the ",
            "earliest measurement kept, ", format(shift * 365.25,
                                                   digits = 3),
            " days before the first positive test")
  }
  n_used <- info$n_cd4 + info$n_vl
  if (n_used > max_person_measurements) {
    times <- c(m$cd4_time, m$vl_time)
    years <- max(times) - min(times)
    problem("too many measurements", sprintf(paste0(
      "%d usable measurements (%d CD4 counts, %d viral loads) over %s ",
      "years, one every %s hours: far more than any person's monitoring ",
      "(check the export for repeated rows); an estimate takes at most %d"),
      n_used, info$n_cd4, info$n_vl, format(years, digits = 3),
      format(years * 365.25 * 24 / n_used, digits = 3),
      max_person_measurements))
  }
  stop_if_fatal()
  info$rules <- rules
  notes <- c(notes, m$doubts)
  if (length(notes) > 0) info$problems <- paste(notes, collapse = "; ")
  # Doubts make the row a warning that names the person and each value;
  # register_subjects() sums them up in one warning.
  who <- paste0("person ", dQuote(id, FALSE), ": ")
  kinds <- if (length(m$doubts)) "implausible value" else character(0)
  doubts <- m$doubts
  # check_register(): the rules only, no model inputs; the doubts about the
  # values are the row's all the same.
  if (isFALSE(settings$build_subjects)) {
    if (length(kinds)) {
      info$status <- paste0("warning: ", paste(unique(kinds), collapse = ", "))
      info$message <- paste0(who, paste(doubts, collapse = "; "))
    }
    return(list(subject = NULL, info = info))
  }

  subject <- register_subject(settings, id, as.numeric(fp), age, shift,
                              levels, unknown, m, info)
  if (!is.null(attr(subject, "reason"))) {
    problem("subject", "the subject could not be built: ",
            attr(subject, "reason"))
    stop_if_fatal()
  }
  # The person's times against the plausible ranges; the model's doubts
  # were told at the model and the values were checked above. What is
  # doubtful is the person's row's warning, naming the person.
  withCallingHandlers(
    check_plausible(subject, nrow(subject$vlData), nrow(subject$cd4Data),
                    from_model = TRUE),
    warning = function(w) {
      kinds <<- c(kinds, condition_kind(w))
      doubts <<- c(doubts, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  if (length(kinds)) {
    info$status <- paste0("warning: ", paste(unique(kinds), collapse = ", "))
    info$message <- paste0(who, paste(doubts, collapse = "; "))
  }
  list(subject = subject, info = info)
}

# The subject of a person who passed the rules: the model inputs of the
# usable measurements `m` (register_measurements()), with the origin moved
# back by `shift` years from the first positive test on day `fp_day`, and
# the attributes infection_time() reads. `m`'s values are in their units,
# or already on the model's scales (`scaled`). A value the rules let through
# unbounded (a CD4 count of 0 on a log scale) gives an empty object whose
# attribute "reason" says why. `inputs`: the person's inputs when the caller
# built them already (chunk_inputs(), the time base moved by `shift`); `m`,
# `levels` and `indicators` are then not read.
register_subject <- function(settings, id, fp_day, age, shift, levels,
                             unknown, m, info, indicators = NULL,
                             scaled = FALSE, inputs = NULL) {
  origin <- fp_day - shift * 365.25
  model <- settings$model
  if (is.null(inputs)) {
    calendar <- years_between(settings$origin_date, origin)
    if (!scaled) {
      m$cd4_value <- apply_scale(m$cd4_value, model$scales[["cd4"]])
      m$vl_value <- apply_scale(m$vl_value, model$scales[["vl"]])
    }
    inputs <- person_subject_inputs(
      model, settings$layout, age - shift, calendar, levels,
      m$cd4_time, m$cd4_value, m$vl_time, m$vl_value, indicators,
      settings$dense_up_to %||% max_dense_measurements)
    # The survival factor is of the time from infection to the first
    # positive test: with the origin moved back by `shift`, w' = w - shift.
    inputs$survTimeBase <- inputs$survTimeBase + shift
  }
  draws <- settings$draws
  if (!is.null(draws) && shift > 0 && "survTimeBase" %in% colnames(draws)) {
    draws[, "survTimeBase"] <- draws[, "survTimeBase"] + shift
  }
  if (length(unknown) > 0) {
    inputs <- all_levels_inputs(inputs, model, settings$layout, unknown)
    draws <- unknown_level_draws(model, settings$layout, unknown,
                                 settings$level_weights, draws)
  }
  # The rules above and the construction make every shape right, so the
  # subject is marked as checked without the general checks of a hand-made
  # one; only a value the rules let through unbounded is looked at.
  if (!is.finite(sum(inputs$y))) {
    bad <- tryCatch({
      check_finite(inputs$y, "y")
      NULL
    }, error = function(e) conditionMessage(e))
    if (!is.null(bad)) return(structure(list(), reason = bad))
  }
  # All attributes at once, the proof of the checks last (setting them one
  # by one costs more). The origin is made with class<-, not as.Date(x,
  # origin =): that parses the origin text every time.
  class(origin) <- "Date"
  attributes(inputs) <- c(
    list(names = names(inputs), class = "subject_posterior",
         scales = model$scales, id = id, origin = origin,
         limits = c(lower = 0, upper = info$upper_limit - shift),
         upper_limit_reason = info$upper_limit_reason,
         arrival_years = info$arrival_years, origin_shift = shift),
    if (!is.na(info$w_true)) list(w_true = info$w_true - shift),
    if (!is.null(draws)) list(draws = draws),
    if (!is.null(settings$data_range)) list(data_range = settings$data_range),
    list(zentrovaKit_checked = checked_mark(inputs, "diagonal")))
  inputs
}

# The weights of the levels of each categorical covariate for people whose
# level is unknown, as the setting `level_weights` of a run says:
# * NULL or "register": the frequencies of the levels among the people of
#   the register being estimated whose level is known (so they depend on
#   the batch);
# * "equal": the same weight for every level;
# * a reference table of people (a data frame with the covariates' role
#   columns, or a read_register() result): the frequencies among its people;
# * estimates or register subjects of an earlier run: the weights they used
#   (with their source);
# * a list named by covariates of weights named by level (scaled to sum to
#   1); covariates it leaves out take the register's frequencies.
# Equal weights where no person's level is known. The result is a list of
# weights named by covariate, with the attribute "source" ("register",
# "equal", "reference", "given", or "given and register").
register_level_weights <- function(model, people, given = NULL) {
  covariates <- names(model$covariates)
  source <- "register"
  if (is.character(given) && length(given) == 1 && !is.na(given) &&
      given %in% c("register", "equal")) {
    source <- given
    given <- NULL
  } else if (inherits(given, c("infection_estimates", "register_subjects"))) {
    from <- if (inherits(given, "register_subjects")) given$level_weights else
      attr(given, "level_weights")
    if (is.null(from)) {
      register_error("level_weights: the estimates given carry no weights ",
                     "of levels (they were not made from a register)")
    }
    given <- from
  } else if (inherits(given, "register_data") || is.data.frame(given)) {
    people <- if (is.data.frame(given)) given else given$people
    given <- NULL
    source <- "reference"
  }
  if (!is.null(given) && (!is.list(given) || is.null(names(given)) ||
                          length(setdiff(names(given), covariates)) > 0)) {
    register_error("level_weights must be \"register\", \"equal\", a ",
                   "reference table of people, estimates of an earlier ",
                   "run, or a list named by the model's categorical ",
                   "covariates (", name_list(covariates), "), not ",
                   shape_text(given))
  }
  if (!is.null(given)) {
    # Weights that an earlier call worked out keep their source.
    source <- attr(given, "source") %||%
      if (all(covariates %in% names(given))) "given" else
        "given and register"
  }
  out <- list()
  for (role in covariates) {
    lv <- model$covariates[[role]]
    w <- given[[role]]
    if (!is.null(w)) {
      if (!is.numeric(w) || is.null(names(w)) || !setequal(names(w), lv) ||
          any(!is.finite(w) | w < 0) || sum(w) <= 0) {
        register_error("level_weights$", role, " must give a weight >= 0 to ",
                       "each level ", name_list(dQuote(lv, FALSE)),
                       ", not all 0, not ", shape_text(w))
      }
      w <- w[lv]
    } else if (source == "equal") {
      w <- stats::setNames(rep(1, length(lv)), lv)
    } else {
      v <- people[[role]]
      known <- if (is.null(v)) character(0) else
        as.character(v)[!is.na(v) & as.character(v) %in% lv]
      w <- if (length(known) == 0) rep(1, length(lv)) else
        as.numeric(table(factor(known, levels = lv)))
      names(w) <- lv
    }
    out[[role]] <- w / sum(w)
  }
  attr(out, "source") <- source
  out
}


# The inputs of a person whose levels of `roles` are unknown with every
# level's indicator set to 1: each component of the mixture then zeroes the
# coefficients of the levels it is not (unknown_level_draws()).
all_levels_inputs <- function(inputs, model, layout, roles) {
  terms <- unlist(layout$indicator_terms[roles], use.names = FALSE)
  cd4 <- match(terms, names(model$cd4))
  vl <- match(terms, names(model$vl))
  inputs$cd4Model$dm[, cd4[!is.na(cd4)]] <- 1
  inputs$vlModel$dm[, vl[!is.na(vl)]] <- 1
  surv <- which(names(model$survival$coef) %in% terms)
  inputs$survCovariates[, surv] <- 1
  inputs
}

# Draws of the subject's parameters that make the mixture over the levels
# of the unknown covariates: one block per combination of levels (each
# model draw, or the point estimate, with the coefficients of the other
# levels set to 0), weighted by the levels' weights.
unknown_level_draws <- function(model, layout, roles, weights, draws) {
  fixed_names <- c(names(model$cd4), names(model$vl))
  surv_names <- names(model$survival$coef)
  combos <- expand.grid(lapply(stats::setNames(roles, roles),
                               function(r) model$covariates[[r]]),
                        stringsAsFactors = FALSE)
  combo_weight <- apply(combos, 1, function(row) {
    prod(vapply(roles, function(r) weights[[r]][[row[[r]]]], 0))
  })
  involved <- function(terms) {
    c(sprintf("fixedCoefs[%d]",
              which(fixed_names %in% c(terms, paste0("time:", terms),
                                       paste0("log_time:", terms)))),
      sprintf("survCoefs[%d]", which(surv_names %in% terms)))
  }
  all_terms <- unlist(layout$indicator_terms[roles], use.names = FALSE)
  cols <- involved(all_terms)
  point <- c(stats::setNames(c(model$cd4, model$vl),
                             sprintf("fixedCoefs[%d]", seq_along(fixed_names))),
             stats::setNames(model$survival$coef,
                             sprintf("survCoefs[%d]", seq_along(surv_names))))
  base <- if (is.null(draws)) {
    matrix(point[cols], 1, length(cols), dimnames = list(NULL, cols))
  } else {
    d <- unclass(draws)
    attr(d, "weights") <- NULL
    missing <- setdiff(cols, colnames(d))
    if (length(missing) > 0) {
      d <- cbind(d, matrix(point[missing], nrow(d), length(missing),
                           byrow = TRUE, dimnames = list(NULL, missing)))
    }
    d
  }
  K <- nrow(base)
  blocks <- lapply(seq_len(nrow(combos)), function(i) {
    chosen <- paste0(roles, unlist(combos[i, ]))
    b <- base
    b[, setdiff(cols, involved(chosen))] <- 0
    b
  })
  out <- parameter_draws(do.call(rbind, blocks))
  attr(out, "weights") <- rep(combo_weight / K, each = K)
  out
}

# The roles of a person's refused values (from read_register()).
refused_roles <- function(person) {
  r <- person[["refused"]]
  if (is.null(r) || is.na(r) || !nzchar(r)) return(character(0))
  strsplit(r, ",", fixed = TRUE)[[1]]
}

refused_reason <- function(person, role) {
  p <- person[["problem"]]
  parts <- if (is.null(p) || is.na(p)) character(0) else
    strsplit(p, "; ", fixed = TRUE)[[1]]
  hit <- parts[startsWith(parts, paste0(role, " "))]
  if (length(hit) > 0) hit[1] else paste0(role, " could not be read")
}

# The usable measurements of one person, sorted by date, with the counts of
# the rules applied and a note for every row left out. Times are in years
# from the origin: the first positive test, or the earliest measurement
# kept within settings$window days before it (`shift` years earlier).
register_measurements <- function(meas, fp, treatment, settings) {
  n <- length(meas$id)
  fp_day <- as.numeric(fp)
  r <- measurement_rows(meas, fp_day, as.numeric(treatment), settings)
  day <- r$day
  value <- r$value
  src_row <- if (is.null(meas$row)) seq_len(n) else meas$row
  why <- if (is.null(meas$problem)) rep(NA_character_, n) else meas$problem
  notes <- character(0)
  rules <- integer(0)
  # Of one row or many (a rule may leave out several).
  where <- function(i) {
    paste0("measurement row ", src_row[i],
           ifelse(is.na(day[i]), "", paste0(" of ", format(as.Date(
             day[i], origin = "1970-01-01")))))
  }
  drop <- function(rows, rule, text) {
    if (length(rows) == 0) return(invisible(NULL))
    rules[[rule]] <<- length(rows)
    notes <<- c(notes, paste0(where(rows), ": ", text, " (left out)"))
    invisible(NULL)
  }
  drop(which(r$refused), "refused value", why[r$refused])
  if (any(r$missing)) rules[["missing value"]] <- sum(r$missing)
  drop(which(r$out_of_range), "measurement date out of range",
       paste0("expected a date from ", format(settings$earliest_date), " to ",
              format(settings$today)))
  drop(which(r$too_early), "before the first positive test (dropped)",
       paste0("more than ", settings$window, " days before the first ",
              "positive test on ", format(fp)))
  bounds <- register_value_bounds
  bad_cd4 <- which(r$bad_cd4)
  drop(bad_cd4, "CD4 count out of range", paste0(
    "CD4 count ", ifelse(r$flagged[bad_cd4], "flagged below a limit",
                         format(value[bad_cd4])),
    ": expected 0 to ", format(bounds$cd4_impossible),
    " cells per microlitre"))
  bad_vl <- which(r$negative_vl)
  drop(bad_vl, "negative viral load", paste0(
    "viral load ", format(value[bad_vl]), ": expected copies per ",
    "millilitre, not a negative number"))
  looks_log <- which(r$looks_log)
  drop(looks_log, "viral load looks log10", paste0(
    "viral load ", format(value[looks_log]), " looks log10-transformed: ",
    "expected copies per millilitre (the model applies its own scale); ",
    "flag a value below the detection limit in below_limit"))
  impossible_vl <- which(r$impossible_vl)
  drop(impossible_vl, "viral load impossible", paste0(
    "viral load ", format(value[impossible_vl], digits = 4), " copies/mL: ",
    "above ", format(bounds$vl_impossible), ", more than any ",
    "blood holds (a wrong unit or a typo)"))
  off_scale <- which(r$off_scale)
  drop(off_scale, "value off the model's scale", off_scale_text(
    meas$marker[off_scale], r$used_value[off_scale], settings$model$scales))
  # Values kept but doubtful: the person's row says so, naming each.
  doubts <- character(0)
  doubt <- function(rows, text) {
    if (length(rows) == 0) return(invisible(NULL))
    rules[["implausible value (kept)"]] <<-
      (if ("implausible value (kept)" %in% names(rules))
        rules[["implausible value (kept)"]] else 0L) + length(rows)
    doubts <<- c(doubts, paste0(where(rows), ": ", text))
  }
  high_vl <- which(r$high_vl)
  doubt(high_vl, paste0("viral load ", format(value[high_vl], digits = 4),
                        " copies/mL is at or above the plausible ",
                        format(bounds$vl_plausible), " (kept)"))
  high_cd4 <- which(r$high_cd4)
  doubt(high_cd4, paste0("CD4 count ", format(value[high_cd4]),
                         " cells/uL is above the plausible ",
                         format(bounds$cd4_plausible), " (kept)"))
  value <- r$used_value
  after <- r$after
  if (any(after)) rules[["after treatment start"]] <- sum(after)
  keep_cd4 <- which(r$keep_cd4)
  keep_vl <- which(r$keep_vl)
  early <- which(r$early)
  if (length(early) > 0) {
    rules[["before the first positive test (kept)"]] <- length(early)
  }
  kept <- c(keep_cd4, keep_vl)
  origin <- min(c(fp_day, day[kept]))
  below <- r$below & !after
  if (any(below)) rules[["below the detection limit"]] <- sum(below)
  # Rows come in date order (for_each_person()); any that do not are put
  # in it.
  if (is.unsorted(day[keep_cd4])) keep_cd4 <- keep_cd4[order(day[keep_cd4])]
  if (is.unsorted(day[keep_vl])) keep_vl <- keep_vl[order(day[keep_vl])]
  list(cd4_time = years_between(origin, day[keep_cd4]),
       cd4_value = value[keep_cd4],
       vl_time = years_between(origin, day[keep_vl]),
       vl_value = value[keep_vl],
       shift = years_between(origin, fp_day),
       n_missing = sum(r$missing), n_after_treatment = sum(after),
       n_below_limit = sum(below),
       n_refused = sum(r$refused | r$out_of_range | r$too_early | r$bad),
       n_early_kept = length(early), notes = notes, rules = rules,
       doubts = doubts)
}

# The measurement rules row by row, for one person's rows or a chunk's:
# `fp_day` and `treatment_day` (day numbers, NA for none) are the
# person's, one value or one per row. Every result is a logical vector
# without NA (TRUE where the rule applies), except `day`, `flagged`,
# `value` (as given) and `used_value` (a viral load below the limit
# replaced by its fraction of the limit).
measurement_rows <- function(meas, fp_day, treatment_day, settings) {
  n <- length(meas$id)
  value <- as.double(meas$value)
  flagged <- if (is.null(meas$below_limit)) rep(FALSE, n) else
    meas$below_limit %in% TRUE
  limit <- if (is.null(meas$detection_limit)) rep(NA_real_, n) else
    as.double(meas$detection_limit)
  limit[is.na(limit)] <- settings$vl_detection_limit
  marker <- meas$marker
  day <- as.numeric(meas$date)
  yes <- function(x) x %in% TRUE
  refused <- if (is.null(meas$problem)) rep(FALSE, n) else
    !is.na(meas$problem)
  missing <- !refused & (is.na(day) | is.na(marker) |
                           (is.na(value) & !flagged))
  use <- !refused & !missing
  out_of_range <- use & yes(day < as.numeric(settings$earliest_date) |
                              day > as.numeric(settings$today))
  use <- use & !out_of_range
  too_early <- use & yes(day < fp_day - settings$window)
  use <- use & !too_early
  is_cd4 <- use & yes(marker == "cd4")
  is_vl <- use & yes(marker == "vl")
  bounds <- register_value_bounds
  bad_cd4 <- is_cd4 & yes(flagged | value < 0 | value > bounds$cd4_impossible)
  vl_value <- is_vl & !flagged
  negative_vl <- vl_value & yes(value < 0)
  looks_log <- vl_value & yes(value > 0 & value < 10)
  impossible_vl <- vl_value & yes(value > bounds$vl_impossible)
  bad <- bad_cd4 | negative_vl | looks_log | impossible_vl
  is_cd4 <- is_cd4 & !bad
  is_vl <- is_vl & !bad
  high_vl <- is_vl & !flagged & yes(value >= bounds$vl_plausible)
  high_cd4 <- is_cd4 & yes(value > bounds$cd4_plausible)
  below <- is_vl & yes(flagged | value == 0 | value < limit)
  used_value <- value
  used_value[below] <- settings$vl_below_limit * limit[below]
  # A value the model's scale cannot take (a CD4 count of 0 under a log
  # scale) costs its row, as any other bad value.
  off_scale <- off_model_scale(used_value, is_cd4, is_vl,
                               settings$model$scales)
  bad <- bad | off_scale
  is_cd4 <- is_cd4 & !off_scale
  is_vl <- is_vl & !off_scale
  high_vl <- high_vl & !off_scale
  high_cd4 <- high_cd4 & !off_scale
  below <- below & !off_scale
  # One taken on the day treatment starts is kept: it shows the untreated
  # state.
  after <- (is_cd4 | is_vl) & yes(day > treatment_day)
  keep_cd4 <- is_cd4 & !after
  keep_vl <- is_vl & !after
  list(day = day, flagged = flagged, value = value, used_value = used_value,
       refused = refused, missing = missing, out_of_range = out_of_range,
       too_early = too_early, bad_cd4 = bad_cd4, negative_vl = negative_vl,
       looks_log = looks_log, impossible_vl = impossible_vl,
       off_scale = off_scale, bad = bad,
       high_vl = high_vl, high_cd4 = high_cd4, below = below, after = after,
       keep_cd4 = keep_cd4, keep_vl = keep_vl,
       early = (keep_cd4 | keep_vl) & yes(day < fp_day))
}

# Why each value off its model's scale is left out.
off_scale_text <- function(marker, value, scales) {
  cd4 <- marker == "cd4"
  scale <- scales[ifelse(cd4, "cd4", "vl")]
  paste0(ifelse(cd4, "CD4 count ", "viral load "), vapply(value, format, ""),
         " has no value on the model's ", scale, " scale: expected ",
         ifelse(scale == "sqrt", "0 or more", "more than 0"),
         ifelse(cd4, " cells per microlitre", " copies per millilitre"))
}

# TRUE for the CD4 rows (`cd4`) and viral-load rows (`vl`) whose value
# has no finite value on the model's scale of its marker (`scales`, NULL
# for none known): 0 or less under log and log10, less than 0 under sqrt.
off_model_scale <- function(value, cd4, vl, scales) {
  out <- logical(length(value))
  if (is.null(scales)) return(out)
  for (marker in c("cd4", "vl")) {
    rows <- which(if (marker == "cd4") cd4 else vl)
    if (length(rows) == 0) next
    on <- suppressWarnings(marker_on_scale(value[rows], scales[[marker]]))
    out[rows] <- !is.finite(on)
  }
  out
}

# Bounds of measured values in their own units (cells/uL, copies/mL): a
# CD4 count above 5000 or a viral load above 1e12 is impossible (the row is
# left out); a viral load of 1e10 or more, or a CD4 count above 3600, is
# implausible (kept, and the person's row warns, naming the measurement).
register_value_bounds <- list(
  cd4_impossible = 5000, cd4_plausible = plausible_units$cd4[2],
  vl_impossible = 1e12, vl_plausible = plausible_units$viral_load[2])

# The register's rules in one table: rule, rows and people affected and up
# to three example ids (quoted), from each person's counts and the
# reader's duplicates, refused rows and unmatched ids.
register_rule_table <- function(rules, ids, tables = NULL) {
  # The counts of all people and the reader's as three vectors, not a
  # frame per person or per rule.
  per_person <- lengths(rules)
  rule <- unlist(lapply(rules, names), use.names = FALSE)
  rows <- as.integer(unlist(rules, use.names = FALSE))
  id <- rep(ids, per_person)
  if (!is.null(tables)) {
    d <- tables$duplicates
    if (!is.null(d) && nrow(d) > 0) {
      rule <- c(rule, paste0("duplicate ", d$table, " row (used once)"))
      rows <- c(rows, as.integer(d$rows))
      id <- c(id, d$id)
    }
    u <- tables$unmatched
    if (!is.null(u) && nrow(u) > 0) {
      rule <- c(rule, rep("measurement of an id not in people", nrow(u)))
      rows <- c(rows, as.integer(u$rows))
      id <- c(id, u$id)
    }
  }
  if (length(rule) == 0) {
    return(data.frame(rule = character(0), rows = integer(0),
                      people = integer(0), example_ids = character(0),
                      stringsAsFactors = FALSE))
  }
  names <- unique(rule)
  g <- match(rule, names)
  k <- length(names)
  # Each person once per rule, in the order met; the first three named.
  # (A pair of codes as one number: duplicated() of a two-column matrix
  # pastes every row.)
  first <- !duplicated(g + k * (match(id, unique(id)) - 1))
  people <- tabulate(g[first], k)
  quoted <- ifelse(is.na(id[first]), "(missing)", dQuote(id[first], FALSE))
  examples <- vapply(split(quoted, factor(g[first], levels = seq_len(k))),
                     function(q) paste(utils::head(q, 3), collapse = ", "),
                     character(1), USE.NAMES = FALSE)
  out <- data.frame(rule = names,
                    rows = as.integer(rowsum(rows, g, reorder = TRUE)[, 1]),
                    people = people, example_ids = examples,
                    stringsAsFactors = FALSE)
  # Row names as before: the rules' numbers in the order met.
  out[order(-out$people, out$rule), , drop = FALSE]
}

print_rule_table <- function(rules) {
  if (is.null(rules) || nrow(rules) == 0) {
    cat("  no register rule applied\n")
    return(invisible(NULL))
  }
  cat("  register rules applied (rows, people, e.g.):\n")
  width <- max(nchar(rules$rule))
  for (i in seq_len(nrow(rules))) {
    cat(sprintf("    %-*s %5d %5d  %s\n", width, rules$rule[i], rules$rows[i],
                rules$people[i], rules$example_ids[i]))
  }
  invisible(NULL)
}

# The arguments of the register rules and their defaults, the one home of
# both: register_subjects() takes its formals from here, and the front doors
# that pass the rules on in `...` read them through it; an unknown name is
# an error here.
register_rule_arguments <- function(people_columns = NULL,
                                    measurement_columns = NULL,
                                    markers = c(cd4 = "cd4", vl = "vl"),
                                    vl_detection_limit = 50,
                                    vl_below_limit = 0.5, min_age = 12,
                                    upper = NULL,
                                    earliest_date = as.Date("1980-01-01"),
                                    today = Sys.Date(), window = 30,
                                    mapping = NULL, level_weights = NULL) {
  list(people_columns = people_columns,
       measurement_columns = measurement_columns, markers = markers,
       vl_detection_limit = vl_detection_limit,
       vl_below_limit = vl_below_limit, min_age = min_age, upper = upper,
       earliest_date = earliest_date, today = today, window = window,
       mapping = mapping, level_weights = level_weights)
}

# The settings of register_settings() from the arguments of
# register_rule_arguments(), for the front doors that estimate a register
# and keep only the rows: their subjects hold the residual covariance as its
# diagonal at every size.
rule_settings <- function(model, rules) {
  settings <- register_settings(model, rules$markers, rules$vl_detection_limit,
                                rules$vl_below_limit, rules$min_age,
                                rules$upper, rules$earliest_date, rules$today,
                                rules$window, rules$level_weights)
  settings$dense_up_to <- 0L
  settings
}

# `f` with the arguments of register_rule_arguments(), their defaults
# included, after its first three (the tables and the model): the front
# doors take the rules' defaults from there rather than writing them again.
with_rule_defaults <- function(f) {
  own <- formals(f)
  formals(f) <- c(own[1:3], formals(register_rule_arguments), own[-(1:3)])
  f
}
