# The register rules for a whole chunk at once, with vectors: one pass over
# the people and one over the measurement rows finds the people on whom no
# rule has anything to say (no refused, out-of-range or doubtful value, no
# unknown level, nothing fatal) and works out their counts, limits and
# usable measurements. Only they are built here; everyone else goes through
# person_subject(), whose messages name each problem. Both give the same
# subject and row for such a person; the rows of the chunk's people are made
# as columns, for all of them at once (chunk_columns()).

# `people` and `measurements` are lists of columns with dates as day
# numbers (for_each_person()). Returns NULL when the chunk's columns are
# not of the types read_register() gives, so that every person takes the
# person-by-person rules.
chunk_rules <- function(people, measurements, settings, dup) {
  n <- length(people$id)
  N <- length(measurements$id)
  if (n == 0 || !is.character(people$id) ||
      (!is.null(people$age) && !is.numeric(people$age)) ||
      (N > 0 && !is.numeric(measurements$value))) {
    return(NULL)
  }
  today <- as.numeric(settings$today)
  earliest <- as.numeric(settings$earliest_date)
  day <- function(role) {
    x <- people[[role]]
    if (is.null(x)) rep(NA_real_, n) else as.numeric(x)
  }
  id <- people$id
  ok <- !is.na(id) & !(id %in% dup)
  refused <- people$refused
  if (!is.null(refused)) ok <- ok & (is.na(refused) | !nzchar(refused))
  fp <- day("first_positive")
  ok <- ok & !is.na(fp) & fp >= earliest & fp <= today
  truth <- day("infection_date_true")
  ok <- ok & (is.na(truth) | truth <= today)
  birth <- day("birth_date")
  ok <- ok & (is.na(birth) | birth <= today)
  age <- if (is.null(people$age)) rep(NA_real_, n) else people$age
  age <- ifelse(is.na(birth), age, years_between(birth, fp))
  ok <- ok & !is.na(age) & age >= 0 & age <= 110 & age >= settings$min_age
  levels <- list()
  for (role in names(settings$model$covariates)) {
    v <- people[[role]]
    if (is.null(v)) return(NULL)
    v <- as.character(v)
    ok <- ok & !is.na(v) & v %in% settings$model$covariates[[role]]
    levels[[role]] <- v
  }
  last_negative <- day("last_negative")
  ok <- ok & (is.na(last_negative) |
                (last_negative >= earliest & last_negative <= today &
                   last_negative < fp))
  arrival <- day("arrival")
  ok <- ok & (is.na(arrival) |
                (arrival <= today & (is.na(birth) | arrival >= birth)))
  arrival_end <- day("arrival_end")
  arrival_end <- ifelse(is.na(arrival_end), arrival, arrival_end)
  treatment <- day("treatment_start")
  ok <- ok & (is.na(treatment) | (treatment >= earliest & treatment <= today))
  ok[is.na(ok)] <- FALSE
  limit <- upper_limit_of_w(age, settings$min_age, settings$upper,
                            ifelse(is.na(last_negative), Inf,
                                   years_between(last_negative, fp)))
  upper <- limit$upper
  reason <- limit$reason

  # The measurement rows, with the dates of their person.
  pid <- match(measurements$id, id)
  r <- measurement_rows(measurements, fp[pid], treatment[pid], settings)
  noted <- r$refused | r$out_of_range | r$too_early | r$bad | r$high_vl |
    r$high_cd4
  ok[pid[noted & !is.na(pid)]] <- FALSE
  mday <- r$day
  value <- r$used_value
  after <- r$after
  below <- r$below
  missing <- r$missing
  keep_cd4 <- r$keep_cd4
  keep_vl <- r$keep_vl
  kept <- keep_cd4 | keep_vl
  early <- r$early
  count <- function(x) tabulate(pid[x & !is.na(pid)], n)
  n_missing <- count(missing)
  n_after <- count(after)
  n_below <- count(below & !after)
  n_early <- count(early)
  n_cd4 <- count(keep_cd4)
  n_vl <- count(keep_vl)
  # The origin: the first positive test, or the earliest measurement kept
  # before it.
  origin <- fp
  e <- which(early)
  if (length(e) > 0) {
    e <- e[order(mday[e], method = "radix")]
    first <- !duplicated(pid[e])
    origin[pid[e[first]]] <- mday[e[first]]
  }
  shift <- years_between(origin, fp)
  ok <- ok & n_cd4 + n_vl > 0 & upper > shift &
    n_cd4 + n_vl <= max_person_measurements
  # The rows of each person in date order (ties in their order in the
  # table), as person_subject() takes them.
  ord <- order(pid, mday, method = "radix")
  # Times in years from each person's origin, for every row at once.
  time <- years_between(origin[pid], mday)
  cd4_rows <- ord[keep_cd4[ord]]
  vl_rows <- ord[keep_vl[ord]]
  latest <- rep(-Inf, n)
  k <- ord[kept[ord]]
  if (length(k) > 0) {
    last <- !duplicated(pid[k], fromLast = TRUE)
    latest[pid[k[last]]] <- mday[k[last]]
  }
  # The plausible ranges of check_plausible(): a person outside them gets
  # the doubts in the row, from person_subject().
  r <- plausible_ranges
  age_at_origin <- age - shift
  calendar <- years_between(settings$origin_date, fp - shift * 365.25)
  dtime <- years_between(origin, latest)
  ok <- ok & age_at_origin >= r$Age[1] & age_at_origin <= r$Age[2] &
    calendar >= r$Calendar[1] & calendar <= r$Calendar[2] &
    dtime <= r$DTime[2]
  ok[is.na(ok)] <- FALSE
  indicators <- if (length(levels) > 0)
    chunk_indicators(levels, settings$layout$indicator_terms)
  w_true <- years_between(truth, fp)
  arrival_years <- years_between(arrival, fp)
  arrival_years_end <- years_between(pmin(arrival_end, fp), fp)
  list(ok = ok, id = id, fp = fp, age = age, calendar = calendar,
       indicators = indicators, truth = truth,
       w_true = w_true, arrival_years = arrival_years,
       arrival_years_end = arrival_years_end, upper = upper,
       reason = reason, shift = shift,
       n_missing = n_missing, n_after = n_after, n_below = n_below,
       n_early = n_early, n_cd4 = n_cd4, n_vl = n_vl,
       cd4_start = cumsum(n_cd4) - n_cd4, vl_start = cumsum(n_vl) - n_vl,
       # The kept rows of all people one after the other, the values on
       # the model's scales.
       cd4_time = time[cd4_rows],
       cd4_value = apply_scale(value[cd4_rows], settings$model$scales[["cd4"]]),
       vl_time = time[vl_rows],
       vl_value = apply_scale(value[vl_rows], settings$model$scales[["vl"]]))
}

