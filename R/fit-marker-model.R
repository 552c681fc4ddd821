# Fitting the marker model (fixed effects, random effects, residual variances) to seroconverters, with their infection dates imputed within [last negative, first positive].

#' Fit the marker model to a cohort of seroconverters
#'
#' Seroconverters are people with a last negative and a first positive test,
#' so that their infection happened in a known interval. From their dated
#' CD4 counts and viral loads before treatment, `fit_infection_model()`
#' estimates the marker part of an [infection_model()]: the fixed effects of
#' each marker (exactly the terms of [model_terms()], on the declared
#' scales), the covariance of the chosen random effects (one covariance,
#' shared by the markers), and a residual variance per marker. It fits a
#' linear mixed model to the stacked markers with [nlme::lme()] by REML (or
#' ML): a fixed design with one block of columns per marker, the random
#' effects of each person in one `pdSymm` (or `pdDiag`) block, and a
#' residual variance per marker through `varIdent`. The result is an
#' `infection_model` that carries draws of its parameters from the fit's
#' uncertainty, ready for [write_infection_model()], [estimate_infections()]
#' and [fit_delay_prior()].
#'
#' @section The infection date is known to an interval: The time since
#'   infection of a measurement is `DTime + w`, where `w`, the time from
#'   infection to the first positive test, lies in `[0, U]`, with `U` the
#'   time back to the last negative test (or to `min_age`, if that is
#'   closer). `imputation` says how `w` enters the fit:
#'
#'   * `"posterior"` (the default): multiple imputation. The model is first
#'     fitted with every `w` at the middle of its interval; then, `burn_in`
#'     times, each `w` is drawn from its distribution given the person's
#'     markers under the current fit (flat over `[0, U]`: the infection is
#'     taken as equally likely at any time of the interval before the
#'     markers are seen) and the model refitted. Each of the `imputations`
#'     then starts from that fit and takes `thin` steps of data
#'     augmentation: the parameters are drawn from the current fit's
#'     uncertainty, each `w` is drawn given them and the markers, and the
#'     model is fitted to that completed cohort (so the parameters wander
#'     as far as the unknown dates allow); the last fit is the imputation.
#'     The `imputations` fits are combined by Rubin's rules. Drawing `w`
#'     given the markers, not only given the interval, is what keeps the
#'     slopes in time unbiased: a time drawn without the markers is a time
#'     measured with error, which flattens the fitted trajectories.
#'     Successive steps of one chain are correlated (for the viral-load
#'     terms in time, whose information the unknown dates take most, by
#'     about 0.25 in simulated cohorts of 500), and imputations taken one
#'     after another from one chain would spread too little; imputations
#'     that branch from one fit are correlated only by the square of that
#'     per step, to the power `thin`. Each imputation costs `thin` fits:
#'     the default of 1 keeps the cost of `1 + burn_in + imputations` fits,
#'     2 removes practically all of the correlation.
#'   * `"uniform"`: multiple imputation with each `w` drawn uniformly over
#'     `[0, U]`, `imputations` fits combined by Rubin's rules. Simpler; its
#'     slopes are flattened by about the ratio of the spread of the times
#'     since infection to that spread plus `U^2 / 6`, so it suits short
#'     intervals only.
#'   * `"midpoint"`: one fit with every `w` at `U / 2`. The simplest; the
#'     intervals ignore the uncertainty of the infection dates.
#'
#'   Rubin's rules: with `Q_j` the estimates and `W_j` their covariance from
#'   fit j of m, the estimate is the mean `Q`, its covariance `W + (1 + 1/m)
#'   B` with `W` the mean of the `W_j` and `B` the covariance of the `Q_j`
#'   across fits; intervals use Student's t with Rubin's degrees of freedom.
#'   The variance components are combined on the log-Cholesky scale: the
#'   logarithms of the diagonal of the Cholesky factor of the random-effects
#'   covariance and its elements below the diagonal, the log residual
#'   standard deviation of the first marker and the log ratio of the
#'   second's to it. Every value on that scale is a valid covariance, so
#'   every draw is one; the covariance of each fit's estimates on it comes
#'   from nlme's approximate covariance (`apVar`) by the delta method. The
#'   model's covariance and variances are the transforms of the pooled
#'   values.
#'
#' @section One marker alone: With `outcomes = "cd4"` only the CD4 counts
#'   are used (older cohorts measured no viral loads), and only the CD4
#'   random effects can be chosen. The model then has no viral-load part:
#'   its viral-load mean is a constant (an intercept of 4 log10 copies per
#'   millilitre on its scale, every other coefficient 0), with residual variance 1 and
#'   no random effect, so that the likelihood of any viral load given to it
#'   later is the same at every `w` and the estimates come from the CD4
#'   counts alone (a CD4 model without CD4 counts: an intercept of 500
#'   cells/uL on its scale, 22.4 on the square-root one). The model's
#'   description says so (`"CD4 only"`), and so does
#'   [summary()][summary.fitted_infection_model]. `outcomes = "vl"` works the
#'   same way round.
#'
#' @section Terms that the data cannot estimate: Every term of
#'   [model_terms()] is fitted. A term whose column is the same for everyone
#'   (the age spline below 25 when nobody was infected before 25, the
#'   calendar spline above 2022 when nobody was infected after 2022) is not
#'   identified and the fit is refused, naming it; name such terms in
#'   `fixed_zero` to hold their coefficients at 0 (they then have no
#'   uncertainty and no draws). A segment of the age or calendar spline
#'   that only a few seroconverters are infected in (fewer than 10, at the
#'   middle of their interval) is estimated from them alone: the fit goes
#'   on, with a warning of class `zentrovaKit_fit_sparse_warning` (a
#'   `zentrovaKit_fit_warning`) that names the segment, its terms and the
#'   number of people (in its fields `segments` and `people` too).
#'
#' @section The range of the data: The model records in `data_range` the
#'   number of seroconverters and the least and greatest of their ages at
#'   infection, of their calendar times at infection (years since 2000)
#'   and of the times since infection of their measurements, each person
#'   at the mean of their imputed infection dates. Within that range the
#'   fitted trajectories are estimated; outside it they are the fitted
#'   lines carried on. The range is written to the model file, and an
#'   estimate ([estimate_infections()], [infection_time()] of a register
#'   subject) whose posterior puts half or more of its mass outside it warns
#'   (`zentrovaKit_extrapolation_warning`; in a batch the status kinds
#'   `"age extrapolated"`, `"calendar extrapolated"` and `"time
#'   extrapolated"`; see the section "Outside the data" of
#'   [estimate_infections()]). In simulations with a known truth the
#'   intervals of people infected outside the seroconverters' ages and
#'   years covered the truth markedly less often than the others: the
#'   outer slopes of the splines are estimated from the seroconverters
#'   near the ends of the range and carried on linearly, however far.
#'
#' @section On several workers: The imputations after the burn-in (all of
#'   them for `"uniform"`) are independent fits and run on futures when
#'   [future::plan()] has more than one worker; each draws its random
#'   numbers from a stream of its own, seeded from the session's (or
#'   `seed`), so the model is the same on any plan. The burn-in is a chain
#'   and runs in turn.
#'
#' @section Convergence: A fit that `nlme` reports as not converged is an
#'   error of class `zentrovaKit_fit_error`, never a model. nlme's default
#'   optimiser (`nlminb`) is tried first and `optim`'s BFGS where it fails
#'   (unless `control` names `opt`), and the approximate covariance of the
#'   variance components uses relative steps of 1e-3 (nlme's default of
#'   about 6e-6 is too fine for it to be positive definite reliably with
#'   several random effects), then 1e-2 and 1e-4 where it is not positive
#'   definite (unless `control` names `.relStep`).
#'
#'   Where nlme gives no approximate covariance (its scale, log standard
#'   deviations and transformed correlations, puts a correlation near +-1
#'   far out where the likelihood is flat), the covariance on the
#'   log-Cholesky scale comes from the Hessian of the fit's own REML (or
#'   ML) likelihood there, by differences; where that Hessian is flat in
#'   a random effect's own diagonal element of the Cholesky factor (the
#'   covariance of the random effects is singular: that effect is a
#'   combination of the others, or its variance is 0), the element gets no
#'   bound (a standard error of 100) and the covariance of the others is
#'   that of the rest of the Hessian; the guard below then holds that
#'   effect at its estimate. The fits that only start the imputations of
#'   `"posterior"` (the midpoint fit and the burn-in refits before the
#'   last) need no covariance of their variance components. Where a fit
#'   whose uncertainty is used has none by either way, the random effect
#'   with the smallest standard deviation relative
#'   to its marker's residual one is refitted away on the same data: if
#'   the fit without it is not worse (the likelihood-ratio test for a
#'   variance on the boundary, a 50:50 mixture of chi-squared
#'   distributions, at level 0.05), its variance is taken to be 0 and the
#'   whole model is fitted again without that random effect, with a
#'   warning of class `zentrovaKit_fit_dropped_random_warning`; the
#'   model's description, `summary()` and `fit$dropped_random` say so.
#'   Otherwise (the effect is needed: a correlation is likely at +-1) the
#'   fit stops with an error of class `zentrovaKit_fit_boundary_error`
#'   that says so; try fewer random effects or `random_structure =
#'   "diagonal"`.
#'
#'   A variance that the data cannot bound, the standard error of the log
#'   of its standard deviation, or of the log of its own diagonal element
#'   of the Cholesky factor, above 1 (its 95% interval spans a factor of
#'   more than 50 in the standard deviation: a variance near 0, or a
#'   correlation near +-1), has no usable normal approximation: drawn from
#'   it, such a variance reached hundreds of times its estimate, and the
#'   estimates that use the draws inherited those values. The model then
#'   holds that random effect's row of the Cholesky factor at its estimate
#'   in its draws (and so do the draws of the parameters each posterior
#'   imputation starts from; the other parameters are drawn from their own normal
#'   distribution, as usual), so its draws leave out the uncertainty of
#'   that variance; a warning of class `zentrovaKit_fit_boundary_warning`
#'   names it, `fit$held_at_estimate` keeps it, and
#'   [tidy()][tidy.fitted_infection_model] gives its variance and
#'   covariances no standard error or interval. Consider fitting without
#'   it. When the
#'   imputations disagree so much that more than half of the information
#'   about a parameter is missing (Rubin's fraction of missing information
#'   above 0.5), a warning of class `zentrovaKit_fit_warning` names the
#'   parameters: their intervals rest on few imputations' worth of
#'   between-imputation variance; use more imputations.
#'
#' @param people The seroconverters, one row per person, in the register
#'   format of [register_subjects()]: `id`, `last_negative`,
#'   `first_positive`, `birth_date` or `age`, and the categorical
#'   covariates; `treatment_start` where known (later measurements are left
#'   out).
#' @param measurements Their measurements, as for [register_subjects()]
#'   (`id`, `date`, `marker`, `value`, ...).
#' @param covariates Named list of the levels of the categorical covariates
#'   to fit, reference level first, as for [infection_model()]; by default
#'   the columns `gender`, `region` and `transmission` of `people` that
#'   exist, with their levels sorted (a factor's levels as they are).
#' @param outcomes The markers to fit: `c("cd4", "vl")`, `"cd4"` or `"vl"`.
#' @param random The random effects, any non-empty subset of
#'   `"cd4:(Intercept)"`, `"cd4:time"`, `"vl:(Intercept)"`, `"vl:time"` and
#'   `"vl:log_time"` (by default all of those of the fitted markers).
#' @param random_structure `"symmetric"` (a full covariance, `pdSymm`) or
#'   `"diagonal"` (independent random effects, `pdDiag`).
#' @param imputation `"posterior"`, `"uniform"` or `"midpoint"` (see the
#'   section on the interval).
#' @param imputations Number of imputations (fits combined by Rubin's
#'   rules), at least 2; not used for `"midpoint"`.
#' @param burn_in Number of refits before the imputations of `"posterior"`.
#' @param thin Number of steps of data augmentation from the fit after the
#'   burn-in to each imputation of `"posterior"`, at least 1.
#' @param method `"REML"` or `"ML"`.
#' @param scales The marker scales, as for [infection_model()].
#' @param fixed_zero Terms whose coefficients are held at 0, named as
#'   `"cd4:<term>"` or `"vl:<term>"`.
#' @param survival The survival factor (the prior of `w`) the model gets: a
#'   list of `coef`, `shape` and `time_base` as in [infection_model()], or
#'   `NULL` for an exponential prior with a mean time to diagnosis of 5
#'   years (`(Intercept)` `log(0.2)`, every other term 0, shape 1). Fit it
#'   to a register with [fit_delay_prior()].
#' @param draws Number of draws of the parameters the model carries.
#' @param seed Optional seed (a whole number) for the imputations and the
#'   draws; the session's random-number stream is left as it was.
#' @param control A list passed to [nlme::lmeControl()].
#' @param description The model's description; by default one saying how
#'   it was fitted.
#' @param ... The register rules of [register_subjects()]:
#'   `people_columns`, `measurement_columns`, `markers`,
#'   `vl_detection_limit`, `vl_below_limit`, `min_age`, `earliest_date`,
#'   `today`, `window` (days before the first positive test within which a
#'   measurement is kept, 30 by default) and `mapping` (how the tables are
#'   read). `upper` is not used: a seroconverter's interval is bounded by
#'   the last negative test.
#' @return An object of class `c("fitted_infection_model",
#'   "infection_model")`: the [infection_model()] with its `draws`, and
#'   `fit`, a list describing the fit (the estimates and their covariance
#'   on the fitting scale, Rubin's quantities, the counts of people and
#'   measurements, `convergence` (a data frame with one row per pooled fit:
#'   nlme's optimiser, its iterations, the status and the criterion; shown
#'   by `summary()`), the random effects left out
#'   (`dropped_random`) and held at their estimate in the draws
#'   (`held_at_estimate`; see the section on convergence), and the
#'   observed and fitted values behind
#'   [plot()][plot.fitted_infection_model]). Every function
#'   that takes a model takes it; [write_infection_model()] writes the
#'   model and its draws (not `fit`).
#' @seealso [summary.fitted_infection_model()], [tidy.fitted_infection_model()],
#'   [plot.fitted_infection_model()], [fit_delay_prior()].
#' @export
#' @examples
#' \donttest{
#' # A small simulated cohort: 60 seroconverters, CD4 counts only.
#' set.seed(3)
#' n <- 60
#' fp <- as.Date("2012-01-01") + sample(0:3000, n)
#' people <- data.frame(
#'   id = sprintf("S%02d", 1:n), first_positive = fp,
#'   last_negative = fp - sample(60:500, n), age = runif(n, 26, 44),
#'   gender = sample(c("Female", "Male"), n, replace = TRUE))
#' w <- runif(n) * as.numeric(people$first_positive - people$last_negative) / 365.25
#' visits <- expand.grid(id = people$id, year = c(0, 0.5, 1.5, 3))
#' i <- match(visits$id, people$id)
#' level <- rnorm(n, 0, 3)
#' sqrt_cd4 <- 25 + level[i] - 1.2 * (visits$year + w[i]) +
#'   rnorm(nrow(visits), 0, 1.5)
#' measurements <- data.frame(id = visits$id,
#'                            date = people$first_positive[i] + round(visits$year * 365.25),
#'                            marker = "cd4", value = sqrt_cd4^2)
#' m <- fit_infection_model(people, measurements, outcomes = "cd4",
#'                          random = "cd4:(Intercept)",
#'                          fixed_zero = c("cd4:age_spline1", "cd4:age_spline4",
#'                                         "cd4:calendar_spline3",
#'                                         "cd4:time:age_spline1",
#'                                         "cd4:time:age_spline4"),
#'                          imputation = "midpoint", seed = 1)
#' summary(m)
#' }
fit_infection_model <- function(people, measurements, covariates = NULL,
                                outcomes = c("cd4", "vl"), random = NULL,
                                random_structure = c("symmetric", "diagonal"),
                                imputation = c("posterior", "uniform",
                                               "midpoint"),
                                imputations = 5L, burn_in = 2L,
                                thin = 1L, method = c("REML", "ML"),
                                scales = c(cd4 = "sqrt", vl = "log10"),
                                fixed_zero = character(0), survival = NULL,
                                draws = 100L, seed = NULL, control = list(),
                                description = NULL, ...) {
  random_structure <- match.arg(random_structure)
  imputation <- match.arg(imputation)
  method <- match.arg(method)
  outcomes <- check_outcomes(outcomes)
  random <- check_random_choice(random, outcomes)
  imputations <- if (imputation == "midpoint") 1L else
    check_count(imputations, "imputations", 2)
  burn_in <- if (imputation == "posterior")
    check_count(burn_in, "burn_in", 0) else 0L
  thin <- if (imputation == "posterior")
    check_count(thin, "thin", 1) else 1L
  draws <- check_count(draws, "draws", 2)
  if (!is.list(control)) {
    fit_error("input", "control must be a list of nlme::lmeControl() ",
              "settings, not ", shape_text(control))
  }
  rules <- register_rule_arguments(...)
  data <- read_once(people, measurements, rules)
  if (is.null(covariates)) covariates <- covariates_from_people(data$people)
  covariates <- check_covariates(covariates)
  if (length(covariates) == 0) {
    fit_error("input", "covariates is empty, and a model needs at least ",
              "one categorical covariate (its prior has a term for it ",
              "beside the intercept and age). Declare one that the ",
              "register records, with its levels, such as covariates = ",
              "list(gender = c(\"Female\", \"Male\")): levels that no ",
              "seroconverter has are held at 0 and marked not estimated")
  }
  fixed_zero <- check_fixed_zero(
    fixed_zero, template_model(covariates, scales, random, survival),
    outcomes)

  # A fit stopped by a random effect whose variance is at 0 is done again
  # without that effect (the intake's warnings are given once).
  fit_random <- function(random, again) {
    template <- template_model(covariates, scales, random, survival)
    cohort <- if (again) suppress_fit_warnings(
      seroconverter_cohort(data, template, outcomes, rules)) else
        seroconverter_cohort(data, template, outcomes, rules)
    check_cohort_size(cohort, template, outcomes, random)
    absent <- absent_levels(cohort, template, outcomes)
    if (!again) absent_level_warning(absent, length(cohort$id))
    held <- union(fixed_zero, absent$terms)
    if (!again) sparse_segment_warning(cohort, template, outcomes, held)
    fits <- impute_and_fit(cohort, template, outcomes, random,
                           random_structure, imputation, imputations,
                           burn_in, method, held, control, thin)
    for (f in fits) {
      if (!is.null(f$uncertainty_failure)) stop(f$uncertainty_failure)
    }
    list(template = template, cohort = cohort, fits = fits, random = random,
         absent = absent, held = held)
  }
  with_seed(seed, {
    run <- fit_without_zero_variances(fit_random, random)
    random <- run$random
    pooled <- rubin_pool(run$fits)
    missing_information_warning(pooled)
    poor <- poorly_determined_effects(pooled$mean, pooled$cov, random)
    if (length(poor) > 0) boundary_warning(poor, pooled, random, outcomes)
    held <- variance_row_parameters(names(poor), random, names(pooled$mean))
    parameter_sample <- draw_fit_parameters(pooled, draws, held)
  })
  model <- build_fitted_model(pooled, parameter_sample, run$fits, run$cohort,
                              run$template, outcomes, random,
                              random_structure, imputation, method,
                              run$held, description, run$absent$levels,
                              prior = if (is.null(survival)) "placeholder"
                                      else "given")
  if (length(run$dropped_random) > 0 && is.null(description)) {
    model$description <- paste0(
      model$description, "; without the random effect",
      if (length(run$dropped_random) > 1) "s", " ",
      name_list(run$dropped_random), ", whose variance was estimated at 0")
  }
  model$fit$dropped_random <- run$dropped_random
  model$fit$held_at_estimate <- names(poor)
  model
}

