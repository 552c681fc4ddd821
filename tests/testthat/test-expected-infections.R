# expected_infections(): the sum over people of their posterior mass per
# calendar period, against the true infection dates of simulated people and
# against stats::integrate for one person.

# First positive tests dated from each person's calendar time at the origin
# (years since 2000), as the model reads them.
cohort_dates <- function(subjects) {
  as.Date("2000-01-01") +
    vapply(subjects, function(s) s$cd4Data$Calendar[1], numeric(1)) * 365.25
}

test_that("expected counts match the true infection dates within their sampling error", {
  # The offsets were drawn from the prior over [0, 20], so these limits make
  # each posterior the distribution of the truth given the data.
  res <- suppressWarnings(infection_times(example_cohort, upper = 20,
                                          min_age = NULL))
  fp <- cohort_dates(example_cohort)
  truth <- fp - res$w_true * 365.25
  for (by in c("year", "quarter")) {
    counts <- expected_infections(res, fp, by = by, from = min(truth))
    observed <- tabulate(findInterval(as.numeric(truth),
                                      as.numeric(c(counts$start,
                                                   counts$end[nrow(counts)]))),
                         nrow(counts))
    expect_equal(sum(counts$expected) + attr(counts, "earlier"), 300,
                 tolerance = 1e-8, info = by)
    expect_identical(sum(observed), 300L)
    z <- (observed - counts$expected) / pmax(counts$sd, 0.5)
    expect_lt(max(abs(z)), 4)
    # Over periods with a few expected infections, the mean squared z is
    # near 1 when the counts are right (1.55 by year here), and far above it
    # when the dates are three years off (5.4), as the last check shows.
    busy <- counts$expected > 3
    expect_gt(sum(busy), 5)
    expect_lt(mean(z[busy]^2), 2, label = by)
  }
  shifted <- expected_infections(res, fp - 3 * 365.25, from = min(truth))
  observed <- tabulate(findInterval(as.numeric(truth),
                                    as.numeric(c(shifted$start,
                                                 shifted$end[nrow(shifted)]))),
                       nrow(shifted))
  busy <- shifted$expected > 3
  expect_gt(mean(((observed - shifted$expected) /
                    pmax(shifted$sd, 0.5))[busy]^2), 3)
})

test_that("for one person the counts are that person's posterior", {
  s <- example_subject
  fit <- infection_time(s)
  fp <- as.Date("2019-05-17")
  density <- function(w) vpost(s, w)
  total <- stats::integrate(density, 0, 20, rel.tol = 1e-10, abs.tol = 0)$value
  exact <- expected_infections(list(fit), fp, from = "1990-01-01")
  batch <- expected_infections(infection_times(list(s), upper = 20,
                                               min_age = NULL),
                               fp, from = "1990-01-01")
  expect_identical(exact$period, as.character(1990:2019))
  for (k in seq_len(nrow(exact))) {
    w <- sort(as.numeric(fp - c(exact$start[k], exact$end[k])) / 365.25)
    w <- pmin(pmax(w, 0), 20)
    mass <- if (w[2] > w[1]) stats::integrate(density, w[1], w[2],
                                              rel.tol = 1e-10,
                                              abs.tol = 0)$value / total else 0
    expect_equal(exact$expected[k], mass, tolerance = 1e-6,
                 info = exact$period[k])
  }
  # From the 1% quantiles, at most a hundredth of a person off.
  expect_lt(max(abs(batch$expected - exact$expected)), 0.01)
  expect_equal(exact$sd, sqrt(exact$expected * (1 - exact$expected)))
  expect_identical(exact$diagnosed, c(rep(0L, 29), 1L))
  quarters <- expected_infections(list(fit), fp, by = "quarter",
                                  from = "1990-01-01")
  expect_identical(quarters$period[1:2], c("1990 Q1", "1990 Q2"))
  expect_equal(tapply(quarters$expected, substr(quarters$period, 1, 4), sum),
               setNames(exact$expected, exact$period), ignore_attr = TRUE)
})

test_that("people without an estimate are left out and counted; bad input is named", {
  res <- suppressWarnings(infection_times(c(example_cohort[1:3],
                                            list(bad = list(y = 1)))))
  fp <- as.Date("2020-01-01") + 0:3
  counts <- expected_infections(res, fp)
  expect_identical(attr(counts, "not_estimated"), 1L)
  expect_equal(sum(counts$expected) + attr(counts, "earlier"), 3)
  expect_output(print(counts), "not incidence")
  bad <- list(
    list(args = list(res), msg = "first_positive is needed"),
    list(args = list(res, fp[1:2]), msg = "one date per person (4), not 2"),
    list(args = list(res, c("2020-01-01", "2020-13-01", "x", "y")),
         msg = "element 2 is \"2020-13-01\""),
    list(args = list(res, fp, by = "week"), msg = "by must be \"year\", \"quarter\" or"),
    list(args = list(list(1, 2), fp[1:2]), msg = "a list of infection_time"))
  for (case in bad) {
    expect_error(do.call(expected_infections, case$args), case$msg,
                 fixed = TRUE, class = "zentrovaKit_input_error")
  }
})
