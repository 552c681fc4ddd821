# The register rules at their boundaries: rows that cost only themselves,
# the window before the first positive test, the treatment-start day, the
# limit written in a value, arrival dates, and every problem listed.

rules_today <- as.Date("2024-06-30")

# One person with a CD4 count and a viral load on given days from the first
# positive test.
one_person <- function(days = c(0, 40), value = c(400, 12000),
                       marker = c("cd4", "vl"), ...) {
  people <- data.frame(id = "A", first_positive = as.Date("2020-06-01"),
                       birth_date = as.Date("1985-01-01"), gender = "Male",
                       region = "Europe", transmission = "MSM",
                       stringsAsFactors = FALSE)
  extra <- list(...)
  for (n in names(extra)) people[[n]] <- extra[[n]]
  labs <- data.frame(id = "A", date = as.Date("2020-06-01") + days,
                     marker = marker, value = value,
                     stringsAsFactors = FALSE)
  list(people = people, labs = labs)
}

test_that("the window before the first positive test keeps rows and raises the lower limit", {
  cases <- data.frame(before = c(0, 2, 30, 31), kept = c(TRUE, TRUE, TRUE,
                                                         FALSE))
  for (i in seq_len(nrow(cases))) {
    r <- one_person(days = c(-cases$before[i], 10, 40),
                    value = c(380, 410, 15000),
                    marker = c("cd4", "cd4", "vl"))
    reg <- register_subjects(r$people, r$labs, example_model,
                             today = rules_today)
    rep <- reg$report
    label <- sprintf("%d days before", cases$before[i])
    expect_identical(rep$status, "ok", label = label)
    expect_identical(rep$n_cd4, if (cases$kept[i]) 2L else 1L, label = label)
    lower <- if (cases$kept[i]) cases$before[i] / 365.25 else 0
    expect_equal(rep$lower_limit, lower, label = label)
    s <- reg$subjects[[1]]
    expect_equal(attr(s, "origin"), as.Date("2020-06-01") -
                   if (cases$kept[i]) cases$before[i] else 0, label = label)
    if (!cases$kept[i]) {
      expect_match(rep$problems, "more than 30 days before", label = label)
    }
  }
  # The estimate in years from the first positive test never lies below
  # the lower limit, and equals the estimate of the same data with the
  # origin at the earliest measurement (w shifted by the window).
  r <- one_person(days = c(-20, 10, 40), value = c(380, 410, 15000),
                  marker = c("cd4", "cd4", "vl"))
  est <- estimate_infections(r$people, r$labs, example_model,
                             today = rules_today)
  expect_gte(est$interval_lower, 20 / 365.25)
  fit <- infection_time(register_subjects(r$people, r$labs, example_model,
                                          today = rules_today)$subjects[[1]])
  expect_equal(est$median, fit$median + 20 / 365.25, tolerance = 1e-8)
  expect_equal(est$infection_date, as.Date("2020-06-01") - 20 -
                 round(fit$median * 365.25))
})

test_that("a measurement on the day treatment starts is kept, the day after is not", {
  r <- one_person(days = c(0, 30, 60, 61), value = c(400, 10000, 350, 300),
                  marker = c("cd4", "vl", "cd4", "cd4"),
                  treatment_start = as.Date("2020-06-01") + 60)
  reg <- register_subjects(r$people, r$labs, example_model,
                           today = rules_today)
  expect_identical(reg$report$n_cd4, 2L)
  expect_identical(reg$report$n_after_treatment, 1L)
})

