# Where a model's prior of w comes from, a prior given by hand, and what estimates from a model say about the parts its data did not back.

#' Give an infection model the prior of the time from infection to diagnosis
#'
#' The survival factor of an [infection_model()] is the prior of `w`, the
#' time from infection to the first positive test. A marker model from
#' [fit_infection_model()] carries a placeholder (an exponential prior with
#' a mean of 5 years that no register backs), and estimates from it warn.
#' There are two ways to a prior that says what it is: fit it to the
#' register with [fit_delay_prior()], or give one here.
#' `set_delay_prior(model, "flat")` gives a flat prior: every `w` between
#' the person's limits is equally likely, so the range is the one the
#' register rules give (the last negative test, `min_age`) and, for
#' people without a last negative test, the cap `upper` of
#' [estimate_infections()], which then states the range (for example
#' `upper = 10`: infected at most 10 years before diagnosis).
#'
#' @section A workflow for a new population: 1. Fit the marker model to the
#'   population's seroconverters with [fit_infection_model()]. 2. Fit the
#'   prior to the register with [fit_delay_prior()] (a register of a few
#'   hundred people determines it; with fewer, or when the register's
#'   markers say little about the time since infection, it stops with an
#'   error of class `zentrovaKit_fit_undetermined_error`), or give one with
#'   `set_delay_prior()`: a flat prior over a stated range, or a Weibull
#'   survival factor from another source. 3. Estimate with
#'   [estimate_infections()]. The example below runs all three on the
#'   package's small synthetic data.
#'
#' @param model An [infection_model()].
#' @param survival `"flat"`, or a list of `coef` (named as the survival
#'   coefficients of [infection_model()]), `shape` and `time_base`.
#' @param description Optional text saying where the prior comes from,
#'   added to the model's description.
#' @return The model with that survival factor, its prior marked
#'   `"given"`, and without draws of the survival parameters (the draws of
#'   the marker parameters stay).
#' @seealso [fit_delay_prior()], [infection_model()].
#' @export
#' @examples
#' # A flat prior: every w between the person's limits equally likely.
#' flat <- set_delay_prior(example_model, "flat",
#'                         description = "flat prior over at most 10 years")
#' flat$survival
#' est <- estimate_infections(example_people[1:5, ], example_measurements,
#'                            flat, upper = 10)
#' est[, c("id", "infection_date", "infection_earliest", "infection_latest")]
#'
#' \donttest{
#' # The workflow for a new population: a marker model from seroconverters
#' # (here the synthetic register's people, with a last negative test
#' # made up), then the prior from the register, or the flat one.
#' set.seed(2)
#' sero <- example_people
#' sero$last_negative <- sero$first_positive - sample(200:700, nrow(sero))
#' markers <- suppressWarnings(fit_infection_model(
#'   sero, example_measurements, imputation = "midpoint",
#'   random = c("cd4:(Intercept)", "vl:(Intercept)"), draws = 20, seed = 1,
#'   fixed_zero = c("cd4:calendar_spline3", "vl:calendar_spline3")))
#' markers$prior          # "placeholder": estimates from it warn
#' # The prior from the register; where the register cannot determine it
#' # (as this small one, whose seroconverters were made up, cannot), the
#' # error says so and a prior is given by hand instead.
#' model <- tryCatch(
#'   fit_delay_prior(markers, example_people, example_measurements,
#'                   draws = 20, seed = 1),
#'   zentrovaKit_fit_undetermined_error = function(e) {
#'     message(conditionMessage(e))
#'     set_delay_prior(markers, "flat", description = "at most 10 years")
#'   })
#' model$prior            # "fitted", or "given" for the flat one
#' est <- estimate_infections(example_people[1:5, ], example_measurements,
#'                            model, upper = 10)
#' }
set_delay_prior <- function(model, survival = "flat", description = NULL) {
  model <- as_infection_model(model)
  if (identical(survival, "flat")) {
    coef <- model$survival$coef
    coef[] <- 0
    coef[["(Intercept)"]] <- flat_prior_log_hazard
    survival <- list(coef = coef, shape = 1, time_base = 0)
    what <- "a flat prior of w"
  } else {
    if (!is.list(survival) || is.data.frame(survival) ||
        !setequal(names(survival), c("coef", "shape", "time_base"))) {
      model_error("survival must be \"flat\" or a list of coef, shape and ",
                  "time_base (see infection_model()), not ",
                  shape_text(survival))
    }
    what <- "a prior of w given by hand"
  }
  if (!is.null(description)) check_description(description)
  draws <- model$draws
  if (!is.null(draws)) {
    keep <- !startsWith(colnames(draws), "survival")
    draws <- if (any(keep)) unclass(draws)[, keep, drop = FALSE]
  }
  text <- paste0(if (nzchar(model$description))
    paste0(model$description, "; "), what,
    if (!is.null(description)) paste0(" (", description, ")"))
  infection_model(model$cd4, model$vl, model$random_cov, model$residual_var,
                  survival$coef, survival$shape, survival$time_base,
                  model$covariates, model$scales, model$knots,
                  model$calendar_origin, text, draws = draws,
                  data_range = model$data_range, prior = "given",
                  not_estimated = model$not_estimated)
}

# The log hazard of the flat prior: over 100 years its survival factor
# falls by less than 1e-11, far below the accuracy of any integral of it.
flat_prior_log_hazard <- -30

# The warnings of a run of estimates about what its model's data did not
# back, given once per run: a placeholder prior, and the people (of
# `people`, a table or list with the covariates' columns and `id`) of a
# level that the marker model's data did not have.
model_use_warnings <- function(model, people) {
  if (identical(model$prior, "placeholder")) {
    warning(warningCondition(paste0(
      "the model's prior of the time from infection to diagnosis is a ",
      "placeholder, neither fitted to a register nor given (",
      "fit_infection_model() gives a marker model an exponential prior ",
      "with a mean of 5 years): the estimates and their intervals rest on ",
      "it, and can be far too wide or off. Fit the prior to the register ",
      "with fit_delay_prior(), or give one with set_delay_prior() (a flat ",
      "prior over a stated range, say)"),
      class = c("zentrovaKit_placeholder_prior_warning",
                "zentrovaKit_warning"),
      call = NULL, kind = "placeholder prior"))
  }
  for (role in names(model$not_estimated)) {
    v <- people[[role]]
    if (is.null(v)) next
    lv <- model$not_estimated[[role]]
    hit <- !is.na(v) & as.character(v) %in% lv
    if (!any(hit)) next
    ids <- people[["id"]]
    warning(warningCondition(paste0(
      sum(hit), " of the ", length(v), " people have a ", role, " (",
      name_list(dQuote(lv, FALSE)), ") that none of the seroconverters ",
      "the marker model was fitted to had: its terms are held at 0 (not ",
      "estimated), so they are estimated as people of the level that the ",
      "seroconverters had",
      if (!is.null(ids)) paste0(": ", name_list(ids[hit], 10))),
      class = c("zentrovaKit_not_estimated_warning", "zentrovaKit_warning"),
      call = NULL, kind = "level not estimated", covariate = role,
      levels = lv, people = sum(hit)))
  }
  invisible(NULL)
}
