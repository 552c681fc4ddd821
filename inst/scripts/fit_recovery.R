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
#   E2E_DRAWS=100 E2E_MODELS=fitted,true \
#     Rscript inst/scripts/fit_recovery.R end_to_end 8 4  # 100 draws, two models
#   E2E_DRAWS=100 Rscript inst/scripts/fit_recovery.R draw_weights 8 8 1
#   E2E_DRAWS=40 Rscript inst/scripts/fit_recovery.R prior_error 8 8 1
#   Rscript inst/scripts/fit_recovery.R marker_error 8 8 1
#   E2E_PEOPLE=500 Rscript inst/scripts/fit_recovery.R cut 12 6 1
#   Rscript inst/scripts/fit_recovery.R combine marker fit_recovery_marker_*.rds
#   Rscript inst/scripts/fit_recovery.R combine end_to_end fit_recovery_end_to_end_*.rds
#   Rscript inst/scripts/fit_recovery.R cost ratio      # or marker_midpoint, marker_default, delay
#
# Results are written to fit_recovery_<what>_<first>.rds in the working
# directory and printed; `combine` pools the files of several batches.
# end_to_end, draw_weights, prior_error, marker_error and cut use the same
# seeds for the same replicate, so that their answers can be put side by
# side; E2E_DRAWS (default 20) is the number of draws the fitted models
# carry, E2E_MODELS the models end_to_end estimates (see there).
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
#
# Two environment variables choose what a run does: E2E_DRAWS, the number
# of draws the fitted marker model and its prior carry (default 20), and
# E2E_MODELS, the models estimated, comma-separated from "fitted",
# "fitted, marker uncertainty" (named "carried" there), "fitted marker,
# true prior" ("marker"), "true marker, fitted prior" ("prior"), "fitted
# means, true variances and prior" ("means"), "fitted variances, true
# means and prior" ("variances"), "normal means, true variances and prior"
# ("normal", see normal_means()) and "true" (default all but "means",
# "variances" and "normal"). A run with other draws writes
# fit_recovery_end_to_end_<first>_draws<K>.rds.
e2e_draws <- as.integer(Sys.getenv("E2E_DRAWS", "20"))
e2e_models <- strsplit(Sys.getenv("E2E_MODELS",
                                  "fitted,carried,marker,prior,true"),
                       ",")[[1]]
# The marker model of replicate r, fitted on its 500 seroconverters (the
# session's random numbers go on from there, for the register).
e2e_marker <- function(r) {
  set.seed(7700 + r)
  sim <- sim_seroconverters(500, truth, n_visits = 4)
  suppressWarnings(fit_infection_model(
    sim$people, sim$measurements, covariates = truth$covariates,
    random = colnames(truth$random_cov), imputations = 5, burn_in = 1,
    draws = e2e_draws, seed = r, today = today))
}

# The fits of replicate r and its fresh people (with the truth's age and
# calendar time at diagnosis and the time of their last measurement since
# diagnosis, in years).
e2e_replicate <- function(r, n_fresh = 1250L) {
  marker <- e2e_marker(r)
  reg <- sim_register_people(2000, truth)
  fitted <- fit_delay_prior(marker, reg$people, reg$measurements,
                            seed = r, today = today)
  # Carrying the marker model's uncertainty into the prior is refused when
  # its draws are too far from its fit; the replicate goes on without it.
  carried <- if ("carried" %in% e2e_models) {
    tryCatch(fit_delay_prior(marker, reg$people, reg$measurements,
                             seed = r, today = today,
                             marker_uncertainty = TRUE),
             zentrovaKit_fit_error = function(e) NULL)
  }
  fresh <- sim_register_people(n_fresh, truth, prefix = "F")
  p <- fresh$people
  day <- 365.25
  last <- vapply(split(fresh$measurements$date, fresh$measurements$id),
                 max, numeric(1))[p$id]
  list(marker = marker, fitted = fitted, carried = carried, reg = reg,
       fresh = fresh,
       age = as.numeric(p$first_positive - p$birth_date) / day,
       calendar = as.numeric(p$first_positive - as.Date("2000-01-01")) / day,
       last = (last - as.numeric(p$first_positive)) / day)
}

