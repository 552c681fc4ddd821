# Fitting the new markers from seroconverters: recovery of a known truth
# with censored values, the draws it returns, and refused measurements.

test_that("a simulated seroconverter cohort's new-marker parameters are recovered within their standard errors", {
  x <- tiny_marker_model()
  truth <- marker_parameters(x)
  new <- zentrovaKit:::new_random_effects(x)
  L <- t(chol(x$random_cov[new, new]))
  set.seed(11)
  d <- do.call(rbind, lapply(1:250, function(i) {
    t <- sort(stats::runif(4, 0.1, 10))
    b <- drop(L %*% stats::rnorm(3))
    odn <- x$markers$odn$coefs[1] +
      (x$markers$odn$coefs[2] + b[1]) * pmin(log1p(t / 0.15), log1p(10)) +
      stats::rnorm(4, 0, 0.2)
    a <- x$markers$ambiguity
    amb <- a$coefs[1] + b[2] + (a$coefs[2] + b[3]) * pmin(t, 8) +
      a$coefs[3] * pmax(t - 8, 0) + a$coefs[4] * log(t + 0.013) +
      stats::rnorm(4, 0, 0.1)
    data.frame(id = i, marker = rep(c("odn", "ambiguity"), each = 4),
               time = t, value = c(pmin(pmax(odn, 0), 6),
                         round(pmax(amb, 0) * 12) / 12))
  }))
  # Ambiguities are calls in a sequence of 1,200 nucleotides; some are 0.
  expect_gt(mean(d$value[d$marker == "ambiguity"] == 0), 0.03)
  start <- zentrovaKit:::with_marker_parameters(x, replace(
    truth, c("odn:rise1", "ambiguity:slope1"), c(1, 0.1)))
  f <- fit_marker_model(start, d, n_draws = 100)
  expect_identical(f$convergence, 0L)
  free <- setdiff(names(truth), "odn:rise2")  # 0 by the simulation's cap
  z <- (f$estimate[free] - truth[free]) / f$se[free]
  expect_true(all(abs(z) < 3.5), info = paste(names(z), round(z, 2),
                                              collapse = "; "))
  expect_identical(colnames(f$model$draws), names(truth))
  expect_identical(nrow(f$model$draws), 100L)
  # The fitted model estimates a person's infection time, over its draws.
  est <- marker_infection_time(f$model, example_subject, data.frame(
    marker = "ambiguity", time = 0, value = 0.5), upper = 20)
  expect_true(est$converged)
})

test_that("measurements that cannot be fitted are refused with the row, the person and the reason", {
  x <- tiny_marker_model()
  d <- data.frame(id = c(1, 1, 2), marker = "odn", time = c(0.5, 1, 2),
                  value = c(1, 2, 3))
  cases <- list(
    list(replace(d, "value", list(c(1, 9, 3))), "row 2 \\(id 1\\): odn: value 9 is outside the assay's range"),
    list(replace(d, "time", list(c(0.5, 1, 0))), "row 3: time since infection must be > 0, not 0"),
    list(d[, -4], "columns id, marker, time and value"))
  for (case in cases) {
    expect_error(fit_marker_model(x, case[[1]], n_draws = 0),
                 case[[2]], class = "zentrovaKit_fit_error")
  }
})
