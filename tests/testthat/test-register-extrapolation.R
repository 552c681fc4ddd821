# Estimates of register people beyond the range of the seroconverters a
# model was fitted to: warned of per covariate, with the posterior mass
# outside checked against the row's own quantiles.

extrapolation_today <- as.Date("2031-12-31")

# The simulation's truth with a range of data narrower than its register
# (ages 22-55 at infection, infected 2006-2024, followed up to 9 years).
ranged_truth <- function() {
  m <- sim_truth()
  infection_model(m$cd4, m$vl, m$random_cov, m$residual_var,
                  m$survival$coef, m$survival$shape, m$survival$time_base,
                  m$covariates, description = "truth with a range",
                  data_range = list(people = 300, age = c(22, 55),
                                    calendar = c(6, 24), time = c(0, 9)))
}

test_that("estimates beyond the data's range warn per covariate, the mass outside as the posterior says", {
  set.seed(21)
  m <- ranged_truth()
  reg <- sim_register_people(40, m)
  p <- reg$people
  est <- suppressWarnings(estimate_infections(p, reg$measurements, m,
                                              today = extrapolation_today))
  plain <- suppressWarnings(estimate_infections(
    p, reg$measurements, sim_truth(), today = extrapolation_today))
  # The warning changes no figure.
  expect_identical(est$posterior, plain$posterior)
  expect_false(any(grepl("extrapolated", plain$status)))

  # Each row's mass outside each covariate's range, from its quantiles.
  day <- 365.25
  age <- as.numeric(p$first_positive - p$birth_date) / day
  calendar <- as.numeric(p$first_positive - as.Date("2000-01-01")) / day
  last <- vapply(p$id, function(id) {
    d <- reg$measurements$date[reg$measurements$id == id]
    max(as.numeric(d - p$first_positive[p$id == id])) / day
  }, numeric(1))
  probs <- seq(0, 1, by = 0.01)
  cdf <- function(i, x) {
    stats::approx(est$posterior[i, ], probs, x, yleft = 0, yright = 1,
                  ties = "ordered")$y
  }
  window <- list(age = cbind(age - 55, age - 22),
                 calendar = cbind(calendar - 24, calendar - 6),
                 time = cbind(-Inf, 9 - last))
  kinds <- c(age = "age extrapolated", calendar = "calendar extrapolated",
             time = "time extrapolated")
  checked <- 0
  for (k in names(window)) {
    lo <- pmax(window[[k]][, 1], est$lower_limit)
    hi <- pmin(window[[k]][, 2], est$upper_limit)
    mass <- vapply(seq_len(nrow(p)), function(i) {
      if (lo[i] > hi[i]) return(1)
      cdf(i, lo[i]) + 1 - cdf(i, hi[i])
    }, numeric(1))
    flagged <- grepl(kinds[[k]], est$status, fixed = TRUE)
    # Rows near the threshold of half the mass are left to the quantiles' resolution.
    clear <- abs(mass - 0.5) > 0.03
    expect_identical(flagged[clear], mass[clear] >= 0.5, info = k)
    checked <- checked + sum(flagged[clear])
  }
  # The fixture has people of each kind, and some with none.
  for (k in kinds) expect_true(any(grepl(k, est$status, fixed = TRUE)), info = k)
  expect_true(any(!grepl("extrapolated", est$status)))
  expect_gt(checked, 10)

  # infection_time() of such a register subject: classed warnings that
  # name the covariate, its range and the mass.
  i <- which(grepl("age extrapolated", est$status))[1]
  subj <- suppressWarnings(register_subjects(
    p[i, ], reg$measurements[reg$measurements$id == p$id[i], ], m,
    today = extrapolation_today))$subjects[[1]]
  got <- list()
  fit <- withCallingHandlers(infection_time(subj),
    zentrovaKit_extrapolation_warning = function(w) {
      got[[length(got) + 1]] <<- w
      invokeRestart("muffleWarning")
    })
  covariate <- vapply(got, `[[`, character(1), "covariate")
  expect_true("age" %in% covariate)
  w <- got[[which(covariate == "age")]]
  expect_match(conditionMessage(w), paste0(
    "the posterior puts [0-9.]+% of its mass where the age at infection ",
    "lies outside that of the 300 people the marker model was fitted to ",
    "\\(22.0 to 55.0 years\\)"))
  expect_gte(w$prob_outside, 0.5)
  expect_equal(fit$median, est$median[i], tolerance = 1e-6)
})