suppress_fit_warnings <- function(code) {
  withCallingHandlers(code, zentrovaKit_fit_warning = function(w) {
    invokeRestart("muffleWarning")
  })
}

fit_error <- function(kind, ...) {
  stop(errorCondition(paste0(...), kind = paste("fit", kind), call = NULL,
                      class = c(paste0("zentrovaKit_fit_", kind, "_error"),
                                "zentrovaKit_fit_error",
                                "zentrovaKit_error")))
}

check_outcomes <- function(outcomes) {
  ok <- is.character(outcomes) && length(outcomes) %in% 1:2 &&
    !anyNA(outcomes) && all(outcomes %in% c("cd4", "vl")) &&
    !anyDuplicated(outcomes)
  if (!ok) {
    fit_error("input", "outcomes must be c(\"cd4\", \"vl\"), \"cd4\" or ",
              "\"vl\", not ", shape_text(outcomes))
  }
  intersect(c("cd4", "vl"), outcomes)
}

check_random_choice <- function(random, outcomes) {
  own <- random_effect_names[sub(":.*", "", random_effect_names) %in% outcomes]
  if (is.null(random)) return(own)
  if (!is.character(random) || length(random) == 0 || anyNA(random) ||
      anyDuplicated(random) || !all(random %in% own)) {
    fit_error("input", "random must be a non-empty subset of ",
              name_list(dQuote(own, FALSE)), " (the random effects of the ",
              "markers fitted), not ",
              if (is.character(random)) name_list(dQuote(random, FALSE)) else
                shape_text(random))
  }
  own[own %in% random]
}

