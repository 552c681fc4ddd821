# The focused script for memory checkers (valgrind, the sanitizers): the
# valid call of every fuzz target, then the first --calls cases of each
# target's fuzz corpus in this process, then, with --tests, the test suite
# (only the test files whose names match --test-filter and do not match
# --test-exclude, when given).
#   R -d valgrind --vanilla -f tools/memcheck.R --args --calls 100 --tests
# Stops with an error when a call fails the fuzz checks or a test fails.
args <- commandArgs(trailingOnly = TRUE)
at <- match("--calls", args)
calls <- if (is.na(at)) 100L else as.integer(args[[at + 1L]])
run_tests <- "--tests" %in% args
option <- function(name) {
  at <- match(name, args)
  if (is.na(at)) NULL else args[[at + 1L]]
}
test_names <- sub("^test-(.*)\\.[rR]$", "\\1",
                  dir(file.path("tests", "testthat"), "^test-.*\\.[rR]$"))
keep <- test_names
if (!is.null(option("--test-filter"))) {
  keep <- grep(option("--test-filter"), keep, value = TRUE)
}
if (!is.null(option("--test-exclude"))) {
  keep <- grep(option("--test-exclude"), keep, value = TRUE, invert = TRUE)
}
test_filter <- paste0("^(", paste(gsub(".", "\\.", keep, fixed = TRUE),
                                  collapse = "|"), ")$")

source(file.path("tests", "fuzz", "fuzz.R"))
suppressPackageStartupMessages(library(zentrovaKit))
cat("memcheck: zentrovaKit from", dirname(find.package("zentrovaKit")), "\n")
# The targets of the routines: the model file and register targets spend
# their time in R code, which the checkers do not look into.
targets <- fuzz_load_targets(file.path("tests", "fuzz", "targets.R"))
started <- proc.time()[["elapsed"]]
results <- fuzz_in_process(targets, calls, seed = 1L)
bad <- results[nzchar(results$problem), , drop = FALSE]
cat(sprintf("memcheck: %d fuzz calls (%d per target, %d targets) in %.0f s, %d failed\n",
            nrow(results), calls + 1L, length(targets),
            proc.time()[["elapsed"]] - started, nrow(bad)))
if (nrow(bad)) {
  print(bad[c("target", "index", "problem", "log")], row.names = FALSE)
  stop("fuzz calls failed their checks")
}

if (run_tests) {
  Sys.setenv(NOT_CRAN = "true")
  suppressPackageStartupMessages(library(testthat))
  outcome <- as.data.frame(test_dir(
    file.path("tests", "testthat"), filter = test_filter,
    package = "zentrovaKit", load_package = "installed", reporter = "summary",
    stop_on_failure = FALSE))
  failed <- sum(outcome$failed) + sum(outcome$error)
  cat(sprintf("memcheck: test suite, %d expectations, %d failed\n",
              sum(outcome$nb), failed))
  if (failed) stop("tests failed")
}
