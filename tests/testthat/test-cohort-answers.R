# Cohort answers on any table of estimates: infections by month, quarter
# and year with exact period boundaries, by group, and the migrants'
# infections after arrival with their Poisson-binomial interval.

# A table of people each infected on a known day: the posterior of w is
# uniform over that one day, so all of a person's mass lies in the period
# that holds the day.
infected_on <- function(days, first_positive = as.Date("2020-06-01"), ...) {
  days <- as.Date(days)
  fp <- rep(first_positive, length(days))
  lo <- as.numeric(fp - days - 1) / 365.25
  hi <- as.numeric(fp - days) / 365.25
  q <- t(vapply(seq_along(days), function(i) {
    seq(lo[i], hi[i], length.out = 101)
  }, numeric(101)))
  x <- data.frame(id = sprintf("D%02d", seq_along(days)),
                  first_positive = fp, ..., stringsAsFactors = FALSE)
  x$posterior <- q
  x
}

test_that("the last and first days of months, quarters and years fall in their own period", {
  days <- c("2019-01-01", "2019-02-28", "2019-03-31", "2019-04-01",
            "2019-06-30", "2019-07-01", "2019-09-30", "2019-10-01",
            "2019-12-31", "2020-01-01")
  x <- infected_on(days)
  cases <- list(
    year = c("2019" = 9, "2020" = 1),
    quarter = c("2019 Q1" = 3, "2019 Q2" = 2, "2019 Q3" = 2, "2019 Q4" = 2,
                "2020 Q1" = 1, "2020 Q2" = 0),
    month = c("2019-01" = 1, "2019-02" = 1, "2019-03" = 1, "2019-04" = 1,
              "2019-05" = 0, "2019-06" = 1, "2019-07" = 1, "2019-09" = 1,
              "2019-10" = 1, "2019-12" = 1, "2020-01" = 1, "2020-06" = 0))
  for (by in names(cases)) {
    got <- expected_infections(x, by = by, from = "2019-01-01")
    want <- cases[[by]]
    expect_equal(got$expected[match(names(want), got$period)],
                 unname(want), tolerance = 1e-9, label = by)
    expect_equal(sum(got$expected), 10, tolerance = 1e-9, label = by)
    expect_equal(attr(got, "earlier"), 0, tolerance = 1e-12, label = by)
    # Periods are [start, end) and follow each other without a gap.
    expect_identical(got$start[-1], got$end[-nrow(got)], label = by)
  }
  q <- expected_infections(x, by = "quarter", from = "2019-01-01")
  expect_identical(q$start[1:5], as.Date(c("2019-01-01", "2019-04-01",
                                           "2019-07-01", "2019-10-01",
                                           "2020-01-01")))
  # A first date in March starts with the quarter that holds it: the
  # February infection is in 2019 Q1, not before the first period.
  feb <- infected_on(c("2019-02-10", "2019-05-10"))
  got <- expected_infections(feb, by = "quarter", from = "2019-03-15")
  expect_identical(got$period[1], "2019 Q1")
  expect_equal(got$expected[1:2], c(1, 1), tolerance = 1e-9)
  expect_equal(attr(got, "earlier"), 0, tolerance = 1e-12)
  got <- expected_infections(feb, by = "month", from = "2019-03-15")
  expect_identical(got$period[1], "2019-03")
  expect_equal(attr(got, "earlier"), 1, tolerance = 1e-9)
})

test_that("groups split the people, and their blocks add up to the whole", {
  x <- infected_on(c("2018-05-01", "2018-07-01", "2019-03-01", "2019-08-01",
                     "2019-11-11", "2017-01-01"),
                   region = c("Europe", "Africa", "Europe", NA, "Africa",
                              "Europe"),
                   sex = c("F", "M", "M", "F", "F", "F"))
  all <- expected_infections(x, from = "2017-01-01")
  by_region <- expected_infections(x, from = "2017-01-01", group = "region")
  expect_identical(names(by_region)[1:2], c("region", "period"))
  expect_identical(unique(by_region$region), c("Africa", "Europe", NA))
  expect_identical(attr(by_region, "people"), c(2L, 3L, 1L))
  expect_equal(as.vector(tapply(by_region$expected, by_region$period,
                                sum)[all$period]),
               all$expected, tolerance = 1e-9)
  europe <- by_region[by_region$region %in% "Europe", ]
  expect_equal(europe$expected, c(1, 1, 1, 0), tolerance = 1e-9)
  # Two columns, or the values themselves, give the same blocks.
  two <- expected_infections(x, from = "2017-01-01",
                             group = c("region", "sex"))
  expect_identical(nrow(unique(two[c("region", "sex")])), 5L)
  same <- expected_infections(x, from = "2017-01-01", group = x$region)
  expect_equal(same$expected, by_region$expected)
  expect_error(expected_infections(x, group = "transmission"),
               "no column", class = "zentrovaKit_input_error")
  expect_error(expected_infections(x, group = c("a", "b", "c")),
               "no column", class = "zentrovaKit_input_error")
  skip_if_not_installed("ggplot2")
  expect_s3_class(ggplot2::autoplot(by_region), "ggplot")
})

