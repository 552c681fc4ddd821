# PostW() and VPostW(): the density against the pure-R reference model, and
# inputs of the wrong shape refused by name.

test_that("the posterior matches the reference model", {
  s <- example_subject
  ws <- c(0, 0.25, 1, 2.5, 4, 7.5, 15)
  got <- vpost(s, ws)
  want <- vapply(ws, ref_postw, numeric(1), s = s)
  expect_equal(got, want, tolerance = 1e-12)
  expect_equal(post(s, 2.5), ref_postw(2.5, s), tolerance = 1e-12)

  s <- tiny_subject()
  expect_equal(log(vpost(s, ws)), log(vapply(ws, ref_postw, numeric(1), s = s)),
               tolerance = 1e-12)
})

test_that("VPostW is PostW element by element, as a plain vector", {
  s <- example_subject
  ws <- c(a = 0.5, b = 3, c = 0.5, d = 10)
  got <- vpost(s, ws)
  expect_identical(got, vapply(unname(ws), post, numeric(1), s = s))
  expect_null(attributes(got))
  expect_identical(got[1], got[3])

  m <- matrix(c(0.5, 1, 2, 3), 2)
  expect_identical(vpost(s, m), vpost(s, c(0.5, 1, 2, 3)))
  expect_null(attributes(vpost(s, m)))
  expect_identical(vpost(s, 2), post(s, 2))
  expect_identical(vpost(s, 1:3), vpost(s, c(1, 2, 3)))
})

test_that("an empty ws evaluates nothing, so broken inputs pass unseen", {
  s <- tiny_subject()
  s$cd4Model <- list()
  s$residualCov <- diag(5)
  expect_identical(vpost(s, numeric(0)), numeric(0))
})

test_that("a failure at any element fails the whole call", {
  s <- tiny_subject()
  # The CD4 row's variance 2 - 0.1 * (1.5 + w)^2 turns negative past w ~ 2.97.
  s$randEffCov <- diag(c(0, -0.1, 0, 0))
  expect_true(is.finite(post(s, 0.5)))
  for (ws in list(c(10, 0.5), c(0.5, 1, 10))) {
    expect_error(vpost(s, ws), "chol(): decomposition failed", fixed = TRUE)
  }
})

test_that("evaluations are independent and leave the covariates alone", {
  s <- example_subject
  first <- post(s, 1.3)
  vpost(s, c(0, 5, 20))
  expect_identical(post(s, 1.3), first)
  expect_identical(s$survCovariates, example_subject$survCovariates)
  expect_identical(s$survCovariates[1, 3], 34)
})

test_that("the survival factor's special cases", {
  s <- tiny_subject()
  loglik <- function(s, w) {
    m <- ref_moments(w, s)
    ref_logmvn(s$y, m$mean, m$covariance)
  }
  hazard <- function(s, w) {
    cw <- s$survCovariates
    cw[1, 3] <- cw[1, 3] - w
    (s$survTimeBase + w)^s$survShape * exp(sum(cw * s$survCoefs))
  }

  # At w = 0 the covariate row is used as given and t = survTimeBase.
  expect_equal(log(post(s, 0)), loglik(s, 0) - 0.2^1.3 * exp(-2 + 0.1 + 0.4),
               tolerance = tol)

  # t = 0 with a positive shape: no hazard at all.
  s0 <- s
  s0$survTimeBase <- -0.5
  expect_equal(log(post(s0, 0.5)), loglik(s0, 0.5), tolerance = tol)

  # Without a coefficient on the moving covariate the relative hazard is fixed.
  s1 <- s
  s1$survCoefs[3] <- 0
  for (w in c(0.5, 3)) {
    expect_equal(log(post(s1, w)),
                 loglik(s1, w) - (0.2 + w)^1.3 * exp(-2 + 0.1), tolerance = tol)
  }

  # Floating-point outcomes are results, not errors.
  s2 <- s
  s2$survTimeBase <- -1
  s2$survShape <- 0.5
  expect_true(is.nan(post(s2, 0)))
  s3 <- s
  s3$y <- s3$y + 400 # log-likelihood far below -745
  expect_identical(post(s3, 0.5), 0)
})

test_that("model inputs of the wrong shape are refused by name", {
  cases <- list(
    list(arg = "survCovariates", value = matrix(c(1, 1), 1),
         msg = "survCovariates must be a single row of at least 3 covariates, not 1 x 2"),
    list(arg = "survCovariates", value = matrix(1, 2, 3),
         msg = "survCovariates must be a single row of at least 3 covariates, not 2 x 3"),
    list(arg = "survCoefs", value = matrix(1, 4, 1),
         msg = "survCoefs must be 3 x 1 to match survCovariates, not 4 x 1"),
    list(arg = "fixedCoefs", value = matrix(1, 37, 1),
         msg = "fixedCoefs must be 38 x 1 (the CD4 then the viral-load coefficients), not 37 x 1"),
    list(arg = "fixedCoefs", value = matrix(1, 38, 2),
         msg = "fixedCoefs must be 38 x 1"),
    list(arg = "randEffCov", value = diag(3),
         msg = "randEffCov must be 4 x 4 to match the columns of randEffModel$dm, not 3 x 3"),
    list(arg = "residualCov", value = diag(3),
         msg = "residualCov must be 2 x 2 to match y, not 3 x 3"),
    list(arg = "y", value = c(1, 2, 3),
         msg = "y must hold 2 values (viral loads, then CD4 counts), not 3")
  )
  for (case in cases) {
    s <- tiny_subject()
    s[[case$arg]] <- case$value
    expect_error(post(s, 0.5), case$msg, fixed = TRUE, label = case$arg)
  }
  s <- tiny_subject()
  s$randEffModel$dm <- s$randEffModel$dm[c(1, 2, 2), ]
  s$randEffData <- s$randEffData[c(1, 2, 2), ]
  expect_error(post(s, 0.5), "randEffModel$dm must be 2 x 4", fixed = TRUE)
})
