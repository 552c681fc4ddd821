# Recovery of a known model by fit_infection_model() and fit_delay_prior():
# coverage of the 95% intervals over simulated seroconverter cohorts and
# registers, end-to-end coverage of infection dates, and the cost of the
# fits. Run from the package's source directory with the package installed:
#
#   Rscript inst/scripts/fit_recovery.R marker 100 4    # cohorts, cores
#   Rscript inst/scripts/fit_recovery.R delay 100 2     # registers, cores
#   Rscript inst/scripts/fit_recovery.R delay 50 2 51   # ... from the 51st
#   Rscript inst/scripts/fit_recovery.R end_to_end 8 4   # replicates, cores
#   Rscript inst/scripts/fit_recovery.R end_to_end 8 4 9 # ... from the 9th
#   Rscript inst/scripts/fit_recovery.R combine marker fit_recovery_marker_*.rds
#   Rscript inst/scripts/fit_recovery.R combine end_to_end fit_recovery_end_to_end_*.rds
#   Rscript inst/scripts/fit_recovery.R cost ratio      # or marker_midpoint, marker_default, delay
#
# Results are written to fit_recovery_<what>_<first>.rds in the working
# directory and printed; `combine` pools the files of several batches.
suppressMessages(library(zentrovaKit))
source(file.path("tests", "testthat", "helper-reference.R"))
source(file.path("tests", "testthat", "helper-fit.R"))

args <- commandArgs(trailingOnly = TRUE)
what <- if (length(args) >= 1) args[1] else "marker"
# The counts of the runs (cost and combine take words and files instead).
counts <- if (what %in% c("cost", "combine")) integer(0) else
  as.integer(args[-1])
reps <- if (length(counts) >= 1) counts[1] else 100L
cores <- if (length(counts) >= 2) counts[2] else 4L
first <- if (length(counts) >= 3) counts[3] else 1L
today <- as.Date("2031-12-31")
truth <- sim_truth()
options(zentrovaKit.future = FALSE)

truth_parameters <- function(model) {
  re <- colnames(model$random_cov)
  upper <- which(upper.tri(model$random_cov, diag = TRUE), arr.ind = TRUE)
  upper <- upper[order(upper[, "col"], upper[, "row"]), , drop = FALSE]
  c(stats::setNames(model$cd4, paste0("cd4:", names(model$cd4))),
    stats::setNames(model$vl, paste0("vl:", names(model$vl))),
    stats::setNames(model$random_cov[upper],
                    sprintf("random_cov[%s,%s]", re[upper[, "row"]],
                            re[upper[, "col"]])),
    `residual_var[cd4]` = model$residual_var[["cd4"]],
    `residual_var[vl]` = model$residual_var[["vl"]],
    stats::setNames(model$survival$coef,
                    paste0("survival:", names(model$survival$coef))),
    survival_shape = model$survival$shape)
}

block_of <- function(term) {
  ifelse(startsWith(term, "cd4:"), "CD4 fixed effects",
  ifelse(startsWith(term, "vl:"), "viral-load fixed effects",
  ifelse(grepl("^random_cov\\[([^,]+),\\1\\]$", term), "random-effect variances",
  ifelse(startsWith(term, "random_cov"), "random-effect covariances",
  ifelse(startsWith(term, "residual"), "residual variances",
  ifelse(term == "survival_shape", "survival shape", "survival coefficients"))))))
}

coverage_table <- function(results) {
  ok <- results[!vapply(results, inherits, logical(1), "error")]
  tab <- do.call(rbind, ok)
  tab$block <- block_of(tab$term)
  agg <- do.call(rbind, lapply(split(tab, tab$block), function(b) {
    data.frame(block = b$block[1], parameters = length(unique(b$term)),
               fits = length(unique(b$rep)), intervals = nrow(b),
               coverage = mean(b$covered),
               mcse = sqrt(mean(b$covered) * (1 - mean(b$covered)) / nrow(b)),
               mean_bias_in_se = mean((b$estimate - b$truth) / b$std.error),
               spread_over_se = spread_over_se(b))
  }))
  rownames(agg) <- NULL
  list(failed = length(results) - length(ok),
       errors = unique(vapply(results[!vapply(results, inherits, logical(1),
                                              "error") == FALSE],
                              conditionMessage, character(1))),
       table = agg)
}

# How much the estimates vary across fits against what their standard
# errors say: per parameter, the standard deviation of the estimates over
# the root mean square standard error; the mean of that over the block's
# parameters. Near 1 when the standard errors are honest (for variances
# the standard error is that of skewed draws, so below 1 is expected).
spread_over_se <- function(b) {
  per <- vapply(split(b, b$term), function(t) {
    stats::sd(t$estimate) / sqrt(mean(t$std.error^2))
  }, numeric(1))
  mean(per)
}

