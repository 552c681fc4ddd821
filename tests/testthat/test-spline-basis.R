# Lspline(): the documented basis, lspline as the reference, missing values
# and bad input.

test_that("worked rows give the documented basis", {
  cases <- list(
    list(x = 20, knots = c(25, 35, 45), want = c(20, 0, 0, 0)),
    list(x = 39.5, knots = c(25, 35, 45), want = c(25, 10, 4.5, 0)),
    list(x = 50, knots = c(25, 35, 45), want = c(25, 10, 10, 5)),
    list(x = 35, knots = c(25, 35, 45), want = c(25, 10, 0, 0)),
    list(x = 19.5, knots = c(16, 22), want = c(16, 3.5, 0)),
    list(x = 3, knots = 2, want = c(2, 1)),
    list(x = 1, knots = 2, want = c(1, 0)),
    list(x = Inf, knots = c(25, 35, 45), want = c(25, 10, 10, Inf)),
    list(x = -Inf, knots = c(25, 35, 45), want = c(-Inf, 0, 0, 0))
  )
  for (case in cases) {
    got <- Lspline(case$x, case$knots)
    expect_identical(got, matrix(case$want, 1),
                     label = sprintf("x = %g, knots = %s", case$x,
                                     paste(case$knots, collapse = ",")))
  }
})

test_that("the basis matches lspline and sums to x for ascending knots", {
  skip_if_not_installed("lspline")
  set.seed(1)
  x <- c(runif(200, 0, 80), 25, 35, 45)
  knots <- c(25, 35, 45)
  got <- Lspline(x, knots)
  expect_equal(got, unname(unclass(lspline::lspline(x, knots))),
               tolerance = tol, ignore_attr = TRUE)
  expect_equal(rowSums(got), x, tolerance = tol)
  expect_identical(dim(got), c(length(x), 4L))
  expect_null(dimnames(got))
  expect_identical(names(attributes(got)), "dim")
})

test_that("missing values stay missing, and of their own kind", {
  got <- Lspline(c(NA, NaN, 30), c(25, 35, 45))
  expect_true(all(is.na(got[1, ]) & !is.nan(got[1, ])))
  expect_true(all(is.nan(got[2, ])))
  expect_identical(got[3, ], c(25, 5, 0, 0))

  # A missing knot spoils exactly the columns whose formula uses it.
  got <- Lspline(c(10, 30, 50), c(25, NA, 45))
  expect_true(all(is.na(got[, 2:3])))
  expect_false(anyNA(got[, c(1, 4)]))
})

test_that("knots are used in the order given", {
  x <- c(-1, 0.5, 2, 5)
  expect_identical(Lspline(x, c(3, 1))[, 2], rep(0, 4))
  expect_identical(Lspline(x, c(1, 1, 4))[, 2], rep(0, 4))
  expect_identical(Lspline(x, c(3, 1)), ref_lspline(x, c(3, 1)))
})

test_that("sizes, types and inputs", {
  expect_identical(dim(Lspline(numeric(0), c(25, 35, 45))), c(0L, 4L))
  expect_identical(Lspline(1:3, 2L), Lspline(c(1, 2, 3), 2))
  expect_identical(Lspline(c(TRUE, FALSE), 0.5), Lspline(c(1, 0), 0.5))
  x <- c(a = 1, b = 2)
  x_before <- x
  Lspline(x, 1.5)
  expect_identical(x, x_before)
  expect_error(Lspline(1:3, numeric(0)), "at least one knot")
  expect_error(Lspline("a", 1),
               rcpp_message("not_compatible", "character"),
               fixed = TRUE)
  expect_error(Lspline(list(1), 1), rcpp_message("not_compatible", "list"),
               fixed = TRUE)
})