# The categorical covariates of the people table (read by the register
# intake), with their levels.
covariates_from_people <- function(people) {
  out <- list()
  for (role in categorical_roles) {
    v <- people[[role]]
    if (is.null(v) || all(is.na(v))) next
    lv <- if (is.factor(v)) levels(droplevels(v)) else
      sort(unique(as.character(v[!is.na(v)])))
    if (length(lv) < 2) {
      fit_error("data", "the people's ", role, " has ", length(lv),
                " level (", dQuote(lv, FALSE), "), and the other levels ",
                "of a register are not known from it: declare them, for ",
                "example covariates = list(", role, " = c(",
                paste0("\"", c(lv, "..."), "\"", collapse = ", "),
                ")), and the terms of the levels the seroconverters lack ",
                "are held at 0 and marked not estimated")
    }
    out[[role]] <- lv
  }
  if (length(out) == 0) {
    fit_error("data", "people has none of the covariates ",
              name_list(categorical_roles), ": the model needs at least ",
              "one categorical covariate")
  }
  out
}

# A model with the chosen covariates, scales and random effects whose
# numbers are placeholders: the register intake builds subjects from it.
template_model <- function(covariates, scales, random, survival) {
  terms <- model_terms(covariates)
  if (is.null(survival)) {
    surv_terms <- c("(Intercept)", terms$survival, "age")
    coef <- stats::setNames(numeric(length(surv_terms)), surv_terms)
    coef[["(Intercept)"]] <- log(0.2)
    survival <- list(coef = coef, shape = 1, time_base = 0)
  }
  if (!is.list(survival) || !all(c("coef", "shape", "time_base") %in%
                                   names(survival))) {
    fit_error("input", "survival must be a list of coef, shape and ",
              "time_base (see infection_model()), or NULL, not ",
              shape_text(survival))
  }
  cov <- diag(1, length(random))
  dimnames(cov) <- list(random, random)
  # Plausible intercepts, so that the placeholders raise no warning.
  cd4 <- stats::setNames(numeric(length(terms$cd4)), terms$cd4)
  vl <- stats::setNames(numeric(length(terms$vl)), terms$vl)
  scales <- check_scales(scales)
  cd4[["(Intercept)"]] <- unfitted_intercept("cd4", scales)
  vl[["(Intercept)"]] <- unfitted_intercept("vl", scales)
  infection_model(
    cd4 = cd4, vl = vl,
    random_cov = cov, residual_var = c(cd4 = 1, vl = 1),
    survival_coef = survival$coef, survival_shape = survival$shape,
    survival_time_base = survival$time_base, covariates = covariates,
    scales = scales)
}

check_fixed_zero <- function(fixed_zero, template, outcomes) {
  names <- c(paste0("cd4:", names(template$cd4)),
             paste0("vl:", names(template$vl)))
  names <- names[sub(":.*", "", names) %in% outcomes]
  if (!is.character(fixed_zero) || anyNA(fixed_zero) ||
      !all(fixed_zero %in% names)) {
    bad <- if (is.character(fixed_zero)) setdiff(fixed_zero, names)
    fit_error("input", "fixed_zero must name fixed effects of the fitted ",
              "markers, such as \"cd4:calendar_spline3\"",
              if (length(bad) > 0) paste0("; unknown ",
                                          name_list(dQuote(bad, FALSE))))
  }
  unique(fixed_zero)
}

# The register's tables read once, with its column names, codes and
# mapping.
read_once <- function(people, measurements, rules) {
  tables <- register_tables(people, measurements, rules$people_columns,
                            rules$measurement_columns, rules$markers,
                            rules$mapping)
  structure(list(people = tables$people, measurements = tables$measurements,
                 problems = tables$problems, duplicates = tables$duplicates,
                 unmatched = tables$unmatched),
            class = "register_data")
}

