# Benchmark of the posterior, run from anywhere in a checkout with
#
#   Rscript bench/posterior.R
#
# It builds and installs this checkout into a temporary library (so that it
# measures this source; set ZK_BENCH_INSTALLED=1 to use the zentrovaKit that
# is already installed), compiles the floor loop of bench/floor.cpp, and then,
# for synthetic subjects of 6, 24 and 60 observations (half CD4 counts, half
# viral loads, from data-raw/model.R), on the same inputs:
#
# 1. asserts agreement, on 200 offsets per subject:
#    - VPostW against the pure-R posterior ref_postw() of
#      tests/testthat/helper-reference.R (vectorised R, chol(), backsolve(),
#      every design rebuilt from "dm" for each offset), and
#    - VPostW against the straightforward evaluation: the pure-R mean and
#      covariance fed to GetLogMVNPdf, whose log-density is the reference
#      computation (chol, triangular inverse, in-place product),
#    both within 1e-12 relative; the script stops if either fails;
# 2. times per posterior evaluation (a) VPostW over 5000 offsets, (b) the
#    pure-R posterior and (c) the floor loop, and prints (b)/(a) and (a)/(c);
# 3. times IntegratePostW end to end for the 24-observation subject over
#    0 <= w <= 10, and for a sharply peaked variant of it that makes the
#    integrator subdivide;
# 4. measures the memory of large VPostW calls: what R allocates (bench's
#    mem_alloc), and, in a fresh R process per call, the rise of the peak
#    resident size during the call beyond the result.
#
# Targets (issue 6): (a)/(c) at most 2 for 6 observations and at most 1.3 for
# 24 and 60; IntegratePostW under 5 ms; VPostW memory independent of the
# number of offsets beyond the result. The script reports whether each is met;
# only a failed agreement makes it fail.

root <- local({
  arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  here <- if (length(arg) == 1) dirname(sub("^--file=", "", arg)) else "bench"
  normalizePath(file.path(here, ".."))
})
stopifnot(file.exists(file.path(root, "DESCRIPTION")),
          file.exists(file.path(root, "bench", "floor.cpp")))
setwd(root)
source(file.path("bench", "needs.R"))
bench_library("bench", "Rcpp")

# ---- the package under test ------------------------------------------------

bench_lib <- NULL # where zentrovaKit was put, NULL for the installed one
if (identical(Sys.getenv("ZK_BENCH_INSTALLED"), "1")) {
  suppressPackageStartupMessages(library(zentrovaKit))
  cat("zentrovaKit: the installed one,", find.package("zentrovaKit"), "\n")
} else {
  work <- tempfile("zk-bench-")
  lib <- file.path(work, "lib")
  dir.create(lib, recursive = TRUE)
  r <- file.path(R.home("bin"), "R")
  local({
    old <- setwd(work)
    on.exit(setwd(old))
    if (system2(r, c("CMD", "build", "--no-build-vignettes", "--no-manual",
                     shQuote(root)), stdout = "build.log", stderr = "build.log") != 0)
      stop("R CMD build failed:\n", paste(readLines("build.log"), collapse = "\n"))
    tarball <- list.files(pattern = "^zentrovaKit_.*[.]tar[.]gz$")
    if (system2(r, c("CMD", "INSTALL", "-l", shQuote(lib), tarball),
                stdout = "install.log", stderr = "install.log") != 0)
      stop("R CMD INSTALL failed:\n", paste(readLines("install.log"), collapse = "\n"))
  })
  suppressPackageStartupMessages(library(zentrovaKit, lib.loc = lib))
  cat("zentrovaKit: this checkout, built into", lib, "\n")
  bench_lib <- lib
}

sourceCpp(file.path(root, "bench", "floor.cpp"))
source(file.path(root, "data-raw", "model.R")) # zk_make_subject()

# ---- (b) and the straightforward evaluation ---------------------------------
# ref_postw() and ref_moments() come from tests/testthat/helper-reference.R,
# which data-raw/model.R has sourced.

hazard <- function(w, s) {
  cw <- s$survCovariates
  cw[1, 3] <- cw[1, 3] - w
  (s$survTimeBase + w)^s$survShape * exp(drop(cw %*% s$survCoefs))
}

