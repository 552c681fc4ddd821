# A single-sex, single-route population end to end: a cohort of
# seroconverters who are all men infected through sex between men, and a
# register of the same population. The marker model is fitted with both
# levels of each covariate declared (the absent ones held at 0), the prior
# to the register, and the register's estimates are held against the true
# infection dates beside those of the true model: coverage of the
# intervals at 50/80/90/95%, median width of the 95% interval and mean
# absolute error of the median (years). Run from the package's source
# folder with the package installed:
#
#   Rscript inst/scripts/fit_single_level.R [replicates, default 4] [first, default 1]
#       [seroconverters, default 300] [register people, default 120]
#
# Replicate r uses the seed 1000 + r. Every replicate's rows go to
# fit_single_level_<first>.rds; the table pools them.
suppressPackageStartupMessages(library(zentrovaKit))
source(file.path("tests", "testthat", "helper-reference.R"))
source(file.path("tests", "testthat", "helper-fit.R"))

args <- commandArgs(trailingOnly = TRUE)
n_rep <- if (length(args) >= 1) as.integer(args[1]) else 4L
first <- if (length(args) >= 2) as.integer(args[2]) else 1L
n_sero <- if (length(args) >= 3) as.integer(args[3]) else 300L
n_reg <- if (length(args) >= 4) as.integer(args[4]) else 120L
today <- as.Date("2031-12-31")
levels_probed <- c(0.5, 0.8, 0.9, 0.95)

# The truth: the synthetic model's coefficients for gender and
# transmission, sim_truth()'s random effects and CD4 slope.
truth <- local({
  base <- sim_truth()
  m <- example_model
  cov <- list(gender = c("Female", "Male"),
              transmission = c("Heterosexual", "MSM"))
  terms <- model_terms(cov)
  cd4 <- m$cd4[terms$cd4]
  cd4[["time"]] <- base$cd4[["time"]]
  infection_model(cd4, m$vl[terms$vl], base$random_cov, m$residual_var,
                  c("(Intercept)" = -2.6, genderMale = 0.1, age = 0.01,
                    transmissionMSM = -0.2), m$survival$shape,
                  m$survival$time_base, cov,
                  description = "single-level simulation truth")
})
men <- list(gender = "Male", transmission = "MSM")

score <- function(est_by_level, w_true) {
  out <- list()
  for (k in seq_along(levels_probed)) {
    e <- est_by_level[[k]]
    out[[sprintf("cover_%02d", round(100 * levels_probed[k]))]] <-
      mean(e$interval_lower <= w_true & w_true <= e$interval_upper)
  }
  e95 <- est_by_level[[length(levels_probed)]]
  c(unlist(out), median_width_95 = stats::median(e95$interval_upper -
                                                    e95$interval_lower),
    mae = mean(abs(e95$median - w_true)))
}

estimate_all <- function(model, reg) {
  lapply(levels_probed, function(lv) suppressWarnings(
    estimate_infections(reg$people, reg$measurements, model, level = lv,
                        today = today)))
}

rows <- list()
for (r in first - 1L + seq_len(n_rep)) {
  set.seed(1000 + r)
  sero <- sim_seroconverters(n_sero, truth, levels = men)
  reg <- sim_register_people(n_reg, truth, levels = men)
  w_true <- as.numeric(reg$people$first_positive -
                         reg$people$infection_date_true) / 365.25
  started <- Sys.time()
  warned <- character(0)
  markers <- withCallingHandlers(
    fit_infection_model(sero$people, sero$measurements,
                        covariates = truth$covariates, seed = r,
                        today = today),
    warning = function(w) {
      warned <<- c(warned, class(w)[1])
      invokeRestart("muffleWarning")
    })
  prior <- withCallingHandlers(
    fit_delay_prior(markers, reg$people, reg$measurements, seed = r,
                    today = today),
    warning = function(w) {
      warned <<- c(warned, class(w)[1])
      invokeRestart("muffleWarning")
    })
  fitted <- score(estimate_all(prior, reg), w_true)
  placeholder <- score(estimate_all(markers, reg), w_true)
  true <- score(estimate_all(truth, reg), w_true)
  rows[[length(rows) + 1]] <- data.frame(
    replicate = r, model = c("fitted marker model and prior",
                             "fitted marker model, placeholder prior",
                             "true model"),
    rbind(fitted, placeholder, true), row.names = NULL,
    not_estimated = paste(names(markers$not_estimated), collapse = ","),
    prior_status = prior$delay_fit$convergence$status,
    prior_passes = prior$delay_fit$convergence$passes,
    warnings = paste(unique(warned), collapse = ","),
    seconds = as.numeric(Sys.time() - started, units = "secs"))
  cat(sprintf("replicate %d done in %.0f s\n", r, rows[[length(rows)]]$seconds[1]))
}
all <- do.call(rbind, rows)
saveRDS(all, sprintf("fit_single_level_%d.rds", first))
cols <- c("cover_50", "cover_80", "cover_90", "cover_95", "median_width_95",
          "mae")
pooled <- stats::aggregate(all[, cols], list(model = all$model), mean)
cat(sprintf("\n%d replicates of %d seroconverters (all Male, MSM) and a register of %d:\n",
            length(unique(all$replicate)), n_sero, n_reg))
print(pooled, digits = 3, row.names = FALSE)
print(all[, c("replicate", "model", cols, "prior_status", "prior_passes")],
      digits = 3, row.names = FALSE)
