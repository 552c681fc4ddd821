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

# The register rules of a chunk of people, each rule once, as a vectorised
# test over the chunk's people (scope "person") or measurement rows
# ("row"), with what it costs and its message: "fatal" leaves the person
# without an estimate, "note" costs a row or a value and is listed,
# "doubt" keeps a value and makes the row a warning. A single person is a
# chunk of one. `people` and `measurements` are lists of columns with dates
# as day numbers (for_each_person()). Returns the chunk's plan: which
# people pass (`ok`), their counts, limits and usable measurements (the
# kept rows of all people one after the other, on the model's scales), and
# every person's messages, in the order the rules are listed below.
chunk_rules <- function(people, measurements, settings, dup) {
  n <- length(people$id)
  id <- people$id
  log <- rule_log(n)
  today <- as.numeric(settings$today)
  earliest <- as.numeric(settings$earliest_date)
  day_text <- function(x) format(structure(as.double(x), class = "Date"))
  column <- function(role) {
    x <- people[[role]]
    if (is.null(x)) rep(NA_real_, n) else as.numeric(x)
  }
  # The values read_register() refused, by role, with its reasons.
  refused <- people$refused
  refused <- if (is.null(refused)) rep("", n) else
    ifelse(is.na(refused), "", paste0(",", refused, ","))
  is_refused <- function(role) grepl(paste0(",", role, ","), refused,
                                     fixed = TRUE)
  reason <- function(i, role) refused_reason(people$problem, i, role)

  # Person rules. Without an id, or with one given twice, nothing else is
  # looked at.
  missing_id <- is.na(id)
  log$say(which(missing_id), "missing id", "fatal", "the id is missing")
  twice <- !missing_id & id %in% dup
  log$say(which(twice), "duplicated id", "fatal", paste0(
    "the id appears more than once in people; each person needs one row"))
  live <- !missing_id & !twice
  # A date of the person: NA when missing, refused or out of its range.
  date_rule <- function(role, rule, kind, required = FALSE,
                        check_range = TRUE) {
    d <- column(role)
    no <- live & is_refused(role)
    absent <- live & !no & is.na(d)
    out <- live & !no & !absent & (d > today | (check_range & d < earliest))
    text <- character(n)
    text[no] <- reason(which(no), role)
    text[absent] <- paste0(role, " is missing")
    text[out] <- paste0(role, " is ", day_text(d[out]),
                        ": expected a date from ",
                        if (check_range) format(settings$earliest_date) else
                          "the birth date", " to ", format(settings$today))
    hit <- which(no | out | (absent & required))
    log$say(hit, rule, kind, text[hit])
    d[!live | no | out] <- NA
    d
  }
  fp <- date_rule("first_positive", "first positive test", "fatal",
                  required = TRUE)
  truth <- date_rule("infection_date_true", "simulated infection date",
                     "note", check_range = FALSE)
  birth <- date_rule("birth_date", "birth date", "fatal", check_range = FALSE)
  # The age at the first positive test, from the birth date where both are
  # known, else from the age column.
  by_birth <- !is.na(birth) & !is.na(fp)
  by_column <- live & !by_birth & !is_refused("birth_date")
  age <- rep(NA_real_, n)
  age[by_birth] <- years_between(birth[by_birth], fp[by_birth])
  given <- column("age")
  no <- by_column & is_refused("age")
  absent <- by_column & !no & is.na(given)
  age[by_column & !no] <- given[by_column & !no]
  text <- character(n)
  text[no] <- reason(which(no), "age")
  text[absent] <- paste0("the age is missing: give birth_date or age ",
                         "(years at the first positive test)")
  hit <- which(no | (absent & !is.na(fp)))
  log$say(hit, "age", "fatal", text[hit])
  bad <- which(!is.na(age) & (age < 0 | age > 110))
  log$say(bad, "age", "fatal", paste0(
    ifelse(by_birth[bad], paste0("birth_date ", day_text(birth[bad]),
                                 " gives the age ",
                                 each_format(age[bad], digits = 4)),
           paste0("age is ", each_format(age[bad]))),
    " at the first positive test: expected 0 to 110 years"))
  age[bad] <- NA
  # The levels of the model's categorical covariates: an unknown one is
  # integrated over the model's levels.
  covariates <- chunk_level_rules(people, settings, live, log)
  levels <- covariates$levels
  unknown <- covariates$unknown
  # A last negative test known to a year or month limits w by the start of
  # its interval, the earliest it can have been.
  last_negative <- date_rule("last_negative", "last negative test", "fatal")
  late <- which(!is.na(last_negative) & !is.na(fp) & last_negative >= fp)
  log$say(late, "last negative test", "fatal", paste0(
    "last_negative is ", day_text(last_negative[late]),
    ", not before the first positive test on ", day_text(fp[late])))
  last_negative[late] <- NA
  # A bad arrival costs only the probability of infection before arrival.
  arrival <- date_rule("arrival", "arrival date", "note", check_range = FALSE)
  arrival_end <- column("arrival_end")
  arrival_end <- ifelse(is.na(arrival_end), arrival, arrival_end)
  early <- which(!is.na(arrival) & !is.na(birth) & arrival < birth)
  log$say(early, "arrival date", "note", paste0(
    "arrival is ", day_text(arrival[early]), ", before the birth date ",
    day_text(birth[early]), ": no probability of infection before arrival"))
  arrival[early] <- NA
  treatment <- date_rule("treatment_start", "treatment start", "fatal")
  young <- which(!is.na(age) & age < settings$min_age)
  log$say(young, "age", "fatal", paste0(
    "the age at the first positive test, ", each_format(age[young], digits = 4),
    ", is below min_age = ", format(settings$min_age),
    " (set min_age = 0 for perinatal infections)"))
  age[young] <- NA
  # Past here the measurements are looked at; only with a first positive
  # test, an age and no fatal problem are the counts and limits the row's.
  passed <- live & !is.na(fp) & !is.na(age) & !log$fatal()

  m <- chunk_measurement_rules(measurements, match(measurements$id, id),
                               live & !is.na(fp), fp, treatment, settings,
                               log)
  limit <- upper_limit_of_w(age, settings$min_age, settings$upper,
                            ifelse(is.na(last_negative), Inf,
                                   years_between(last_negative, fp)))
  chunk_usable_rules(m, limit, passed, treatment, log)
  shift <- m$shift
  calendar <- years_between(settings$origin_date, fp - shift * 365.25)
  # The plausible ranges of check_plausible(): only a person outside them
  # is checked one by one, for the messages (chunk_plausibility()).
  r <- plausible_ranges
  age_at_origin <- age - shift
  plausible <- age_at_origin >= r$Age[1] & age_at_origin <= r$Age[2] &
    calendar >= r$Calendar[1] & calendar <= r$Calendar[2] &
    m$follow_up <= r$DTime[2]
  plausible[is.na(plausible)] <- FALSE
  # Unknown levels take the model's first level here: the subject then sets
  # every level's indicator (all_levels_inputs()).
  known <- lapply(names(levels), function(role) {
    v <- levels[[role]]
    v[unknown[[role]]] <- settings$model$covariates[[role]][1]
    v
  })
  names(known) <- names(levels)
  ok <- passed & !log$fatal()
  indicators <- if (length(known) > 0)
    chunk_indicators(known, settings$layout$indicator_terms)
  unknown_roles <- if (length(unknown) == 0) matrix(FALSE, n, 0) else
    do.call(cbind, unknown)
  c(list(ok = ok, passed = passed, id = id, fp = fp, age = age,
         calendar = calendar, indicators = indicators,
         unknown = unknown_roles, plausible = plausible,
         truth = truth, w_true = years_between(truth, fp),
         arrival_years = years_between(arrival, fp),
         arrival_years_end = years_between(pmin(arrival_end, fp), fp),
         upper = limit$upper, reason = limit$reason),
    m, log$messages())
}

