# Cost of a model that carries draws in a register estimate:
# estimate_infections() over the first 60 people of example_people with the
# synthetic model without draws and with K = 100 draws of its parameters
# (fixed-effect intercepts and slopes, residual variances, survival shape,
# 5% standard errors), measured alternately in one process on one core
# (OMP_NUM_THREADS=1), three rounds, with the package installed in the
# library path (R_LIBS). Run from a checkout with
#
#   Rscript bench/model_draws.R
#
# It reports the median time of each and their ratio (the target for the
# mixture is at most 40 times one draw; without draws the register runs the
# plain summariser).
Sys.setenv(OMP_NUM_THREADS = "1")
suppressPackageStartupMessages(library(zentrovaKit))
options(zentrovaKit.future = FALSE)

m <- example_model
est <- c(m$cd4[c("(Intercept)", "time")], m$vl[c("(Intercept)", "time")],
         m$residual_var, m$survival$shape)
names(est) <- c("cd4:(Intercept)", "cd4:time", "vl:(Intercept)", "vl:time",
                "residual_var[cd4]", "residual_var[vl]", "survival_shape")
cov <- diag(pmax(0.05 * abs(est), 0.01)^2)
dimnames(cov) <- list(names(est), names(est))
md <- infection_model(m$cd4, m$vl, m$random_cov, m$residual_var,
                      m$survival$coef, m$survival$shape,
                      m$survival$time_base, m$covariates,
                      description = m$description,
                      draws = list(mean = est, cov = cov, n = 100, seed = 1))
people <- example_people[1:60, ]
meas <- example_measurements[example_measurements$id %in% people$id, ]
run <- function(model) {
  system.time(suppressWarnings(
    estimate_infections(people, meas, model,
                        today = as.Date("2030-01-01"))))[["elapsed"]]
}
plain <- with_draws <- numeric(3)
for (r in 1:3) {
  plain[r] <- run(m)
  with_draws[r] <- run(md)
}
cat(sprintf("estimate_infections(), %d people: no draws %.2f s (%.0f people/s); K = 100 draws %.2f s (%.1f people/s); ratio %.1f (target at most 40)\n",
            nrow(people), median(plain), nrow(people) / median(plain),
            median(with_draws), nrow(people) / median(with_draws),
            median(with_draws) / median(plain)))
