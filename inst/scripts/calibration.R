# Calibration check of infection_time() on the synthetic example_cohort:
# the share of subjects whose interval covers the simulated offset, and the
# median absolute error of the posterior median. The offsets were drawn
# from the model's own prior, so the coverage should be close to the level.
# Run with: Rscript inst/scripts/calibration.R  (or, installed,
# Rscript "$(Rscript -e 'cat(system.file("scripts", "calibration.R", package = "zentrovaKit"))')")
# A future::plan() set before sourcing it is used; the figures do not
# depend on it.
library(zentrovaKit)

level <- 0.95
# The offsets were drawn over [0, 20] without an age limit, so the same
# limits are used here.
res <- suppressWarnings(infection_times(example_cohort, upper = 20,
                                        min_age = NULL, level = level))
ok <- !startsWith(res$status, "error")
covered <- res$interval_lower <= res$w_true & res$w_true <= res$interval_upper
abs_error <- abs(res$median - res$w_true)

cat(sprintf("Calibration on example_cohort: %d synthetic subjects, w in [0, 20], level %.2f\n",
            nrow(res), level))
cat(sprintf("Coverage of the %g%% interval: %.1f%% (%d of %d)\n",
            100 * level, 100 * mean(covered[ok]), sum(covered[ok]), sum(ok)))
cat(sprintf("Median absolute error of the posterior median: %.2f years\n",
            stats::median(abs_error[ok])))
cat(sprintf("Median width of the interval: %.2f years\n",
            stats::median((res$interval_upper - res$interval_lower)[ok])))
cat(sprintf("Subjects with a warning: %d; failed: %d\n",
            sum(startsWith(res$status, "warning")), sum(!ok)))