r_vpostw <- function(ws, s) vapply(ws, ref_postw, numeric(1), s = s)

straightforward_postw <- function(w, s) {
  m <- ref_moments(w, s)
  exp(GetLogMVNPdf(s$y, m$mean, m$covariance) - hazard(w, s))
}

# ---- subjects and helpers ----------------------------------------------------

vpostw <- function(ws, s) do.call(VPostW, c(list(ws = ws), s))
integrate_postw <- function(lower, upper, s) {
  do.call(IntegratePostW, c(list(lower = lower, upper = upper), s))
}

make_subject <- function(n_obs) {
  times <- seq(0, by = 0.25, length.out = n_obs / 2)
  zk_make_subject(cd4_times = times, vl_times = times, age = 34,
                  calendar = 18.5, gender = 1, region = 0, trans = 1,
                  w_true = 2)
}

max_relative_difference <- function(got, want) {
  same <- got == want # covers exact zeros
  max(0, abs(got[!same] / want[!same] - 1))
}

# Median seconds per evaluation of a bench::mark run. Garbage collections
# stay in: the pure-R version collects garbage in nearly every iteration.
seconds_per_eval <- function(f, evals, min_time = 0.5) {
  m <- bench::mark(f(), min_time = min_time, min_iterations = 5,
                   check = FALSE, memory = FALSE, filter_gc = FALSE)
  as.numeric(m$median) / evals
}

# (a) and (c) timed in adjacent pairs, alternating which goes first, so that
# both see the same state of a machine that other work may be sharing; the
# ratio is the median of the pairs' ratios.
paired_seconds_per_eval <- function(fa, fc, evals, pairs = 200) {
  fa()
  fc()
  ta <- tc <- numeric(pairs)
  for (k in seq_len(pairs)) {
    if (k %% 2 == 1) {
      t0 <- bench::hires_time(); fa(); t1 <- bench::hires_time(); fc()
      t2 <- bench::hires_time()
      ta[k] <- t1 - t0
      tc[k] <- t2 - t1
    } else {
      t0 <- bench::hires_time(); fc(); t1 <- bench::hires_time(); fa()
      t2 <- bench::hires_time()
      tc[k] <- t1 - t0
      ta[k] <- t2 - t1
    }
  }
  list(a = median(ta) / evals, c = median(tc) / evals,
       ratio = median(ta / tc))
}

microseconds <- function(x) sprintf("%.2f", x * 1e6)

set.seed(20260601)
sizes <- c(6, 24, 60)
subjects <- setNames(lapply(sizes, make_subject), sizes)
tolerance <- 1e-12

cat(sprintf("machine: %s cores (nproc), R %s, BLAS %s\n",
            trimws(system2("nproc", stdout = TRUE)), getRversion(),
            basename(extSoftVersion()[["BLAS"]])))
cat(sprintf("OpenMP threads Armadillo may use: %d (OMP_NUM_THREADS=%s); no step\n",
            RcppArmadillo::armadillo_get_number_of_omp_threads(),
            Sys.getenv("OMP_NUM_THREADS", "unset")))
cat("of these evaluations has the 320 elements that Armadillo parallelises, so\n",
    "(a), (b) and (c) all run on one thread\n\n", sep = "")

# ---- 1. agreement -----------------------------------------------------------

check_ws <- seq(0.05, 10, length.out = 200)
cat("Agreement on 200 offsets in [0.05, 10]:\n")
for (size in names(subjects)) {
  s <- subjects[[size]]
  fast <- vpostw(check_ws, s)
  pure_r <- r_vpostw(check_ws, s)
  exact <- vapply(check_ws, straightforward_postw, numeric(1), s = s)
  d_r <- max_relative_difference(fast, pure_r)
  d_exact <- max_relative_difference(fast, exact)
  cat(sprintf("  %2s obs: max relative difference VPostW vs pure R %.1e, vs the straightforward evaluation %.1e (density up to %.3g)\n",
              size, d_r, d_exact, max(fast)))
  if (!all(is.finite(fast)) || max(fast) == 0)
    stop("the check offsets do not exercise the density of subject ", size)
  if (d_r > tolerance) stop("VPostW and the pure-R posterior disagree for ", size, " observations")
  if (d_exact > tolerance) stop("VPostW and the straightforward evaluation disagree for ", size, " observations")
}
cat("  all within", tolerance, "\n\n")

