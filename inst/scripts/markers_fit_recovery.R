# Recovery of the new markers' parameters by fit_marker_model(): cohorts of
# simulated seroconverters (data-raw/markers.R: one recency-assay ODn and
# one sequence ambiguity per visit, known infection times) are fitted from
# starting values away from the truth, and the coverage of the 95% Wald
# intervals (estimate +- 1.96 standard errors from the fit's draws) of the
# true values is reported per block of parameters. From a source checkout,
# with the package installed:
#   Rscript inst/scripts/markers_fit_recovery.R
# ZK_RECOVERY_REPS cohorts (default 60) of ZK_RECOVERY_N people (default
# 300) on ZK_RECOVERY_CORES cores (default 3).
source(file.path("data-raw", "model.R"))
source(file.path("data-raw", "markers.R"))
suppressPackageStartupMessages(library(zentrovaKit))

reps <- as.integer(Sys.getenv("ZK_RECOVERY_REPS", "60"))
n <- as.integer(Sys.getenv("ZK_RECOVERY_N", "300"))
cores <- as.integer(Sys.getenv("ZK_RECOVERY_CORES", "3"))

base <- read_infection_model(system.file("extdata", "example_model.json",
                                         package = "zentrovaKit"))
# The cohorts' ambiguities are the model's own continuous values (the
# recovery checks the fit, not the model's fit to whole calls), so they are
# not checked as percentages of a sequence, which have a smallest step.
specs <- list(odn = zk_odn_spec(), ambiguity = zk_ambiguity_spec())
specs$ambiguity$unit <- ""
truth <- zk_marker_model(base, specs = specs)
theta <- marker_parameters(truth)
start <- theta
start[c("odn:rise1", "ambiguity:slope1", "ambiguity:(Intercept)")] <-
  c(1, 0.1, 0)
start_model <- zentrovaKit:::with_marker_parameters(truth, start)

t0 <- proc.time()[["elapsed"]]
fits <- parallel::mclapply(seq_len(reps), function(r) {
  set.seed(1000 + r)
  d <- zk_seroconverters(n)
  why <- character(0)
  f <- tryCatch(withCallingHandlers(
    fit_marker_model(start_model, d, n_draws = 400, seed = r),
    warning = function(w) {
      why <<- c(why, conditionMessage(w))
      invokeRestart("muffleWarning")
    }), error = function(e) conditionMessage(e))
  if (is.character(f)) return(list(failed = paste("error:", f)))
  if (is.null(f$se)) return(list(failed = paste(why, collapse = "; ")))
  list(estimate = f$estimate, se = f$se[names(f$estimate)],
       convergence = f$convergence)
}, mc.cores = cores)
elapsed <- proc.time()[["elapsed"]] - t0
ok <- vapply(fits, function(f) is.list(f) && is.null(f$failed), logical(1))
failed <- vapply(fits[!ok], function(f)
  if (is.list(f)) f$failed else as.character(f)[1], character(1))
fits <- fits[ok]
est <- do.call(rbind, lapply(fits, `[[`, "estimate"))
se <- do.call(rbind, lapply(fits, `[[`, "se"))
covered <- abs(sweep(est, 2, theta) / se) <= 1.96
blocks <- list(
  "odn coefficients" = grep("^odn:(\\(Intercept\\)|rise)", names(theta)),
  "ambiguity coefficients" = grep("^ambiguity:(\\(Intercept\\)|slope)",
                                  names(theta)),
  "log residual variances" = grep("log_residual_var", names(theta)),
  "random-effects covariance" = grep("^cov\\[", names(theta)))
cat(sprintf("Fit recovery: %d of %d cohorts of %d seroconverters fitted (%d converged); %.0f s on %d cores\n",
            sum(ok), reps, n, sum(vapply(fits, function(f) f$convergence == 0,
                                         logical(1))), elapsed, cores))
for (f in failed) cat("  not fitted:", substr(f, 1, 200), "\n")
cat(sprintf("%-28s %10s %10s\n", "block", "parameters", "coverage95"))
for (b in names(blocks)) {
  cat(sprintf("%-28s %10d %9.1f%%\n", b, length(blocks[[b]]),
              100 * mean(covered[, blocks[[b]]])))
}
# A cohort whose draws spread a parameter over more than ten times the
# spread of the estimates between cohorts: a direction the likelihood
# barely sees (a variance near 0 on the log-Cholesky scale).
sd_est <- apply(est, 2, stats::sd)
flat <- rowSums(sweep(se, 2, 10 * sd_est, ">")) > 0
cat(sprintf("Cohorts with a standard error over 10 times the spread of the estimates: %d\n",
            sum(flat)))
cat("\nPer parameter: truth, mean estimate, median SE, SD of estimates, coverage\n")
print(signif(data.frame(truth = theta, mean = colMeans(est),
                        se = apply(se, 2, stats::median), sd = sd_est,
                        coverage = colMeans(covered)), 3))
