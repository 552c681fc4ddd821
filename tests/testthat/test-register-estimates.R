# Dated estimates of a register: rows, dates, limits, chunks and workers.

small_register <- function(ids = example_people$id[c(1:6, 9)]) {
  p <- example_people[match(ids, example_people$id), ]
  list(people = p,
       measurements = example_measurements[example_measurements$id %in% ids, ])
}

test_that("the rows agree with infection_time() on the register subjects, as dates too", {
  r <- awkward_register()
  keep <- r$measurements$id != "Z"
  est <- suppressWarnings(estimate_infections(
    r$people, r$measurements[keep, ], example_model, today = awkward_today))
  expect_s3_class(est, c("infection_estimates", "data.frame"))
  expect_identical(names(est)[1:19], c(
    "id", "first_positive", "infection_date", "infection_earliest",
    "infection_latest", "prob_before_arrival", "median", "interval_lower",
    "interval_upper", "mode", "mean", "sd", "level", "n_cd4", "n_vl",
    "lower_limit", "upper_limit", "status", "message"))
  expect_true(all(attr(est, "internal_columns") %in% names(est)))
  expect_identical(est$id, r$people$id)
  reg <- register_subjects(r$people, r$measurements[keep, ], example_model,
                           today = awkward_today)
  expect_identical(est$status, reg$report$status)
  expect_identical(est$message, reg$report$message)
  for (id in c("A", "B")) {
    i <- match(id, est$id)
    fit <- infection_time(reg$subjects[[id]])
    expect_equal(fit$limits[["upper"]], est$upper_limit[i])
    expect_equal(est$median[i], fit$median, info = id)
    expect_equal(unname(c(est$interval_lower[i], est$interval_upper[i])),
                 unname(fit$interval), info = id)
    fp <- est$first_positive[i]
    expect_identical(est$infection_date[i], fp - round(fit$median * 365.25))
    expect_identical(est$infection_earliest[i],
                     fp - round(fit$interval[["upper"]] * 365.25))
    expect_identical(est$infection_latest[i],
                     fp - round(fit$interval[["lower"]] * 365.25))
    # The compact posterior: quantiles within a day of the exact ones.
    expect_lt(max(abs(est$posterior[i, ] -
                        quantile(fit, seq(0, 1, by = 0.01), names = FALSE))),
              1 / 365.25)
  }
  failed <- est$status != "ok"
  expect_true(all(is.na(est$median[failed])))
  expect_true(all(is.na(est$posterior[failed, ])))
  # A's last negative test three years before bounds its earliest date.
  expect_gte(est$infection_earliest[1], as.Date("2015-03-01"))
  expect_warning(
    expect_warning(estimate_infections(r$people, r$measurements,
                                       example_model, today = awkward_today),
                   "of 10 subjects, 7 failed", class = "zentrovaKit_batch_warning"),
    "not in people", class = "zentrovaKit_register_warning")
})

test_that("the probability of infection before arrival is the posterior mass beyond it", {
  arrived <- example_people$id[!is.na(example_people$arrival)][1:2]
  r <- small_register(arrived)
  est <- estimate_infections(r$people, r$measurements, example_model)
  reg <- register_subjects(r$people, r$measurements, example_model)
  for (i in 1:2) {
    fit <- infection_time(reg$subjects[[i]])
    t <- as.numeric(r$people$first_positive[i] - r$people$arrival[i]) / 365.25
    expect_equal(est$prob_before_arrival[i], prob_infected_before(fit, t))
  }
  r <- small_register()
  est <- estimate_infections(r$people, r$measurements, example_model)
  expect_identical(is.na(est$prob_before_arrival), is.na(r$people$arrival))
})

test_that("a cap on w warns where it cuts off mass, a natural bound does not", {
  r <- small_register()
  expect_warning(
    expect_warning(
      est <- estimate_infections(r$people, r$measurements, example_model,
                                 upper = 0.5),
      "piled at the cap upper = 0.5", class = "zentrovaKit_limit_warning"),
    "7 gave warnings", class = "zentrovaKit_batch_warning")
  expect_true(all(est$upper_limit == 0.5))
  expect_true(any(est$status == "warning: upper limit"))
  piled <- est$status == "warning: upper limit"
  expect_match(est$message[piled], "upper = 0.5")
  # A last negative test half a year before: mass against it is no fault.
  r$people$last_negative <- r$people$first_positive - 183
  est <- expect_silent(estimate_infections(r$people, r$measurements,
                                           example_model))
  expect_identical(unique(est$status), "ok")
  expect_equal(est$upper_limit, rep(183 / 365.25, nrow(est)))
  expect_true(all(est$infection_earliest >= r$people$last_negative))
})

