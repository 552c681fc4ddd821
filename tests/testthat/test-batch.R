# infection_times(): one row per subject in the documented column order,
# failures and warnings kept as a status and a message, the per-person
# limits of w, and the same answers sequentially, in parallel and without
# future.apply.

batch_subjects <- function() {
  broken <- example_subject
  broken$residualCov <- broken$residualCov[-1, -1]
  impossible <- example_subject
  impossible$survCoefs[1] <- 1000 # infinite hazard
  young <- example_subject
  young$cd4Data$Age <- 11
  young$vlData$Age <- 11
  c(example_cohort[1:4], list(broken = broken, impossible = impossible,
                              example = example_subject, young = young))
}

test_that("each subject gets its row, estimates first, reasons as status and message", {
  subjects <- batch_subjects()
  expect_warning(res <- infection_times(subjects, before = 2),
                 "of 8 subjects, 2 failed and 1 gave warnings",
                 class = "zentrovaKit_batch_warning")
  expect_s3_class(res, c("infection_estimates", "data.frame"), exact = TRUE)
  expect_identical(names(res), c(
    "id", "median", "interval_lower", "interval_upper", "mode", "mean", "sd",
    "level", "prob_before", "n_cd4", "n_vl", "lower_limit", "upper_limit",
    "status", "message", "w_true", "log_constant", "constant",
    "error_estimate", "evaluations", "posterior"))
  expect_identical(attr(res, "internal_columns"),
                   c("log_constant", "constant", "error_estimate",
                     "evaluations"))
  expect_identical(res$id, names(subjects))
  reasons <- list(
    broken = c("error: input", "residualCov must be 7 x 7 to match y, not 6 x 6"),
    impossible = c("warning: degenerate posterior",
                   "impossible under the model"),
    young = c("error: input", "Age = 11) leaves no time for an infection after min_age = 12"))
  for (id in names(reasons)) {
    i <- match(id, res$id)
    expect_identical(res$status[i], reasons[[id]][1], info = id)
    expect_match(res$message[i], reasons[[id]][2], fixed = TRUE, info = id)
    expect_true(is.na(res$median[i]), info = id)
  }
  ok <- !(res$id %in% names(reasons))
  expect_identical(res$status[ok], rep("ok", sum(ok)))
  expect_true(all(is.na(res$message[ok])))
  expect_equal(res$w_true[1:4],
               unname(sapply(example_cohort[1:4], attr, "w_true")))

  # A row is infection_time() over that person's limits: [0, age - 12].
  for (i in c(1, 4, 7)) {
    s <- subjects[[i]]
    expect_equal(res$upper_limit[i], s$cd4Data$Age[1] - 12)
    fit <- suppressWarnings(infection_time(s, upper = res$upper_limit[i], min_age = NULL))
    expect_equal(unlist(res[i, c("mode", "mean", "sd", "median")]),
                 unlist(fit[c("mode", "mean", "sd", "median")]),
                 ignore_attr = TRUE)
    expect_equal(c(res$interval_lower[i], res$interval_upper[i]),
                 unname(fit$interval))
    expect_equal(res$constant[i], fit$constant)
    expect_equal(res$log_constant[i], fit$log_constant)
    expect_equal(res$error_estimate[i], fit$error_estimate)
    expect_equal(res$prob_before[i], prob_infected_before(fit, 2))
    expect_identical(res$n_cd4[i], nrow(s$cd4Data))
    # The quantile rows are the estimate's quantiles.
    expect_equal(unname(res$posterior[i, ]),
                 quantile(fit, seq(0, 1, by = 0.01), names = FALSE))
  }
  expect_true(all(is.na(res$posterior[!ok, ])))
})

test_that("mass piled at a limit warns only where the user chose the limit", {
  # S004 (aged 28.8) has its mass near 13 to 17 years.
  cases <- data.frame(upper = c(NA, 20, 20, 10), min_age = c(12, 12, NA, 12),
                      limit = c(28.763 - 12, 28.763 - 12, 20, 10),
                      status = c("ok", "ok", "warning: upper limit",
                                 "warning: upper limit"))
  for (k in seq_len(nrow(cases))) {
    upper <- if (is.na(cases$upper[k])) NULL else cases$upper[k]
    min_age <- if (is.na(cases$min_age[k])) NULL else cases$min_age[k]
    res <- suppressWarnings(infection_times(example_cohort[4], upper = upper,
                                            min_age = min_age))
    expect_equal(res$upper_limit, cases$limit[k], tolerance = 1e-4, info = k)
    expect_identical(res$status, cases$status[k], info = k)
    if (cases$status[k] != "ok") {
      expect_match(res$message, "piled at the upper limit", info = k)
    }
    # infection_time() follows the same policy.
    if (is.null(upper)) next
    warned <- FALSE
    fit <- withCallingHandlers(
      infection_time(example_cohort[[4]], upper = upper, min_age = min_age),
      zentrovaKit_limit_warning = function(w) {
        warned <<- TRUE
        invokeRestart("muffleWarning")
      })
    expect_identical(warned, cases$status[k] != "ok", info = k)
    expect_equal(fit$limits[["upper"]], cases$limit[k], tolerance = 1e-4,
                 info = k)
  }
  # The default batch of a realistic cohort ends without a warning.
  expect_no_warning(res <- infection_times(example_cohort[1:40]))
  expect_identical(unique(res$status), "ok")
})

