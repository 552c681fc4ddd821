# The package's own routines take a diagonal residual covariance as the vector of its diagonal.

big_subject <- function(m) {
  # m viral loads and m CD4 counts over eight years, built without any
  # n x n matrix, for the memory-bounded child process below.
  s <- grown_subject(5, 5)
  rows <- function(n) {
    t <- seq(0, 8, length.out = n)
    data.frame(DTime = t, Age = 34 + t, Calendar = 18.5 + t)
  }
  s$cd4Data <- rows(m)
  s$vlData <- rows(m)
  s$cd4Model$dm <- s$cd4Model$dm[rep(1, m), , drop = FALSE]
  s$vlModel$dm <- s$vlModel$dm[rep(1, m), , drop = FALSE]
  s$randEffModel$dm <- rbind(
    matrix(s$randEffModel$dm[1, ], m, 5, byrow = TRUE),
    matrix(s$randEffModel$dm[6, ], m, 5, byrow = TRUE))
  s$randEffData <- data.frame(DTime = c(s$vlData$DTime, s$cd4Data$DTime),
                              Consc = rep(0:1, c(m, m)),
                              Consr = rep(1:0, c(m, m)))
  s$residualCov <- rep(c(0.12, 4), c(m, m))
  set.seed(1)
  s$y <- c(stats::rnorm(m, 4, 0.5), stats::rnorm(m, 20, 2))
  s
}

test_that("the diagonal as a vector gives the dense matrix's results", {
  keep <- example_measurements$id == example_people$id[1]
  person <- register_subjects(example_people[1, ],
                              example_measurements[keep, ],
                              example_model)$subjects[[1]]
  cases <- list(example = unclass(example_subject),
                grown = grown_subject(30, 30, irregular = TRUE),
                register = unclass(person))
  for (name in names(cases)) {
    s <- cases[[name]]
    v <- s
    v$residualCov <- diag(s$residualCov)
    expect_equal(summarise(v), summarise(s), tolerance = 1e-12, label = name)
    expect_equal(log_post(v, c(0.3, 2, 7)), log_post(s, c(0.3, 2, 7)),
                 tolerance = 1e-12, label = name)
  }
  # The five original routines still take a matrix only.
  s <- unclass(example_subject)
  s$residualCov <- diag(s$residualCov)
  expect_error(zentrovaKit:::call_on_subject(zentrovaKit:::`_zentrovaKit_VPostW`,
                                             s, c(1, 2)), "Not a matrix.")
  s$residualCov <- s$residualCov[-1]
  expect_error(summarise(s), "residualCov must be 7 x 1")
})

test_that("a failure on a subject that holds the diagonal is explained as on the matrix", {
  # The log-time column is undefined below w = -0.013 (the first
  # measurement is at the origin): the explanation names the first offset.
  dense <- example_subject
  v <- unclass(dense)
  v$residualCov <- diag(dense$residualCov)
  e <- simpleError("chol(): decomposition failed")
  explain <- function(s) tryCatch(
    zentrovaKit:::explain_subject_failure(e, s, -1, 5),
    error = conditionMessage)
  expect_match(explain(v), "cannot be evaluated at w = ")
  expect_identical(explain(v), explain(dense))
})

test_that("a register's estimates, which pass the diagonal, equal the subjects' own", {
  people <- example_people[1:12, ]
  keep <- example_measurements$id %in% people$id
  est <- estimate_infections(people, example_measurements[keep, ],
                             example_model)
  reg <- register_subjects(people, example_measurements[keep, ],
                           example_model)
  expect_true(is.matrix(reg$subjects[[1]]$residualCov))
  own <- vapply(reg$subjects, function(s) infection_time(s)$median, 0)
  expect_equal(est$median, unname(own), tolerance = 1e-12)
})

test_that("a diagonal too large for a dense fallback stops with a reason", {
  s <- big_subject(10000)
  # An asymmetric randEffCov rules the low-rank form out.
  s$randEffCov[1, 2] <- s$randEffCov[1, 2] + 1e-3
  expect_error(summarise(s, maxEvaluations = 100),
               "covariance of the 20000 measurements cannot be factorised")
})

test_that("100,000 measurements are estimated within 3 GB of memory", {
  skip_on_os("windows")
  helpers <- normalizePath(test_path(c("helper-reference.R",
                                       "helper-summariser.R")))
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    "suppressMessages(library(zentrovaKit))",
    sprintf("source(%s)", shQuote(helpers)),
    paste(deparse(big_subject), collapse = "\n") |>
      (\(f) paste("big_subject <-", f))(),
    "r <- summarise(big_subject(50000), maxEvaluations = 120)",
    "cat(is.finite(r$logConstant), r$evaluations <= 120, r$median > 0)"),
    script)
  rscript <- file.path(R.home("bin"), "Rscript")
  out <- system2("bash", c("-c", shQuote(sprintf(
    "ulimit -v 3000000; R_LIBS=%s %s %s 2>&1",
    paste(.libPaths(), collapse = ":"), rscript, script))), stdout = TRUE)
  expect_equal(utils::tail(out, 1), "TRUE TRUE TRUE")
})