one_marker <- function(r) {
  set.seed(1000 + r)
  sim <- sim_seroconverters(500, truth, n_visits = 4)
  m <- suppressWarnings(fit_infection_model(sim$people, sim$measurements,
                           covariates = truth$covariates,
                           random = colnames(truth$random_cov),
                           imputation = "posterior", imputations = 3,
                           burn_in = 1, draws = 10, seed = r, today = today))
  coverage_rows(m, r)
}

# The fitted parameters with the truth and whether each interval covers it.
coverage_rows <- function(m, r) {
  tab <- as.data.frame(zentrovaKit:::tidy.fitted_infection_model(m))
  tv <- truth_parameters(truth)
  tab$truth <- tv[tab$term]
  tab$covered <- tab$conf.low <= tab$truth & tab$truth <= tab$conf.high
  tab$rep <- r
  tab
}

one_delay <- function(r) {
  set.seed(5000 + r)
  reg <- sim_register_people(2000, truth)
  start <- truth
  m <- fit_delay_prior(start, reg$people, reg$measurements, draws = 10,
                       seed = r, today = today)
  tab <- coverage_rows(m, r)
  tab$clamped <- reg$clamped
  tab
}

run <- function(f) {
  parallel::mclapply(first - 1L + seq_len(reps), function(r) {
    tryCatch(f(r), error = function(e) e)
  }, mc.cores = cores, mc.preschedule = FALSE)
}

if (what == "marker" || what == "delay") {
  t0 <- Sys.time()
  results <- run(if (what == "marker") one_marker else one_delay)
  out <- coverage_table(results)
  out$seconds <- as.numeric(Sys.time() - t0, units = "secs")
  if (what == "delay") {
    # Square-root CD4 values the simulator set to 0, over all registers.
    ok <- results[!vapply(results, inherits, logical(1), "error")]
    out$clamped_cd4_values <- sum(vapply(ok, function(t) t$clamped[1],
                                         numeric(1)))
  }
  out$reps <- reps
  saveRDS(list(summary = out, results = results),
          sprintf("fit_recovery_%s_%d.rds", what, first))
  print(out)
}

