# Pictures of a batch: the order of the lines, the mass of the delay bars,
# and that every variant draws on a real device.

# A batch with the dated columns a register estimation adds.
dated_batch <- function(res, fp) {
  res$first_positive <- fp
  res$infection_date <- fp - res$median * 365.25
  res$infection_earliest <- fp - res$interval_upper * 365.25
  res$infection_latest <- fp - res$interval_lower * 365.25
  res
}

test_that("lines are ordered by group, then by first positive test or median", {
  res <- suppressWarnings(infection_times(c(example_cohort[1:6],
                                            list(bad = list(y = 1)))))
  fp <- as.Date("2021-01-01") - c(10, 50, 20, 40, 30, 60, 0)
  group <- c("a", "b", "a", "b", "a", "b", "a")
  cases <- list(
    list(x = res, group = NULL, ids = res$id[order(res$median)][1:6]),
    list(x = dated_batch(res, fp), group = NULL,
         ids = setdiff(res$id[order(fp)], "bad")),
    list(x = dated_batch(res, fp), group = group,
         ids = c("S005", "S003", "S001", "S006", "S002", "S004")))
  for (i in seq_along(cases)) {
    p <- zentrovaKit:::cohort_lines(cases[[i]]$x, cases[[i]]$group)
    expect_identical(p$id, cases[[i]]$ids, info = i)
    expect_identical(attr(p, "not_shown"), 1L, info = i)
  }
  # Lines run from the earliest to the latest date, with the estimate
  # between them.
  p <- zentrovaKit:::cohort_lines(dated_batch(res, fp), NULL)
  expect_true(all(p$low <= p$estimate & p$estimate <= p$high))
})

test_that("the delay bars hold the whole mass of every person", {
  res <- suppressWarnings(infection_times(c(example_cohort[1:8],
                                            list(bad = list(y = 1)))))
  for (width in c(0.5, 1, 3)) {
    bins <- zentrovaKit:::delay_bins(res, width)
    expect_equal(sum(bins$expected), 8, tolerance = 1e-12, info = width)
    expect_equal(bins$to - bins$from, rep(width, nrow(bins)))
  }
  # One person: the bar over [0, 2) is that person's P(w < 2).
  one <- infection_times(example_cohort[1])
  fit <- infection_time(example_cohort[[1]], upper = one$upper_limit, min_age = NULL)
  bins <- zentrovaKit:::delay_bins(one, 2)
  expect_equal(bins$expected[1], 1 - prob_infected_before(fit, 2),
               tolerance = 1e-3)
})

test_that("every picture draws, and impossible ones say why", {
  res <- suppressWarnings(infection_times(c(example_cohort[1:5],
                                            list(bad = list(y = 1)))))
  dated <- dated_batch(res, as.Date("2020-06-01") + 0:5)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(res), res)
  expect_silent(plot(dated, group = c("x", "y", "x", "y", "x", NA)))
  expect_silent(plot(res, type = "delay", binwidth = 0.5))
  counts <- expected_infections(dated)
  expect_silent(plot(counts))
  failed <- suppressWarnings(infection_times(list(bad = list(y = 1))))
  errors <- list(
    list(call = quote(plot(failed)), msg = "no person of the batch has an estimate"),
    list(call = quote(plot(res, group = "region")), msg = "x has no column \"region\""),
    list(call = quote(plot(res, group = 1:2)), msg = "one value per person (6), not 2"),
    list(call = quote(plot(res, type = "delay", binwidth = 0)), msg = "binwidth must be"))
  for (case in errors) {
    expect_error(eval(case$call), case$msg, fixed = TRUE,
                 class = "zentrovaKit_error")
  }
})

test_that("autoplot() gives ggplot objects that build", {
  skip_if_not_installed("ggplot2")
  res <- infection_times(example_cohort[1:5])
  for (type in c("dates", "delay")) {
    g <- ggplot2::autoplot(res, type = type)
    expect_s3_class(g, "ggplot")
    expect_no_error(ggplot2::ggplot_build(g))
  }
})
