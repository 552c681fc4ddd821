# Cost of carrying the model's uncertainty: infection_time() with K = 100
# draws of the parameters against K = 1, measured side by side in one run
# on one core (OMP_NUM_THREADS=1), with the package installed in the
# library path (R_LIBS). Run from a checkout with
#
#   Rscript bench/draws.R
#
# It reports, as ratios of times measured alternately in this one process:
# 1. per subject, for example_subject and five subjects of example_cohort of
#    different sizes: the median time of infection_time() with 100 draws over
#    that with 1 draw (target at most 25; all draws are evaluated at each
#    offset in one native pass, the designs shared);
# 2. cohort throughput: infection_times() over the 300 subjects of
#    example_cohort, sequentially, with 100 draws against 1, three rounds;
#    target at most 25;
# 3. per subject for synthetic subjects of 6 to 250 observations (the test
#    suite's grown_subject()): one draw against none (target 1: one draw
#    takes the path of no draws), and 100 draws against one, with draws that
#    change the residual variances (each draw its own factorisations) and
#    draws that leave the covariances alone (one shared factorisation per
#    offset); target at most 25 at every size;
# 4. the same subjects through the native summariser alone, the draws
#    prepared once: no draws, one draw and 100 draws, with the evaluations
#    each took, and the ratios overall and per evaluation (target at most 25).
# First it asserts that 100 identical draws give the one-draw estimate.
Sys.setenv(OMP_NUM_THREADS = "1")
suppressPackageStartupMessages(library(zentrovaKit))
options(zentrovaKit.future = FALSE)

p <- subject_parameters(example_subject)
# A plausible spread: 5% standard errors, at least 0.01, on the fixed
# effects, the residual variances and the survival factor, independent.
vary <- names(p)[startsWith(names(p), "fixedCoefs") |
                   startsWith(names(p), "residualVar") |
                   startsWith(names(p), "survCoefs") | names(p) == "survShape"]
se <- pmax(0.05 * abs(p[vary]), 0.01)
cov <- diag(se^2)
dimnames(cov) <- list(vary, vary)
d100 <- parameter_draws(mean = p[vary], cov = cov, n = 100, seed = 1)
d100 <- d100[d100[, "residualVar[vl]"] > 0 & d100[, "residualVar[cd4]"] > 0 &
               d100[, "survShape"] > 0, , drop = FALSE]
d1 <- parameter_draws(matrix(p[vary], 1, dimnames = list(NULL, vary)))
same <- parameter_draws(matrix(p[vary], 100, length(vary), byrow = TRUE,
                               dimnames = list(NULL, vary)))
a <- infection_time(example_subject, draws = d1)
b <- infection_time(example_subject, draws = same)
stopifnot(abs(a$median - b$median) < 1e-7,
          max(abs(a$interval - b$interval)) < 1e-7)

time_of <- function(expr, reps) {
  f <- function() { t0 <- proc.time()[["elapsed"]]; for (i in seq_len(reps)) force(expr()); proc.time()[["elapsed"]] - t0 }
  f() / reps
}
ratio <- function(subject, rounds = 5) {
  one <- many <- numeric(rounds)
  for (r in seq_len(rounds)) {
    one[r] <- time_of(function() infection_time(subject, draws = d1), 20)
    many[r] <- time_of(function() infection_time(subject, draws = d100), 2)
  }
  c(one_ms = 1000 * median(one), many_ms = 1000 * median(many),
    ratio = median(many) / median(one))
}

cat(sprintf("K = %d draws against K = 1\n\n", nrow(d100)))
cat("1. Per subject (median of 5 rounds)\n")
subjects <- c(list(example_subject = example_subject),
              example_cohort[c(1, 50, 100, 150, 200)])
rows <- t(vapply(subjects, function(s) {
  n <- length(s$y)
  c(n = n, suppressWarnings(ratio(s)))
}, numeric(4)))
print(round(rows, 2))
cat(sprintf("largest ratio: %.1f (target at most 25)\n\n", max(rows[, "ratio"])))

cat("2. Cohort throughput, infection_times(example_cohort), 3 rounds\n")
one <- many <- numeric(3)
for (r in 1:3) {
  one[r] <- system.time(suppressWarnings(
    infection_times(example_cohort, draws = d1)))[["elapsed"]]
  many[r] <- system.time(suppressWarnings(
    infection_times(example_cohort, draws = d100)))[["elapsed"]]
}
cat(sprintf("K = 1: %.2f s (%.0f subjects/s); K = %d: %.2f s (%.0f subjects/s); ratio %.1f (target at most 25)\n",
            median(one), 300 / median(one), nrow(d100), median(many),
            300 / median(many), median(many) / median(one)))