test_that("the limit written in a value is the one used, not the default", {
  r <- one_person(days = c(0, 20, 40), value = c("400", "<20", "12000"),
                  marker = c("cd4", "vl", "vl"))
  reg <- register_subjects(r$people, r$labs, example_model,
                           vl_detection_limit = 50, today = rules_today)
  s <- reg$subjects[[1]]
  # The viral loads come first in y, on the log10 scale: half of 20.
  expect_equal(s$y[1:2], log10(c(10, 12000)))
  # The written "<20" wins over the limit column's 50 of the same row.
  r$labs$detection_limit <- c(NA, 50, NA)
  s <- register_subjects(r$people, r$labs, example_model,
                         today = rules_today)$subjects[[1]]
  expect_equal(s$y[1:2], log10(c(10, 12000)))
  # A limit written in log10 copies/mL is converted with its value: half
  # of 10^1.7, not of 1.7.
  r$labs$detection_limit <- NULL
  r$labs$value[2] <- "<1.7"
  r$labs$unit <- c("cells/uL", "log10 copies/mL", "copies/mL")
  s <- register_subjects(r$people, r$labs, example_model,
                         today = rules_today)$subjects[[1]]
  expect_equal(s$y[1:2], log10(c(10^1.7 / 2, 12000)))
  r$labs$unit <- NULL
  # A word token takes the limit column, then the default.
  r$labs$value[2] <- "TND"
  r$labs$detection_limit <- c(NA, 40, NA)
  s <- register_subjects(r$people, r$labs, example_model,
                         today = rules_today)$subjects[[1]]
  expect_equal(s$y[1], log10(20))
})

test_that("a bad row costs that row, and every problem of a person is listed", {
  r <- one_person(days = c(0, 5, 10, 20, 30, -90),
                  value = c("400", "n.a.", "4,5,6", "-3", "7000", "300"),
                  marker = c("cd4", "cd4", "vl", "vl", "cd4", "cd4"))
  reg <- register_subjects(r$people, r$labs, example_model,
                           today = rules_today)
  rep <- reg$report
  expect_identical(rep$status, "ok")
  expect_identical(c(rep$n_cd4, rep$n_vl, rep$n_missing, rep$n_refused),
                   c(1L, 0L, 1L, 4L))
  for (pattern in c("\"4,5,6\" refused", "viral load -3", "CD4 count 7000",
                    "more than 30 days before")) {
    expect_match(rep$problems, pattern, label = pattern)
  }
  # Problems that leave no estimate are all named, not just the first.
  r$people$region <- "Asia"
  r$people$transmission <- NA
  r$people$birth_date <- as.Date("1900-01-01")
  rep <- register_subjects(r$people, r$labs, example_model,
                           today = rules_today)$report
  expect_identical(rep$status, "error: register")
  for (pattern in c("region is \"Asia\"", "transmission is unknown",
                    "expected 0 to 110 years")) {
    expect_match(rep$message, pattern, label = pattern)
  }
})

test_that("a bad arrival costs only the probability of infection before arrival", {
  r <- one_person(arrival = "2010-02-31")
  reg <- read_register(r$people, r$labs)
  est <- estimate_infections(reg, model = example_model, today = rules_today)
  expect_identical(est$status, "ok")
  expect_true(is.na(est$prob_before_arrival))
  expect_false(is.na(est$median))
  expect_match(est$problems, "arrival \"2010-02-31\" refused")
  # An arrival known to the year: the probability is the average over the
  # year, between the probabilities at its two ends.
  r <- one_person(arrival = "2019")
  est <- estimate_infections(read_register(r$people, r$labs),
                             model = example_model, today = rules_today)
  ends <- vapply(c("2019-01-01", "2019-12-31"), function(a) {
    p <- r$people
    p$arrival <- as.Date(a)
    estimate_infections(p, r$labs, example_model,
                        today = rules_today)$prob_before_arrival
  }, 0)
  expect_gt(est$prob_before_arrival, ends[[1]])
  expect_lt(est$prob_before_arrival, ends[[2]])
  # ... and the bounds reported are those two ends (to the 64 midpoints).
  expect_equal(c(est$prob_before_arrival_min, est$prob_before_arrival_max),
               unname(ends), tolerance = 0.01)
  # Under a posterior nearly linear over the year the average is close to
  # the midpoint.
  mid <- r$people
  mid$arrival <- as.Date("2019-07-02")
  p_mid <- estimate_infections(mid, r$labs, example_model,
                               today = rules_today)$prob_before_arrival
  expect_equal(est$prob_before_arrival, p_mid, tolerance = 0.05)
})