one_end_to_end <- function(r, n_fresh = 1250L) {
  x <- e2e_replicate(r, n_fresh)
  marker <- x$marker
  fitted <- x$fitted
  carried <- x$carried
  reg <- x$reg
  fresh <- x$fresh
  p <- fresh$people
  age <- x$age
  calendar <- x$calendar
  last <- x$last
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
    "fitted marker, true prior" = if ("marker" %in% e2e_models)
      combined_model(marker, truth),
    "true marker, fitted prior" = if ("prior" %in% e2e_models)
      combined_model(truth, fitted),
    "fitted means, true variances and prior" = if ("means" %in% e2e_models)
      marker_parts(marker, truth, "means"),
    "fitted variances, true means and prior" =
      if ("variances" %in% e2e_models) marker_parts(marker, truth,
                                                    "variances"),
    "normal means, true variances and prior" =
      if ("normal" %in% e2e_models) normal_means(marker, truth, r),
    true = if ("true" %in% e2e_models) truth)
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

# The truth with one part of a fitted marker model, "means" (the fixed
# effects) or "variances" (random-effects covariance and residual
# variances), with that part's draws.
marker_parts <- function(marker, truth, part) {
  d <- unclass(marker$draws)
  means <- startsWith(colnames(d), "cd4:") | startsWith(colnames(d), "vl:")
  keep <- if (part == "means") means else
    !means & !startsWith(colnames(d), "survival")
  means_of <- if (part == "means") marker else truth
  variances_of <- if (part == "means") truth else marker
  infection_model(means_of$cd4, means_of$vl, variances_of$random_cov,
                  variances_of$residual_var,
                  truth$survival$coef, truth$survival$shape,
                  truth$survival$time_base, truth$covariates, truth$scales,
                  truth$knots, truth$calendar_origin, part,
                  draws = d[, keep, drop = FALSE])
}

# The truth with fixed effects that err as the fit says they do: the true
# fixed effects plus one draw from the fitted marker model's pooled
# covariance of them, and as many draws as the fitted model has around
# that, from the same covariance (the variances and the prior true, without
# draws). Its coverage is what the mixture over the draws gives when the
# fit's errors are exactly normal with the covariance it reports.
normal_means <- function(marker, truth, r) {
  pooled <- marker$fit$pooled
  p <- pooled$p_beta
  cov <- pooled$cov[seq_len(p), seq_len(p)]
  tv <- truth_parameters(truth)[names(pooled$mean)[seq_len(p)]]
  centre <- parameter_draws(mean = tv, cov = cov, n = 1, seed = 9000 + r)
  centre <- stats::setNames(as.double(centre), colnames(centre))
  d <- parameter_draws(mean = centre, cov = cov, n = nrow(marker$draws),
                       seed = 9500 + r)
  cd4 <- startsWith(names(centre), "cd4:")
  infection_model(stats::setNames(centre[cd4], sub("^cd4:", "",
                                                   names(centre)[cd4])),
                  stats::setNames(centre[!cd4], sub("^vl:", "",
                                                    names(centre)[!cd4])),
                  truth$random_cov, truth$residual_var,
                  truth$survival$coef, truth$survival$shape,
                  truth$survival$time_base, truth$covariates, truth$scales,
                  truth$knots, truth$calendar_origin, "normal means",
                  draws = unclass(d))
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
  out$draws <- e2e_draws
  saveRDS(out, sprintf("fit_recovery_end_to_end_%d%s.rds", first,
                       if (e2e_draws == 20L) "" else
                         sprintf("_draws%d", e2e_draws)))
  print(out)
}

# How many of the fitted model's draws a fresh person's estimate rests
# on. The mixture weighs draw k by the person's marginal likelihood under
# it, p(y | theta_k) (the log constant of the model with that draw alone);
# the effective number of draws is 1 / sum(a_k^2) with a_k those weights
# scaled to sum to 1 (K when all are equal). Per replicate (as in
# end_to_end, same seeds, E2E_DRAWS draws), for the first `people` fresh
# people (E2E_PEOPLE, default 250):
#   E2E_DRAWS=100 Rscript inst/scripts/fit_recovery.R draw_weights 2 2 1
# (replicates, cores, first); writes fit_recovery_draw_weights_<first>.rds.
with_draws <- function(model, draws) {
  infection_model(model$cd4, model$vl, model$random_cov, model$residual_var,
                  model$survival$coef, model$survival$shape,
                  model$survival$time_base, model$covariates, model$scales,
                  model$knots, model$calendar_origin, model$description,
                  draws = draws, data_range = model$data_range)
}

