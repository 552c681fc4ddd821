# The posterior converts and checks its inputs once per call, at the first
# evaluation, and reuses working matrices between evaluations. None of that
# may show: these tests pin down what it could break.

# A subject whose observations sit at the reference mean for w = 0.5, so
# that the density neither underflows nor hides a wrong column.
centred <- function(s, w = 0.5) {
  s$y <- ref_moments(w, s)$mean
  s
}
log_reference <- function(s, ws) {
  log(vapply(ws, ref_postw, numeric(1), s = s))
}

test_that("a value does not depend on the evaluations before it", {
  s <- example_subject
  ws <- c(1.3, 0, 5, 20, 0.01, 1.3, 7, 1.3)
  got <- vpost(s, ws)
  expect_identical(got[c(6, 8)], got[c(1, 1)])
  expect_identical(got, vapply(ws, post, numeric(1), s = s))
  expect_identical(rev(vpost(s, rev(ws))), got)
  expect_equal(got, vapply(ws, ref_postw, numeric(1), s = s), tolerance = 1e-12)
})

test_that("a column read before it is written holds dm at every evaluation", {
  s <- tiny_subject()
  # colsGender is column 12, which colsDTimeAge writes after the gender
  # product has read it; colsTrans is column 14, written by colsDTimeAge too.
  s$cd4Model$colsGender <- 12
  s$cd4Model$colsTrans <- 14
  s$cd4Model$colsDTimeTrans <- 2  # overwrites the time column, read later
  s$vlModel$colsRegion <- 19      # written by colsLogDTimeGender afterwards
  s <- centred(s)
  ws <- c(0.5, 0.52, 0.5, 0.55, 0.5)
  got <- vpost(s, ws)
  expect_true(all(got > 0))
  expect_identical(got[c(3, 5)], got[c(1, 1)])
  expect_equal(log(got), log_reference(s, ws), tolerance = 1e-12)
})

test_that("products whose target is among the columns they read", {
  s <- tiny_subject()
  s$cd4Model$colsDTimeGender <- 10    # its own source column
  s$vlModel$colsDTimeAge <- c(5, 4, 7, 6) # the age columns, permuted
  s$vlModel$colsLogDTimeGender <- 3   # the log-time column itself
  s <- centred(s)
  ws <- c(0.5, 0.8, 0.5)
  got <- vpost(s, ws)
  expect_true(all(got > 0))
  expect_identical(got[3], got[1])
  expect_equal(log(got), log_reference(s, ws), tolerance = 1e-12)
})

test_that("log times shared with the viral-load design, or not", {
  s <- example_subject
  ws <- c(0.2, 1, 3)
  want <- function(s) vapply(ws, ref_postw, numeric(1), s = s)
  # Random-effects rows whose DTime differs from the viral-load rows'.
  s1 <- s
  s1$randEffData$DTime[2] <- s1$randEffData$DTime[2] + 0.1
  expect_equal(vpost(s1, ws), want(s1), tolerance = 1e-12)
  # No log-time column in the viral-load design.
  s2 <- s
  s2$vlModel[c("colsLogDTime", "colsLogDTimeGender", "colsLogDTimeRegion",
               "colsLogDTimeTrans", "colsLogDTimeAge")] <- list(integer(0))
  expect_equal(vpost(s2, ws), want(s2), tolerance = 1e-12)
  # A random-effects row with Consr = 0 below and above a shifted time of 1.
  s3 <- s
  s3$randEffData$DTime[nrow(s3$randEffData)] <- 0.5
  expect_equal(vpost(s3, c(0.2, 0.9)), vapply(c(0.2, 0.9), ref_postw,
                                              numeric(1), s = s3),
               tolerance = 1e-12)
})