# Coverage of infection dates of fresh people at 50/80/90/95%, over `reps`
# replicates: in each, the model is fitted on a cohort of 500
# seroconverters and a register of 2,000, and 1,250 fresh register people
# are estimated with the fitted model (its prior fitted with and without
# the marker model's uncertainty carried into it), with each fitted part
# beside the true other part, and with the true model. Coverage is given
# for all fresh people and apart for groups of them, the same people for
# every model: by their true infection against the range the fitted model
# records (`data_range`), "inside" (age and date of infection within the
# seroconverters') and "outside", and "inside, time too" / "outside, time
# only" (also the time since infection of their last measurement within
# the seroconverters' longest, or only that beyond it); by the warnings the
# fitted model's estimates give, "flag age/calendar" (status "age
# extrapolated" or "calendar extrapolated"), "no flag age/calendar",
# "flag time only" and "no flag". The Monte Carlo standard error comes
# from the spread over replicates, so it includes the variation of the
# fitted model.
one_end_to_end <- function(r, n_fresh = 1250L) {
  set.seed(7700 + r)
  sim <- sim_seroconverters(500, truth, n_visits = 4)
  marker <- suppressWarnings(fit_infection_model(
    sim$people, sim$measurements, covariates = truth$covariates,
    random = colnames(truth$random_cov), imputations = 5, burn_in = 1,
    draws = 20, seed = r, today = today))
  reg <- sim_register_people(2000, truth)
  fitted <- fit_delay_prior(marker, reg$people, reg$measurements,
                            seed = r, today = today)
  # Carrying the marker model's uncertainty into the prior is refused when
  # its draws are too far from its fit; the replicate goes on without it.
  carried <- tryCatch(fit_delay_prior(marker, reg$people, reg$measurements,
                                      seed = r, today = today,
                                      marker_uncertainty = TRUE),
                      zentrovaKit_fit_error = function(e) NULL)
  fresh <- sim_register_people(n_fresh, truth, prefix = "F")
  p <- fresh$people
  day <- 365.25
  age <- as.numeric(p$first_positive - p$birth_date) / day
  calendar <- as.numeric(p$first_positive - as.Date("2000-01-01")) / day
  last <- vapply(split(fresh$measurements$date, fresh$measurements$id),
                 max, numeric(1))[p$id]
  last <- (last - as.numeric(p$first_positive)) / day
  levels <- c(0.5, 0.8, 0.9, 0.95)
  estimate <- function(model) suppressWarnings(estimate_infections(
    p, fresh$measurements, model, today = today))
  # The groups, from the truth against the fitted range and from the
  # fitted model's own warnings.
  own <- estimate(fitted)
  range <- fitted$data_range
  w <- own$w_true
  agecal <- age - w >= range$age[1] & age - w <= range$age[2] &
    calendar - w >= range$calendar[1] & calendar - w <= range$calendar[2]
  timed <- last + w <= range$time[2]
  flag_ac <- grepl("age extrapolated|calendar extrapolated", own$status)
  flag_t <- grepl("time extrapolated", own$status)
  groups <- list(all = rep(TRUE, length(w)), inside = agecal,
                 outside = !agecal, "inside, time too" = agecal & timed,
                 "outside, time only" = agecal & !timed,
                 "flag age/calendar" = flag_ac,
                 "no flag age/calendar" = !flag_ac,
                 "flag time only" = !flag_ac & flag_t,
                 "no flag" = !flag_ac & !flag_t)
  cover <- function(model) {
    est <- if (identical(model, fitted)) own else estimate(model)
    q <- est$posterior
    w <- est$w_true
    do.call(rbind, lapply(names(groups), function(g) {
      k <- groups[[g]]
      data.frame(people = g, share = mean(k), t(vapply(levels, function(l) {
        lo <- q[k, 1 + round(100 * (1 - l) / 2)]
        hi <- q[k, 1 + round(100 * (1 + l) / 2)]
        mean(lo <= w[k] & w[k] <= hi, na.rm = TRUE)
      }, numeric(1))))
    }))
  }
  models <- list(
    fitted = fitted, "fitted, marker uncertainty" = carried,
    "fitted marker, true prior" = combined_model(marker, truth),
    "true marker, fitted prior" = combined_model(truth, fitted),
    true = truth)
  models <- models[!vapply(models, is.null, logical(1))]
  out <- do.call(rbind, lapply(names(models), function(name) {
    data.frame(rep = r, model = name, cover(models[[name]]),
               shape = models[[name]]$survival$shape,
               clamped = reg$clamped + fresh$clamped)
  }))
  names(out)[5:8] <- paste0("p", 100 * levels)
  out
}

# The marker part of one model with the prior of another, each with its
# own draws (the first draws of the one that has more).
combined_model <- function(marker, prior) {
  part <- function(model, survival) {
    d <- model$draws
    if (is.null(d)) return(NULL)
    unclass(d)[, startsWith(colnames(d), "survival") == survival,
               drop = FALSE]
  }
  md <- part(marker, FALSE)
  pd <- part(prior, TRUE)
  n <- min(c(nrow(md), nrow(pd)))
  draws <- cbind(if (!is.null(md)) md[seq_len(n), , drop = FALSE],
                 if (!is.null(pd)) pd[seq_len(n), , drop = FALSE])
  infection_model(marker$cd4, marker$vl, marker$random_cov,
                  marker$residual_var, prior$survival$coef,
                  prior$survival$shape, prior$survival$time_base,
                  marker$covariates, marker$scales, marker$knots,
                  marker$calendar_origin, "combined",
                  draws = if (length(draws) > 0) draws)
}

end_to_end_summary <- function(ok) {
  cols <- c("p50", "p80", "p90", "p95")
  out <- do.call(rbind, lapply(split(ok, list(ok$people, ok$model),
                                     drop = TRUE), function(b) {
    data.frame(model = b$model[1], people = b$people[1],
               share = mean(b$share), replicates = nrow(b),
               t(100 * colMeans(b[cols], na.rm = TRUE)),
               t(stats::setNames(100 * apply(b[cols], 2, stats::sd,
                                             na.rm = TRUE) /
                                   sqrt(nrow(b)), paste0("se_", cols))))
  }))
  order_of <- c("all", "inside", "outside", "inside, time too",
                "outside, time only", "flag age/calendar",
                "no flag age/calendar", "flag time only", "no flag")
  out <- out[order(match(out$people, order_of), out$model), ]
  rownames(out) <- NULL
  out
}

if (what == "end_to_end") {
  t0 <- Sys.time()
  results <- run(one_end_to_end)
  failed <- vapply(results, inherits, logical(1), "error")
  ok <- do.call(rbind, results[!failed])
  out <- list(summary = end_to_end_summary(ok), replicates = ok,
              failed = sum(failed),
              errors = vapply(results[failed], conditionMessage,
                              character(1)),
              seconds = as.numeric(Sys.time() - t0, units = "secs"))
  saveRDS(out, sprintf("fit_recovery_end_to_end_%d.rds", first))
  print(out)
}