# The seroconverters as one row per person and one per measurement, after
# the register rules; a person the rules refuse stops the fit, a row they
# leave out is named in a warning.
seroconverter_cohort <- function(data, template, outcomes, rules) {
  ln <- data$people$last_negative
  if (is.null(ln) || all(is.na(ln))) {
    fit_error("data", "people has no last negative test (role ",
              "last_negative): seroconverters need one, so that the ",
              "infection is known to an interval")
  }
  no_ln <- is.na(ln)
  if (any(no_ln)) {
    fit_error("data", sum(no_ln), " of the ", length(no_ln), " people have ",
              "no last negative test: ",
              name_list(data$people$id[no_ln], 10), ". Seroconverters ",
              "need one; leave the others out")
  }
  # Measurements of a marker that is not fitted are set aside before the
  # register rules see them.
  m <- data$measurements
  keep <- is.na(m$marker) | m$marker %in% outcomes
  data$measurements <- frame(lapply(as.list(m), `[`, keep))
  reg <- withCallingHandlers(
    register_subjects(data, NULL, template,
                      vl_detection_limit = rules$vl_detection_limit,
                      vl_below_limit = rules$vl_below_limit,
                      min_age = rules$min_age, upper = NULL,
                      earliest_date = rules$earliest_date,
                      today = rules$today, window = rules$window),
    # The template's coefficients are placeholders, not the data's fault.
    zentrovaKit_implausible_coefficients = function(w) {
      invokeRestart("muffleWarning")
    })
  report <- reg$report
  bad <- report$status != "ok"
  if (any(bad)) {
    fit_error("data", sum(bad), " of the ", nrow(report), " seroconverters ",
              "cannot be used, and a model is not fitted silently on the ",
              "others: ",
              paste0(utils::head(report$message[bad], 5), collapse = "; "),
              if (sum(bad) > 5) sprintf("; ... and %d more", sum(bad) - 5))
  }
  left_out_warning(report, data$unmatched)
  layout <- model_layout(template)
  ind_names <- unlist(layout$indicator_terms, use.names = FALSE)
  subjects <- reg$subjects
  person <- lapply(subjects, function(s) {
    cd4 <- s$cd4Data
    vl <- s$vlData
    first <- if (nrow(cd4) > 0) cd4 else vl
    ind <- if (nrow(cd4) > 0) s$cd4Model$dm[1, layout$cd4_indicators] else
      s$vlModel$dm[1, layout$vl_indicators]
    list(age = first$Age[1], calendar = first$Calendar[1],
         indicators = stats::setNames(as.double(ind), ind_names),
         upper = attr(s, "limits")[["upper"]],
         cd4_time = cd4$DTime, vl_time = vl$DTime,
         y = s$y, n_vl = nrow(vl))
  })
  n_cd4 <- vapply(person, function(p) length(p$cd4_time), integer(1))
  n_vl <- vapply(person, function(p) length(p$vl_time), integer(1))
  list(id = report$id, person = person, subjects = subjects,
       upper = vapply(person, `[[`, numeric(1), "upper"),
       upper_reason = report$upper_limit_reason,
       n_cd4 = n_cd4, n_vl = n_vl, layout = layout, report = report)
}

# One warning that counts every measurement row the fit leaves out, by
# reason, and names the people: rows the rules refuse (listed with their
# value in the report's problems), rows without a value, rows outside the
# window before the first positive test or after the start of treatment,
# and rows whose id is not among the people.
left_out_warning <- function(report, unmatched) {
  kinds <- c(n_refused = "refused by the register rules",
             n_missing = "with a missing value",
             n_before_first_positive = "before the window before the first positive test",
             n_after_treatment = "after the start of treatment")
  counts <- vapply(names(kinds), function(k) {
    v <- report[[k]]
    if (is.null(v)) 0 else sum(v, na.rm = TRUE)
  }, numeric(1))
  n_unmatched <- if (is.null(unmatched)) 0 else sum(unmatched$rows)
  if (sum(counts) + n_unmatched == 0) return(invisible(NULL))
  parts <- character(0)
  for (k in names(kinds)[counts > 0]) {
    who <- report$id[!is.na(report[[k]]) & report[[k]] > 0]
    parts <- c(parts, sprintf("%d %s (%s)", counts[[k]], kinds[[k]],
                              name_list(who, 5)))
  }
  if (n_unmatched > 0) {
    parts <- c(parts, sprintf(
      "%d whose id is not among the people (%s)", n_unmatched,
      name_list(ifelse(is.na(unmatched$id), "(missing)",
                       dQuote(unmatched$id, FALSE)), 5)))
  }
  refused <- !is.na(report$problems)
  detail <- if (any(refused)) paste0("; refused: ", paste(utils::head(
    paste0(report$id[refused], ": ", report$problems[refused]), 3),
    collapse = "; "))
  warning(warningCondition(paste0(
    sum(counts) + n_unmatched, " measurement rows were left out of the fit: ",
    paste(parts, collapse = ", "), detail),
    class = c("zentrovaKit_fit_warning", "zentrovaKit_warning"),
    call = NULL, kind = "rows left out",
    counts = c(counts, unmatched = n_unmatched)))
  invisible(NULL)
}

# Refuses a cohort too small for the terms asked.
check_cohort_size <- function(cohort, template, outcomes, random) {
  n_people <- length(cohort$id)
  q <- length(random)
  if (n_people < max(10, 2 * q + 1)) {
    fit_error("too_few", "too few seroconverters: ", n_people, " for ", q,
              " random effects; at least ", max(10, 2 * q + 1), " are needed")
  }
  for (marker in outcomes) {
    counts <- cohort[[paste0("n_", marker)]]
    p <- length(template[[marker]])
    q_m <- sum(startsWith(random, paste0(marker, ":")))
    label <- if (marker == "cd4") "CD4 counts" else "viral loads"
    if (sum(counts) < 2 * p + q_m) {
      fit_error("too_few", "too few ", label, ": ", sum(counts), " of ",
                sum(counts > 0), " seroconverters for the ", p, " terms of ",
                "the ", marker, " model (and ", q_m, " random effects); ",
                "at least ", 2 * p + q_m, " are needed")
    }
    if (sum(counts > 0) < max(10, q_m + 1)) {
      fit_error("too_few", "too few seroconverters with ", label, ": ",
                sum(counts > 0), "; at least ", max(10, q_m + 1),
                " are needed")
    }
  }
  invisible(NULL)
}

# The levels of each covariate that no seroconverter has, and the terms
# that are then held at 0: those of an absent level other than the
# reference, and, when the reference level is absent, those of the first
# level present (its indicator would be 1 wherever the others are 0, the
# intercept's column), which then stands for the reference. A person of an
# absent level is estimated as one of the reference level, or of that
# first level present.
absent_levels <- function(cohort, template, outcomes) {
  ind <- do.call(rbind, lapply(cohort$person, `[[`, "indicators"))
  levels <- list()
  held <- character(0)
  for (role in names(template$covariates)) {
    lv <- template$covariates[[role]]
    cols <- paste0(role, lv[-1])
    have <- c(nrow(ind) - sum(ind[, cols]), colSums(ind[, cols, drop = FALSE]))
    names(have) <- lv
    absent <- lv[have == 0]
    if (length(absent) == 0) next
    levels[[role]] <- absent
    held <- c(held, paste0(role, setdiff(absent, lv[1])))
    if (lv[1] %in% absent) held <- c(held, paste0(role, lv[have > 0][1]))
  }
  terms <- unlist(lapply(outcomes, function(m) {
    t <- names(template[[m]])
    uses <- vapply(strsplit(t, ":", fixed = TRUE),
                   function(p) any(p %in% held), logical(1))
    if (any(uses)) paste0(m, ":", t[uses]) else character(0)
  }))
  list(levels = levels, terms = terms, counts = lapply(
    stats::setNames(names(levels), names(levels)), function(role) {
      lv <- template$covariates[[role]]
      cols <- paste0(role, lv[-1])
      stats::setNames(c(nrow(ind) - sum(ind[, cols]),
                        colSums(ind[, cols, drop = FALSE])), lv)
    }))
}

# Says which levels the seroconverters lack, and what the model does for
# them.
absent_level_warning <- function(absent, n) {
  if (length(absent$levels) == 0) return(invisible(NULL))
  text <- vapply(names(absent$levels), function(role) {
    sprintf("%s %s (the %d seroconverters are %s)", role,
            name_list(dQuote(absent$levels[[role]], FALSE)), n,
            name_list(paste(names(absent$counts[[role]]),
                            absent$counts[[role]])))
  }, character(1))
  warning(warningCondition(paste0(
    "no seroconverter has the level", if (length(unlist(absent$levels)) > 1)
      "s", " ", paste(text, collapse = "; "), ": ",
    if (length(absent$terms) == 1) "its term " else "their terms ",
    name_list(dQuote(absent$terms, FALSE), 6), " are held at 0 and ",
    "marked not estimated (model$not_estimated); a register person of such ",
    "a level is estimated as one of the level the seroconverters have, ",
    "with a warning"),
    class = c("zentrovaKit_fit_absent_level_warning",
              "zentrovaKit_fit_warning", "zentrovaKit_warning"),
    call = NULL, kind = "level not in the data", levels = absent$levels,
    terms = absent$terms))
  invisible(NULL)
}

