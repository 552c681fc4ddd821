# Calibration check of the register path on the synthetic example register:
# the share of people whose interval of infection dates covers the true
# (simulated) infection date, and the median absolute error of the
# estimated date. The true infection times were drawn from the model's own
# prior up to the age of 12, so the coverage should be close to the level
# with each person's natural limits of w; a cap of 20 years, which cuts off
# the older infections, is shown beside them. Then the same check of
# infection_times() on the subjects of example_cohort.
# Run with: Rscript inst/scripts/calibration.R  (or, installed,
# Rscript "$(Rscript -e 'cat(system.file("scripts", "calibration.R", package = "zentrovaKit"))')")
# A future::plan() set before sourcing it is used; the figures do not
# depend on it.
library(zentrovaKit)

level <- 0.95
report <- function(label, est) {
  ok <- !startsWith(est$status, "error")
  covered <- est$infection_earliest <= est$infection_date_true &
    est$infection_date_true <= est$infection_latest
  err <- abs(as.numeric(est$infection_date - est$infection_date_true)) / 365.25
  cat(sprintf("%s: coverage of the %g%% interval %.1f%% (%d of %d); median absolute error %.2f years; median width %.2f years\n",
              label, 100 * level, 100 * mean(covered[ok]), sum(covered[ok]),
              sum(ok), stats::median(err[ok]),
              stats::median((est$interval_upper - est$interval_lower)[ok])))
  invisible(est)
}

est <- estimate_infections(example_people, example_measurements,
                           example_model, level = level)
cat(sprintf("Calibration on the example register: %d synthetic people, level %.2f, %d infections more than 20 years before the first positive test\n",
            nrow(est), level, sum(est$w_true > 20)))
cat(sprintf("Upper limits of w: %d from min_age, %d from a last negative test\n",
            sum(est$upper_limit_reason == "min_age"),
            sum(est$upper_limit_reason == "last_negative")))
report("Natural limits", est)
capped <- suppressWarnings(estimate_infections(
  example_people, example_measurements, example_model, level = level,
  upper = 20))
report("Capped at 20 years", capped)
cat(sprintf("People with a warning: %d (natural limits), %d (capped); without an estimate: %d\n",
            sum(startsWith(est$status, "warning")),
            sum(startsWith(capped$status, "warning")),
            sum(startsWith(est$status, "error"))))

# The subjects of example_cohort: their offsets were drawn over [0, 20]
# without an age limit, so the same limits are used here.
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
