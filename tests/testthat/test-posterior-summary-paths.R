# A small run of each path of the summariser's routines, kept small so that
# the memory check (which runs the posterior-summary test files) covers the
# new native code: a whole estimate, the log density on both forms of the
# residual covariance, a density that is not finite and an input error.

test_that("a small whole estimate matches stats::integrate", {
  s <- tiny_subject()
  got <- summarise(s, lower = 19, upper = 20, t = c(19.5, 30))
  f <- function(w) exp(log(vpost(s, w)) - got$logMax)
  total <- stats::integrate(f, 19, 20, rel.tol = 1e-12, abs.tol = 0)$value
  expect_identical(got$status, 0L)
  expect_equal(got$logConstant, got$logMax + log(total), tolerance = 1e-10)
  expect_equal(got$probAbove[1],
               stats::integrate(f, 19.5, 20, rel.tol = 1e-12,
                                abs.tol = 0)$value / total,
               tolerance = 1e-8)
  expect_identical(got$probAbove[2], 0)
})

test_that("the quantiles asked for with a summary cut the integral of the density at their probabilities", {
  s <- tiny_subject()
  probs <- c(0, 0.01, 0.3, 0.5, 0.975, 1)
  got <- summarise(s, lower = 19, upper = 20, probs = probs)
  f <- function(w) exp(log(vpost(s, w)) - got$logMax)
  total <- stats::integrate(f, 19, 20, rel.tol = 1e-12, abs.tol = 0)$value
  q <- got$quantiles
  expect_identical(q[c(1, 6)], c(19, 20))
  below <- vapply(q[2:5], function(x) stats::integrate(
    f, 19, x, rel.tol = 1e-12, abs.tol = 0)$value / total, numeric(1))
  expect_equal(below, probs[2:5], tolerance = 1e-8)
  expect_identical(q[4], got$median)
  # Without probs the summary is as before and has no quantiles.
  plain <- summarise(s, lower = 19, upper = 20)
  expect_null(plain$quantiles)
  expect_identical(plain$median, got$median)
  for (bad in list(c(0.5, 1.5), NA_real_, -0.1)) {
    expect_error(summarise(s, lower = 19, upper = 20, probs = bad),
                 "settings: probs must lie between 0 and 1")
  }
})

test_that("the log density of both residual forms matches VPostW", {
  s <- example_subject
  full <- s
  full$residualCov[1, 2] <- full$residualCov[2, 1] <- 0.05
  ws <- c(0, 1.5, 9)
  for (case in list(s, full)) {
    expect_equal(log_post(case, ws), log(vpost(case, ws)), tolerance = 1e-12)
  }
})

test_that("a density that is not finite is reported, not summarised", {
  # survTimeBase = -1 (which subject_posterior() refuses) makes the
  # survival factor NaN for w < 1.
  s <- tiny_subject()
  s$survTimeBase <- -1
  got <- summarise(s)
  expect_identical(got$status, 3L)
  expect_lt(got$notFiniteAt[["w"]], 1)
  expect_null(got$logConstant)
})

test_that("an input error leaves the summariser cleanly", {
  s <- example_subject
  s$residualCov <- s$residualCov[-1, -1]
  expect_error(summarise(s), "residualCov must be 7 x 7",
               class = "zentrovaKit_native_error")
})