# The first `people` fresh people of replicate r with the fitted model,
# its draws, an estimator of those people, the model's own estimates and
# whether each person's true infection lies inside the fitted range.
fresh_subset <- function(r, people) {
  x <- e2e_replicate(r)
  fitted <- x$fitted
  p <- x$fresh$people[seq_len(people), ]
  m <- x$fresh$measurements[x$fresh$measurements$id %in% p$id, ]
  estimate <- function(model) suppressWarnings(estimate_infections(
    p, m, model, today = today))
  own <- estimate(fitted)
  w <- own$w_true
  range <- fitted$data_range
  k <- seq_len(people)
  inside <- x$age[k] - w >= range$age[1] & x$age[k] - w <= range$age[2] &
    x$calendar[k] - w >= range$calendar[1] &
    x$calendar[k] - w <= range$calendar[2]
  list(x = x, fitted = fitted, p = p, d = unclass(fitted$draws),
       estimate = estimate, own = own, w = w, inside = inside)
}

# A posterior's CDF at w from its 101 quantiles (NA when either is).
quantile_cdf <- function(q, w) {
  if (anyNA(q) || is.na(w)) return(NA_real_)
  if (w <= q[1]) return(0)
  if (w >= q[101]) return(1)
  stats::approx(q, seq(0, 1, by = 0.01), w, ties = "ordered")$y
}

one_draw_weights <- function(r,
                             people = as.integer(Sys.getenv("E2E_PEOPLE",
                                                            "250"))) {
  f <- fresh_subset(r, people)
  x <- f$x
  p <- f$p
  d <- f$d
  own <- f$own
  w <- f$w
  inside <- f$inside
  lc <- vapply(seq_len(nrow(d)), function(k) {
    f$estimate(with_draws(f$fitted, d[k, , drop = FALSE]))$log_constant
  }, numeric(nrow(p)))
  a <- exp(lc - apply(lc, 1, max))
  a <- a / rowSums(a)
  # How far the truth lies from the fitted model's draws: the Mahalanobis
  # distance of the true prior (coefficients, log shape) under the draws'
  # mean and covariance (chi-squared on 5 degrees of freedom if the draws
  # are honest), and the root mean square z of the marker's fixed effects
  # against the fit's standard errors.
  sv <- cbind(d[, startsWith(colnames(d), "survival:"), drop = FALSE],
              log_shape = log(d[, "survival_shape"]))
  sv0 <- c(truth$survival$coef, log(truth$survival$shape))
  tab <- as.data.frame(zentrovaKit:::tidy.fitted_infection_model(x$marker))
  tv <- truth_parameters(truth)
  fe <- tab[startsWith(tab$term, "cd4:") | startsWith(tab$term, "vl:"), ]
  fz <- (fe$estimate - tv[fe$term]) / fe$std.error
  data.frame(rep = r, id = p$id, inside = inside,
             survival_distance = stats::mahalanobis(sv0, colMeans(sv),
                                                    stats::cov(sv)),
             marker_rms_z = sqrt(mean(fz^2)),
             covered80 = own$posterior[, 11] <= w & w <= own$posterior[, 91],
             effective_draws = 1 / rowSums(a^2), largest_weight = apply(a, 1, max),
             # The mixture's own constant is the mean of the draws' ones.
             constant_check = apply(lc, 1, function(l) {
               max(l) + log(mean(exp(l - max(l))))
             }) - own$log_constant,
             draws = nrow(d))
}

if (what == "draw_weights") {
  results <- run(one_draw_weights)
  failed <- vapply(results, inherits, logical(1), "error")
  ok <- do.call(rbind, results[!failed])
  summary <- do.call(rbind, lapply(split(ok, ok$inside), function(b) {
    data.frame(inside = b$inside[1], people = nrow(b), draws = b$draws[1],
               t(stats::quantile(b$effective_draws, c(0.1, 0.25, 0.5, 0.75))),
               below_10 = mean(b$effective_draws < 10),
               largest_weight_median = stats::median(b$largest_weight),
               constant_check = max(abs(b$constant_check)))
  }))
  out <- list(summary = summary, people = ok, failed = sum(failed),
              errors = vapply(results[failed], conditionMessage,
                              character(1)))
  saveRDS(out, sprintf("fit_recovery_draw_weights_%d.rds", first))
  print(out$summary)
}

