# Runs the test suite against the installed package and ends with the line
# "N passed, N failed"; the exit status is 1 when anything failed.
# skip_on_cran() skips unless NOT_CRAN is set; here the slow tests run.
if (!nzchar(Sys.getenv("NOT_CRAN"))) Sys.setenv(NOT_CRAN = "true")
suppressPackageStartupMessages(library(testthat))
results <- as.data.frame(test_dir(
  file.path("tests", "testthat"),
  package = "zentrovaKit", load_package = "installed",
  reporter = "summary", stop_on_failure = FALSE
))
failed <- sum(results$failed) + sum(results$error)
passed <- sum(results$nb) - sum(results$failed) - sum(results$skipped)
skipped <- sum(results$skipped)
cat(sprintf("%d passed, %d failed, %d skipped\n", passed, failed, skipped))
if (failed > 0) quit(save = "no", status = 1)
