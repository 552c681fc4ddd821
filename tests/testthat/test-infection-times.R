# infection_times(): one row per subject, failures kept in their rows, the
# same answers sequentially, in parallel and without future.apply.

batch_subjects <- function() {
  broken <- example_subject
  broken$residualCov <- broken$residualCov[-1, -1]
  impossible <- example_subject
  impossible$survCoefs[1] <- 1000 # infinite hazard
  c(example_cohort[1:4], list(broken = broken, impossible = impossible,
                              example = example_subject))
}

test_that("each subject gets its row; a failure stays in its own row", {
  subjects <- batch_subjects()
  expect_warning(res <- infection_times(subjects, before = 2),
                 "of 7 subjects, 1 failed .* and 2 gave warnings",
                 class = "zentrovaKit_batch_warning")
  expect_s3_class(res, "data.frame")
  expect_identical(res$id, names(subjects))
  expect_match(res$error[5], "residualCov must be 7 x 7 to match y, not 6 x 6",
               fixed = TRUE)
  expect_true(is.na(res$median[5]))
  expect_match(res$warning[6], "impossible under the model")
  expect_match(res$warning[4], "piled at the upper limit")  # S004
  expect_equal(res$w_true[1:4],
               unname(sapply(example_cohort[1:4], attr, "w_true")))
  for (i in c(1, 7)) {
    fit <- suppressWarnings(infection_time(subjects[[i]]))
    expect_equal(unlist(res[i, c("mode", "mean", "sd", "median")]),
                 unlist(fit[c("mode", "mean", "sd", "median")]),
                 ignore_attr = TRUE)
    expect_equal(c(res$interval_lower[i], res$interval_upper[i]),
                 unname(fit$interval))
    expect_equal(res$constant[i], fit$constant)
    expect_true(is.na(res$native_constant[i]))
    expect_equal(res$prob_before[i], prob_infected_before(fit, 2))
    expect_identical(res$n_cd4[i], nrow(subjects[[i]]$cd4Data))
  }
})

test_that("unnamed lists are numbered and bad settings fail once", {
  res <- infection_times(unname(example_cohort[5:6]))
  expect_identical(res$id, c("1", "2"))
  expect_false("prob_before" %in% names(res))
  expect_error(infection_times(example_subject), "looks like a single subject",
               class = "zentrovaKit_input_error")
  expect_error(infection_times(example_cohort[1:3], upper = Inf),
               "upper must be a single finite number")
  expect_error(infection_times(example_cohort[1:3], before = 1:2),
               "before must be numeric, one value for every one of the 3")
})

test_that("the answers do not depend on how the subjects are run", {
  subjects <- example_cohort[c(1:3, 53)]
  old <- options(zentrovaKit.future = FALSE)
  plain <- suppressWarnings(infection_times(subjects, before = 1))
  options(old)
  skip_if_not_installed("future.apply")
  skip_if_not_installed("future")
  sequential <- suppressWarnings(infection_times(subjects, before = 1))
  expect_identical(sequential, plain)
  oplan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(oplan), add = TRUE)
  parallel <- suppressWarnings(infection_times(subjects, before = 1))
  expect_identical(parallel, plain)
})

test_that("progress is signalled once per subject", {
  skip_if_not_installed("progressr")
  # Outside an interactive session progressr signals nothing unless asked.
  old <- options(progressr.enable = TRUE)
  on.exit(options(old))
  steps <- 0
  withCallingHandlers(
    infection_times(example_cohort[1:3]),
    progression = function(p) {
      if (identical(p$type, "update")) steps <<- steps + p$amount
    })
  expect_equal(steps, 3)
})

test_that("before = NA gives NA, and futures see no random numbers drawn", {
  res <- infection_times(example_cohort[1:2], before = NA)
  expect_identical(res$prob_before, c(NA_real_, NA_real_))
  skip_if_not_installed("future")
  had_seed <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (had_seed) saved <- get(".Random.seed", envir = globalenv())
  old <- future::plan(future::sequential)
  on.exit({
    future::plan(old)
    if (had_seed) assign(".Random.seed", saved, envir = globalenv())
  })
  suppressWarnings(rm(".Random.seed", envir = globalenv()))
  expect_no_warning(fit <- future::value(future::future(
    infection_time(example_subject))))
  expect_s3_class(fit, "infection_time")
})