test_that("a non-finite coefficient reaches the other design through 0 * beta", {
  s <- tiny_subject()
  s$fixedCoefs[1] <- Inf # a CD4 coefficient: X %*% beta is NaN in both rows
  expect_true(is.nan(post(s, 0.5)))
  s <- tiny_subject()
  s$fixedCoefs[38] <- NaN
  expect_true(all(is.nan(vpost(s, c(0.5, 1)))))
})

test_that("errors are those of the first evaluation, at any element", {
  s <- tiny_subject()
  s$vlData$Calendar <- NULL
  msg <- rcpp_message("index_out_of_bounds", "Calendar")
  expect_error(post(s, 0.5), msg, fixed = TRUE)
  expect_error(vpost(s, c(0.5, 1, 2)), msg, fixed = TRUE)
  expect_error(integrate_post(s, 0, 1), msg, fixed = TRUE)
  expect_identical(vpost(s, numeric(0)), numeric(0))

  s <- tiny_subject()
  s$residualCov <- diag(3)
  expect_error(vpost(s, c(0.5, 1)), "residualCov must be 2 x 2", fixed = TRUE)

  # Lookup errors win over shape errors, whichever design they are in.
  s <- tiny_subject()
  s$residualCov <- diag(3)
  s$randEffData$Consr <- NULL
  expect_error(vpost(s, c(0.5, 1)), "[index='Consr']", fixed = TRUE)

  # The covariance fails only at the last offset: no partial result.
  s <- tiny_subject()
  s$randEffCov <- diag(c(0, -0.1, 0, 0))
  e <- condition_of(do.call(routine, unname(c("VPostW", list(c(0.5, 1, 10)), s))))
  expect_identical(conditionMessage(e), "chol(): decomposition failed")
  expect_identical(class(e)[1], "std::runtime_error")
})

test_that("designs without rows keep working over many offsets", {
  s <- tiny_subject_without_cd4()
  ws <- c(0.5, 1, 0.5)
  expect_equal(vpost(s, ws), vapply(ws, ref_postw, numeric(1), s = s),
               tolerance = 1e-12)
})

test_that("integer and logical inputs, coerced for the call, stay valid", {
  s <- tiny_subject()
  si <- s
  si$cd4Data <- data.frame(DTime = 2L, Age = 40L, Calendar = 20L)
  si$vlData <- si$cd4Data
  si$randEffData <- data.frame(DTime = c(2L, 2L), Consc = c(FALSE, TRUE),
                               Consr = c(1L, 0L))
  si$cd4Model$dm <- matrix(as.integer(s$cd4Model$dm), 1)
  si$cd4Model$colsAge <- 3:6
  si$randEffModel$dm <- matrix(as.integer(s$randEffModel$dm), 2)
  si$residualCov <- diag(c(1L, 2L))
  sd <- si
  sd$cd4Data <- data.frame(DTime = 2, Age = 40, Calendar = 20)
  sd$vlData <- sd$cd4Data
  sd$randEffData <- data.frame(DTime = c(2, 2), Consc = c(0, 1), Consr = c(1, 0))
  sd$cd4Model$dm <- s$cd4Model$dm
  sd$randEffModel$dm <- s$randEffModel$dm
  sd$residualCov <- diag(c(1, 2))
  ws <- seq(0, 3, by = 0.25)
  want <- vpost(sd, ws)
  # Garbage collection at every allocation: a kept view of a coerced
  # temporary would read freed memory here.
  gctorture(TRUE)
  got <- vpost(si, ws)
  gctorture(FALSE)
  expect_identical(got, want)
  expect_identical(vpost(si, ws), want)
  expect_equal(integrate_post(si, 0, 3), integrate_post(sd, 0, 3))
})

test_that("no input is changed by many evaluations", {
  s <- example_subject
  before <- unserialize(serialize(s, NULL))
  ws <- seq(0, 10, length.out = 500)
  vpost(s, ws)
  integrate_post(s, 0, Inf)
  expect_identical(s, before)
  expect_identical(ws, seq(0, 10, length.out = 500))
})