test_that("flags given as text are read or refused by column and value", {
  r <- one_person(days = c(0, 20, 40), value = c(400, NA, 12000),
                  marker = c("cd4", "vl", "vl"))
  r$labs$below_limit <- c("no", "yes", "no")
  rep <- register_subjects(r$people, r$labs, example_model,
                           today = rules_today)$report
  expect_identical(c(rep$n_vl, rep$n_below_limit), c(2L, 1L))
  r$labs$below_limit <- c("no", "ja", "no")
  expect_error(register_subjects(r$people, r$labs, example_model,
                                 today = rules_today),
               "\"below_limit\" holds \"ja\"",
               class = "zentrovaKit_register_error")
})

test_that("the HPD interval covers recent infections better than the equal-tailed one", {
  recent <- example_people[!is.na(example_people$infection_date_true) &
                             as.numeric(example_people$first_positive -
                                          example_people$infection_date_true) <
                             182, ]
  skip_if(nrow(recent) < 10, "too few recent infections in the example")
  labs <- example_measurements[example_measurements$id %in% recent$id, ]
  covered <- function(interval) {
    est <- estimate_infections(recent, labs, example_model,
                               interval = interval)
    mean(est$infection_earliest <= est$infection_date_true &
           est$infection_date_true <= est$infection_latest, na.rm = TRUE)
  }
  et <- covered("equal-tailed")
  hpd <- covered("hpd")
  expect_gte(hpd, et)
  expect_gte(hpd, 0.9)
})

test_that("summary() of the check and of the estimates gives the per-rule table", {
  r <- one_person(days = c(0, 5, -60), value = c("400", "4,5,6", "300"),
                  marker = c("cd4", "vl", "cd4"))
  reg <- register_subjects(r$people, r$labs, example_model,
                           today = rules_today)
  tab <- summary(reg)$rules
  expect_setequal(tab$rule, c("refused value",
                              "before the first positive test (dropped)"))
  expect_identical(tab$example_ids, c("\"A\"", "\"A\""))
  est <- estimate_infections(r$people, r$labs, example_model,
                             today = rules_today)
  expect_identical(summary(est)$rules, tab)
  expect_output(print(summary(est)), "register rules applied")
})

test_that("an unknown level is integrated over: the mixture of the levels' posteriors by weight and evidence", {
  r <- one_person(days = c(0, 40, 200, 400), value = c(380, 25000, 320, 40000),
                  marker = c("cd4", "vl", "cd4", "vl"))
  weights <- list(region = c(Europe = 0.7, Africa = 0.3))
  unknown <- r$people
  unknown$region <- NA
  est <- estimate_infections(unknown, r$labs, example_model,
                             today = rules_today, level_weights = weights)
  expect_identical(est$status, "ok")
  expect_match(est$problems, "region is unknown: integrated over Europe \\(0.7\\), Africa \\(0.3\\)")
  # Reference: each level on its own, its prior normalised over the same
  # limits (one draw at the point estimate), weighted by a_L m_L.
  fits <- lapply(c("Europe", "Africa"), function(l) {
    p <- r$people
    p$region <- l
    s <- register_subjects(p, r$labs, example_model,
                           today = rules_today)$subjects[[1]]
    infection_time(s, draws = matrix(s$survShape, 1, 1,
                                     dimnames = list(NULL, "survShape")))
  })
  a <- weights$region * exp(vapply(fits, `[[`, 0, "log_constant") -
                              max(vapply(fits, `[[`, 0, "log_constant")))
  a <- a / sum(a)
  cdf <- function(t) sum(a * vapply(fits, function(f)
    1 - prob_infected_before(f, t), 0))
  expect_equal(cdf(est$median), 0.5, tolerance = 1e-6)
  expect_equal(est$mean, sum(a * vapply(fits, `[[`, 0, "mean")),
               tolerance = 1e-6)
  # Without weights: the register's own frequencies among known people.
  two <- rbind(unknown, r$people, r$people)
  two$id <- c("A", "B", "C")
  two$region[3] <- "Africa"
  labs <- rbind(r$labs, transform(r$labs, id = "B"), transform(r$labs, id = "C"))
  est <- estimate_infections(two, labs, example_model, today = rules_today)
  expect_equal(attr(est, "level_weights")$region,
               c(Europe = 0.5, Africa = 0.5))
  expect_identical(est$status, rep("ok", 3))
})

