# Cost of the posterior quantile rows that infection_times() keeps with a
# batch, run from a checkout with the package installed:
#
#   Rscript bench/quantile_rows.R
#
# For the first 40 subjects of example_cohort (each over their own limits),
# side by side in one run: (a) infection_time() alone, (b) the quantile row
# (the native quantiles at 101 probabilities, what the batch does), (c) the
# distribution function on the estimate's grid inverted by approx() (what
# the batch did before). It first checks that (b) is quantile() of the
# estimate, prints how far (c) is from it, then the median time per subject
# of each and the ratios (b)/(a) and (c)/(a).
library(zentrovaKit)
subjects <- example_cohort[1:40]
probs <- seq(0, 1, by = 0.01)
fits <- lapply(subjects, function(s) suppressWarnings(infection_time(s)))
row_of <- get("posterior_quantile_row", asNamespace("zentrovaKit"))
grid_row <- function(f) {
  stats::approx(cummax(f$grid$cdf), f$grid$w, xout = probs,
                ties = list("ordered", min), rule = 2)$y
}
stopifnot(all(vapply(fits, function(f) {
  isTRUE(all.equal(row_of(f$partition), quantile(f, probs, names = FALSE)))
}, logical(1))))
gap <- max(vapply(fits, function(f) max(abs(grid_row(f) - row_of(f$partition))),
                  numeric(1)))

time_of <- function(f, reps = 5) {
  stats::median(vapply(seq_len(reps), function(i) {
    system.time(f())[["elapsed"]]
  }, numeric(1))) / length(subjects)
}
a <- time_of(function() for (s in subjects) suppressWarnings(infection_time(s)))
b <- time_of(function() for (r in 1:10) for (f in fits) row_of(f$partition)) / 10
c <- time_of(function() for (r in 1:10) for (f in fits) grid_row(f)) / 10
cat(sprintf("largest gap between (c) and (b): %.2g years (%.1f days)\n", gap,
            gap * 365.25))
cat(sprintf("per subject: (a) estimate %.3f ms, (b) quantile row %.3f ms, (c) grid row %.3f ms\n",
            1e3 * a, 1e3 * b, 1e3 * c))
cat(sprintf("(b)/(a) = %.3f, (c)/(a) = %.3f\n", b / a, c / a))
