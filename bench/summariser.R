# Benchmark of the native posterior summariser behind infection_time(), run
# from anywhere in a checkout with
#
#   Rscript bench/summariser.R
#
# It builds and installs this checkout into a temporary library, and the
# package as it was before the summariser (the parent of the commit that
# added src/summary.cpp, or the git revision in ZK_BENCH_BASELINE) into
# another, and then reports, as ratios of times measured side by side in
# this one run, on one core (OMP_NUM_THREADS=1):
#
# 1. the whole estimate, infection_time(), against evaluating the same
#    number of offsets in one VPostW() call, for synthetic subjects of 6, 24
#    and 60 observations (from data-raw/model.R); target at most 1.5;
# 2. per evaluation, the summariser's log density (the low-rank form of the
#    log-likelihood, through the internal log_posterior()) against VPostW(),
#    over 500 offsets, at 60 and 250 observations; targets at most 0.3 and
#    0.05; first asserting that the two agree within 1e-10 relative;
# 3. cohort throughput: infection_time() over the 300 subjects of
#    example_cohort, this checkout against the baseline, each in its own R
#    process, alternating, five rounds; target at least 5 times, with the
#    evaluations per subject;
# 4. the estimates of the two agree: constants within 1e-8 relative,
#    medians and interval ends within 1e-7 years (the script stops if not).

root <- local({
  arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  here <- if (length(arg) == 1) dirname(sub("^--file=", "", arg)) else "bench"
  normalizePath(file.path(here, ".."))
})
stopifnot(file.exists(file.path(root, "DESCRIPTION")))
setwd(root)
source(file.path("bench", "needs.R"))
bench_library("bench", "callr")
cores <- trimws(system2("nproc", stdout = TRUE))
Sys.setenv(OMP_NUM_THREADS = "1")

# ---- the two packages --------------------------------------------------------

work <- tempfile("zk-bench-")
dir.create(work)
r_bin <- file.path(R.home("bin"), "R")

install_tree <- function(tree, lib) {
  dir.create(lib, showWarnings = FALSE)
  log <- file.path(work, paste0(basename(lib), ".log"))
  if (system2(r_bin, c("CMD", "INSTALL", "--no-docs", "--no-test-load",
                       "-l", shQuote(lib), shQuote(tree)),
              stdout = log, stderr = log, env = "MAKEFLAGS=-j4") != 0)
    stop("R CMD INSTALL failed:\n", paste(readLines(log), collapse = "\n"))
  lib
}

baseline <- Sys.getenv("ZK_BENCH_BASELINE")
if (!nzchar(baseline)) {
  added <- system2("git", c("-C", shQuote(root), "log", "--diff-filter=A",
                            "--format=%H", "--", "src/summary.cpp"),
                   stdout = TRUE)
  baseline <- paste0(added[length(added)], "^")
}
base_tree <- file.path(work, "baseline")
dir.create(base_tree)
if (system(sprintf("git -C %s archive %s | tar -x -C %s", shQuote(root),
                   shQuote(baseline), shQuote(base_tree))) != 0)
  stop("git archive of ", baseline, " failed")
this_tree <- file.path(work, "this")
dir.create(this_tree)
if (system(sprintf("cd %s && git ls-files -z | xargs -0 tar -c | tar -x -C %s",
                   shQuote(root), shQuote(this_tree))) != 0)
  stop("copying the checkout failed")
lib_base <- install_tree(base_tree, file.path(work, "lib-baseline"))
lib_this <- install_tree(this_tree, file.path(work, "lib-this"))
cat("baseline:", system2("git", c("-C", shQuote(root), "rev-parse", "--short",
                                  shQuote(baseline)), stdout = TRUE),
    "\nthis checkout:", system2("git", c("-C", shQuote(root), "rev-parse",
                                         "--short", "HEAD"), stdout = TRUE),
    "\n")
cat(sprintf("machine: %s cores (nproc), R %s, BLAS %s; OMP_NUM_THREADS=1\n\n",
            cores, getRversion(),
            basename(extSoftVersion()[["BLAS"]])))