# The distribution of a sum of independent Bernoulli variables by listing
# every outcome: the reference for the interval.
enumerated_interval <- function(p, level) {
  n <- length(p)
  outcomes <- as.matrix(expand.grid(rep(list(0:1), n)))
  prob <- apply(outcomes, 1, function(o) prod(ifelse(o == 1, p, 1 - p)))
  total <- rowSums(outcomes)
  cdf <- cumsum(tapply(prob, factor(total, levels = 0:n), sum))
  tails <- c((1 - level) / 2, (1 + level) / 2)
  vapply(tails, function(t) as.numeric(which(cdf >= t - 1e-12)[1] - 1), 1)
}

test_that("migrants infected after arrival: expected number, share and the Poisson-binomial interval", {
  set.seed(19)
  p_before <- c(stats::runif(11), 0, 1, NA, NA)
  x <- data.frame(id = sprintf("M%02d", 1:15), prob_before_arrival = p_before,
                  region = rep(c("A", "B", "C"), each = 5))
  all <- infected_after_arrival(x, level = 0.9)
  after <- 1 - p_before[!is.na(p_before)]
  expect_identical(all$migrants, 13L)
  expect_equal(all$expected, sum(after))
  expect_equal(all$sd, sqrt(sum(after * (1 - after))))
  expect_equal(c(all$lower, all$upper), enumerated_interval(after, 0.9))
  expect_equal(c(all$share_lower, all$share), c(all$lower, all$expected) / 13)
  by_region <- infected_after_arrival(x, group = "region", level = 0.8)
  expect_identical(by_region$region, c("A", "B", "C"))
  expect_identical(by_region$migrants, c(5L, 5L, 3L))
  for (g in 1:3) {
    p <- 1 - p_before[x$region == by_region$region[g] & !is.na(p_before)]
    expect_equal(c(by_region$lower[g], by_region$upper[g]),
                 enumerated_interval(p, 0.8), label = by_region$region[g])
  }
  # Above 20,000 people the normal approximation takes over; it agrees
  # with the exact distribution to a person.
  p <- stats::runif(20001)
  exact <- zentrovaKit:::poisson_binomial_interval(p[-1], 0.95)
  approx <- zentrovaKit:::poisson_binomial_interval(p, 0.95)
  expect_lte(max(abs(approx - exact)), 1.5)
  expect_error(infected_after_arrival(x[, c("id", "region")]),
               "prob_before_arrival", class = "zentrovaKit_input_error")
  skip_if_not_installed("ggplot2")
  expect_s3_class(ggplot2::autoplot(by_region), "ggplot")
})

test_that("the sd of the expected infections is that of a sum of independent Bernoulli counts", {
  # Each person's posterior is uniform over a span of days across the turn
  # of 2019 to 2020, so the chance p that the infection fell in 2019 is the
  # share of the span's days in 2019; the count in 2019 is then a sum of
  # Bernoulli variables with those p, of variance sum p (1 - p).
  fp <- as.Date("2020-06-01")
  first <- as.Date(c("2019-12-22", "2019-10-02", "2019-07-01", "2019-12-31"))
  last <- as.Date(c("2020-01-10", "2020-01-31", "2020-03-31", "2020-01-01"))
  x <- data.frame(id = sprintf("U%d", 1:4), first_positive = rep(fp, 4))
  x$posterior <- t(vapply(1:4, function(i) {
    seq(as.numeric(fp - last[i] - 1), as.numeric(fp - first[i]),
        length.out = 101) / 365.25
  }, numeric(101)))
  p <- as.numeric(as.Date("2020-01-01") - first) /
    as.numeric(last - first + 1)
  got <- expected_infections(x, from = "2019-01-01")
  row <- got[got$period == "2019", ]
  expect_equal(row$expected, sum(p), tolerance = 1e-6)
  expect_equal(row$sd, sqrt(sum(p * (1 - p))), tolerance = 1e-6)
  # Against counts drawn from the same posteriors.
  set.seed(5)
  draws <- vapply(1:4, function(i) stats::runif(20000) < p[i], logical(20000))
  expect_equal(row$sd, stats::sd(rowSums(draws)), tolerance = 0.02)
})
