# as.data.frame(), confint(), nobs() and broom's tidy()/glance() on one
# estimate and on a batch.

test_that("confint() of one estimate is the interval, and other levels hold their mass", {
  fit <- infection_time(example_subject)
  ci <- confint(fit)
  expect_identical(dimnames(ci), list("w", c("2.5 %", "97.5 %")))
  expect_identical(ci[1, ], unname(fit$interval), ignore_attr = TRUE)
  for (level in c(0.5, 0.8, 0.99)) {
    ci <- confint(fit, level = level)
    # Each tail holds (1 - level) / 2 of the posterior.
    tails <- c(1 - prob_infected_before(fit, ci[1, 1]),
               prob_infected_before(fit, ci[1, 2]))
    expect_equal(tails, rep((1 - level) / 2, 2), tolerance = 1e-7,
                 info = level)
  }
  expect_error(confint(fit, level = 1), "level must be a single probability",
               class = "zentrovaKit_input_error")
  expect_identical(nobs(fit), 7L)
})

test_that("a single estimate as a data frame is the batch's row", {
  fit <- infection_time(example_cohort[["S002"]], upper = 20)
  row <- as.data.frame(fit)
  res <- infection_times(example_cohort[2], upper = 20, min_age = NULL)
  common <- intersect(names(res), names(row))
  expect_identical(setdiff(names(row), common), character(0))
  expect_equal(row[, common], as.data.frame(res)[, common],
               ignore_attr = TRUE)
})

test_that("a batch's confint() and nobs() count people; other levels from the quantiles", {
  subjects <- c(example_cohort[1:3], list(broken = list(y = 1)))
  res <- suppressWarnings(infection_times(subjects, upper = 20,
                                          min_age = NULL))
  ci <- confint(res)
  expect_identical(rownames(ci), res$id)
  expect_identical(unname(ci), unname(cbind(res$interval_lower,
                                            res$interval_upper)))
  expect_identical(nobs(res), 3L)
  ci90 <- confint(res, c("S003", "S001"), level = 0.9)
  for (id in rownames(ci90)) {
    fit <- infection_time(example_cohort[[id]])
    expect_equal(ci90[id, ], confint(fit, level = 0.9)[1, ],
                 tolerance = 1e-3, info = id)
  }
  # A level between the whole percentages, linear between the quantiles.
  expect_equal(confint(res, "S001", level = 0.937)[1, ],
               confint(infection_time(example_cohort[["S001"]]),
                       level = 0.937)[1, ], tolerance = 5e-3)
  expect_error(confint(res, "nobody"), "not found: nobody",
               class = "zentrovaKit_input_error")
  plain <- as.data.frame(res)
  expect_identical(class(plain), "data.frame")
  expect_identical(plain$posterior, res$posterior)
  expect_identical(names(plain), names(res))
})

test_that("broom's tidy() and glance() work on one estimate and a batch", {
  skip_if_not_installed("broom")
  fit <- infection_time(example_subject)
  td <- broom::tidy(fit)
  expect_identical(nrow(td), 1L)
  expect_equal(unlist(td[, c("estimate", "std.error", "conf.low",
                             "conf.high")]),
               c(fit$median, fit$sd, fit$interval), ignore_attr = TRUE)
  expect_equal(broom::tidy(fit, conf.level = 0.5)$conf.low,
               quantile(fit, 0.25, names = FALSE))
  gl <- broom::glance(fit)
  expect_identical(c(gl$nobs, gl$n_cd4, gl$n_vl), c(7L, 4L, 3L))

  subjects <- c(example_cohort[1:2], list(broken = list(y = 1)))
  res <- suppressWarnings(infection_times(subjects))
  td <- broom::tidy(res)
  expect_identical(td$id, res$id)
  expect_identical(td$estimate, res$median)
  expect_identical(td$status, res$status)
  gl <- broom::glance(res)
  expect_identical(c(gl$people, gl$estimated, gl$failed), c(3L, 2L, 1L))
})