# ---- 2. per-evaluation times ------------------------------------------------

n_fast <- 5000
n_slow <- 100
fast_ws <- seq(0.05, 10, length.out = n_fast)
slow_ws <- fast_ws[seq(1, n_fast, length.out = n_slow)]
targets <- c(`6` = 2, `24` = 1.3, `60` = 1.3)

rows <- lapply(names(subjects), function(size) {
  s <- subjects[[size]]
  # The floor at w = 2, with Z and y - X beta from the pure-R designs.
  m <- ref_moments(2, s)
  Z <- ref_randeff_design(s$randEffModel, s$randEffData, 2)
  difference <- s$y - m$mean
  stopifnot(all.equal(FloorLoop(Z, s$randEffCov, s$residualCov, difference, 1),
                      sum(backsolve(chol(m$covariance), difference, transpose = TRUE)^2)))
  b <- seconds_per_eval(function() r_vpostw(slow_ws, s), n_slow)
  ac <- paired_seconds_per_eval(
    function() vpostw(fast_ws, s),
    function() FloorLoop(Z, s$randEffCov, s$residualCov, difference, n_fast),
    n_fast)
  a <- ac$a
  c <- ac$c
  data.frame(obs = as.integer(size), a = a, b = b, c = c,
             b_over_a = b / a, a_over_c = ac$ratio, target = targets[[size]])
})
times <- do.call(rbind, rows)
times$met <- ifelse(times$a_over_c <= times$target, "yes", "NO")

cat("Per posterior evaluation (microseconds, medians): (a) VPostW over", n_fast,
    "offsets, (b) pure R over", n_slow, "offsets, (c) floor loop;\n",
    "(a)/(c) is the median ratio of 200 adjacent pairs of (a) and (c)\n")
print(data.frame(obs = times$obs, `(a) VPostW` = microseconds(times$a),
                 `(b) pure R` = microseconds(times$b),
                 `(c) floor` = microseconds(times$c),
                 `(b)/(a)` = sprintf("%.1f", times$b_over_a),
                 `(a)/(c)` = sprintf("%.2f", times$a_over_c),
                 `target (a)/(c)` = sprintf("<= %.1f", times$target),
                 met = times$met, check.names = FALSE), row.names = FALSE)
cat("\n")

# ---- 3. IntegratePostW ------------------------------------------------------

s24 <- subjects[["24"]]
# The same person measured far more precisely, with observations at the mean
# for w = 2: a tall, narrow peak that the first 15-point pass cannot resolve.
peaked <- s24
peaked$y <- ref_moments(2, s24)$mean
peaked$residualCov <- s24$residualCov / 1e4
peaked$randEffCov <- s24$randEffCov / 1e4

integrate_row <- function(label, s) {
  integral <- integrate_postw(0, 10, s)
  m <- bench::mark(integrate_postw(0, 10, s), min_time = 1, min_iterations = 10,
                   check = FALSE, memory = FALSE, filter_gc = TRUE)
  ms <- as.numeric(m$median) * 1e3
  data.frame(subject = label, ms = sprintf("%.2f", ms),
             value = sprintf("%.4g", integral$value),
             errorEstimate = sprintf("%.2g", integral$errorEstimate),
             errorCode = integral$errorCode, check.names = FALSE)
}
integration <- rbind(integrate_row("24 observations", s24),
                     integrate_row("24, peaked", peaked))
integrate_ms <- as.numeric(integration$ms[1])
cat("IntegratePostW over 0 <= w <= 10, end to end (median ms):\n")
print(integration, row.names = FALSE)
cat(sprintf("target < 5 ms for the 24-observation subject: %s\n\n",
            if (integrate_ms < 5) "met" else "NOT met"))

# ---- 4. memory of large VPostW calls ----------------------------------------

