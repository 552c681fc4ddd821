# A covariance of the measurements that does not factorise: the R functions
# say at which offset and why, the routines keep their own message.

# The example subject with its first CD4 count repeated at the same time,
# the two residuals correlated rho.
repeat_first_cd4 <- function(s, rho) {
  k <- nrow(s$vlData) + 1
  rows <- c(seq_len(k), k, seq.int(k + 1, length(s$y)))
  s$cd4Model$dm <- s$cd4Model$dm[c(1, seq_len(nrow(s$cd4Data))), ]
  s$cd4Data <- s$cd4Data[c(1, seq_len(nrow(s$cd4Data))), ]
  s$y <- s$y[rows]
  s$randEffModel$dm <- s$randEffModel$dm[rows, ]
  s$randEffData <- s$randEffData[rows, ]
  s$residualCov <- s$residualCov[rows, rows]
  s$residualCov[k, k + 1] <- s$residualCov[k + 1, k] <- s$residualCov[k, k] * rho
  s
}

test_that("a failed factorisation names the offset and the reason", {
  s <- example_subject
  near <- repeat_first_cd4(s, 1 - 1e-15)
  log_time <- "the log-time column log(DTime + w + 0.013) is undefined there for the measurement at DTime = 0 (the offset must be above -DTime - 0.013 = -0.013)"
  cases <- list(
    list(function() post(s, -1), paste("evaluated at w = -1:", log_time)),
    list(function() vpost(s, c(1, NaN, 2)),
         "evaluated at w = NaN: the offset is NaN"),
    list(function() vpost(s, c(1, 2, -0.5, -2)),
         paste("evaluated at w = -0.5:", log_time)),
    list(function() integrate_post(s, 2, -1), paste("integrated from w = -1:", log_time)),
    list(function() infection_time(s, upper = 1e300, min_age = NULL),
         "the covariance of the measurements overflows there"),
    list(function() suppressWarnings(infection_time(near, upper = 20, min_age = NULL),
                                     classes = "zentrovaKit_near_singular_covariance"),
         "the covariance of the measurements is numerically not positive definite there"))
  for (case in cases) {
    e <- condition_of(case[[1]]())
    expect_s3_class(e, "zentrovaKit_native_error")
    expect_s3_class(e, "zentrovaKit_error")
    expect_s3_class(e, "std::runtime_error")
    expect_match(conditionMessage(e), case[[2]], fixed = TRUE, info = case[[2]])
    expect_identical(conditionMessage(e$parent), "chol(): decomposition failed")
  }
  # The offset reported is one at which the density does fail.
  e <- condition_of(suppressWarnings(infection_time(near, upper = 20, min_age = NULL)))
  w <- as.numeric(sub(".* at w = ([^:]*):.*", "\\1", conditionMessage(e)))
  expect_error(post(near, w), "numerically not positive definite")
  expect_false(is.na(post(near, 0)))
})

test_that("the routines keep their own message", {
  e <- condition_of(do.call(routine, unname(c("PostW", list(-1), example_subject))))
  expect_identical(conditionMessage(e), "chol(): decomposition failed")
  expect_identical(class(e)[1], "std::runtime_error")
})

test_that("with the model's draws a failed factorisation names the draw, the offset and the reason", {
  s <- example_subject
  near <- repeat_first_cd4(s, 1 - 1e-15)
  p <- subject_parameters(s)
  p <- p[!startsWith(names(p), "residualVar")]
  huge <- p
  huge[["randEffCov[1,1]"]] <- 1e300
  plain <- condition_of(suppressWarnings(infection_time(near, upper = 20,
                                                        min_age = NULL)))
  offset <- sub(".* at w = ([^:]*):.*", "\\1", conditionMessage(plain))
  cases <- list(
    # Every draw fails where the subject without draws does.
    list(near, rbind(p, p), paste0("under draw 1 of the model's 2 draws ",
                                   "cannot be evaluated at w = ", offset,
                                   ": the covariance of the measurements is ",
                                   "numerically not positive definite there")),
    # Only the second draw fails.
    list(s, rbind(p, huge), "under draw 2 of the model's 2 draws cannot be evaluated at w = "))
  for (case in cases) {
    e <- condition_of(suppressWarnings(infection_time(
      case[[1]], upper = 20, min_age = NULL,
      draws = parameter_draws(case[[2]]))))
    expect_s3_class(e, "zentrovaKit_native_error")
    expect_match(conditionMessage(e), case[[3]], fixed = TRUE)
    expect_identical(conditionMessage(e$parent), "chol(): decomposition failed")
  }
})