# The subject of person i of a chunk that chunk_rules() passed, with the
# plan that holds the person's row (chunk_columns(), plan_row()); NULL when
# the subject cannot be built (person_subject() then says why). `subject`:
# the person's, built with the chunk's others (chunk_inputs()); a model's
# draws, and a value the rules let through unbounded, take
# register_subject().
chunk_person <- function(plan, i, settings, id, subject) {
  if (isFALSE(settings$build_subjects)) {
    return(list(subject = NULL, plan = plan, at = i))
  }
  if (!is.null(settings$draws) || !is.finite(sum(subject$y))) {
    # What the subject's attributes take from the row.
    info <- list(upper_limit = plan$upper[i],
                 upper_limit_reason = plan$reason[i],
                 arrival_years = plan$arrival_years[i],
                 w_true = plan$w_true[i])
    subject <- register_subject(settings, id, plan$fp[i], plan$age[i],
                                plan$shift[i], NULL, character(0), NULL, info,
                                inputs = subject)
    if (!is.null(attr(subject, "reason"))) return(NULL)
  }
  list(subject = subject, plan = plan, at = i)
}

# The counts of the rules that keep a row, by the names the register's rule
# table gives them, one column per rule and a row per person of the plan.
plan_rule_counts <- function(plan) {
  cbind(`missing value` = plan$n_missing,
        `after treatment start` = plan$n_after,
        `before the first positive test (kept)` = plan$n_early,
        `below the detection limit` = plan$n_below)
}

# The row of person i of a plan, as person_subject() writes it.
plan_row <- function(plan, i) {
  column_row(plan_columns(plan, i, 1L, person_columns_prototype()), 1L)
}

# Writes the rows of the plan's people `at` into rows `into` of a chunk's
# columns (rows_to_columns() form).
plan_columns <- function(plan, at, into, cols) {
  cols$id[into] <- plan$id[at]
  cols$first_positive[into] <- plan$fp[at]
  known <- !is.na(plan$truth[at])
  cols$infection_date_true[into[known]] <- plan$truth[at[known]]
  cols$w_true[into[known]] <- plan$w_true[at[known]]
  arrived <- !is.na(plan$arrival_years[at])
  cols$arrival_years[into[arrived]] <- plan$arrival_years[at[arrived]]
  cols$arrival_years_end[into[arrived]] <- plan$arrival_years_end[at[arrived]]
  cols$upper_limit[into] <- plan$upper[at]
  cols$upper_limit_reason[into] <- plan$reason[at]
  cols$n_missing[into] <- plan$n_missing[at]
  cols$n_after_treatment[into] <- plan$n_after[at]
  cols$n_below_limit[into] <- plan$n_below[at]
  cols$n_refused[into] <- 0L
  cols$n_before_first_positive[into] <- plan$n_early[at]
  cols$n_cd4[into] <- plan$n_cd4[at]
  cols$n_vl[into] <- plan$n_vl[at]
  cols$lower_limit[into] <- plan$shift[at]
  counts <- plan_rule_counts(plan)[at, , drop = FALSE]
  for (j in which(rowSums(counts > 0) > 0)) {
    r <- counts[j, ]
    cols$rules[[into[j]]] <- r[r > 0]
  }
  cols
}

# The columns of one empty person row, which every chunk's columns start
# from: made at the first use in a session, as they never change and
# making them costs about as much as the rules of a small chunk.
person_columns_prototype <- local({
  proto <- NULL
  function() {
    if (is.null(proto)) {
      proto <<- rows_to_columns(list(register_person_row()), lists = "rules")
    }
    proto
  }
})

# The rows of a chunk's people (for_each_person()) as columns
# (rows_to_columns() form): those built from the chunk's vectors written
# for all of them at once, the others one by one.
chunk_columns <- function(built) {
  n <- length(built)
  proto <- person_columns_prototype()
  cols <- lapply(proto, function(x) {
    if (is.matrix(x)) x[rep(1L, n), , drop = FALSE] else rep(x, n)
  })
  at <- vapply(built, function(b) b$at %||% NA_integer_, NA_integer_)
  planned <- which(!is.na(at))
  if (length(planned) > 0) {
    cols <- plan_columns(built[[planned[1]]]$plan, at[planned], planned, cols)
  }
  for (i in which(is.na(at))) cols <- set_row(cols, i, built[[i]]$info)
  # Each column of its prototype's type, as rows_to_columns() makes them.
  for (col in names(cols)) {
    if (!is.list(cols[[col]]) && typeof(cols[[col]]) != typeof(proto[[col]])) {
      storage.mode(cols[[col]]) <- typeof(proto[[col]])
    }
  }
  cols
}