# The rules of the model's categorical covariates over a chunk's `live`
# people: each person's level by role, and whether it is unknown (then
# integrated over the model's levels).
chunk_level_rules <- function(people, settings, live, log) {
  n <- length(live)
  levels <- list()
  unknown <- list()
  for (role in names(settings$model$covariates)) {
    v <- people[[role]]
    lv <- settings$model$covariates[[role]]
    expected <- name_list(dQuote(lv, FALSE))
    if (is.null(v)) {
      log$say(which(live), paste0("no ", role, " column"), "fatal",
              paste0(role, " is missing: expected one of ", expected))
      v <- rep(NA_character_, n)
      unknown[[role]] <- rep(FALSE, n)
      levels[[role]] <- v
      next
    }
    wt <- settings$level_weights[[role]]
    na <- is.na(v)
    log$say(which(live & na), paste0("unknown ", role, " (integrated)"),
            "note", paste0(role, " is unknown: integrated over ",
                           paste(sprintf("%s (%s)", names(wt),
                                         format(wt, digits = 3)),
                                 collapse = ", ")))
    v <- as.character(v)
    bad <- which(live & !na & !(v %in% lv))
    log$say(bad, paste0("level of ", role), "fatal", paste0(
      role, " is ", dQuote(v[bad], FALSE), ", not a level of the model: ",
      "expected one of ", expected, " (recode it in the mapping's levels)"))
    unknown[[role]] <- live & na
    levels[[role]] <- v
  }
  list(levels = levels, unknown = unknown)
}

