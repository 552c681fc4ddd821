# Incidence from a register: the delay model and estimate_incidence() on
# simulated surveillance registers with a known truth, and the inputs that
# must stop them.

# One register of about 700 diagnoses in Europe only (no migrants), fitted
# once for the tests below.
incidence_case <- local({
  cache <- NULL
  function() {
    if (is.null(cache)) {
      set.seed(32)
      sim <- sim_surveillance(700, share = c(Europe = 1, Africa = 0),
                              arrivals = 0)
      est <- suppressWarnings(estimate_infections(sim$people,
                                                  sim$measurements,
                                                  example_model))
      fit <- fit_delay_model(est, sim$people, example_model,
                             start = sim$start, end = sim$end)
      cache <<- list(sim = sim, est = est, fit = fit)
    }
    cache
  }
})

test_that("the delay model recovers the simulated delay and its trend", {
  case <- incidence_case()
  g <- case$fit$groups[[1]]
  # The simulation's hazard is k rho^k u^(k-1) exp(0.08 (c - 2018)) with
  # k = 1.3 and rho = 1/4 a year; the fit's trend is centred on the
  # window's middle, a few days from 2018.
  truth <- c(log_rate = log(1 / 4), log_shape = log(1.3), trend = 0.08)
  se <- sqrt(diag(g$cov))
  expect_true(all(abs(g$theta - truth) < 3.5 * se),
              label = paste(format(g$theta), collapse = " "))
  expect_true(all(se < c(0.2, 0.15, 0.05)))
})

test_that("incidence and the undiagnosed cover the simulated truth", {
  case <- incidence_case()
  inc <- estimate_incidence(case$fit, draws = 60, seed = 1)
  truth <- sim_truth_by_year(case$sim)
  truth <- truth[truth$region == "Europe", ]
  expect_identical(inc$period, as.character(truth$year))
  expect_identical(inc$diagnoses, as.integer(truth$diagnoses))
  # Up to two years before the end: intervals that hold the truth in most
  # years (10 year cells at 95%: 8 or more by chance with probability 0.99).
  early <- inc$flag != "recent" & as.integer(inc$period) <= 2021
  inside <- truth$infections >= inc$infections_lower &
    truth$infections <= inc$infections_upper
  expect_gte(sum(inside[early]), sum(early) - 2)
  inside_u <- truth$undiagnosed >= inc$undiagnosed_lower &
    truth$undiagnosed <= inc$undiagnosed_upper
  expect_gte(sum(inside_u, na.rm = TRUE), nrow(inc) - 2)
  # The last periods are flagged, with wider intervals than the first.
  expect_identical(inc$flag[nrow(inc)], "recent")
  width <- (inc$infections_upper - inc$infections_lower) /
    pmax(inc$infections, 1)
  expect_gt(width[nrow(inc)], 2 * width[1])
  # Without migrants there are no infected arrivals.
  expect_true(all(inc$arrivals == 0))
  # Among the diagnosed, the infections of a period are never more than
  # the period's estimated infections.
  expect_true(all(inc$among_diagnosed <= inc$infections + 1e-8, na.rm = TRUE))
})

test_that("bad registers stop the delay model with a classed error that says what and how many", {
  case <- incidence_case()
  est <- case$est
  people <- case$sim$people
  early <- est$first_positive < as.Date("2019-01-01")
  cases <- list(
    list(args = list(start = "2021-01-01", end = "2023-06-30"),
         class = "zentrovaKit_incidence_window_error",
         message = "2.49 years: a delay model needs at least 3"),
    list(args = list(start = "2014-01-01", end = case$sim$end),
         class = "zentrovaKit_incidence_window_error",
         message = "diagnoses are outside the window"),
    list(args = list(est = est[early, ], start = case$sim$start,
                     end = case$sim$end),
         class = "zentrovaKit_incidence_window_error",
         message = "the diagnoses stop on 2018-12-"),
    list(args = list(group = "gender", min_diagnoses = 300,
                     start = case$sim$start, end = case$sim$end),
         class = "zentrovaKit_incidence_group_error",
         message = "too few diagnoses for a delay model: gender = Female has"),
    list(args = list(people = people[-(1:3), ]),
         class = "zentrovaKit_incidence_input_error",
         message = "3 people of the estimates are not in people"))
  for (k in cases) {
    a <- k$args
    e <- a$est %||% est
    p <- a$people %||% people
    a$est <- a$people <- NULL
    if (identical(k$class, "zentrovaKit_incidence_window_error") &&
        grepl("outside", k$message)) e <- est
    err <- tryCatch(do.call(fit_delay_model,
                            c(list(e, p, example_model), a)),
                    error = identity)
    expect_s3_class(err, k$class)
    expect_s3_class(err, "zentrovaKit_error")
    expect_match(conditionMessage(err), k$message, fixed = TRUE)
  }
})

test_that("migrants without an arrival date are counted in the country, with a warning that counts them", {
  set.seed(7)
  sim <- sim_surveillance(300, missing_arrival = 0.3)
  est <- suppressWarnings(estimate_infections(sim$people, sim$measurements,
                                              example_model))
  lost <- sum(sim$people$migrant & is.na(sim$people$arrival))
  expect_gt(lost, 0)
  # (A group of 150 diagnoses may also be warned of as poorly determined.)
  expect_warning(
    fit <- suppressWarnings(
      fit_delay_model(est, sim$people, example_model, group = "region",
                      start = sim$start, end = sim$end, min_diagnoses = 20),
      classes = "zentrovaKit_incidence_warning"),
    sprintf("%d migrants have no arrival date (region = Africa: %d)", lost,
            lost), fixed = TRUE, class = "zentrovaKit_arrival_warning")
  expect_identical(sum(fit$missing_arrival), lost)
  out <- capture.output(print(fit))
  expect_match(out, sprintf("%d migrants without an arrival date", lost),
               fixed = TRUE, all = FALSE)
})