test_that("a detection limit of zero costs its row, named with column, person and date", {
  r <- one_person(days = c(0, 20, 40), value = c("400", "<LOQ", "12000"),
                  marker = c("cd4", "vl", "vl"))
  r$labs$detection_limit <- c(NA, 0, 50)
  reg <- register_subjects(r$people, r$labs, example_model,
                           today = rules_today)
  expect_identical(reg$report$status, "ok")
  expect_identical(reg$report$n_vl, 1L)
  expect_match(reg$report$problems, paste0(
    "measurement row 2 of 2020-06-21: detection_limit \"0\" refused: a ",
    "detection limit of 0: expected a positive number"))
})

test_that("each measurement rule at its boundaries keeps or drops only that row", {
  # marker, value, days from the first positive test, kept?
  cases <- data.frame(
    marker = c("cd4", "cd4", "cd4", "cd4", "vl", "vl", "vl", "vl", "cd4",
               "cd4"),
    value = c(0, 5000, 5000.5, -1, 10, 9.9, 0, -0.1, 300, 300),
    days = c(10, 10, 10, 10, 10, 10, 10, 10,
             as.numeric(rules_today - as.Date("2020-06-01")),
             as.numeric(rules_today - as.Date("2020-06-01")) + 1),
    kept = c(TRUE, TRUE, FALSE, FALSE, TRUE, FALSE, TRUE, FALSE, TRUE,
             FALSE),
    stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    r <- one_person(days = c(0, cases$days[i]),
                    value = c(400, cases$value[i]),
                    marker = c("cd4", cases$marker[i]))
    # A CD4 count of 5000 passes the rules but lies beyond the plausible
    # 3600 cells/uL: kept, and the person's row warns.
    rep <- suppressWarnings(
      register_subjects(r$people, r$labs, example_model,
                        today = rules_today)$report,
      classes = "zentrovaKit_register_warning")
    label <- sprintf("%s %s on day %s", cases$marker[i], cases$value[i],
                     cases$days[i])
    doubtful <- cases$marker[i] == "cd4" && cases$value[i] == 5000
    expect_identical(rep$status, if (doubtful) "warning: implausible value"
                     else "ok", label = label)
    expect_identical(rep$n_cd4 + rep$n_vl, if (cases$kept[i]) 2L else 1L,
                     label = label)
    expect_identical(rep$n_refused, if (cases$kept[i]) 0L else 1L,
                     label = label)
  }
})

test_that("a rule that leaves out or doubts many rows of a person names each of them", {
  # Twelve CD4 counts above any possible count, five above the plausible
  # ones, among usable rows: the person keeps an estimate.
  days <- seq(0, by = 10, length.out = 40)
  value <- rep(c(400, 15000), 20)
  value[seq(1, 23, by = 2)] <- 6000
  value[seq(25, 33, by = 2)] <- 4000
  r <- one_person(days = days, value = value,
                  marker = rep(c("cd4", "vl"), 20))
  rep <- suppressWarnings(
    register_subjects(r$people, r$labs, example_model,
                      today = rules_today)$report,
    classes = "zentrovaKit_register_warning")
  expect_identical(rep$status, "warning: implausible value")
  expect_identical(rep$n_refused, 12L)
  expect_identical(rep$n_cd4, 8L)
  parts <- strsplit(rep$problems, "; ", fixed = TRUE)[[1]]
  dropped <- grep("expected 0 to 5000 cells per microlitre \\(left out\\)$",
                  parts, value = TRUE)
  expect_identical(dropped, sprintf(
    "measurement row %d of %s: CD4 count 6000: expected 0 to 5000 cells per microlitre (left out)",
    seq(1, 23, by = 2), format(as.Date("2020-06-01") + days[seq(1, 23, by = 2)])))
  kept <- grep("above the plausible 3600 \\(kept\\)$", parts, value = TRUE)
  expect_length(kept, 5)
  expect_match(kept[1], paste0("^measurement row 25 of ",
                               format(as.Date("2020-06-01") + days[25]),
                               ": CD4 count 4000 "))
})