# A spline segment is estimated from the seroconverters infected in it
# alone; from fewer than this many, its slope (and its products with time)
# rests on a handful of people.
min_segment_people <- 10L

# The seroconverters infected in each segment of the age and calendar
# splines (at the middle of their interval): one row per segment, with the
# terms whose columns vary only there.
spline_segments <- function(cohort, template, outcomes, fixed_zero) {
  w <- cohort$upper / 2
  at <- list(age = vapply(cohort$person, `[[`, numeric(1), "age") - w,
             calendar = vapply(cohort$person, `[[`, numeric(1),
                               "calendar") - w)
  rows <- list()
  for (v in names(at)) {
    k <- native_knots[[v]]
    edges <- c(-Inf, k, Inf)
    for (j in seq_len(length(k) + 1)) {
      term <- paste0(v, "_spline", j)
      names <- unlist(lapply(outcomes, function(m) {
        t <- names(template[[m]])
        t <- t[vapply(strsplit(t, ":", fixed = TRUE),
                      function(p) term %in% p, NA)]
        paste0(m, ":", t)
      }))
      names <- setdiff(names, fixed_zero)
      if (length(names) == 0) next
      n <- sum(at[[v]] > edges[j] & at[[v]] < edges[j + 1])
      span <- if (v == "age") {
        if (j == 1) paste("under", k[1]) else if (j > length(k))
          paste("over", k[length(k)]) else paste(k[j - 1], "to", k[j])
      } else {
        year <- function(x) x + template$calendar_origin
        if (j == 1) paste("before", year(k[1])) else if (j > length(k))
          paste("after", year(k[length(k)])) else
            paste("from", year(k[j - 1]), "to", year(k[j]))
      }
      rows[[term]] <- list(term = term, people = n, terms = names,
                           span = paste(if (v == "age") "infected at ages"
                                        else "infected", span))
    }
  }
  rows
}

# Warns of the spline segments that too few seroconverters inform (none is
# the unidentified term that fit_once() refuses).
sparse_segment_warning <- function(cohort, template, outcomes, fixed_zero) {
  seg <- spline_segments(cohort, template, outcomes, fixed_zero)
  few <- Filter(function(s) s$people > 0 && s$people < min_segment_people,
                seg)
  if (length(few) == 0) return(invisible(NULL))
  text <- vapply(few, function(s) sprintf(
    "%s: %d of the %d seroconverters %s %s (terms %s)", s$term, s$people,
    length(cohort$id), if (s$people == 1) "was" else "were", s$span,
    name_list(dQuote(s$terms, FALSE), 6)),
    character(1), USE.NAMES = FALSE)
  warning(warningCondition(paste0(
    "spline segments estimated from fewer than ", min_segment_people,
    " seroconverters, whose slopes rest on those people alone and whose ",
    "intervals lean on the normal approximation: ",
    paste(text, collapse = "; "), ". Add seroconverters there, or name ",
    "the terms in fixed_zero to hold the slope of the segment at 0"),
    class = c("zentrovaKit_fit_sparse_warning", "zentrovaKit_fit_warning",
              "zentrovaKit_warning"),
    call = NULL, kind = "sparse spline segment",
    segments = unname(vapply(few, `[[`, character(1), "term")),
    people = unname(vapply(few, `[[`, numeric(1), "people"))))
  invisible(NULL)
}

# The range of the data the model was fitted to: the seroconverters' age
# and calendar time at infection and their measurements' times since
# infection, at each person's w averaged over the imputations.
fitted_data_range <- function(fits, cohort) {
  w <- rowMeans(vapply(fits, function(f) as.double(f$w),
                       numeric(length(cohort$id))))
  age <- vapply(cohort$person, `[[`, numeric(1), "age") - w
  calendar <- vapply(cohort$person, `[[`, numeric(1), "calendar") - w
  data <- fits[[1]]$data
  time <- data$dtime + w[data$person]
  list(people = length(cohort$id), age = range(age),
       calendar = range(calendar), time = range(time))
}

# ---- designs ---------------------------------------------------------------

# The columns of the documented terms for rows with times since infection
# t, age and calendar time at infection, and indicator values (one row per
# observation, columns named by term).
term_columns <- function(terms, t, age, calendar, indicators) {
  base <- cbind(`(Intercept)` = 1, time = t,
                log_time = log(t + native_log_time_offset))
  a <- Lspline(age, native_knots$age)
  colnames(a) <- paste0("age_spline", 1:4)
  cal <- Lspline(calendar, native_knots$calendar)
  colnames(cal) <- paste0("calendar_spline", 1:3)
  main <- cbind(base, a, cal, indicators)
  out <- matrix(0, length(t), length(terms), dimnames = list(NULL, terms))
  for (j in seq_along(terms)) {
    parts <- strsplit(terms[j], ":", fixed = TRUE)[[1]]
    v <- main[, parts[1]]
    if (length(parts) == 2) v <- v * main[, parts[2]]
    out[, j] <- v
  }
  out
}

# The stacked data of one completed cohort (w given per person): the
# response, the person, the marker, and the fixed and random designs.
stacked_data <- function(cohort, template, outcomes, random, w) {
  rows <- lapply(seq_along(cohort$person), function(i) {
    p <- cohort$person[[i]]
    times <- list(vl = p$vl_time, cd4 = p$cd4_time)
    y <- list(vl = p$y[seq_len(p$n_vl)],
              cd4 = p$y[p$n_vl + seq_along(p$cd4_time)])
    lapply(outcomes, function(m) {
      n <- length(times[[m]])
      list(y = y[[m]], t = times[[m]] + w[i], dtime = times[[m]],
           marker = rep(m, n), person = rep(i, n),
           age = rep(p$age - w[i], n), calendar = rep(p$calendar - w[i], n))
    })
  })
  rows <- unlist(rows, recursive = FALSE)
  col <- function(name) unlist(lapply(rows, `[[`, name), use.names = FALSE)
  marker <- col("marker")
  person <- col("person")
  t <- col("t")
  ind <- do.call(rbind, lapply(cohort$person, `[[`, "indicators"))
  ind <- ind[person, , drop = FALSE]
  age <- col("age")
  calendar <- col("calendar")
  X <- NULL
  for (m in outcomes) {
    terms <- names(template[[m]])
    block <- term_columns(terms, t, age, calendar, ind) * (marker == m)
    colnames(block) <- paste0(m, ":", terms)
    X <- cbind(X, block)
  }
  Z <- vapply(random, function(r) {
    m <- sub(":.*", "", r)
    term <- sub("^[^:]*:", "", r)
    v <- switch(term, "(Intercept)" = rep(1, length(t)), time = t,
                log_time = log(t + native_log_time_offset))
    v * (marker == m)
  }, numeric(length(t)))
  Z <- matrix(Z, length(t), length(random), dimnames = list(NULL, random))
  list(y = col("y"), person = person, marker = marker, t = t,
       dtime = col("dtime"), X = X, Z = Z)
}

# Terms that the completed cohort cannot estimate: columns that are
# constant zero, or linear combinations of the others.
unidentified_terms <- function(X) {
  zero <- colnames(X)[colSums(abs(X)) == 0]
  qx <- qr(X[, !(colnames(X) %in% zero), drop = FALSE], tol = 1e-9)
  dependent <- if (qx$rank < ncol(qx$qr)) {
    colnames(qx$qr)[qx$pivot[(qx$rank + 1):ncol(qx$qr)]]
  } else character(0)
  c(zero, dependent)
}

# ---- fitting ---------------------------------------------------------------