# The rules on what is left of each person who `passed` the person rules:
# some usable measurement, time for the infection before the earliest one
# kept (the upper limit of w, `limit`), and not more measurements than an
# estimate takes.
chunk_usable_rules <- function(m, limit, passed, treatment, log) {
  day_text <- function(x) format(structure(as.double(x), class = "Date"))
  n_used <- m$n_cd4 + m$n_vl
  none <- which(passed & n_used == 0)
  log$say(none, "no usable measurement", "fatal", paste0(
    "no usable measurement (", m$n_rows[none], " rows in measurements",
    ifelse(m$n_missing[none] > 0,
           sprintf(", %d with a missing value", m$n_missing[none]), ""),
    ifelse(m$n_refused[none] > 0, sprintf(", %d refused", m$n_refused[none]),
           ""),
    ifelse(m$n_after[none] > 0,
           sprintf(", %d after treatment start on %s", m$n_after[none],
                   day_text(treatment[none])), ""), ")"))
  no_time <- which(passed & !(limit$upper > m$shift))
  log$say(no_time, "no time for the infection", "fatal", paste0(
    "the upper limit of w, ", each_format(limit$upper[no_time], digits = 4),
    " years (", limit$reason[no_time], "), leaves no time for an infection ",
    "before the earliest measurement kept, ",
    each_format(m$shift[no_time] * 365.25, digits = 3),
    " days before the first positive test"))
  many <- which(passed & n_used > max_person_measurements)
  log$say(many, "too many measurements", "fatal", vapply(many, function(i) {
    times <- c(m$cd4_time[m$cd4_start[i] + seq_len(m$n_cd4[i])],
               m$vl_time[m$vl_start[i] + seq_len(m$n_vl[i])])
    years <- max(times) - min(times)
    sprintf(paste0(
      "%d usable measurements (%d CD4 counts, %d viral loads) over %s ",
      "years, one every %s hours: far more than any person's monitoring ",
      "(check the export for repeated rows); an estimate takes at most %d"),
      n_used[i], m$n_cd4[i], m$n_vl[i], format(years, digits = 3),
      format(years * 365.25 * 24 / n_used[i], digits = 3),
      max_person_measurements)
  }, ""))
  invisible(NULL)
}

# Why read_register() refused the value of `role` of people i: its note in
# the people's `problem` column (NULL for none).
refused_reason <- function(problem, i, role) {
  vapply(i, function(k) {
    parts <- if (is.null(problem) || is.na(problem[k])) character(0) else
      strsplit(problem[k], "; ", fixed = TRUE)[[1]]
    hit <- parts[startsWith(parts, paste0(role, " "))]
    if (length(hit) > 0) hit[1] else paste0(role, " could not be read")
  }, "")
}

# format() of each number on its own: format() of a vector pads its
# elements to one width and gives them one number of digits.
each_format <- function(x, ...) vapply(x, format, "", ...)