test_that("the chunk's vector rules give every person the subject and row of the person-by-person rules", {
  base <- one_person(days = c(0, 40, 200), value = c(400, 12000, 380),
                     marker = c("cd4", "vl", "cd4"))
  person <- function(id, days = c(0, 40, 200), value = c(400, 12000, 380),
                     marker = c("cd4", "vl", "cd4"), ...) {
    p <- base$people
    p$id <- id
    p[c("arrival", "last_negative", "treatment_start")] <- list(as.Date(NA))
    extra <- list(...)
    for (n in names(extra)) p[[n]] <- extra[[n]]
    list(people = p, labs = data.frame(id = id, date = as.Date("2020-06-01") +
                                         days, marker = marker, value = value,
                                       stringsAsFactors = FALSE))
  }
  set <- list(
    person("plain"),
    person("early", days = c(-12, 3, 40)),
    person("treated", treatment_start = as.Date("2020-07-11")),
    person("below", value = c(400, "<20", 380)),
    person("last negative", last_negative = as.Date("2019-12-01")),
    person("arrived", arrival = as.Date("2010-05-01")),
    person("unknown region", region = NA_character_),
    person("too high", value = c(400, 12000, 6000)),
    person("doubtful", value = c(4000, 12000, 380)),
    person("too young", birth_date = as.Date("2010-01-01")),
    person("missing value", value = c(400, NA, 380)),
    person("late test", days = c(0, 40, 2000)),
    person("no measurement", days = c(-100, -90, -80)))
  people <- do.call(rbind, lapply(set, `[[`, "people"))
  labs <- do.call(rbind, lapply(set, `[[`, "labs"))
  people <- rbind(people, transform(people[1, ], id = "plain"))  # twice
  labs <- rbind(labs, example_measurements[
    example_measurements$id %in% example_people$id[1:40], names(labs)])
  people <- rbind(people, example_people[1:40, names(people)])
  build <- function() suppressWarnings(register_subjects(
    people, labs, example_model, today = rules_today))
  chunked <- build()
  # The person-by-person rules of helper-register-reference.R.
  local_mocked_bindings(for_each_person = reference_for_each_person,
                        .package = "zentrovaKit")
  one_by_one <- build()
  expect_identical(chunked$report, one_by_one$report)
  expect_identical(chunked$subjects, one_by_one$subjects)
  expect_identical(chunked$rules, one_by_one$rules)
  # The cases reach both paths.
  expect_true(all(c("ok", "error: register", "warning: implausible value") %in%
                    chunked$report$status))
})

# A chunk of people whose inputs take every branch of the native builder:
# CD4 counts only, viral loads only, an origin moved back by a measurement
# kept from before the first positive test, the covariates' levels in
# several combinations, and people with and without a true infection date;
# the plan as for_each_person() makes it.
input_chunk <- function(model) {
  ns <- asNamespace("zentrovaKit")
  people <- example_people[1:40, ]
  people$infection_date_true[4:9] <- NA
  labs <- example_measurements[example_measurements$id %in% people$id, ]
  id <- people$id
  labs <- labs[!(labs$id == id[2] & labs$marker == "vl") &
                 !(labs$id == id[3] & labs$marker == "cd4"), ]
  first <- which(labs$id == id[1])[1]
  labs$date[first] <- people$first_positive[1] - 10
  settings <- ns$rule_settings(
    model, ns$register_rule_arguments(today = rules_today))
  day <- function(x) lapply(as.list(x), function(v)
    if (inherits(v, "Date")) unclass(v) else v)
  list(plan = ns$chunk_rules(day(people), day(labs), settings, character(0)),
       settings = settings)
}