# One lme fit of one completed cohort; returns the estimates on the fitting
# scale with their covariances.
fit_once <- function(data, outcomes, random, random_structure, method,
                     fixed_zero, control) {
  X <- data$X[, !(colnames(data$X) %in% fixed_zero), drop = FALSE]
  bad <- unidentified_terms(X)
  if (length(bad) > 0) {
    fit_error("too_few", "the seroconverters cannot estimate ",
              length(bad), " term", if (length(bad) > 1) "s", ": ",
              name_list(dQuote(bad, FALSE), 10), " (the column is the same ",
              "for everyone, or follows from the others, in ",
              nrow(X), " measurements of ", length(unique(data$person)),
              " people); name ", if (length(bad) > 1) "them" else "it",
              " in fixed_zero to hold ", if (length(bad) > 1) "them" else
                "it", " at 0, or add seroconverters that differ there")
  }
  frame <- data.frame(y = data$y, person = factor(data$person),
                      marker = factor(data$marker, levels = outcomes))
  frame$X <- X
  frame$Z <- data$Z
  weights <- if (length(outcomes) == 2)
    nlme::varIdent(form = ~ 1 | marker)
  # `keep`: the random effects of this fit (all but one when a fit without
  # an effect at 0 is compared with the full one).
  one_fit <- function(opt, keep = seq_along(random), rel_step = 1e-3) {
    # nlme keeps no count of the optimiser's iterations; its trace, one
    # line per iteration, gives it.
    ctrl <- do.call(nlme::lmeControl, utils::modifyList(
      list(opt = opt, maxIter = 100, msMaxIter = 500, .relStep = rel_step,
           returnObject = FALSE, msVerbose = TRUE), control))
    frame$Z <- data$Z[, keep, drop = FALSE]
    pd <- if (random_structure == "symmetric") nlme::pdSymm(~ 0 + Z) else
      nlme::pdDiag(~ 0 + Z)
    fit <- NULL
    trace <- utils::capture.output(fit <- tryCatch(
      withCallingHandlers(
        nlme::lme(y ~ 0 + X, data = frame, random = list(person = pd),
                  weights = weights, method = method, control = ctrl),
        # Steps of the optimiser through a singular region, not its
        # result; the result is judged by convergence and by apVar below.
        warning = function(w) {
          if (grepl("Singular precision matrix", conditionMessage(w))) {
            invokeRestart("muffleWarning")
          }
        }),
      error = function(e) e))
    if (!inherits(fit, "error")) {
      # nlminb: "  12:  value: pars"; optim: "iter  10 value ..."
      # every tenth, and "final  value" after.
      iter <- suppressWarnings(as.integer(sub("^iter\\s+([0-9]+).*", "\\1",
                                              grep("^iter\\s+[0-9]+", trace,
                                                   value = TRUE))))
      fit$iterations <- max(sum(grepl("^\\s*[0-9]+:", trace)), iter, 0L)
    }
    fit
  }
  # nlme's own optimiser first; optim's BFGS where it fails or leaves no
  # usable approximate covariance.
  usable <- function(f) !inherits(f, "error") && !is.character(f$apVar)
  first <- if (is.null(control$opt)) "nlminb" else control$opt
  fit <- one_fit(first)
  used <- first
  if (!usable(fit) && is.null(control$opt)) {
    second <- one_fit("optim")
    if (usable(second) || inherits(fit, "error")) {
      fit <- second
      used <- "optim"
    }
  }
  # The approximate covariance is a Hessian by differences with relative
  # steps: where it is not positive definite at steps of 1e-3, curvature
  # that a flat direction buries in the differences' noise may show at
  # coarser or finer steps (a variance truly at 0 stays flat at every
  # step, and is left to the test below).
  if (!inherits(fit, "error") && is.character(fit$apVar) &&
      is.null(control$.relStep)) {
    for (step in c(1e-2, 1e-4)) {
      again <- one_fit(used, rel_step = step)
      if (usable(again)) {
        fit <- again
        break
      }
    }
  }
  if (inherits(fit, "error")) {
    fit_error("convergence", "the mixed model did not converge (nlme: ",
              conditionMessage(fit), "); try fewer random effects, ",
              "random_structure = \"diagonal\", or more seroconverters")
  }
  without <- function(j) one_fit(first, setdiff(seq_along(random), j))
  no_apvar <- is.character(fit$apVar)
  beta <- nlme::fixef(fit)
  names(beta) <- colnames(X)
  vb <- unclass(stats::vcov(fit))
  dimnames(vb) <- list(colnames(X), colnames(X))
  natural <- if (!no_apvar) attr(fit$apVar, "Pars") else
    nlme_scale_estimates(fit, random, outcomes, random_structure)
  q <- length(random)
  n_cor <- if (random_structure == "symmetric") q * (q - 1) / 2 else 0
  natural_names <- c(paste0("log_sd[", random, "]"),
                     if (n_cor > 0) {
                       pairs <- which(lower.tri(diag(q)), arr.ind = TRUE)
                       sprintf("z_cor[%s,%s]", random[pairs[, "col"]],
                               random[pairs[, "row"]])
                     },
                     if (length(outcomes) == 2) "log_ratio[vl]",
                     "log_sigma")
  if (length(natural) != length(natural_names)) {
    fit_error("convergence", "unexpected layout of nlme's variance ",
              "parameters (", length(natural), " instead of ",
              length(natural_names), ")")
  }
  names(natural) <- natural_names
  # The transform from nlme's scale must give back nlme's own estimates: a
  # guard against a change of its parametrisation.
  mine <- natural_components(natural, random, outcomes)
  theirs <- unclass(nlme::getVarCov(fit))
  ratio <- nlme_vl_ratio(fit, outcomes)
  if (max(abs(mine$random_cov - theirs)) > 1e-6 * max(1, abs(theirs)) ||
      abs(mine$sigma - fit$sigma) > 1e-8 * fit$sigma ||
      (length(outcomes) == 2 &&
         abs(mine$ratio - ratio) > 1e-8 * ratio)) {
    fit_error("convergence", "nlme's variance parameters could not be ",
              "mapped to the model's covariance")
  }
  # Pooled, drawn and summarised on the log-Cholesky scale, on which every
  # value is a valid covariance (independent draws of correlations are
  # not); its covariance by the delta method.
  to_chol <- function(v) {
    v <- stats::setNames(v, natural_names)
    cholesky_parameters(natural_components(v, random, outcomes), v,
                        random_structure)
  }
  # A correlation estimated at +-1 leaves a covariance without a Cholesky
  # factor.
  singular <- function(e) {
    stop(boundary_condition(
      fit, data, random, outcomes, random_structure,
      "the estimated covariance of the random effects is singular", without))
  }
  psi <- tryCatch(to_chol(natural), error = singular)
  failure <- NULL
  if (!no_apvar) {
    jac <- tryCatch(numeric_jacobian(to_chol, unname(natural)),
                    error = singular)
    vpsi <- jac %*% unclass(fit$apVar) %*% t(jac)
  } else {
    # nlme's approximate covariance is on its own scale, on which a
    # correlation near +-1 is far out and flat; on the log-Cholesky scale
    # the curvature may still be there.
    vpsi <- log_cholesky_covariance(psi, data, X, random, outcomes, method)
    if (is.null(vpsi)) {
      # Without any, the fit still serves as the start of the imputations
      # (only its estimates are used there); the failure is kept and raised
      # where its uncertainty is needed.
      failure <- boundary_condition(fit, data, random, outcomes,
                                    random_structure, fit$apVar, without)
      vpsi <- matrix(NA_real_, length(psi), length(psi))
    }
  }
  dimnames(vpsi) <- list(names(psi), names(psi))
  list(beta = beta, vb = vb, psi = psi, vpsi = vpsi,
       uncertainty_failure = failure, logLik = as.numeric(stats::logLik(fit)),
       convergence = list(optimiser = used,
                          iterations = as.integer(fit$iterations)),
       fitted = stats::fitted(fit, level = 0),
       fitted_person = stats::fitted(fit, level = 1))
}

# The random-effects covariance and the residual variances from nlme's
# scale: log standard deviations, log((1 + r) / (1 - r)) of the
# correlations (the pairs of the lower triangle by column), the log ratio of
# the viral-load to the CD4 residual standard deviation, the log residual
# standard deviation of the first marker.
natural_components <- function(psi, random, outcomes) {
  q <- length(random)
  sd <- exp(psi[seq_len(q)])
  cor <- diag(q)
  z <- psi[startsWith(names(psi), "z_cor[")]
  if (length(z) > 0) {
    r <- (exp(z) - 1) / (exp(z) + 1)
    cor[lower.tri(cor)] <- r
    cor[upper.tri(cor)] <- t(cor)[upper.tri(cor)]
  }
  cov <- cor * outer(sd, sd)
  dimnames(cov) <- list(random, random)
  residual_components(cov, psi, outcomes)
}

residual_components <- function(cov, psi, outcomes) {
  sigma <- exp(psi[["log_sigma"]])
  ratio <- if ("log_ratio[vl]" %in% names(psi)) exp(psi[["log_ratio[vl]"]]) else 1
  var <- if (length(outcomes) == 2) {
    c(cd4 = sigma^2, vl = (sigma * ratio)^2)
  } else stats::setNames(sigma^2, outcomes)
  list(random_cov = cov, sigma = sigma, ratio = ratio, residual_var = var)
}