# The measurement rules over a chunk's rows (`pid`: the row's person,
# `applies`: the people whose rows are looked at), each rule once: its
# test (a column of measurement_rows()), its message for the rows it
# leaves out or doubts, and its count per person. Adds to `log`; returns
# the counts, the origin's shift and the kept rows.
chunk_measurement_rules <- function(meas, pid, applies, fp, treatment,
                                    settings, log) {
  n <- length(fp)
  N <- length(pid)
  r <- measurement_rows(meas, fp[pid], treatment[pid], settings)
  use <- applies[pid]
  use[is.na(use)] <- FALSE
  day <- r$day
  value <- r$value
  # Each person's rows in date order, ties in the table's order.
  ord <- order(pid, day, method = "radix")
  src_row <- meas$row
  if (is.null(src_row)) {
    src_row <- integer(N)
    src_row[ord] <- sequence(rle(pid[ord])$lengths)
  }
  where <- function(i) {
    paste0("measurement row ", src_row[i],
           ifelse(is.na(day[i]), "", paste0(" of ", format(as.Date(
             day[i], origin = "1970-01-01")))))
  }
  # A number formatted with the others of its person and rule, as a
  # person's message lists them.
  grouped <- function(x, i, ...) {
    if (length(i) == 0) return(character(0))
    unsplit(lapply(split(x, pid[i]), format, ...), pid[i])
  }
  bounds <- register_value_bounds
  fp_text <- function(i) format(structure(fp[pid[i]], class = "Date"))
  rules <- list(
    list("refused value", "refused", "note", function(i) {
      if (is.null(meas$problem)) rep(NA_character_, length(i)) else
        meas$problem[i]
    }),
    list("missing value", "missing"),
    list("measurement date out of range", "out_of_range", "note", function(i)
      paste0("expected a date from ", format(settings$earliest_date), " to ",
             format(settings$today))),
    list("before the first positive test (dropped)", "too_early", "note",
         function(i) paste0("more than ", settings$window, " days before ",
                            "the first positive test on ", fp_text(i))),
    list("CD4 count out of range", "bad_cd4", "note", function(i) paste0(
      "CD4 count ", ifelse(r$flagged[i], "flagged below a limit",
                           grouped(value[i], i)),
      ": expected 0 to ", format(bounds$cd4_impossible),
      " cells per microlitre")),
    list("negative viral load", "negative_vl", "note", function(i) paste0(
      "viral load ", grouped(value[i], i), ": expected copies per ",
      "millilitre, not a negative number")),
    list("viral load looks log10", "looks_log", "note", function(i) paste0(
      "viral load ", grouped(value[i], i), " looks log10-transformed: ",
      "expected copies per millilitre (the model applies its own scale); ",
      "flag a value below the detection limit in below_limit")),
    list("viral load impossible", "impossible_vl", "note", function(i) paste0(
      "viral load ", grouped(value[i], i, digits = 4), " copies/mL: ",
      "above ", format(bounds$vl_impossible), ", more than any ",
      "blood holds (a wrong unit or a typo)")),
    list("value off the model's scale", "off_scale", "note", function(i)
      off_scale_text(meas$marker[i], r$used_value[i], settings$model$scales)),
    list("implausible value (kept)", "high_vl", "doubt", function(i) paste0(
      "viral load ", grouped(value[i], i, digits = 4),
      " copies/mL is at or above the plausible ",
      format(bounds$vl_plausible), " (kept)")),
    list("implausible value (kept)", "high_cd4", "doubt", function(i) paste0(
      "CD4 count ", grouped(value[i], i), " cells/uL is above the plausible ",
      format(bounds$cd4_plausible), " (kept)")),
    list("after treatment start", "after"),
    list("before the first positive test (kept)", "early"),
    list("below the detection limit", "below_kept"))
  r$below_kept <- r$below & !r$after
  for (rule in rules) {
    hit <- use & r[[rule[[2]]]]
    if (length(rule) == 2) {
      log$count(tabulate(pid[hit], n), rule[[1]])
    } else {
      i <- ord[hit[ord]]
      log$count(tabulate(pid[i], n), rule[[1]])
      log$say(pid[i], NULL, rule[[3]], paste0(
        where(i), ": ", rule[[4]](i),
        if (rule[[3]] == "note") " (left out)"))
    }
  }
  count <- function(x) tabulate(pid[use & x], n)
  keep_cd4 <- use & r$keep_cd4
  keep_vl <- use & r$keep_vl
  # The origin: the first positive test, or the earliest measurement kept
  # before it.
  origin <- fp
  e <- which(use & r$early)
  if (length(e) > 0) {
    e <- e[order(day[e], method = "radix")]
    first <- !duplicated(pid[e])
    origin[pid[e[first]]] <- day[e[first]]
  }
  time <- years_between(origin[pid], day)
  cd4_rows <- ord[keep_cd4[ord]]
  vl_rows <- ord[keep_vl[ord]]
  kept <- ord[(keep_cd4 | keep_vl)[ord]]
  latest <- rep(-Inf, n)
  if (length(kept) > 0) {
    last <- !duplicated(pid[kept], fromLast = TRUE)
    latest[pid[kept[last]]] <- day[kept[last]]
  }
  n_cd4 <- count(r$keep_cd4)
  n_vl <- count(r$keep_vl)
  model <- settings$model
  list(n_rows = tabulate(pid, n), n_missing = count(r$missing),
       n_after = count(r$after), n_below = count(r$below_kept),
       n_refused = count(r$refused | r$out_of_range | r$too_early | r$bad),
       n_early = count(r$early), n_cd4 = n_cd4, n_vl = n_vl,
       shift = years_between(origin, fp),
       follow_up = years_between(origin, latest),
       cd4_start = cumsum(n_cd4) - n_cd4, vl_start = cumsum(n_vl) - n_vl,
       cd4_time = time[cd4_rows],
       cd4_value = apply_scale(r$used_value[cd4_rows], model$scales[["cd4"]]),
       vl_time = time[vl_rows],
       vl_value = apply_scale(r$used_value[vl_rows], model$scales[["vl"]]))
}