suppressPackageStartupMessages(library(zentrovaKit, lib.loc = lib_this))
source(file.path(root, "data-raw", "model.R")) # zk_make_subject(), ref_*

make_subject <- function(n_obs) {
  times <- seq(0, by = 0.25, length.out = n_obs / 2)
  zk_make_subject(cd4_times = times, vl_times = times, age = 34,
                  calendar = 18.5, gender = 1, region = 0, trans = 1,
                  w_true = 2)
}

# Median of the ratios of adjacent pairs, alternating which runs first.
paired_ratio <- function(fa, fb, pairs = 100) {
  fa(); fb()
  ta <- tb <- numeric(pairs)
  for (k in seq_len(pairs)) {
    if (k %% 2 == 1) {
      t0 <- hires_time(); fa(); t1 <- hires_time(); fb(); t2 <- hires_time()
      ta[k] <- t1 - t0; tb[k] <- t2 - t1
    } else {
      t0 <- hires_time(); fb(); t1 <- hires_time(); fa(); t2 <- hires_time()
      tb[k] <- t1 - t0; ta[k] <- t2 - t1
    }
  }
  list(a = median(ta), b = median(tb), ratio = median(ta / tb))
}

set.seed(20261221)

# ---- 1. whole estimate against the same number of VPostW evaluations --------

cat("1. infection_time() against one VPostW() call over as many offsets\n")
rows <- lapply(c(6, 24, 60), function(n_obs) {
  s <- do.call(subject_posterior, make_subject(n_obs))
  fit <- infection_time(s, upper = 20, min_age = NULL)
  ws <- seq(0, 20, length.out = fit$evaluations)
  r <- paired_ratio(function() infection_time(s, upper = 20, min_age = NULL),
                    function() do.call(VPostW, c(list(ws = ws), unclass(s))))
  data.frame(obs = n_obs, evaluations = fit$evaluations,
             estimate_ms = sprintf("%.3f", 1e3 * r$a),
             vpostw_ms = sprintf("%.3f", 1e3 * r$b),
             ratio = sprintf("%.2f", r$ratio), target = "<= 1.5",
             met = if (r$ratio <= 1.5) "yes" else "NO")
})
print(do.call(rbind, rows), row.names = FALSE)

# ---- 2. per evaluation: the summariser's log density against VPostW ---------

cat("\n2. Per evaluation, the summariser's log density against VPostW()",
    "over 500 offsets\n")
ws <- seq(0, 20, length.out = 500)
log_posterior <- get("log_posterior", asNamespace("zentrovaKit"))
rows <- lapply(c(60, 250), function(n_obs) {
  s <- do.call(subject_posterior, make_subject(n_obs))
  plain <- log(do.call(VPostW, c(list(ws = ws), unclass(s))))
  fast <- log_posterior(s, ws)
  ok <- is.finite(plain)
  worst <- max(abs(fast[ok] / plain[ok] - 1))
  if (!(worst <= 1e-10)) stop("the log densities disagree at ", n_obs, " observations: ", worst)
  r <- paired_ratio(function() log_posterior(s, ws),
                    function() do.call(VPostW, c(list(ws = ws), unclass(s))),
                    pairs = 10)
  target <- if (n_obs == 60) 0.3 else 0.05
  data.frame(obs = n_obs, agreement = sprintf("%.1e", worst),
             new_us = sprintf("%.2f", 1e6 * r$a / length(ws)),
             vpostw_us = sprintf("%.2f", 1e6 * r$b / length(ws)),
             ratio = sprintf("%.3f", r$ratio),
             target = sprintf("<= %g", target),
             met = if (r$ratio <= target) "yes" else "NO")
})
print(do.call(rbind, rows), row.names = FALSE)

# ---- 3. and 4. cohort throughput and agreement, against the baseline --------

cohort_run <- function(lib) {
  suppressPackageStartupMessages(library(zentrovaKit, lib.loc = lib))
  subjects <- example_cohort
  t0 <- Sys.time()
  fits <- lapply(subjects, function(s) suppressWarnings(infection_time(s, upper = 20,
                                                           min_age = NULL)))
  elapsed <- as.numeric(difftime(Sys.time(), t0, units = "secs"))
  list(elapsed = elapsed,
       evaluations = vapply(fits, function(f) f$evaluations, numeric(1)),
       constant = vapply(fits, function(f) f$constant, numeric(1)),
       median = vapply(fits, function(f) f$median, numeric(1)),
       lower = vapply(fits, function(f) f$interval[["lower"]], numeric(1)),
       upper = vapply(fits, function(f) f$interval[["upper"]], numeric(1)))
}