# The fitting scale: the log of the diagonal of the Cholesky factor L of
# the random-effects covariance (D = L L', L lower triangular), its
# elements below the diagonal by column (none for a diagonal D), and the
# residual parameters of nlme's scale.
cholesky_parameters <- function(vc, natural, random_structure) {
  L <- t(chol(vc$random_cov))
  random <- colnames(vc$random_cov)
  out <- stats::setNames(log(diag(L)), sprintf("log_chol[%s]", random))
  if (random_structure == "symmetric" && length(random) > 1) {
    low <- which(lower.tri(L), arr.ind = TRUE)
    out <- c(out, stats::setNames(L[low], sprintf(
      "chol[%s,%s]", random[low[, "row"]], random[low[, "col"]])))
  }
  c(out, natural[c(if ("log_ratio[vl]" %in% names(natural)) "log_ratio[vl]",
                   "log_sigma")])
}

# The random-effects covariance and the residual variances from the
# fitting scale.
variance_components <- function(psi, random, outcomes) {
  q <- length(random)
  L <- diag(exp(psi[sprintf("log_chol[%s]", random)]), q)
  low <- which(lower.tri(L), arr.ind = TRUE)
  names_low <- sprintf("chol[%s,%s]", random[low[, "row"]],
                       random[low[, "col"]])
  if (all(names_low %in% names(psi))) L[low] <- psi[names_low]
  cov <- L %*% t(L)
  dimnames(cov) <- list(random, random)
  residual_components(cov, psi, outcomes)
}

# Central differences of a vector function.
numeric_jacobian <- function(f, x, h = 1e-6) {
  f0 <- f(x)
  out <- matrix(0, length(f0), length(x))
  for (j in seq_along(x)) {
    step <- h * max(1, abs(x[j]))
    up <- x
    down <- x
    up[j] <- x[j] + step
    down[j] <- x[j] - step
    out[, j] <- (f(up) - f(down)) / (2 * step)
  }
  out
}

# The imputed offsets of a completed cohort.
impute_offsets <- function(cohort, how, state = NULL, template = NULL,
                           outcomes = NULL, random = NULL) {
  U <- cohort$upper
  switch(how,
         midpoint = U / 2,
         uniform = stats::runif(length(U)) * U,
         posterior = posterior_offsets(cohort, state, template, outcomes,
                                       random))
}

# Offsets drawn from each person's distribution of w on [0, U] given the
# markers under the parameters in `state` (beta and variance components),
# with a flat prior: the log density on a grid, then the inverse of its
# piecewise-linear distribution function at a uniform draw.
posterior_offsets <- function(cohort, state, template, outcomes, random) {
  vc <- variance_components(state$psi, random, outcomes)
  coef <- list(cd4 = template$cd4, vl = template$vl)
  for (m in c("cd4", "vl")) {
    name <- paste0(m, ":", names(coef[[m]]))
    hit <- name %in% names(state$beta)
    coef[[m]][hit] <- state$beta[name[hit]]
  }
  fixed <- matrix(c(coef$cd4, coef$vl), ncol = 1)
  var <- c(cd4 = 1, vl = 1)
  var[names(vc$residual_var)] <- vc$residual_var
  # A survival factor of exp(-exp(-700) * ...) is 1 to the last bit: flat.
  n_grid <- 121
  vapply(seq_along(cohort$subjects), function(i) {
    s <- cohort$subjects[[i]]
    s$fixedCoefs <- fixed
    s$randEffCov <- unname(vc$random_cov)
    s$residualCov <- diag(rep(c(var[["vl"]], var[["cd4"]]),
                              c(nrow(s$vlData), nrow(s$cd4Data))),
                          length(s$y))
    s$survCoefs <- matrix(c(-700, rep(0, length(s$survCoefs) - 1)), ncol = 1)
    s$survShape <- 1
    s$survTimeBase <- 0
    grid <- seq(0, cohort$upper[i], length.out = n_grid)
    # A covariance drawn from a poorly determined variance component can be
    # too large to factorise: say so in the fit's terms.
    ld <- tryCatch(
      log_posterior(s, grid),
      zentrovaKit_native_error = function(e) {
        fit_error("convergence", "the distribution of the infection date ",
                  "of seroconverter ", dQuote(cohort$id[i], FALSE),
                  " cannot be computed under the parameters of the current ",
                  "fit (", conditionMessage(e), "): a variance component ",
                  "is poorly determined; try fewer random effects or ",
                  "random_structure = \"diagonal\"")
      })
    if (!all(is.finite(ld))) {
      fit_error("convergence", "the distribution of the infection date of ",
                "seroconverter ", dQuote(cohort$id[i], FALSE), " is not ",
                "finite under the current fit")
    }
    d <- exp(ld - max(ld))
    h <- grid[2] - grid[1]
    cdf <- c(0, cumsum((d[-1] + d[-n_grid]) / 2 * h))
    u <- stats::runif(1) * cdf[n_grid]
    k <- max(1L, min(n_grid - 1L, findInterval(u, cdf, rightmost.closed = TRUE)))
    # Within the cell the density is linear, d[k] + a x: solve
    # d[k] x + a x^2 / 2 = u - cdf[k] for x.
    a <- (d[k + 1] - d[k]) / h
    r <- 2 * (u - cdf[k])
    x <- if (abs(a) < 1e-12 * max(d[k], 1e-300)) r / (2 * d[k]) else
      (-d[k] + sqrt(max(d[k]^2 + a * r, 0))) / a
    grid[k] + min(max(x, 0), h)
  }, numeric(1))
}

# The fits of the imputed cohorts (one for the midpoint).
impute_and_fit <- function(cohort, template, outcomes, random,
                           random_structure, imputation, imputations,
                           burn_in, method, fixed_zero, control, thin = 1L) {
  fit_w <- function(w) {
    data <- stacked_data(cohort, template, outcomes, random, w)
    f <- fit_once(data, outcomes, random, random_structure, method,
                  fixed_zero, control)
    f$w <- w
    f$data <- data
    f
  }
  # Each imputation on a stream of its own, seeded from the session's, so
  # that the imputations can run on futures and give the same fits
  # wherever they run.
  # (The midpoint draws nothing.)
  seeds <- if (imputation == "midpoint") list(NULL) else
    sample.int(.Machine$integer.max, imputations)
  if (imputation != "posterior") {
    return(fit_map(seeds, function(seed) with_seed(seed, {
      fit_w(impute_offsets(cohort, imputation))
    })))
  }
  state <- fit_w(impute_offsets(cohort, "midpoint"))
  for (b in seq_len(burn_in)) {
    state <- fit_w(posterior_offsets(cohort, state, template, outcomes,
                                     random))
  }
  # Each imputation branches from the fit after the burn-in and takes
  # `thin` steps of data augmentation (parameters drawn from the current
  # fit's uncertainty, dates drawn given them, refit). Taken one after
  # another from a single chain, neighbouring imputations share the
  # chain's autocorrelation, so their spread, Rubin's between-imputation
  # variance, says too little; two branches are correlated by its square
  # (to the power thin).
  start <- state
  fit_map(seeds, function(seed) with_seed(seed, {
    state <- start
    for (k in seq_len(thin)) {
      drawn <- draw_state(state)
      state <- fit_w(posterior_offsets(cohort, drawn, template, outcomes,
                                       random))
    }
    state
  }))
}

# lapply() over the seeds of the imputations, on futures when the plan has
# more than one worker (future::plan() decides where; the fits of nlme are
# independent once the imputations branch).
fit_map <- function(seeds, f) {
  use_future <- isTRUE(getOption("zentrovaKit.future", TRUE)) &&
    length(seeds) > 1 && requireNamespace("future.apply", quietly = TRUE) &&
    future::nbrOfWorkers() > 1
  if (!use_future) return(lapply(seeds, f))
  seeds <- as.list(seeds)
  future.apply::future_lapply(seeds, f, future.seed = FALSE,
                              future.packages = "zentrovaKit",
                              future.scheduling = Inf)
}

# Parameters drawn from one fit's approximate sampling distribution.
draw_state <- function(f) {
  if (!is.null(f$uncertainty_failure)) stop(f$uncertainty_failure)
  draw <- function(mean, cov) {
    e <- eigen((cov + t(cov)) / 2, symmetric = TRUE)
    root <- e$vectors %*% diag(sqrt(pmax(e$values, 0)), length(mean))
    stats::setNames(drop(mean + root %*% stats::rnorm(length(mean))),
                    names(mean))
  }
  # A variance the fit cannot bound stays at its estimate, as in the
  # model's draws.
  random <- random_of_parameters(f$psi)
  held <- variance_row_parameters(
    names(poorly_determined_effects(f$psi, f$vpsi, random)), random,
    names(f$psi))
  vpsi <- f$vpsi
  vpsi[held, ] <- 0
  vpsi[, held] <- 0
  list(beta = draw(f$beta, f$vb), psi = draw(f$psi, vpsi))
}

