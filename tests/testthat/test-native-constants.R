# The R copy of the constants the native library fixes (shared-constants.R)
# against what the routines do with them.

test_that("the spline knots are where the native density has its kinks", {
  knots <- zentrovaKit:::native_knots
  s <- example_subject
  # Old enough and late enough that every knot falls inside [0, 40].
  for (data in c("cd4Data", "vlData")) {
    s[[data]]$Age <- 50
    s[[data]]$Calendar <- 25
  }
  fit <- infection_time(s, upper = 40, min_age = NULL)
  ends <- unique(c(fit$partition$panels[, "a"], fit$partition$panels[, "b"]))
  kinks <- c(50 - knots$age, 25 - knots$calendar)
  for (k in kinks) {
    expect(any(abs(ends - k) < 1e-12), sprintf(
      "no panel ends at w = %s, where a knot of the R copy puts a kink", k))
  }
  # The native Lspline() of the knots puts each knot's mass in its column.
  basis <- Lspline(knots$age, knots$age)
  expect_equal(rowSums(basis), knots$age)
  expect_equal(dim(basis), c(3L, length(knots$age) + 1L))
})

test_that("the log-time offset is where the native design stops being defined", {
  offset <- zentrovaKit:::native_log_time_offset
  s <- example_subject
  first <- min(c(s$vlData$DTime, s$cd4Data$DTime))
  edge <- -first - offset
  above <- do.call(PostW, c(list(w = edge + 1e-9), s))
  expect_true(is.finite(above))
  expect_error(do.call(PostW, c(list(w = edge - 1e-9), s)),
               class = "zentrovaKit_native_error")
})

test_that("the model's default knots are the native ones", {
  expect_identical(eval(formals(infection_model)$knots),
                   zentrovaKit:::native_knots)
})