lengths <- c(1e4, 1e5, 1e6)
r_alloc <- vapply(lengths, function(len) {
  ws <- seq(0.05, 10, length.out = len)
  as.numeric(bench::mark(vpostw(ws, s24), iterations = 1, check = FALSE)$mem_alloc)
}, numeric(1))

# Peak resident size in a fresh R process per length. A fixed malloc mmap
# threshold makes every large block fresh pages that go back to the system
# when freed, so the rise of the peak during a call is what the call held at
# its largest. The same is measured for allocating a numeric vector of the
# result's length, the least any call returning that result can do; a first
# round of both pages in code and sets up the one-off state of R and of the
# libraries.
subject_file <- tempfile(fileext = ".rds")
saveRDS(s24, subject_file)
probe <- tempfile(fileext = ".R")
writeLines(c(
  sprintf("suppressPackageStartupMessages(library(zentrovaKit, lib.loc = %s))",
          deparse(bench_lib)),
  sprintf("s <- readRDS(%s)", deparse(subject_file)),
  "len <- as.numeric(commandArgs(TRUE)[1])",
  "ws <- seq(0.05, 10, length.out = len)",
  "args <- c(list(ws = ws), s)",
  "kb <- function(f) as.numeric(sub('^[^0-9]*([0-9]+) kB.*$', '\\\\1',",
  "  grep(paste0('^', f, ':'), readLines('/proc/self/status'), value = TRUE)))",
  "rise <- function(f) {",
  "  invisible(gc())",
  "  writeLines('5', '/proc/self/clear_refs')",
  "  before <- kb('VmRSS')",
  "  v <- f()",
  "  (kb('VmHWM') - before) * 1024",
  "}",
  "control <- function() numeric(len)",
  "call <- function() do.call(VPostW, args)",
  "invisible(do.call(VPostW, c(list(ws = ws[1:10]), s)))",
  "first <- c(rise(control), rise(call))",
  "cat(rise(control), rise(call), '\\n')"
), probe)
peak_rise <- t(vapply(lengths, function(len) {
  out <- tryCatch(
    system2(file.path(R.home("bin"), "Rscript"), c(shQuote(probe), len),
            stdout = TRUE, stderr = FALSE, env = "MALLOC_MMAP_THRESHOLD_=131072"),
    error = function(e) character(0), warning = function(w) character(0))
  values <- as.numeric(strsplit(trimws(out[length(out)]), " +")[[1]])
  if (length(values) == 2) values else c(NA_real_, NA_real_)
}, numeric(2)))

memory <- data.frame(
  offsets = format(lengths, big.mark = ",", scientific = FALSE),
  result = format(8 * lengths, big.mark = ",", scientific = FALSE),
  `R allocations` = r_alloc - 8 * lengths,
  `peak rise` = peak_rise[, 2] - 8 * lengths,
  `peak rise of numeric(length)` = peak_rise[, 1] - 8 * lengths,
  check.names = FALSE)
cat("Memory of VPostW, 24 observations: bytes beyond the 8 per offset of the result\n")
print(memory, row.names = FALSE)
cat("(R allocations: bench::mark's mem_alloc of the call; peak rise: rise of\n",
    " the peak resident size, VmHWM, during the call in a fresh process, which\n",
    " counts the C++ workspace too and moves in 4096-byte pages; the same for\n",
    " allocating a numeric vector of that length instead; NA where\n",
    " /proc/self/clear_refs cannot be written)\n\n", sep = "")
memory_flat <- all(diff(r_alloc - 8 * lengths) == 0) &&
  all(is.na(peak_rise) | abs(peak_rise[, 2] - peak_rise[, 1]) <= 2 * 4096)

# ---- summary ------------------------------------------------------------------

missed <- c(
  if (any(times$met != "yes"))
    sprintf("(a)/(c) for %s observations", paste(times$obs[times$met != "yes"], collapse = ", ")),
  if (integrate_ms >= 5) "IntegratePostW under 5 ms",
  if (!memory_flat) "VPostW memory independent of the number of offsets"
)
if (length(missed) == 0) {
  cat("All timing targets met.\n")
} else {
  cat("Timing targets NOT met:", paste(missed, collapse = "; "), "\n")
}