test_that("subjects built from a chunk's vectors are those built one person at a time", {
  # The native builder against person_subject_inputs() and
  # register_subject(), for two layouts (the second model has two
  # covariates and four random effects) and a model that records the range
  # of its data, with the residual covariance as a matrix, as its diagonal,
  # or either by the person's number of measurements.
  ns <- asNamespace("zentrovaKit")
  ranged <- example_model
  ranged$data_range <- list(people = 500, age = c(18, 60),
                            calendar = c(2, 24), time = c(0, 5))
  models <- list(example = example_model, `two covariates` = sim_truth(),
                 `data range` = ranged)
  cases <- expand.grid(model = names(models),
                       dense_up_to = c(0L, 4L, 10000L),
                       stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    model <- models[[cases$model[k]]]
    chunk <- input_chunk(model)
    plan <- chunk$plan
    settings <- chunk$settings
    settings$dense_up_to <- cases$dense_up_to[k]
    ok <- which(plan$ok)
    # The chunk holds what it is meant to.
    expect_true(all(plan$ok[1:3]))
    expect_true(plan$shift[1] > 0)
    expect_equal(c(plan$n_vl[2], plan$n_cd4[3]), c(0, 0))
    expect_gt(nrow(unique(plan$indicators[ok, , drop = FALSE])), 3)
    n <- plan$n_cd4[ok] + plan$n_vl[ok]
    expect_true(any(n <= 4) && any(n > 4))
    built <- ns$chunk_inputs(plan, ok, settings)
    expect_true(all(vapply(built[-ok], is.null, logical(1))))
    for (i in ok) {
      cd4 <- plan$cd4_start[i] + seq_len(plan$n_cd4[i])
      vl <- plan$vl_start[i] + seq_len(plan$n_vl[i])
      shift <- plan$shift[i]
      ref <- person_subject_inputs(
        model, settings$layout, plan$age[i] - shift,
        ns$years_between(settings$origin_date,
                         plan$fp[i] - shift * 365.25),
        NULL, plan$cd4_time[cd4], plan$cd4_value[cd4], plan$vl_time[vl],
        plan$vl_value[vl], plan$indicators[i, ], cases$dense_up_to[k])
      ref$survTimeBase <- ref$survTimeBase + shift
      label <- paste(cases$model[k], cases$dense_up_to[k], plan$id[i])
      inputs <- built[[i]]
      attributes(inputs) <- list(names = names(inputs))
      expect_identical(inputs, ref, label = label)
      info <- list(upper_limit = plan$upper[i],
                   upper_limit_reason = plan$reason[i],
                   arrival_years = plan$arrival_years[i],
                   w_true = plan$w_true[i])
      subject <- ns$register_subject(settings, plan$id[i], plan$fp[i],
                                     shift, character(0), info, ref)
      # In the same order, too.
      expect_identical(serialize(built[[i]], NULL), serialize(subject, NULL),
                       label = label)
    }
    # A true infection date reaches some subjects' attributes, not others'.
    has_truth <- vapply(built[ok], function(s) !is.null(attr(s, "w_true")),
                        NA)
    expect_true(any(has_truth) && !all(has_truth))
    expect_identical(is.null(attr(built[[ok[1]]], "data_range")),
                     cases$model[k] != "data range")
  }
})

