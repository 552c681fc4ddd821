# Cost of the posterior quantile rows that infection_times() keeps with a
# batch, run from a checkout with the package installed:
#
#   Rscript bench/quantile_rows.R
#
# For the first 40 subjects of example_cohort, side by side in one run:
# (a) infection_time() alone, (b) the quantile row from the distribution
# function on the estimate's grid (what the batch does), (c) quantile() at
# the same 101 probabilities (a root search per probability). It first
# checks that (b) and (c) agree within 0.003 years (a day), then prints
# the median time per subject of each and the ratios (b)/(a) and (c)/(a).
library(zentrovaKit)
subjects <- example_cohort[1:40]
probs <- seq(0, 1, by = 0.01)
fits <- lapply(subjects, function(s) suppressWarnings(infection_time(s)))
row_of <- get("posterior_quantile_row", asNamespace("zentrovaKit"))
gap <- max(vapply(fits, function(f) {
  max(abs(row_of(f) - quantile(f, probs, names = FALSE)))
}, numeric(1)))
stopifnot(gap < 0.003)

time_of <- function(f, reps = 5) {
  stats::median(vapply(seq_len(reps), function(i) {
    system.time(f())[["elapsed"]]
  }, numeric(1))) / length(subjects)
}
a <- time_of(function() for (s in subjects) suppressWarnings(infection_time(s)))
b <- time_of(function() for (f in fits) row_of(f))
c <- time_of(function() for (f in fits) quantile(f, probs, names = FALSE))
cat(sprintf("largest gap between (b) and (c): %.2g years\n", gap))
cat(sprintf("per subject: (a) estimate %.2f ms, (b) quantile row %.2f ms, (c) quantile() %.2f ms\n",
            1e3 * a, 1e3 * b, 1e3 * c))
cat(sprintf("(b)/(a) = %.2f, (c)/(a) = %.2f\n", b / a, c / a))