# Rubin's rules over the fits, on the joint vector of fixed effects and
# variance parameters (the two are asymptotically independent within a
# fit; across imputations they may co-vary).
rubin_pool <- function(fits) {
  m <- length(fits)
  est <- do.call(rbind, lapply(fits, function(f) c(f$beta, f$psi)))
  p_b <- length(fits[[1]]$beta)
  within <- Reduce(`+`, lapply(fits, function(f) {
    out <- matrix(0, ncol(est), ncol(est))
    out[seq_len(p_b), seq_len(p_b)] <- f$vb
    idx <- p_b + seq_along(f$psi)
    out[idx, idx] <- f$vpsi
    out
  })) / m
  dimnames(within) <- list(colnames(est), colnames(est))
  mean <- colMeans(est)
  between <- if (m > 1) stats::cov(est) else within * 0
  total <- within + (1 + 1 / m) * between
  r <- (1 + 1 / m) * diag(between) / diag(within)
  df <- if (m > 1) (m - 1) * (1 + 1 / r)^2 else rep(Inf, length(mean))
  df[!is.finite(df)] <- Inf
  list(mean = mean, cov = total, within = within, between = between,
       df = stats::setNames(df, names(mean)), m = m,
       fraction_missing = stats::setNames(
         (r + 2 / (df + 3)) / (r + 1), names(mean)),
       p_beta = p_b)
}

missing_information_warning <- function(pooled) {
  if (pooled$m < 2) return(invisible(NULL))
  fm <- pooled$fraction_missing
  high <- names(fm)[!is.na(fm) & fm > 0.5]
  if (length(high) > 0) {
    warning(warningCondition(sprintf(
      "more than half of the information about %d parameter%s is missing across the %d imputations (Rubin's fraction of missing information above 0.5): %s; their intervals rest on the spread of few imputations: use more imputations",
      length(high), if (length(high) > 1) "s" else "", pooled$m,
      name_list(high, 5)),
      class = c("zentrovaKit_fit_warning", "zentrovaKit_warning"),
      call = NULL, kind = "missing information"))
  }
  invisible(NULL)
}

# Draws from the pooled normal approximation; the parameters in `held`
# (a poorly determined variance's row of the Cholesky factor) stay at
# their estimate, the others are drawn from their own marginal
# distribution.
draw_fit_parameters <- function(pooled, n, held = character(0)) {
  cov <- pooled$cov
  hold <- names(pooled$mean) %in% held
  cov[hold, ] <- 0
  cov[, hold] <- 0
  e <- eigen((cov + t(cov)) / 2, symmetric = TRUE)
  root <- e$vectors %*% diag(sqrt(pmax(e$values, 0)), length(pooled$mean))
  z <- matrix(stats::rnorm(n * length(pooled$mean)), n)
  out <- z %*% t(root) + rep(pooled$mean, each = n)
  colnames(out) <- names(pooled$mean)
  out
}

# Values on the fitting scale to the model's named parameters.
fitting_to_model <- function(values, p_beta, random, outcomes) {
  beta <- values[seq_len(p_beta)]
  psi <- values[-seq_len(p_beta)]
  vc <- variance_components(psi, random, outcomes)
  q <- length(random)
  upper <- which(upper.tri(vc$random_cov, diag = TRUE), arr.ind = TRUE)
  upper <- upper[order(upper[, "col"], upper[, "row"]), , drop = FALSE]
  c(beta,
    stats::setNames(vc$random_cov[upper],
                    sprintf("random_cov[%s,%s]", random[upper[, "row"]],
                            random[upper[, "col"]])),
    stats::setNames(vc$residual_var,
                    sprintf("residual_var[%s]", names(vc$residual_var))))
}

# A marker that is not fitted: a constant mean (a plausible intercept on
# the marker's scale, 500 cells/uL or 10,000 copies/mL, the other
# coefficients 0) and no random effect, so that its measurements have the
# same likelihood at every w.
unfitted_units <- c(cd4 = 500, vl = 1e4)
unfitted_intercept <- function(marker, scales) {
  marker_on_scale(unfitted_units[[marker]], scales[[marker]])
}
unfitted_residual_var <- 1

# How each fit whose estimates the model pools converged: nlme's optimiser
# and its iterations. A fit that nlme does not report converged is an
# error (fit_once()), so every fit here has; the criterion is nlme's
# (lmeControl()'s tolerance on the relative change of the estimates).
fit_convergence <- function(fits, imputation) {
  data.frame(
    fit = seq_along(fits),
    optimiser = vapply(fits, function(f) f$convergence$optimiser,
                       character(1)),
    iterations = vapply(fits, function(f) f$convergence$iterations,
                        integer(1)),
    status = "converged",
    criterion = "nlme: relative change of the estimates below lmeControl()'s tolerance",
    stringsAsFactors = FALSE)
}

build_fitted_model <- function(pooled, sample, fits, cohort, template,
                               outcomes, random, random_structure,
                               imputation, method, fixed_zero, description,
                               not_estimated = NULL, prior = "given") {
  point <- fitting_to_model(pooled$mean, pooled$p_beta, random, outcomes)
  coef <- list(cd4 = template$cd4, vl = template$vl)
  for (m in c("cd4", "vl")) {
    name <- paste0(m, ":", names(coef[[m]]))
    hit <- name %in% names(point)
    coef[[m]][hit] <- point[name[hit]]
    if (!(m %in% outcomes)) {
      coef[[m]][["(Intercept)"]] <- unfitted_intercept(m, template$scales)
    }
  }
  cov <- matrix(0, length(random), length(random),
                dimnames = list(random, random))
  upper <- which(upper.tri(cov, diag = TRUE), arr.ind = TRUE)
  cov[upper] <- point[sprintf("random_cov[%s,%s]", random[upper[, "row"]],
                              random[upper[, "col"]])]
  cov[upper[, 2:1, drop = FALSE]] <- cov[upper]
  var <- c(cd4 = unfitted_residual_var, vl = unfitted_residual_var)
  for (m in outcomes) var[[m]] <- point[[sprintf("residual_var[%s]", m)]]
  draws <- t(apply(sample, 1, fitting_to_model, p_beta = pooled$p_beta,
                   random = random, outcomes = outcomes))
  draws <- matrix(draws, nrow(sample), dimnames = list(NULL, names(point)))
  what <- if (length(outcomes) == 2) "CD4 and viral load" else
    if (outcomes == "cd4") "CD4 only: no viral-load part (viral loads carry no information)" else
      "viral load only: no CD4 part (CD4 counts carry no information)"
  if (is.null(description)) {
    description <- sprintf(
      "fitted to %d seroconverters (%s; %s, %s imputation%s)",
      length(cohort$id), what, method,
      if (imputation == "midpoint") "midpoint" else
        paste(pooled$m, imputation), if (pooled$m > 1) "s" else "")
  }
  model <- infection_model(
    coef$cd4, coef$vl, cov, var, template$survival$coef,
    template$survival$shape, template$survival$time_base,
    template$covariates, template$scales, template$knots,
    template$calendar_origin, description, draws = draws,
    data_range = fitted_data_range(fits, cohort), prior = prior,
    not_estimated = not_estimated)
  model$fit <- list(
    outcomes = outcomes, random = random, random_structure = random_structure,
    imputation = imputation, imputations = pooled$m, method = method,
    fixed_zero = fixed_zero, pooled = pooled,
    n_people = length(cohort$id), n_cd4 = sum(cohort$n_cd4),
    n_vl = sum(cohort$n_vl), interval_years = cohort$upper,
    logLik = vapply(fits, `[[`, numeric(1), "logLik"),
    convergence = fit_convergence(fits, imputation),
    observed = data.frame(
      marker = fits[[1]]$data$marker, time = fits[[1]]$data$t,
      dtime = fits[[1]]$data$dtime, person = fits[[1]]$data$person,
      y = fits[[1]]$data$y,
      fitted = rowMeans(vapply(fits, function(f) as.double(f$fitted),
                               numeric(length(fits[[1]]$fitted)))),
      time_mean = rowMeans(vapply(fits, function(f) f$data$t,
                                  numeric(length(fits[[1]]$data$t)))),
      stringsAsFactors = FALSE))
  structure(model, class = c("fitted_infection_model", "infection_model"))
}
