# Calibration of intervals when the model's parameters are uncertain: a
# synthetic cohort whose data come from parameters drawn from their stated
# uncertainty (one draw per person, not the point estimate), estimated once
# with the point estimate alone and once with K = 100 draws from the same
# uncertainty (infection_time(draws = )). Reports the coverage of the
# equal-tailed intervals at 50, 80, 90 and 95% side by side. Uses the
# synthetic model of data-raw/model.R, so it runs from a source checkout,
# with the package installed:
#   Rscript inst/scripts/calibration_uncertainty.R
# About two minutes on one core.
source(file.path("data-raw", "model.R"))
suppressPackageStartupMessages(library(zentrovaKit))
options(zentrovaKit.future = FALSE)

n_subjects <- as.integer(Sys.getenv("ZK_CALIBRATION_N", "1500"))
upper <- 20
levels <- c(0.5, 0.8, 0.9, 0.95)

# The stated uncertainty: standard errors of the parameters that matter
# most for w (the CD4 and viral-load intercepts and slopes, the
# random-intercept variance of CD4, the survival factor), independent.
template <- do.call(subject_posterior, zk_make_subject(
  c(0, 0.5), c(0, 0.5), 35, 18, 1, 0, 0, w_true = 2))
estimate <- subject_parameters(template)
se <- c("fixedCoefs[1]" = 2, "fixedCoefs[2]" = 0.5,
        "fixedCoefs[20]" = 0.4, "fixedCoefs[21]" = 0.06,
        "randEffCov[1,1]" = 3, "survCoefs[1]" = 0.6, "survShape" = 0.2)
cov <- diag(se^2)
dimnames(cov) <- list(names(se), names(se))
valid <- function(d) d[d[, "randEffCov[1,1]"] > 0 & d[, "survShape"] > 0, ,
                      drop = FALSE]
draws <- valid(parameter_draws(mean = estimate[names(se)], cov = cov,
                               n = 110, seed = 1))[1:100, ]
truths <- valid(parameter_draws(mean = estimate[names(se)], cov = cov,
                                n = 2 * n_subjects, seed = 2))[seq_len(n_subjects), ]

# zk_params with one draw's values.
params_of <- function(theta) {
  p <- zk_params
  p$cd4Coefs[1:2] <- theta[c("fixedCoefs[1]", "fixedCoefs[2]")]
  p$vlCoefs[1:2] <- theta[c("fixedCoefs[20]", "fixedCoefs[21]")]
  p$randEffCov[1, 1] <- theta[["randEffCov[1,1]"]]
  p$survCoefs[1] <- theta[["survCoefs[1]"]]
  p$survShape <- theta[["survShape"]]
  p
}

set.seed(20261221)
cohort <- lapply(seq_len(n_subjects), function(i) {
  p <- params_of(truths[i, ])
  age <- stats::runif(1, 20, 65)
  gender <- stats::rbinom(1, 1, 0.7)
  region <- stats::rbinom(1, 1, 0.3)
  n_cd4 <- sample(1:5, 1)
  n_vl <- sample(1:4, 1)
  times <- c(0, sort(round(stats::runif(max(n_cd4, n_vl) - 1, 0,
                                        stats::runif(1, 0.2, 2)), 3)))
  # w from the prior of the person's true parameters over [0, upper].
  w_true <- zk_draw_offset(age, gender, region, p, upper)
  made <- zk_make_subject(times[seq_len(n_cd4)], times[seq_len(n_vl)], age,
                          stats::runif(1, 10, 24), gender, region,
                          stats::rbinom(1, 1, 0.5), w_true, params = p)
  # The estimate sees the data, not the parameters that made them.
  point <- zk_make_subject(times[seq_len(n_cd4)], times[seq_len(n_vl)], age,
                           made$cd4Data$Calendar[1], gender, region,
                           made$cd4Model$dm[1, 12], w_true)
  point$y <- made$y
  list(subject = do.call(subject_posterior, point), w_true = w_true)
})

coverage <- function(fits) {
  vapply(levels, function(level) {
    hit <- vapply(seq_along(fits), function(i) {
      q <- stats::quantile(fits[[i]], c((1 - level) / 2, (1 + level) / 2))
      q[1] <= cohort[[i]]$w_true && cohort[[i]]$w_true <= q[2]
    }, logical(1))
    mean(hit)
  }, numeric(1))
}
fit_all <- function(d) {
  lapply(cohort, function(x) suppressWarnings(
    infection_time(x$subject, upper = upper, draws = d)))
}
elapsed <- system.time({
  point_fits <- fit_all(NULL)
  mixture_fits <- fit_all(draws)
})[["elapsed"]]
width <- function(fits) stats::median(vapply(fits, function(f)
  diff(stats::quantile(f, c(0.025, 0.975))), numeric(1)))

cat(sprintf(paste0("Coverage of equal-tailed intervals, %d synthetic people ",
                   "whose data come from parameters drawn from the stated ",
                   "uncertainty; K = %d draws (%.0f s)\n"),
            n_subjects, nrow(draws), elapsed))
table <- data.frame(level = sprintf("%g%%", 100 * levels),
                    point_estimate = sprintf("%.1f%%", 100 * coverage(point_fits)),
                    with_draws = sprintf("%.1f%%", 100 * coverage(mixture_fits)))
print(table, row.names = FALSE)
cat(sprintf("Standard error of a coverage near 90%%: %.1f points\n",
            100 * sqrt(0.9 * 0.1 / n_subjects)))
cat(sprintf("Median width of the 95%% interval: %.2f years (point estimate), %.2f years (with draws)\n",
            width(point_fits), width(mixture_fits)))