test_that("chunks and parallel workers give the same rows as one sequential pass", {
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  r <- small_register()
  old <- options(zentrovaKit.future = FALSE)
  one <- estimate_infections(r$people, r$measurements, example_model,
                             chunk_size = 100)
  options(old)
  oplan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(oplan), add = TRUE)
  many <- estimate_infections(r$people, r$measurements, example_model,
                              chunk_size = 2)
  expect_identical(many, one)
})

test_that("a chunk's rows are the rows its people get one by one", {
  # A chunk writes the estimates that need no condition for all its people
  # at once; a person with a condition, no subject or draws gets the row of
  # one person. The two must not differ in any column.
  ns <- asNamespace("zentrovaKit")
  rows_both_ways <- function(people, measurements, model, ...,
                             interval = "equal-tailed", tweak = identity) {
    rules <- ns$register_rule_arguments(...)
    settings <- ns$rule_settings(model, rules)
    fit <- ns$check_settings(0, 1, 0.95, 1e-8)
    fit$interval <- interval
    tables <- suppressWarnings(ns$register_tables(
      people, measurements, NULL, NULL, settings$markers, NULL))
    settings$level_weights <- ns$register_level_weights(
      settings$model, tables$people, NULL)
    built <- ns$for_each_person(tables$people, tables$measurements, settings,
                                ns$duplicated_ids(tables$people$id), identity)
    built <- tweak(built)
    rows <- attr(built, "columns")
    alone <- lapply(seq_along(built), function(i) {
      ns$estimate_person(built[[i]], fit, row = ns$column_row(rows, i))
    })
    list(chunk = ns$estimate_chunk(built, fit),
         alone = ns$rows_to_columns(alone, lists = "rules"))
  }
  r <- awkward_register()
  s <- small_register(example_people$id[1:12])
  s$people$gender[2] <- NA
  s$measurements$value[s$measurements$marker == "cd4"][3] <- 4000
  # A measurement just before the first positive test (the origin moves
  # back) and an arrival known to the month.
  first <- which(s$measurements$id == s$people$id[1])[1]
  s$measurements$date[first] <- s$people$first_positive[1] - 10
  s$people$arrival <- format(s$people$arrival)
  s$people$arrival[3] <- substr(format(s$people$first_positive[3] - 2000),
                                1, 7)
  cases <- list(
    awkward = rows_both_ways(r$people, r$measurements, example_model,
                             today = awkward_today),
    capped = rows_both_ways(r$people, r$measurements, example_model,
                            today = awkward_today, upper = 1),
    hpd = rows_both_ways(s$people, s$measurements, example_model,
                         interval = "hpd"),
    draws = rows_both_ways(s$people[1:4, ], s$measurements, slow_model()),
    # A covariance that does not factorise: the native error, explained.
    failing = rows_both_ways(s$people[1:3, ], s$measurements, example_model,
                             tweak = function(built) {
      n <- length(built[[3]]$subject$y)
      built[[3]]$subject$residualCov <- diag(-1, n)
      built
    }))
  for (name in names(cases)) {
    expect_identical(cases[[name]]$chunk, cases[[name]]$alone, info = name)
  }
  status <- unlist(lapply(cases, function(x) x$chunk$status))
  expect_true(all(c("ok", "warning: upper limit", "error: register") %in%
                    status))
  expect_true(any(grepl("implausible value", status)))
  expect_identical(cases$failing$chunk$status[3], "error: native")
  hpd <- cases$hpd$chunk
  expect_gt(hpd$lower_limit[1], 0)
  expect_true(hpd$prob_before_arrival_min[3] < hpd$prob_before_arrival_max[3])
})

test_that("an unknown register argument and an empty register are handled", {
  r <- small_register()
  expect_error(estimate_infections(r$people, r$measurements, example_model,
                                   min_agee = 10),
               "unused argument")
  est <- estimate_infections(r$people[0, ], r$measurements[0, ],
                             example_model)
  expect_identical(nrow(est), 0L)
  expect_identical(dim(est$posterior), c(0L, 101L))
})