test_that("the native input builder refuses a malformed chunk or layout with an R error", {
  # What the R side hands over, broken one element at a time: wrong
  # lengths, types and missing values, and starts, counts and positions
  # that would reach outside the chunk's vectors.
  ns <- asNamespace("zentrovaKit")
  chunk <- input_chunk(sim_truth())
  plan <- chunk$plan
  settings <- chunk$settings
  ok <- which(plan$ok)
  good_chunk <- ns$register_input_chunk(plan, ok, settings)
  good_layout <- ns$register_input_layout(settings$model, settings$layout,
                                          10000L)
  last <- length(plan$id)
  cases <- list(
    list("chunk", "which", 0L, "'which'\\[1\\] is 0"),
    list("chunk", "which", last + 1L, "a person in 1\\.\\.40"),
    list("chunk", "which", NA_integer_, "'which'\\[1\\] is NA"),
    list("chunk", "which", as.double(ok), "'which' must be of type integer"),
    list("chunk", "n_cd4", good_chunk$n_cd4[-1], "'n_cd4' has 39 elements, 40"),
    list("chunk", "n_cd4", replace(good_chunk$n_cd4, ok[1], NA),
         "'n_cd4'\\[1\\] is NA"),
    list("chunk", "n_vl", replace(good_chunk$n_vl, ok[1], -1L),
         "'n_vl'\\[1\\] is -1"),
    list("chunk", "n_cd4", replace(good_chunk$n_cd4, ok[2], 1e6L),
         "rows of person 2 lie outside"),
    list("chunk", "cd4_start", replace(good_chunk$cd4_start, ok[1], -5L),
         "'cd4_start'\\[1\\] is -5"),
    list("chunk", "vl_start",
         replace(good_chunk$vl_start, ok[1], length(good_chunk$vl_time)),
         "rows of person 1 lie outside"),
    list("chunk", "vl_value", good_chunk$vl_value[-1], "'vl_value' has"),
    list("chunk", "age", good_chunk$age[-1], "'calendar' has 40 elements, 39"),
    list("chunk", "time_base", NULL, "'chunk' has no element 'time_base'"),
    list("chunk", "id", as.factor(good_chunk$id), "'id' must be of type character"),
    list("chunk", "w_true", good_chunk$w_true[-1], "'w_true' has 39 elements, 40"),
    list("chunk", "indicators", good_chunk$indicators[-1, ],
         "a row for each of the chunk's 40 people"),
    list("chunk", "indicators", c(good_chunk$indicators),
         "a row for each of the chunk's 40 people"),
    list("layout", "p_cd4", 0L, "'p_cd4'\\[1\\] is 0"),
    list("layout", "q", NA_integer_, "'q'\\[1\\] is NA"),
    list("layout", "cd4_indicators", good_layout$cd4_indicators + 100L,
         "'cd4_indicators'\\[1\\] is 1"),
    list("layout", "vl_indicators", good_layout$vl_indicators[-1],
         "indicator columns"),
    list("layout", "randeff_vl_intercept", 9L, "is 9, a position in 1\\.\\.4"),
    list("layout", "surv_age", 99L, "'surv_age'\\[1\\] is 99"),
    list("layout", "surv_at", integer(0), "one element per"),
    list("layout", "residual_var", 1, "'residual_var' has 1 elements, 2"),
    list("layout", "cd4", "groups", "'cd4' must be of type list"),
    list("layout", "randEffCov", c(good_layout$randEffCov), "'randEffCov' must be a matrix"),
    list("layout", "scales", NULL, "'layout' has no element 'scales'"))
  for (case in cases) {
    x <- list(chunk = good_chunk, layout = good_layout)
    x[[case[[1]]]][case[[2]]] <- list(case[[3]])
    if (is.null(case[[3]])) x[[case[[1]]]][[case[[2]]]] <- NULL
    expect_error(.Call(ns$`_zentrovaKit_RegisterInputs`, x$chunk, x$layout),
                 case[[4]], label = paste(case[[1]], case[[2]]))
  }
  expect_error(.Call(ns$`_zentrovaKit_RegisterInputs`, unname(good_chunk),
                     good_layout), "'chunk' must be a named list")
  # The untouched lists still build.
  expect_length(.Call(ns$`_zentrovaKit_RegisterInputs`, good_chunk,
                      good_layout), length(ok))
})

test_that("a person with 100,001 measurements over 34 years gets reasons, not an R error", {
  p <- example_people[1, ]
  n <- 100001
  labs <- data.frame(id = p$id, date = p$first_positive + (seq_len(n) - 1) %/% 8,
                     marker = rep(c("cd4", "vl"), length.out = n),
                     value = rep(c(400, 20000), length.out = n) +
                       seq_len(n) %% 8)  # no row repeats another
  rep <- suppressWarnings(register_subjects(p, labs, example_model,
                                            today = rules_today)$report)
  after_today <- sum(labs$date > rules_today)
  expect_gt(after_today, 1000)
  expect_identical(rep$n_refused, after_today)
  expect_identical(rep$n_cd4 + rep$n_vl, as.integer(n - after_today))
  expect_match(rep$problems, paste0(
    "measurement row ", which(labs$date > rules_today)[1], " of ",
    format(rules_today + 1), ": expected a date from 1980-01-01 to ",
    format(rules_today), " \\(left out\\)"))
  expect_false(grepl("^error", rep$status))
})

