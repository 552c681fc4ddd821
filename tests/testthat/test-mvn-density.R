# GetLogMVNPdf(): worked examples, mvtnorm as the reference, and bad input.

test_that("worked examples and closed forms", {
  c0 <- -0.9189385332046727
  cases <- list(
    list(point = 3, mean = 1, cov = matrix(4), want = c0 - log(2) - 0.5),
    list(point = c(1, 2), mean = c(0, 0), cov = diag(2),
         want = 2 * c0 - 2.5),
    list(point = c(1, 2), mean = c(0, 0), cov = matrix(c(4, 2, 2, 3), 2),
         want = 2 * c0 - 0.5 * log(8) - 11 / 16),
    list(point = c(0.5, -1, 2), mean = c(0.5, -1, 2),
         cov = diag(c(2, 3, 5)), want = 3 * c0 - 0.5 * log(30)),
    list(point = numeric(0), mean = numeric(0), cov = matrix(0, 0, 0),
         want = 0)
  )
  for (i in seq_along(cases)) {
    case <- cases[[i]]
    expect_equal(GetLogMVNPdf(case$point, case$mean, case$cov), case$want,
                 tolerance = tol, label = sprintf("case %d", i))
  }
})

test_that("log-density agrees with mvtnorm over many sizes", {
  skip_if_not_installed("mvtnorm")
  set.seed(42)
  for (n in c(1, 2, 3, 7, 24, 60, 150, 319, 320, 400)) {
    A <- matrix(rnorm(n * n), n)
    covariance <- crossprod(A) / n + diag(n)
    mean <- rnorm(n)
    point <- mean + drop(t(chol(covariance)) %*% rnorm(n))
    expect_equal(GetLogMVNPdf(point, mean, covariance),
                 mvtnorm::dmvnorm(point, mean, covariance, log = TRUE),
                 tolerance = 1e-9, label = sprintf("n = %d", n))
  }
})

test_that("only the upper triangle of the covariance is read", {
  upper <- matrix(c(4, 0, 2, 3), 2) # lower triangle 0
  full <- matrix(c(4, 2, 2, 3), 2)
  junk <- matrix(c(4, -100, 2, 3), 2)
  expect_identical(GetLogMVNPdf(c(1, 2), c(0, 0), upper),
                   GetLogMVNPdf(c(1, 2), c(0, 0), full))
  expect_identical(GetLogMVNPdf(c(1, 2), c(0, 0), junk),
                   GetLogMVNPdf(c(1, 2), c(0, 0), full))
})

test_that("a covariance that is not positive definite is an error", {
  for (bad in list(matrix(c(1, 2, 2, 1), 2), diag(c(1, 0)), diag(c(-1, 1)))) {
    e <- condition_of(GetLogMVNPdf(c(0, 0), c(0, 0), bad))
    expect_identical(conditionMessage(e), "chol(): decomposition failed")
    expect_identical(class(e),
                     c("std::runtime_error", "C++Error",
                       "zentrovaKit_native_error", "zentrovaKit_error",
                       "error", "condition"))
  }
})

test_that("argument conversion: matrices, types and sizes", {
  expect_error(GetLogMVNPdf(c(0, 0), c(0, 0), c(1, 0, 0, 1)), rcpp_message("not_a_matrix"),
               fixed = TRUE)
  expect_error(GetLogMVNPdf(c(0, 0), "a", diag(2)),
               rcpp_message("not_compatible", "character"),
               fixed = TRUE)
  # The first faulty argument decides the message.
  expect_error(GetLogMVNPdf(NULL, "a", 1),
               rcpp_message("not_compatible", "NULL"),
               fixed = TRUE)
  expect_identical(GetLogMVNPdf(1:2, c(0L, 1L), diag(2L)),
                   GetLogMVNPdf(c(1, 2), c(0, 1), diag(2)))
  expect_error(GetLogMVNPdf(c(0, 0), c(0, 0), matrix(1, 2, 3)),
               "covariance must be a square matrix, not 2 x 3")
  expect_error(GetLogMVNPdf(c(0, 0), 0, diag(2)),
               "mean has 1 elements but point has 2")
  expect_error(GetLogMVNPdf(c(0, 0), c(0, 0), diag(3)),
               "covariance is 3 x 3 but point has 2 elements")
})

test_that("inputs are left as they were", {
  covariance <- matrix(c(4, 2, 2, 3), 2)
  point <- c(1, 2)
  copies <- list(covariance, point)
  GetLogMVNPdf(point, c(0, 0), covariance)
  expect_identical(list(covariance, point), copies)
})