# Pools the files of several batches (the arguments after `combine` and
# the kind).
if (what == "combine") {
  kind <- args[2]
  files <- args[-(1:2)]
  parts <- lapply(files, readRDS)
  if (kind == "marker" || kind == "delay") {
    results <- unlist(lapply(parts, `[[`, "results"), recursive = FALSE)
    out <- coverage_table(results)
    out$reps <- length(results)
    out$seconds <- sum(vapply(parts, function(p) p$summary$seconds,
                              numeric(1)))
  } else {
    ok <- do.call(rbind, lapply(parts, `[[`, "replicates"))
    out <- list(summary = end_to_end_summary(ok),
                failed = sum(vapply(parts, `[[`, numeric(1), "failed")),
                errors = unlist(lapply(parts, `[[`, "errors")),
                seconds = sum(vapply(parts, `[[`, numeric(1), "seconds")))
  }
  saveRDS(out, sprintf("fit_recovery_%s_combined.rds", kind))
  print(out)
}

# Cost, in parts (each a separate run, so that a multi-core part can be
# given its own cores):
#   cost marker_midpoint  the marker fit on 2,000 seroconverters with 8
#                         visits (a CD4 count and a viral load at each),
#                         midpoint imputation (one core)
#   cost marker_default   the same with the default imputation ("posterior",
#                         5 imputations after 2 burn-in refits; one core)
#   cost ratio            on 10,000 register people and 2 workers, the
#                         register's marginal likelihood at one prior (a pass
#                         over the register, then the objective on its nodes)
#                         against estimate_infections() of the same people,
#                         side by side, each twice in turn
#   cost delay            fit_delay_prior() on those 10,000 people, 2 workers
if (what == "cost") {
  part <- if (length(args) >= 2) args[2] else "ratio"
  out <- c(load_before = unname(utils::read.table("/proc/loadavg")[1, 1]))
  if (startsWith(part, "marker")) {
    set.seed(99)
    sim <- sim_seroconverters(2000, truth, n_visits = 8)
    how <- if (part == "marker_midpoint") list(imputation = "midpoint") else
      list()
    m <- NULL
    t_marker <- system.time(m <- suppressWarnings(do.call(
      fit_infection_model,
      c(list(sim$people, sim$measurements, covariates = truth$covariates,
             random = colnames(truth$random_cov), seed = 1, today = today),
        how))))[["elapsed"]]
    out <- c(out, people = nrow(sim$people),
             measurements = nrow(sim$measurements),
             fits = length(m$fit$logLik), minutes = t_marker / 60)
  } else {
    set.seed(98)
    reg <- sim_register_people(10000, truth)
    options(zentrovaKit.future = TRUE)
    future::plan(future::multisession, workers = 2)
    if (part == "ratio") {
      rules <- zentrovaKit:::register_rule_arguments(today = today)
      theta <- c(truth$survival$coef, log_shape = log(truth$survival$shape))
      estimates <- function() system.time(suppressWarnings(
        estimate_infections(reg$people, reg$measurements, truth,
                            today = today, rel.tol = 1e-6)))[["elapsed"]]
      likelihood <- function() system.time({
        tables <- zentrovaKit:::read_once(reg$people, reg$measurements, rules)
        nodes <- zentrovaKit:::register_pass(
          zentrovaKit:::point_model(truth, theta), tables, rules, 1e-6, 100L)
        zentrovaKit:::delay_objective(nodes, names(truth$survival$coef),
                                      theta)$value(theta)
      })[["elapsed"]]
      t <- c(e1 = estimates(), l1 = likelihood(), e2 = estimates(),
             l2 = likelihood())
      out <- c(out, t, ratio_likelihood_to_estimates =
                 (t[["l1"]] + t[["l2"]]) / (t[["e1"]] + t[["e2"]]))
    } else {
      fit <- NULL
      t_delay <- system.time(fit <- fit_delay_prior(
        truth, reg$people, reg$measurements, seed = 1,
        today = today))[["elapsed"]]
      out <- c(out, passes = length(fit$delay_fit$passes),
               minutes = t_delay / 60)
    }
    future::plan(future::sequential)
  }
  out <- c(out, load_after = unname(utils::read.table("/proc/loadavg")[1, 1]))
  saveRDS(out, sprintf("fit_recovery_cost_%s.rds", part))
  print(out)
}