test_that("a value the model's scale cannot take costs its row on every path, and the person is estimated from the rest", {
  model <- example_model
  model$scales[["cd4"]] <- "log"
  people <- example_people[1:4, ]
  labs <- example_measurements[example_measurements$id %in% people$id, ]
  rownames(labs) <- NULL
  # A CD4 count of 0 after the first positive test of person 1, and a
  # second of person 4.
  cd4_after <- function(id) {
    fp <- people$first_positive[people$id == id]
    which(labs$id == id & labs$marker == "cd4" & labs$date > fp)[1]
  }
  zero <- c(cd4_after(people$id[1]), cd4_after(people$id[4]))
  labs$value[zero] <- 0
  reference <- estimate_infections(people, labs[-zero, ], model)
  columns <- c("id", "status", "median", "interval_lower", "interval_upper")
  text_labs <- labs
  text_labs$value <- format(labs$value, scientific = FALSE, trim = TRUE)
  read <- read_register(people, labs)
  paths <- list(
    # The chunk's vector rules for the others, person by person for these.
    "data frames" = estimate_infections(people, labs, model),
    "read_register() tables" = estimate_infections(read$people,
                                                   read$measurements, model),
    # Text values take the person-by-person rules for everyone.
    "values as text" = estimate_infections(people, text_labs, model))
  for (path in names(paths)) {
    est <- paths[[path]]
    expect_equal(as.data.frame(est)[columns],
                 as.data.frame(reference)[columns], label = path)
    expect_identical(est$n_refused, c(1L, 0L, 0L, 1L), label = path)
    expect_match(est$problems[1], paste0(
      "CD4 count 0 has no value on the model's log scale: expected more ",
      "than 0 cells per microlitre \\(left out\\)"), label = path)
  }
  check <- check_register(people, labs, model)
  expect_identical(check$report$status, rep("ok", 4))
  expect_match(check$report$problems[4], sprintf(
    "measurement row %d of %s: CD4 count 0 has no value", zero[2],
    format(labs$date[zero[2]])), fixed = TRUE)
  expect_identical(check$rules$rule, "value off the model's scale")
  expect_identical(check$rules$rows, 2L)
  # Under the model's own square-root scale a count of 0 is a value.
  expect_identical(check_register(people, labs, example_model)$rules$rows,
                   integer(0))
})

test_that("values refused for one reason share one note that lists their rows, the reason said once", {
  r <- one_person(days = c(0, 10, 20, 30, 40), marker = rep("vl", 5),
                  value = c("12000", "pos", "neg", "9000", "?"))
  r$labs$marker[1] <- "cd4"
  r$labs$value[1] <- "400"
  rep <- register_subjects(r$people, r$labs, example_model,
                           today = rules_today)$report
  expect_identical(rep$n_refused, 3L)
  dates <- format(as.Date("2020-06-01") + c(10, 20, 40))
  expect_match(rep$problems, sprintf(paste0(
    "^measurement rows 2 of %s \\(\"pos\"\\), 3 of %s \\(\"neg\"\\) and 5 of ",
    "%s \\(\"\\?\"\\): value refused: not a number, a below-limit value"),
    dates[1], dates[2], dates[3]))
  # The list of tokens once, not once per value.
  expect_identical(lengths(regmatches(rep$problems,
                                      gregexpr("not a number", rep$problems))), 1L)
  # A single refused value keeps its own note.
  r$labs$value[3:5] <- c("30", "9000", "40")
  one <- register_subjects(r$people, r$labs, example_model,
                           today = rules_today)$report
  expect_match(one$problems, sprintf(
    "^measurement row 2 of %s: value \"pos\" refused: not a number", dates[1]))
})