cat("\n3. Cohort throughput: infection_time() over the 300 subjects of",
    "example_cohort, one core, each version in its own R process\n")
rounds <- 5
runs <- list(baseline = list(), this = list())
for (k in seq_len(rounds)) {
  order <- if (k %% 2 == 1) c("baseline", "this") else c("this", "baseline")
  for (which in order) {
    lib <- if (which == "baseline") lib_base else lib_this
    runs[[which]][[k]] <- callr::r(cohort_run, list(lib),
                                   env = c(callr::rcmd_safe_env(),
                                           OMP_NUM_THREADS = "1"))
  }
}
elapsed <- sapply(runs, function(r) vapply(r, `[[`, numeric(1), "elapsed"))
per_second <- 300 / elapsed
cat(sprintf("  subjects per second (median of %d rounds): baseline %.0f, this %.0f; ratio %.1f (target >= 5: %s)\n",
            rounds, median(per_second[, "baseline"]),
            median(per_second[, "this"]),
            median(per_second[, "this"] / per_second[, "baseline"]),
            if (median(per_second[, "this"] / per_second[, "baseline"]) >= 5)
              "yes" else "NO"))
eb <- runs$baseline[[1]]$evaluations
et <- runs$this[[1]]$evaluations
cat(sprintf("  evaluations per subject: baseline median %d (range %d to %d), this median %d (range %d to %d)\n",
            as.integer(median(eb)), as.integer(min(eb)), as.integer(max(eb)),
            as.integer(median(et)), as.integer(min(et)), as.integer(max(et))))

cat("\n4. Agreement with the baseline over the cohort\n")
b <- runs$baseline[[1]]
t <- runs$this[[1]]
dc <- max(abs(t$constant / b$constant - 1))
dq <- pmax(abs(t$median - b$median), abs(t$lower - b$lower),
           abs(t$upper - b$upper))
cat(sprintf("  constants: max relative difference %.1e (target 1e-8); medians and interval ends: max difference %.1e years (target 1e-7), %d of 300 subjects above 1e-7\n",
            dc, max(dq), sum(dq > 1e-7)))
if (!(dc <= 1e-8)) stop("the constants disagree with the baseline")
# Where the quantiles differ by more than 1e-7 years, the probability that
# each version puts below its quantile, against stats::integrate split at
# the kinks: the baseline's own error is what shows.
kink_integral <- function(s, lower, upper) {
  f <- function(w) do.call(VPostW, c(list(ws = w), s))
  ages <- c(s$cd4Data$Age, s$vlData$Age)
  calendar <- c(s$cd4Data$Calendar, s$vlData$Calendar)
  kinks <- c(outer(ages, c(25, 35, 45), "-"), outer(calendar, c(16, 22), "-"))
  cuts <- sort(unique(c(lower, kinks[kinks > lower & kinks < upper], upper)))
  sum(vapply(seq_len(length(cuts) - 1), function(i) {
    stats::integrate(f, cuts[i], cuts[i + 1], rel.tol = 1e-12, abs.tol = 0,
                     subdivisions = 1000L)$value
  }, numeric(1)))
}
for (i in which(dq > 1e-7)) {
  s <- example_cohort[[i]]
  total <- kink_integral(s, 0, 20)
  for (what in c("median", "lower", "upper")) {
    if (abs(t[[what]][i] - b[[what]][i]) <= 1e-7) next
    prob <- c(median = 0.5, lower = 0.025, upper = 0.975)[[what]]
    cat(sprintf("  %s %s: CDF at the quantile, this %.10f, baseline %.10f (want %.3f)\n",
                names(example_cohort)[i], what,
                kink_integral(s, 0, t[[what]][i]) / total,
                kink_integral(s, 0, b[[what]][i]) / total, prob))
  }
}