# Where the fitted prior's error comes from, per replicate (as in
# end_to_end, same seeds; E2E_DRAWS draws, carried always): the prior fitted
# with the fitted marker model ("fitted"), the same with its uncertainty
# carried in ("carried"), and fitted on the same register with the true
# marker model, from the truth ("true marker") and from the start a
# fitted marker model gives ("true marker, fitted's start"). Per survival parameter (coefficients, log
# shape) the error of each against the truth over the standard deviation
# of that fit's draws, the spread of the carried fit's centres (the shifts
# the marker draws give), and the Mahalanobis distance of the truth under
# each fit's draws (chi-squared on 5 degrees of freedom if they are honest).
#   E2E_DRAWS=40 Rscript inst/scripts/fit_recovery.R prior_error 8 8 1
one_prior_error <- function(r) {
  x <- e2e_replicate(r)
  reg <- x$reg
  with_true <- fit_delay_prior(truth, reg$people, reg$measurements,
                               draws = e2e_draws, seed = r, today = today)
  # The same from where fit_delay_prior() starts for a fitted marker
  # model (the survival factor a fitted marker model gets by default).
  start <- truth
  start$survival <- x$marker$survival
  with_true_start <- fit_delay_prior(start, reg$people, reg$measurements,
                                     draws = e2e_draws, seed = r,
                                     today = today)
  fits <- list(fitted = x$fitted, carried = x$carried,
               "true marker" = with_true,
               "true marker, fitted's start" = with_true_start)
  fits <- fits[!vapply(fits, is.null, logical(1))]
  sv0 <- c(truth$survival$coef, log_shape = log(truth$survival$shape))
  do.call(rbind, lapply(names(fits), function(f) {
    d <- unclass(fits[[f]]$draws)
    sv <- cbind(d[, startsWith(colnames(d), "survival:"), drop = FALSE],
                log_shape = log(d[, "survival_shape"]))
    est <- fits[[f]]$delay_fit$estimate
    data.frame(rep = r, fit = f, term = names(sv0), truth = sv0,
               estimate = est[names(sv0)],
               z = (est[names(sv0)] - sv0) / apply(sv, 2, stats::sd),
               se = sqrt(diag(fits[[f]]$delay_fit$cov))[names(sv0)],
               draws_sd = apply(sv, 2, stats::sd),
               distance = stats::mahalanobis(sv0, est[names(sv0)],
                                             stats::cov(sv)))
  }))
}

if (what == "prior_error") {
  e2e_models <- c(e2e_models, "carried")
  results <- run(one_prior_error)
  failed <- vapply(results, inherits, logical(1), "error")
  ok <- do.call(rbind, results[!failed])
  summary <- do.call(rbind, lapply(split(ok, list(ok$fit, ok$term),
                                         drop = TRUE), function(b) {
    data.frame(fit = b$fit[1], term = b$term[1], reps = nrow(b),
               rms_z = sqrt(mean(b$z^2)), mean_z = mean(b$z),
               sd_estimate = stats::sd(b$estimate),
               mean_draws_sd = mean(b$draws_sd),
               mean_distance = mean(b$distance))
  }))
  out <- list(summary = summary, fits = ok, failed = sum(failed),
              errors = vapply(results[failed], conditionMessage,
                              character(1)))
  saveRDS(out, sprintf("fit_recovery_prior_error_%d.rds", first))
  print(out$summary, digits = 3)
}

# How far the true fixed effects lie from the fitted marker model, jointly:
# the Mahalanobis distance of the truth under the fit's pooled covariance
# (chi-squared on the number of fixed effects if it is honest), beside the
# mean squared z of the terms one by one, per replicate (same seeds as
# end_to_end).
#   Rscript inst/scripts/fit_recovery.R marker_error 8 8 1
one_marker_error <- function(r) {
  marker <- e2e_marker(r)
  pooled <- marker$fit$pooled
  p <- pooled$p_beta
  beta <- pooled$mean[seq_len(p)]
  cov <- pooled$cov[seq_len(p), seq_len(p)]
  tv <- truth_parameters(truth)[names(beta)]
  cd4 <- startsWith(names(beta), "cd4:")
  part <- function(k) c(
    distance = stats::mahalanobis(tv[k], beta[k], cov[k, k, drop = FALSE]),
    terms = sum(k), mean_z2 = mean((beta[k] - tv[k])^2 / diag(cov)[k]))
  data.frame(rep = r, part = c("all", "cd4", "vl"),
             rbind(part(rep(TRUE, p)), part(cd4), part(!cd4)))
}

