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
