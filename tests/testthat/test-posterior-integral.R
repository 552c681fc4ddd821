# The 15-point Gauss-Kronrod rule (QUADPACK's qk15 nodes and weights), to
# check what the integrator did on its first pass.
gk15 <- function(f, a, b) {
  x <- c(0.991455371120812639206854697526329, 0.949107912342758524526189684047851,
         0.864864423359769072789712788640926, 0.741531185599394439863864773280788,
         0.586087235467691130294144845693013, 0.405845151377397166906606412076961,
         0.207784955007898467600689403773245, 0)
  w <- c(0.022935322010529224963732008058970, 0.063092092629978553290700663189204,
         0.104790010322250183839876322541518, 0.140653259715525918745189590510238,
         0.169004726639267902826583426598550, 0.190350578064785409913256402421014,
         0.204432940075298892414161999234649, 0.209482141084727828012999174891714)
  centre <- (a + b) / 2
  half <- (b - a) / 2
  nodes <- centre + half * c(-x[1:7], 0, rev(x[1:7]))
  half * sum(c(w[1:7], w[8], rev(w[1:7])) * f(nodes))
}

test_that("the result is a list of value, errorEstimate and an integer code", {
  got <- integrate_post(example_subject, 0, 10)
  expect_identical(names(got), c("value", "errorEstimate", "errorCode"))
  expect_type(got$value, "double")
  expect_type(got$errorEstimate, "double")
  expect_identical(got$errorCode, 0L)
  expect_length(got$value, 1)
})

test_that("a small integral stops after the first 15-point pass", {
  s <- example_subject
  got <- integrate_post(s, 0, 10)
  expect_equal(got$value, gk15(function(w) vpost(s, w), 0, 10), tolerance = 1e-13)
  want <- stats::integrate(function(w) vpost(s, w), 0, 10, rel.tol = 1e-10)$value
  expect_equal(got$value, want, tolerance = 1e-3)
})

test_that("equal limits return zeros without evaluating anything", {
  s <- tiny_subject()
  s$cd4Model <- list()
  for (limit in c(0, 2.5, Inf, -Inf)) {
    expect_identical(integrate_post(s, limit, limit),
                     list(value = 0, errorEstimate = 0, errorCode = 0L))
  }
})

test_that("limits keep their orientation, finite or not", {
  s <- example_subject
  forward <- integrate_post(s, 1, 4)$value
  expect_equal(integrate_post(s, 4, 1)$value, -forward, tolerance = 1e-12)
  to_inf <- integrate_post(s, 2, Inf)$value
  expect_equal(integrate_post(s, Inf, 2)$value, -to_inf, tolerance = 1e-12)
  want <- stats::integrate(function(w) vpost(s, w), 2, Inf, rel.tol = 1e-10)$value
  expect_equal(to_inf, want, tolerance = 0.02)
})

test_that("a whole-line integral pairs w with -w", {
  # Without log-time terms and with an integer shape the density is defined
  # for negative offsets too.
  s <- tiny_subject()
  s$vlModel[c("colsLogDTime", "colsLogDTimeGender", "colsLogDTimeAge")] <-
    list(integer(0))
  s$randEffModel$colsLogDTimeConsr <- integer(0)
  s$survTimeBase <- 0
  s$survShape <- 2
  s$survCoefs <- matrix(c(0, 0, 0))
  s$y <- c(3.5, 23)
  s$residualCov <- diag(c(5, 50))
  f <- function(w) vpost(s, w)
  got <- integrate_post(s, -Inf, Inf)
  want <- stats::integrate(f, -Inf, Inf, rel.tol = 1e-10)$value
  expect_equal(got$value, want, tolerance = 1e-3)
  expect_equal(got$value,
               integrate_post(s, -Inf, 0)$value + integrate_post(s, 0, Inf)$value,
               tolerance = 1e-3)
})

test_that("the integrator adapts where the tolerance asks for it", {
  # Observations exactly at the mean for w = 2 with a tiny covariance give a
  # tall, narrow peak that the first pass cannot resolve.
  s <- example_subject
  s$y <- ref_moments(2, s)$mean
  s$residualCov <- s$residualCov / 1e4
  s$randEffCov <- s$randEffCov / 1e4
  f <- function(w) vpost(s, w)
  got <- integrate_post(s, 0, 10)
  want <- stats::integrate(f, 0, 2, rel.tol = 1e-10)$value +
    stats::integrate(f, 2, 10, rel.tol = 1e-10)$value
  expect_gt(abs(got$value - gk15(f, 0, 10)), 1e-3 * want)
  expect_identical(got$errorCode, 0L)
  expect_equal(got$value, want, tolerance = 1e-4)
})

test_that("NA and NaN limits are refused rather than read as infinite", {
  s <- example_subject
  expect_error(integrate_post(s, NA, 1), "lower is NA or NaN", fixed = TRUE)
  expect_error(integrate_post(s, 0, NaN), "upper is NA or NaN", fixed = TRUE)
})

test_that("a failing evaluation ends the integral with its error", {
  s <- tiny_subject()
  s$randEffCov <- diag(c(0, -0.1, 0, 0))
  expect_error(integrate_post(s, 0, 10), "chol(): decomposition failed",
               fixed = TRUE)
  s <- tiny_subject()
  s$vlData$Age <- NULL
  expect_error(integrate_post(s, 0, 1), "[index='Age']", fixed = TRUE)
})

test_that("an integral that is not finite never comes with code 0", {
  # A subject without measurements: the density is the survival factor.
  prior <- tiny_subject()
  prior$y <- numeric(0)
  prior$residualCov <- matrix(0, 0, 0)
  prior$cd4Model$dm <- prior$cd4Model$dm[0, , drop = FALSE]
  prior$vlModel$dm <- prior$vlModel$dm[0, , drop = FALSE]
  prior$randEffModel$dm <- prior$randEffModel$dm[0, , drop = FALSE]
  # A negative time with survShape 1 makes the cumulative hazard negative:
  # the density overflows to Inf.
  overflowing <- modifyList(prior, list(survTimeBase = -1000, survShape = 1,
                                        survCoefs = matrix(c(10, 0, 0))))
  missing_y <- tiny_subject()
  missing_y$y[2] <- NA
  cases <- list(
    list(missing_y, 0, 20, "NA in y"),
    list(prior, -0.5, 1, "negative time to a fractional power"),
    list(prior, 0, 1e308, "integral overflows"),
    list(prior, -Inf, Inf, "whole line"),
    list(overflowing, 0, 1, "infinite density"))
  for (case in cases) {
    got <- integrate_post(case[[1]], case[[2]], case[[3]])
    expect_false(is.finite(got$value), info = case[[4]])
    expect_identical(got$errorCode, 8L, info = case[[4]])
  }
  expect_identical(integrate_post(prior, 0, 1)$errorCode, 0L)
})