test_that("unnamed lists are numbered and bad settings fail once", {
  res <- infection_times(unname(example_cohort[5:6]))
  expect_identical(res$id, c("1", "2"))
  expect_false("prob_before" %in% names(res))
  bad <- list(
    list(args = list(example_subject), msg = "looks like a single subject"),
    list(args = list(example_cohort[1:3], upper = Inf),
         msg = "upper must be a single finite number"),
    list(args = list(example_cohort[1:3], before = 1:2),
         msg = "before must be numeric, one value for every one of the 3"),
    list(args = list(example_cohort[1:3], min_age = -1),
         msg = "min_age must be NULL or a single finite number"),
    list(args = list(example_cohort[1:3], min_age = NULL),
         msg = "upper must be a number of years when min_age is NULL"))
  for (case in bad) {
    expect_error(do.call(infection_times, case$args), case$msg, fixed = TRUE,
                 class = "zentrovaKit_input_error")
  }
})

test_that("an empty list gives an empty batch with every column", {
  res <- infection_times(list())
  expect_s3_class(res, "infection_estimates")
  expect_identical(nrow(res), 0L)
  expect_identical(names(res)[1:4], c("id", "median", "interval_lower",
                                      "interval_upper"))
  expect_type(res$status, "character")
})

test_that("print hides the internals and the message; summary says why", {
  res <- suppressWarnings(infection_times(batch_subjects()))
  out <- capture.output(print(res))
  expect_match(out[1], "Infection-time estimates of 8 people")
  header <- out[2]
  expect_match(header, "median")
  expect_false(any(grepl("constant|evaluations|residualCov must", out)))
  expect_true(any(grepl("error: input", out)))
  expect_match(out[length(out)], "5 ok, 1 with warnings, 2 failed")

  s <- summary(res)
  expect_identical(c(s$n, s$estimated, s$warned, s$failed), c(8L, 5L, 1L, 2L))
  expect_identical(s$reasons$status, c("error: input",
                                       "warning: degenerate posterior"))
  expect_identical(s$reasons$people, c(2L, 1L))
  text <- capture.output(print(s))
  expect_match(text[2], "estimated: 5")
  expect_match(text[3], "no estimate: 3 \\(2 failed")
  expect_true(any(grepl("residualCov must be 7 x 7", text, fixed = TRUE)))
})

test_that("subsetting keeps the internals list and the quantile rows", {
  res <- infection_times(example_cohort[1:5])
  sub <- res[c(4, 2), c("id", "median", "constant", "posterior")]
  expect_s3_class(sub, "infection_estimates")
  expect_identical(attr(sub, "internal_columns"), "constant")
  expect_identical(sub$posterior,
                   res$posterior[c(4, 2), ])
  expect_identical(res[c(1, 1), ]$posterior, res$posterior[c(1, 1), ])
  expect_identical(res$median, res[["median"]])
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
    infection_time(example_subject, upper = 20, min_age = NULL))))
  expect_s3_class(fit, "infection_time")
})

test_that("blocks cover the items in whole units, large first and small last", {
  cases <- data.frame(
    n = c(100000, 100000, 100000, 999, 0, 950, 123457),
    workers = c(8, 2, 1, 8, 8, 3, 4),
    min = c(1000, 1000, 1000, 1000, 1000, 1000, 300),
    max = c(10000, 10000, 10000, 10000, 10000, 10000, 5000),
    unit = c(100, 100, 100, 100, 100, 7, 50))
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    s <- zentrovaKit:::block_sizes(cs$n, cs$workers, cs$min, cs$max, cs$unit)
    info <- paste("case", i)
    expect_identical(sum(s), as.integer(cs$n), info = info)
    whole <- s[-length(s)]
    expect_true(all(whole %% cs$unit == 0), info = info)
    expect_true(all(s <= cs$max), info = info)
    expect_true(all(whole >= min(cs$min, cs$n)), info = info)
    expect_false(is.unsorted(rev(whole)), info = info)
  }
  # Each of the first blocks is a worker's share of what is left.
  expect_identical(zentrovaKit:::block_sizes(100000, 8, 1000, 10000, 100)[1:6],
                   c(10000L, 10000L, 10000L, 8800L, 7700L, 6700L))
})

test_that("blocks come back in their order, and a block that fails twice stops the batch naming its people", {
  ns <- asNamespace("zentrovaKit")
  halve <- function(step) function(i) {
    if (any(i == 17)) stop("no seventeen")
    step(amount = length(i))
    i / 2
  }
  old <- options(zentrovaKit.future = FALSE)
  on.exit(options(old), add = TRUE)
  expect_identical(unlist(ns$batch_blocks(40, identity, function(step)
    function(i) i, min_block = 4, max_block = 10)), 1:40)
  # In this process every block is of the smallest size.
  expect_error(ns$batch_blocks(40, identity, halve, min_block = 4,
                               max_block = 10),
               "people 17 to 20 of 40 have no estimate.*no seventeen",
               class = "zentrovaKit_batch_error")
  skip_if_not_installed("future")
  options(old)
  oplan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(oplan), add = TRUE)
  values <- ns$batch_blocks(50, identity, function(step) function(i) i,
                            min_block = 3, max_block = 8)
  expect_gt(length(values), 6)
  expect_identical(unlist(values), 1:50)
})