# What the rules of a chunk say, in the order they are applied: say()
# gives people (one entry per message) a message of a kind and counts the
# rule for each; count() counts a rule by person without a message.
# messages() returns, per person, the named counts (`rules`, in the order
# the rules were first counted) and the "fatal", "note" and "doubt"
# messages in order (NULL for a person without).
rule_log <- function(n) {
  step <- 0L
  fatal <- rep(FALSE, n)
  counts <- list()
  said <- list()
  count <- function(k, rule) {
    step <<- step + 1L
    who <- which(k > 0)
    if (length(who) > 0) {
      counts[[length(counts) + 1L]] <<- list(
        who = who, step = step, rule = rep_len(rule, length(who)),
        n = k[who])
    }
  }
  say <- function(who, rule, kind, text) {
    if (!is.null(rule)) {
      count(tabulate(who, n), rule)
    } else {
      step <<- step + 1L
    }
    if (length(who) == 0) return(invisible(NULL))
    if (kind == "fatal") fatal[who] <<- TRUE
    said[[length(said) + 1L]] <<- list(who = who, step = step,
                                       kind = rep_len(kind, length(who)),
                                       text = rep_len(text, length(who)))
  }
  messages <- function() {
    join <- function(parts, name) unlist(lapply(parts, .subset2, name),
                                         use.names = FALSE)
    by_person <- function(parts, fields) {
      if (length(parts) == 0) return(vector("list", n))
      who <- join(parts, "who")
      step <- rep(join(parts, "step"), lengths(lapply(parts, .subset2, "who")))
      o <- order(who, step, method = "radix")
      cols <- lapply(stats::setNames(fields, fields), function(f)
        join(parts, f)[o])
      out <- vector("list", n)
      groups <- split(seq_along(o), who[o])
      out[as.integer(names(groups))] <- lapply(groups, function(g)
        lapply(cols, `[`, g))
      out
    }
    rules <- lapply(by_person(counts, c("rule", "n")), function(x) {
      if (is.null(x)) return(integer(0))
      if (anyDuplicated(x$rule)) {
        names <- unique(x$rule)
        x$n <- vapply(names, function(r) sum(x$n[x$rule == r]), 0L,
                      USE.NAMES = FALSE)
        x$rule <- names
      }
      stats::setNames(as.integer(x$n), x$rule)
    })
    texts <- by_person(said, c("kind", "text"))
    list(rules = rules, texts = texts)
  }
  list(say = say, count = count, fatal = function() fatal,
       messages = messages)
}

# The subject of a person who passed the rules from its model inputs
# (chunk_inputs(), the time base moved by `shift`), with the origin moved
# back by `shift` years from the first positive test on day `fp_day`, the
# mixture over the levels of the `unknown` covariates and the model's
# draws, and the attributes infection_time() reads (`info`: the row's
# limits, arrival and true w). A value the rules let through unbounded (a
# CD4 count of 0 on a log scale) gives an empty object whose attribute
# "reason" says why.
register_subject <- function(settings, id, fp_day, shift, unknown, info,
                             inputs) {
  origin <- fp_day - shift * 365.25
  model <- settings$model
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
    g <- tables$ignored
    if (!is.null(g) && nrow(g) > 0) {
      rule <- c(rule, rep("test the mapping ignores (left out)", nrow(g)))
      rows <- c(rows, as.integer(g$rows))
      id <- c(id, g$id)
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