if (what == "marker_error") {
  results <- run(one_marker_error)
  failed <- vapply(results, inherits, logical(1), "error")
  ok <- do.call(rbind, results[!failed])
  out <- list(fits = ok, failed = sum(failed),
              errors = vapply(results[failed], conditionMessage,
                              character(1)),
              summary = stats::aggregate(cbind(distance, terms, mean_z2) ~ part,
                                         ok, mean))
  saveRDS(out, sprintf("fit_recovery_marker_error_%d.rds", first))
  print(out)
}

# The fitted model's mixture against the "cut" one, per replicate (same
# seeds as end_to_end): each draw's own posterior of w for the first
# E2E_PEOPLE fresh people (default 250), from its quantiles, is combined
# (a) weighted by the person's marginal likelihood under the draw, as the
# package does, and (b) with equal weights, which ignores what the person's
# data say about the parameters. The coverage of each at 50/80/90/95%
# follows from the mixture's CDF at the true w.
#   E2E_PEOPLE=600 Rscript inst/scripts/fit_recovery.R cut 12 6 1
one_cut <- function(r, people = as.integer(Sys.getenv("E2E_PEOPLE",
                                                      "250"))) {
  f <- fresh_subset(r, people)
  d <- f$d
  w <- f$w
  inside <- f$inside
  # Each draw's CDF at the true w, by its 101 quantiles, and its constant.
  per <- lapply(seq_len(nrow(d)), function(k) {
    e <- f$estimate(with_draws(f$fitted, d[k, , drop = FALSE]))
    list(cdf = vapply(seq_along(w), function(i) {
      quantile_cdf(e$posterior[i, ], w[i])
    }, numeric(1)), lc = e$log_constant)
  })
  cdf <- sapply(per, `[[`, "cdf")
  lc <- sapply(per, `[[`, "lc")
  a <- exp(lc - apply(lc, 1, max))
  a <- a / rowSums(a)
  levels <- c(0.5, 0.8, 0.9, 0.95)
  covered <- function(f) sapply(levels, function(l) {
    f >= (1 - l) / 2 & f <= (1 + l) / 2
  })
  own_f <- vapply(seq_along(w), function(i) {
    quantile_cdf(f$own$posterior[i, ], w[i])
  }, numeric(1))
  out <- lapply(list(package = own_f, weighted = rowSums(a * cdf),
                     cut = rowMeans(cdf)), covered)
  do.call(rbind, lapply(names(out), function(n) {
    do.call(rbind, lapply(c("all", "inside", "outside"), function(g) {
      keep <- switch(g, all = rep(TRUE, people), inside = inside,
                     outside = !inside)
      data.frame(rep = r, mixture = n, people = g, share = mean(keep),
                 t(stats::setNames(colMeans(out[[n]][keep, , drop = FALSE],
                                            na.rm = TRUE),
                                   paste0("p", 100 * levels))))
    }))
  }))
}

if (what == "cut") {
  results <- run(one_cut)
  failed <- vapply(results, inherits, logical(1), "error")
  ok <- do.call(rbind, results[!failed])
  cols <- c("p50", "p80", "p90", "p95")
  summary <- do.call(rbind, lapply(split(ok, list(ok$mixture, ok$people),
                                         drop = TRUE), function(b) {
    data.frame(mixture = b$mixture[1], people = b$people[1],
               replicates = nrow(b), t(100 * colMeans(b[cols])),
               t(stats::setNames(100 * apply(b[cols], 2, stats::sd) /
                                   sqrt(nrow(b)), paste0("se_", cols))))
  }))
  out <- list(summary = summary, replicates = ok, failed = sum(failed),
              errors = vapply(results[failed], conditionMessage,
                              character(1)))
  saveRDS(out, sprintf("fit_recovery_cut_%d.rds", first))
  print(out$summary, digits = 3)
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
                seconds = sum(vapply(parts, `[[`, numeric(1), "seconds")),
                draws = unique(unlist(lapply(parts, `[[`, "draws"))))
  }
  k <- unique(unlist(lapply(parts, `[[`, "draws")))
  if (length(k) > 1) stop("the files were run with different draws: ",
                          paste(k, collapse = ", "))
  saveRDS(out, sprintf("fit_recovery_%s_combined%s.rds", kind,
                       if (length(k) == 0 || k == 20L) "" else
                         sprintf("_draws%d", k)))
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