cat("\n3. Subjects of 6 to 250 observations (median of 3 rounds)\n")
source(file.path("tests", "testthat", "helper-reference.R"))
source(file.path("tests", "testthat", "helper-summariser.R"))
fixed_only <- vary[!startsWith(vary, "residualVar")]
big <- t(vapply(c(3, 12, 30, 60, 125), function(m) {
  s <- grown_subject(m, m)
  time_k <- function(d) {
    median(vapply(1:3, function(r) time_of(function()
      if (is.null(d)) infection_time(s) else infection_time(s, draws = d),
      if (is.null(d) || nrow(d) == 1) 10 else 1), 0))
  }
  suppressWarnings({
    none <- time_k(NULL)
    one <- time_k(d1)
    own <- time_k(d100)
    shared <- time_k(d100[, fixed_only])
  })
  c(n = 2 * m, none_ms = 1000 * none, one_ms = 1000 * one,
    one_over_none = one / none, ratio_own_covariances = own / one,
    ratio_shared_covariances = shared / one)
}, numeric(6)))
print(round(big, 2), row.names = FALSE)
cat(sprintf("largest ratio: %.1f (target at most 25)\n",
            max(big[, c("ratio_own_covariances", "ratio_shared_covariances")])))

cat("\n4. The native summariser alone (the draws prepared once), median of 5 rounds\n")
cat("   (each time over at least 0.2 s of calls; ratios overall and per density evaluation)\n")
settings <- list(lower = 0, upper = 20, level = 0.95, relTol = 1e-8,
                 t = numeric(0), gridSize = 201, maxEvaluations = 20000)
time_for <- function(expr, least = 0.2) {
  reps <- 0
  t0 <- proc.time()[["elapsed"]]
  repeat {
    force(expr())
    reps <- reps + 1
    elapsed <- proc.time()[["elapsed"]] - t0
    if (elapsed >= least) return(elapsed / reps)
  }
}
native <- t(vapply(c(3, 12, 30, 60, 125), function(m) {
  s <- grown_subject(m, m)
  prepared <- suppressWarnings(lapply(list(one = d1, own = d100,
                                          shared = d100[, fixed_only]),
                     function(d) zentrovaKit:::subject_draws(s, d)))
  call <- function(d) {
    if (is.null(d)) {
      zentrovaKit:::call_on_subject(zentrovaKit:::`_zentrovaKit_SummarisePostW`,
                                    s, settings)
    } else {
      zentrovaKit:::call_on_subject(
        zentrovaKit:::`_zentrovaKit_SummariseMixturePostW`, s, settings, d)
    }
  }
  evaluations <- vapply(c(list(none = NULL), prepared),
                        function(d) call(d)$evaluations, 0)
  cases <- list(none = NULL, one = prepared$one, own = prepared$own,
                shared = prepared$shared)
  times <- matrix(0, 5, 4, dimnames = list(NULL, names(cases)))
  for (r in 1:5) for (k in names(cases))
    times[r, k] <- time_for(function() call(cases[[k]]))
  t <- apply(times, 2, median)
  per <- t / evaluations
  c(n = 2 * m, none_ms = 1000 * t[["none"]], one_ms = 1000 * t[["one"]],
    one_over_none = t[["one"]] / t[["none"]],
    evaluations_one = evaluations[["one"]],
    evaluations_own = evaluations[["own"]],
    evaluations_shared = evaluations[["shared"]],
    ratio_own_covariances = t[["own"]] / t[["one"]],
    ratio_shared_covariances = t[["shared"]] / t[["one"]],
    per_evaluation_own = per[["own"]] / per[["one"]],
    per_evaluation_shared = per[["shared"]] / per[["one"]])
}, numeric(11)))
print(round(native, 2), row.names = FALSE)
cat(sprintf("largest ratio: %.1f overall, %.1f per evaluation (target at most 25)\n",
            max(native[, c("ratio_own_covariances", "ratio_shared_covariances")]),
            max(native[, c("per_evaluation_own", "per_evaluation_shared")])))
if (file.exists("/proc/loadavg"))
  cat(sprintf("load average at the end: %s\n",
              readLines("/proc/loadavg", warn = FALSE)[1]))
