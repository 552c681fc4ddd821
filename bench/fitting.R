# Fitting benchmark: fit_infection_model() on a simulated seroconverter
# cohort with the default imputation, and fit_delay_prior() on a simulated
# register, each on 1 worker and on the worker counts given, side by side
# in one run (multisession workers, started and warmed up before they are
# timed). Run from the package's source folder with the package installed:
#
#   Rscript bench/fitting.R [workers, default "3"] [seroconverters, default 2000]
#       [register people, default 10000]
#
# ZK_BENCH_PART=marker or =delay runs one part only; ZK_BENCH_MARKER_BASE=0
# skips the marker part's 1-worker run (a quarter of an hour for 2,000
# seroconverters). The machine's load
# average is printed before and after each timing, since other work shares
# the cores. Targets: the cohort of 2,000 seroconverters with 8 visits in
# at most 3 minutes on 8 workers; the prior of 10,000 people at least 3
# times faster on 8 workers than on 1.
suppressPackageStartupMessages(library(zentrovaKit))
stopifnot(requireNamespace("future", quietly = TRUE),
          requireNamespace("future.apply", quietly = TRUE))
source(file.path("tests", "testthat", "helper-reference.R"))
source(file.path("tests", "testthat", "helper-fit.R"))

args <- commandArgs(trailingOnly = TRUE)
workers <- as.integer(strsplit(if (length(args) >= 1) args[1] else "3",
                               ",")[[1]])
n_sero <- if (length(args) >= 2) as.integer(args[2]) else 2000L
n_reg <- if (length(args) >= 3) as.integer(args[3]) else 10000L
part <- Sys.getenv("ZK_BENCH_PART", "both")
today <- as.Date("2031-12-31")
load <- function() paste(readLines("/proc/loadavg"), collapse = " ")

on_plan <- function(n, code) {
  if (n == 1) future::plan(future::sequential) else
    future::plan(future::multisession, workers = n)
  on.exit(future::plan(future::sequential))
  # Every worker loads the package before it is timed.
  if (n > 1) invisible(future.apply::future_lapply(seq_len(n), function(i) {
    requireNamespace("zentrovaKit", quietly = TRUE)
  }, future.scheduling = Inf))
  cat(sprintf("  load before: %s\n", load()))
  t <- system.time(value <- code)[["elapsed"]]
  cat(sprintf("  load after:  %s\n", load()))
  list(seconds = t, value = value)
}

truth <- sim_truth()
if (part %in% c("both", "marker")) {
  set.seed(1)
  sim <- sim_seroconverters(n_sero, truth, n_visits = 8, follow_up = 4)
  cat(sprintf("fit_infection_model(): %d seroconverters x 8 visits, default imputation (posterior, 5 imputations, burn-in 2)\n",
              n_sero))
  times <- c()
  base <- Sys.getenv("ZK_BENCH_MARKER_BASE", "1") != "0"
  for (w in unique(c(if (base) 1L, workers))) {
    r <- on_plan(w, suppressWarnings(fit_infection_model(
      sim$people, sim$measurements, seed = 1, today = today)))
    times[[as.character(w)]] <- r$seconds
    cat(sprintf("  %d worker%s: %.1f s%s; fits' nlme iterations %s\n", w,
                if (w > 1) "s" else "", r$seconds,
                if (base) sprintf(" (%.2f times 1 worker's speed)",
                                  times[["1"]] / r$seconds) else "",
                paste(r$value$fit$convergence$iterations, collapse = ", ")))
  }
}
if (part %in% c("both", "delay")) {
  set.seed(2)
  reg <- sim_register_people(n_reg, truth)
  start <- truth
  cat(sprintf("fit_delay_prior(): %d register people, the true marker model\n",
              n_reg))
  times <- c()
  for (w in unique(c(1L, workers))) {
    r <- on_plan(w, suppressWarnings(fit_delay_prior(
      start, reg$people, reg$measurements, seed = 1, today = today)))
    times[[as.character(w)]] <- r$seconds
    cat(sprintf("  %d worker%s: %.1f s, %d passes (%.2f times 1 worker's speed)\n",
                w, if (w > 1) "s" else "", r$seconds,
                r$value$delay_fit$convergence$passes,
                times[["1"]] / r$seconds))
  }
}
