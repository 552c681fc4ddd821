# The register rules one person at a time, as the package applied them
# before its rules became one vectorised table over a chunk: the reference
# the chunk's rules, rows and subjects are compared with. Each person is
# built from its own rows with its own messages (person_subject()), its
# model inputs in R (person_subject_inputs()).

reference_env <- new.env(parent = asNamespace("zentrovaKit"))
local(envir = reference_env, {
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
    notes <<- group_notes(notes)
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
  notes <- c(group_notes(notes), m$doubts)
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

  subject <- reference_subject(settings, id, as.numeric(fp), age, shift,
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

# The subject of a person who passed the rules: the model inputs of the
# usable measurements `m` (register_measurements()), with the origin moved
# back by `shift` years from the first positive test on day `fp_day`, and
# the attributes infection_time() reads. `m`'s values are in their units,
# or already on the model's scales (`scaled`). A value the rules let through
# unbounded (a CD4 count of 0 on a log scale) gives an empty object whose
# attribute "reason" says why. `inputs`: the person's inputs when the caller
# built them already (chunk_inputs(), the time base moved by `shift`); `m`,
# `levels` and `indicators` are then not read.
reference_subject <- function(settings, id, fp_day, age, shift, levels,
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
  register_subject(settings, id, fp_day, shift, unknown, info, inputs)
}
build_person <- function(person, meas, settings, duplicated_id = FALSE) {
  info <- register_person_row(person$id)
  tryCatch(person_subject(person, meas, settings, info, duplicated_id),
           error = function(e) {
             info <- e$info %||% info
             info$status <- paste0("error: ", condition_kind(e))
             info$message <- conditionMessage(e)
             list(subject = NULL, info = info)
           })
}

reference_for_each_person <- function(people, measurements, settings, dup, each = identity) {
  n <- nrow(people)
  # Each person's rows in date order, made once for the set when a person
  # takes the rules one by one (an order() per person costs more than the
  # rules).
  rows <- NULL
  person_rows <- function(i) {
    if (is.null(rows)) {
      ids <- unique(people$id[!is.na(people$id)])
      by_date <- order(as.numeric(measurements$date), method = "radix")
      rows <<- split(by_date, factor(measurements$id[by_date], levels = ids))
      # By position: looking a name up in a long list scans it.
      where <<- match(people$id, ids)
    }
    if (is.na(people$id[i])) integer(0) else rows[[where[i]]] %||% integer(0)
  }
  where <- NULL
  # Plain lists of columns: indexing them is far cheaper than indexing
  # data frames row by row.
  # Dates as plain day numbers: indexing a Date column dispatches on every
  # call; person_subject() gives each date it reads its class back.
  people <- lapply(as.list(people), function(x) if (inherits(x, "Date"))
    unclass(x) else x)
  measurements <- lapply(as.list(measurements), function(x)
    if (inherits(x, "Date")) unclass(x) else x)
  # The people no rule has anything to say about are built from the
  # chunk's vectors; the others one by one, with every message.
  plan <- NULL
  # Their model inputs come from one native call.

  # Each person's result refers to the plan. Storing a list in a list makes
  # R look for a cycle through every list the stored one holds, which for
  # a plan costs more than building the person; an environment ends the
  # search.
  if (!is.null(plan)) plan <- list2env(plan, parent = emptyenv())
  out <- vector("list", n)
  for (i in seq_len(n)) {
    id <- people$id[i]
    built <- if (!is.null(plan) && plan$ok[i])
      NULL
    if (is.null(built)) {
      person <- lapply(people, `[`, i)
      meas <- lapply(measurements, `[`, person_rows(i))
      built <- build_person(person, meas, settings,
                            duplicated_id = !is.na(id) && id %in% dup)
    }
    out[[i]] <- each(built)
  }
  if (identical(each, identity)) {
    proto <- person_columns_prototype()
    cols <- lapply(proto, function(x) {
      if (is.matrix(x)) x[rep(1L, n), , drop = FALSE] else rep(x, n)
    })
    for (i in seq_len(n)) cols <- set_row(cols, i, out[[i]]$info)
    for (col in names(cols)) {
      if (!is.list(cols[[col]]) &&
          typeof(cols[[col]]) != typeof(proto[[col]])) {
        storage.mode(cols[[col]]) <- typeof(proto[[col]])
      }
    }
    attr(out, "columns") <- cols
  }
  out
}

# The register's rules and model inputs for one chunk at a time, as a
# batch worker takes them (register_worker()): built here so that the
# closure carries the settings and the duplicated ids only.
register_chunk_builder <- function(settings, dup) {
  force(settings)
  force(dup)
  function(people, measurements) {
    for_each_person(people, measurements, settings, dup, identity)
  }
}

})
reference_env$person_subject_inputs <- person_subject_inputs
reference_for_each_person <- reference_env$reference_for_each_person
