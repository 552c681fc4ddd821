# The fitted model as one named, checked object: coefficients keyed by term.

#' A fitted infection-time model with named parameters
#'
#' `infection_model()` holds, with names, every parameter that the posterior
#' of the infection time needs: the fixed effects of the CD4 and the
#' viral-load models keyed by term, the covariance of the random effects,
#' the two residual variances, the survival factor that serves as the prior
#' of `w`, the scales of the markers, the levels of the categorical
#' covariates and the knots of the splines. It checks them once, so that a
#' model that would give confident, wrong answers (coefficients in the wrong
#' order, a covariance that is not one, a scale or knot the native library
#' cannot honour) is refused with a message that names the parameter and
#' lists what was expected. [model_terms()] lists the term names a model
#' with given covariates needs; [write_infection_model()] and
#' [read_infection_model()] share a model as a file.
#'
#' @section The two marker models: For a person infected `w` years before
#'   their first positive test, a measurement taken `DTime` years after that
#'   test has the covariates
#'
#'   | variable | meaning | unit |
#'   |---|---|---|
#'   | `time` | time since infection, `DTime + w` | years |
#'   | `log_time` | `log(time + 0.013)` (natural logarithm; the constant keeps it finite at infection) | log years |
#'   | `age_spline` | `Lspline(age - w, c(25, 35, 45))`: the linear spline of the age at infection, 4 columns | years |
#'   | `calendar_spline` | `Lspline(calendar - w, c(16, 22))`: the linear spline of the calendar time at infection in years since `calendar_origin` (2000), 3 columns | years |
#'   | `gender`, `region`, `transmission` | factors with the levels of `covariates`, the first level the reference | |
#'
#'   where `age` and `calendar` are taken at the first positive test. The
#'   CD4 count (on its declared scale, by default the square root of cells
#'   per microlitre) follows the formula
#'
#'   `cd4 ~ time + age_spline + calendar_spline + gender + region +
#'   transmission + time:gender + time:region + time:transmission +
#'   time:age_spline`
#'
#'   and the viral load (by default log10 copies per millilitre)
#'
#'   `vl ~ time + log_time + age_spline + calendar_spline + gender + region +
#'   transmission + time:gender + time:region + time:transmission +
#'   time:age_spline + log_time:gender + log_time:region +
#'   log_time:transmission + log_time:age_spline`
#'
#'   each with a random intercept and slope per person (and a log-time slope
#'   for the viral load) and independent residuals. The coefficient names
#'   are those that [stats::model.matrix()] gives these formulas under
#'   treatment contrasts, so `coef()` of an `lm` or `fixef()` of an `lme4`
#'   fit of them drops in unchanged. With the levels of [example_model]
#'   (gender `Female`, `Male`; region `Europe`, `Africa`; transmission
#'   `Heterosexual`, `MSM`) the terms are:
#'
#'   | term | CD4 | viral load | column holds |
#'   |---|---|---|---|
#'   | `(Intercept)` | 1 | 1 | 1 |
#'   | `time` | 2 | 2 | time since infection, years |
#'   | `log_time` | | 3 | `log(time + 0.013)` |
#'   | `age_spline1` to `age_spline4` | 3-6 | 4-7 | age at infection up to 25, from 25 to 35, from 35 to 45, above 45 (years) |
#'   | `calendar_spline1` to `calendar_spline3` | 7-9 | 8-10 | calendar time at infection (years since 2000) up to 16, from 16 to 22, above 22 |
#'   | `genderMale` | 10 | 11 | 1 for a man |
#'   | `regionAfrica` | 11 | 12 | 1 for region of origin Africa |
#'   | `transmissionMSM` | 12 | 13 | 1 for transmission group MSM |
#'   | `time:genderMale`, `time:regionAfrica`, `time:transmissionMSM` | 13-15 | 14-16 | time times the indicator |
#'   | `time:age_spline1` to `time:age_spline4` | 16-19 | 17-20 | time times each age-spline column |
#'   | `log_time:genderMale`, `log_time:regionAfrica`, `log_time:transmissionMSM` | | 21-23 | log time times the indicator |
#'   | `log_time:age_spline1` to `log_time:age_spline4` | | 24-27 | log time times each age-spline column |
#'
#'   A factor with `k` levels has `k - 1` indicator columns, named by the
#'   variable and the level (`regionAfrica`, `regionAsia`, ...), and so has
#'   each of its products with `time` and `log_time`; a covariate left out
#'   of `covariates` has no columns at all. Names may come in any order, and
#'   an interaction may be written either way round (`genderMale:time` is
#'   `time:genderMale`); every term must be there exactly once.
#'
#' @section Random effects and residuals: `random_cov` is the covariance of
#'   the random effects, with dimnames from `"cd4:(Intercept)"`,
#'   `"cd4:time"` (the CD4 slope in time since infection),
#'   `"vl:(Intercept)"`, `"vl:time"` and `"vl:log_time"` (a subset is
#'   allowed; the order does not matter). `residual_var` holds the residual
#'   variances `cd4` and `vl`, on the markers' scales.
#'
#' @section Checks beyond shapes: A parameter larger than 1e100 in size
#'   overflows the squares and products of the posterior, and one closer to
#'   0 than 2.2e-308 (a subnormal double) keeps too few digits: either is
#'   refused, naming it (draws included). A model that looks implausible on
#'   the scales it declares (a CD4 mean standing for less than 100 or more
#'   than 2025 cells/uL, a viral-load mean for less than 10 or more than
#'   1e7 copies/mL, so that the two blocks look swapped or fitted on
#'   another scale; a Weibull shape outside 0.05 to 20) gives one warning of class `zentrovaKit_implausible_model` where
#'   the model is made (by `infection_model()` or [read_infection_model()]),
#'   never a status of each person estimated with it. The means are taken
#'   at the model's reference point: a person of the reference levels
#'   infected at the middle of the ages and calendar times of the data it
#'   was fitted to (`data_range`; without one, at 35 years in 2010), the
#'   terms in time since infection left out. (The intercept alone is the
#'   mean at age 0 in the year of `calendar_origin`, far from any data.)
#'
#' @section Survival factor (the prior of `w`): The prior density of `w` is
#'   proportional to `exp(-(time_base + w)^shape * exp(x %*% coef))`, a
#'   Weibull proportional-hazards survival function, where `x` holds the
#'   terms of `survival_coef`: `"(Intercept)"`, `"age"` and indicator
#'   columns of the categorical covariates (`"genderMale"`, ...). `"age"` is
#'   the age at infection, `age - w`: the native code moves it with `w`, so
#'   it must be there, and it is stored as the third term (with at least two
#'   other terms).
#'
#' @param cd4,vl Named numeric vectors of the fixed-effect coefficients of
#'   the CD4 and of the viral-load model, named by term (see
#'   [model_terms()]).
#' @param random_cov Covariance matrix of the random effects with dimnames
#'   (see the section "Random effects and residuals").
#' @param residual_var Named numeric vector: the residual variances `cd4`
#'   and `vl`.
#' @param survival_coef Named numeric vector of the survival coefficients.
#' @param survival_shape Weibull shape, `> 0`.
#' @param survival_time_base Time added to `w` in the survival factor,
#'   `>= 0` (years).
#' @param covariates Named list of character vectors: the levels of each of
#'   `gender`, `region` and `transmission` that the model has, the first
#'   level being the reference.
#' @param scales Named character vector: the scale of each marker in the
#'   model, `cd4` (of cells per microlitre) and `vl` (of copies per
#'   millilitre), each one of `"sqrt"`, `"log10"`, `"log"` or `"identity"`.
#' @param knots Named list: the knots of the age spline (`age`, years) and
#'   of the calendar spline (`calendar`, years since `calendar_origin`).
#'   The native library fixes them at 25, 35, 45 and 16, 22; they are
#'   recorded so that a model fitted with other knots is refused.
#' @param calendar_origin The year from whose 1 January calendar time is
#'   counted.
#' @param description Optional free text (where the model comes from).
#' @param draws Optional draws of the model's parameters, which every
#'   estimate from the model then carries (see the section "Draws of the
#'   parameters"): a numeric matrix (or [parameter_draws()] object) with one
#'   row per draw and one column per parameter, named as in that section,
#'   or a list of `mean`, `cov`, `n` and `seed` from which
#'   [parameter_draws()] draws them.
#' @param data_range Optional: the range of the data the marker model was
#'   fitted to, a list of `people` (how many) and `age`, `calendar` and
#'   `time`, each the least and the greatest value among them of the age at
#'   infection (years), the calendar time at infection (years since
#'   `calendar_origin`) and the time since infection of a measurement
#'   (years). [fit_infection_model()] records it; an estimate for a person
#'   whose infection would lie outside it then warns (see the section
#'   "Outside the data" of [estimate_infections()]).
#' @param prior Where the survival factor, the prior of `w`, comes from:
#'   `"given"` (the default: chosen by whoever built the model),
#'   `"fitted"` (to a register, by [fit_delay_prior()]) or `"placeholder"`
#'   (the default exponential prior that [fit_infection_model()] gives a
#'   marker model, which no register backs).
#' @param not_estimated Optional: the levels of each covariate that the data
#'   the marker model was fitted to did not have, a named list such as
#'   `list(gender = "Female")`. Their terms are held at 0, so a person of
#'   such a level is estimated as one of the level the data had.
#' @param x An `infection_model` object.
#' @param ... Ignored.
#' @return An object of class `infection_model`: a list of `cd4`, `vl`
#'   (coefficients in the order of the table above), `random_cov`,
#'   `residual_var`, `survival` (a list of `coef`, `shape`, `time_base`),
#'   `covariates`, `scales`, `knots`, `calendar_origin`, `log_time_offset`
#'   (0.013) and `description`; with draws also `draws`, a
#'   [parameter_draws()] matrix over the model's parameter names; with a
#'   range of the data also `data_range`; with a prior other than
#'   `"given"` also `prior`; with levels not estimated also
#'   `not_estimated`.
#' @section Draws of the parameters: The parameters were estimated with
#'   uncertainty. K draws of them (from their estimates' sampling
#'   distribution, or a posterior sample) make [estimate_infections()] and
#'   [infection_time()] on a register person use the mixture over the draws
#'   described in [infection_time()] (section "Uncertainty in the model"):
#'   the posterior of `w` is proportional to the mean over k of
#'   `p(y | w, theta_k) p(w | theta_k)`, each draw's prior normalised over
#'   the person's range of `w`. The columns are named
#'   `"cd4:<term>"` and `"vl:<term>"` (fixed effects), `"random_cov[<a>,<b>]"`
#'   with `a` before `b` in the order of `random_cov` (the upper triangle,
#'   one name for both triangles), `"residual_var[cd4]"`,
#'   `"residual_var[vl]"`, `"survival:<term>"`, `"survival_shape"` and
#'   `"survival_time_base"`. A draw need not hold every parameter: those it
#'   leaves out keep the model's value. A name the model does not have is
#'   an error that lists it; a covariance `cov` that is not positive
#'   semi-definite is refused; a draw that makes the model invalid (a
#'   random-effects covariance that is not positive semi-definite, a
#'   residual variance or Weibull shape that is not positive, a negative
#'   time base) is refused with its index and the number of such draws,
#'   never dropped silently. The draws are kept in the model file
#'   ([write_infection_model()]).
#' @seealso [example_model], [register_subjects()], [estimate_infections()].
#' @export
#' @examples
#' example_model
#' m <- example_model
#' # Rebuilding it from its parts; the order of the names does not matter.
#' m2 <- infection_model(rev(m$cd4), m$vl, m$random_cov, m$residual_var,
#'                       m$survival$coef, m$survival$shape,
#'                       m$survival$time_base, m$covariates,
#'                       description = m$description)
#' identical(m, m2)
#'
#' # Coefficients of the wrong marker are refused by name:
#' try(infection_model(m$vl, m$cd4, m$random_cov, m$residual_var,
#'                     m$survival$coef, m$survival$shape,
#'                     m$survival$time_base, m$covariates))
#'
#' # 20 draws of the survival shape and the CD4 intercept:
#' cov <- diag(c(0.05, 0.5)^2)
#' dimnames(cov) <- rep(list(c("survival_shape", "cd4:(Intercept)")), 2)
#' md <- infection_model(m$cd4, m$vl, m$random_cov, m$residual_var,
#'                       m$survival$coef, m$survival$shape,
#'                       m$survival$time_base, m$covariates,
#'                       draws = list(mean = c(survival_shape = m$survival$shape,
#'                                             "cd4:(Intercept)" = m$cd4[[1]]),
#'                                    cov = cov, n = 20, seed = 1))
#' md
infection_model <- function(cd4, vl, random_cov, residual_var, survival_coef,
                            survival_shape, survival_time_base, covariates,
                            scales = c(cd4 = "sqrt", vl = "log10"),
                            knots = list(age = c(25, 35, 45),
                                         calendar = c(16, 22)),
                            calendar_origin = 2000, description = NULL,
                            draws = NULL, data_range = NULL,
                            prior = "given", not_estimated = NULL) {
  covariates <- check_covariates(covariates)
  terms <- model_terms(covariates)
  out <- list(
    cd4 = check_coefficients(cd4, terms$cd4, "cd4"),
    vl = check_coefficients(vl, terms$vl, "vl"),
    random_cov = check_random_cov(random_cov),
    residual_var = check_residual_var(residual_var),
    survival = check_survival(survival_coef, survival_shape,
                              survival_time_base, covariates),
    covariates = covariates,
    scales = check_scales(scales),
    knots = check_knots(knots),
    calendar_origin = check_origin(calendar_origin),
    log_time_offset = native_log_time_offset,
    description = check_description(description)
  )
  check_model_magnitudes(out)
  # A model without draws keeps the fields it always had.
  if (!is.null(draws)) out$draws <- check_model_draw_values(draws, out)
  if (!is.null(data_range)) out$data_range <- check_data_range(data_range)
  # Only what differs from a model built by hand is kept, so that such a
  # model has the fields it always had.
  prior <- check_prior_source(prior)
  if (prior != "given") out$prior <- prior
  not_estimated <- check_not_estimated(not_estimated, covariates)
  if (length(not_estimated)) out$not_estimated <- not_estimated
  warn_model_doubts(out)
  structure(out, class = "infection_model")
}

marker_scales <- c("sqrt", "log10", "log", "identity")

categorical_roles <- c("gender", "region", "transmission")

random_effect_names <- c("cd4:(Intercept)", "cd4:time", "vl:(Intercept)",
                         "vl:time", "vl:log_time")


#' Term names of an infection model
#'
#' The names that the coefficient vectors of [infection_model()] must carry
#' for given categorical covariates, in the order of the design columns.
#'
#' @param covariates Named list of level vectors, as for
#'   [infection_model()], or an `infection_model`.
#' @return A list of three character vectors: `cd4`, `vl` (the fixed-effect
#'   terms) and `survival` (the survival terms the model may use besides
#'   `"(Intercept)"` and `"age"`: the indicator columns).
#' @export
#' @examples
#' model_terms(list(gender = c("Female", "Male"),
#'                  region = c("Europe", "Africa", "Asia")))
model_terms <- function(covariates) {
  if (inherits(covariates, "infection_model")) {
    covariates <- covariates$covariates
  } else {
    covariates <- check_covariates(covariates)
  }
  ind <- lapply(categorical_roles, function(role) {
    levels <- covariates[[role]]
    if (is.null(levels)) character(0) else paste0(role, levels[-1])
  })
  names(ind) <- categorical_roles
  indicators <- unlist(ind, use.names = FALSE)
  age <- paste0("age_spline", seq_len(group_widths[["colsAge"]]))
  calendar <- paste0("calendar_spline",
                     seq_len(group_widths[["colsCalendar"]]))
  main <- c(age, calendar, indicators)
  cd4 <- c("(Intercept)", "time", main, paste0("time:", c(indicators, age)))
  vl <- c("(Intercept)", "time", "log_time", main,
          paste0("time:", c(indicators, age)),
          paste0("log_time:", c(indicators, age)))
  list(cd4 = cd4, vl = vl, survival = indicators, indicators = ind)
}

check_covariates <- function(covariates) {
  if (!is.list(covariates) || is.data.frame(covariates) ||
      (length(covariates) > 0 && is.null(names(covariates)))) {
    model_error("covariates must be a named list of level vectors, for ",
                "example list(gender = c(\"Female\", \"Male\")), with names ",
                "from ", name_list(categorical_roles))
  }
  unknown <- setdiff(names(covariates), categorical_roles)
  if (length(unknown) > 0 || anyDuplicated(names(covariates))) {
    model_error("covariates has ",
                if (length(unknown) > 0) paste0("the unknown name \"",
                                                unknown[1], "\"") else
                  "a duplicated name",
                ": expected names from ", name_list(categorical_roles))
  }
  out <- list()
  for (role in intersect(categorical_roles, names(covariates))) {
    levels <- covariates[[role]]
    if (is.factor(levels)) levels <- levels(levels)
    if (!is.character(levels) || length(levels) < 2 || anyNA(levels) ||
        any(levels == "") || anyDuplicated(levels)) {
      model_error("covariates$", role, " must list at least two distinct, ",
                  "non-empty levels, the reference first, not ",
                  if (is.character(levels)) name_list(dQuote(levels, FALSE))
                  else shape_text(levels))
    }
    out[[role]] <- levels
  }
  out
}

# Puts an interaction written the other way round ("genderMale:time") under
# the name model.matrix() gives the documented formula ("time:genderMale").
canonical_term_names <- function(given, expected) {
  key <- function(x) vapply(strsplit(x, ":", fixed = TRUE),
                            function(p) paste(sort(p), collapse = ":"),
                            character(1))
  out <- given
  off <- !(given %in% expected) & grepl(":", given, fixed = TRUE)
  if (any(off)) {
    hit <- match(key(given[off]), key(expected))
    out[off][!is.na(hit)] <- expected[hit[!is.na(hit)]]
  }
  out
}

# A named vector of coefficients in the order of `expected`.
check_coefficients <- function(x, expected, name) {
  if (is.matrix(x) && ncol(x) == 1 && !is.null(rownames(x))) {
    x <- stats::setNames(x[, 1], rownames(x))
  }
  if (!is.numeric(x) || !is.null(dim(x)) || is.object(x)) {
    model_error(name, " must be a named numeric vector of coefficients, not ",
                shape_text(x))
  }
  given <- names(x)
  if (is.null(given) || anyNA(given) || any(given == "")) {
    model_error(name, " must name every coefficient by its term, so that ",
                "the order cannot go wrong; expected the ", length(expected),
                " terms ", name_list(expected, 60))
  }
  given <- canonical_term_names(given, expected)
  dup <- unique(given[duplicated(given)])
  unknown <- setdiff(given, expected)
  missing <- setdiff(expected, given)
  if (length(dup) > 0 || length(unknown) > 0 || length(missing) > 0) {
    problems <- c(
      if (length(missing) > 0) paste0("missing ", name_list(missing, 10)),
      if (length(unknown) > 0) paste0("unknown ", name_list(unknown, 10)),
      if (length(dup) > 0) paste0("duplicated ", name_list(dup, 10)))
    model_error(name, " coefficients: ", paste(problems, collapse = "; "),
                ". Expected the ", length(expected), " terms ",
                name_list(expected, 60))
  }
  x <- stats::setNames(as.double(x), given)[expected]
  bad <- which(!is.finite(x))
  if (length(bad) > 0) {
    model_error(name, " coefficient \"", expected[bad[1]], "\" must be a ",
                "finite number, not ", format(x[[bad[1]]]))
  }
  x
}

check_random_cov <- function(x) {
  if (!is.matrix(x) || !is.numeric(x) || nrow(x) != ncol(x) || nrow(x) < 1) {
    model_error("random_cov must be a square numeric covariance matrix, not ",
                shape_text(x))
  }
  rn <- rownames(x)
  cn <- colnames(x)
  if (is.null(rn) && !is.null(cn)) rn <- cn
  if (is.null(cn) && !is.null(rn)) cn <- rn
  if (is.null(rn) || !identical(rn, cn) || anyDuplicated(rn) ||
      !all(rn %in% random_effect_names)) {
    model_error("random_cov must have the same row and column names, each ",
                "one of ", name_list(dQuote(random_effect_names, FALSE)),
                ", not ", if (is.null(rn)) "none" else
                  name_list(dQuote(union(rn, cn), FALSE)))
  }
  keep <- random_effect_names[random_effect_names %in% rn]
  x <- x[keep, keep, drop = FALSE]
  storage.mode(x) <- "double"
  if (any(!is.finite(x))) model_error("random_cov must hold finite numbers")
  scale <- max(1, abs(x))
  if (any(abs(x - t(x)) > 1e-8 * scale)) {
    model_error("random_cov must be symmetric (it is a covariance matrix)")
  }
  ev <- eigen(x, symmetric = TRUE, only.values = TRUE)$values
  if (min(ev) < -1e-10 * max(1, abs(ev))) {
    model_error("random_cov must be positive semi-definite (it is a ",
                "covariance matrix), but it has the eigenvalue ",
                format(min(ev), digits = 3))
  }
  x
}

check_residual_var <- function(x) {
  if (!is.numeric(x) || length(x) != 2 || is.null(names(x)) ||
      !setequal(names(x), c("cd4", "vl"))) {
    model_error("residual_var must be a numeric vector c(cd4 = , vl = ) of ",
                "the two residual variances, not ", shape_text(x))
  }
  x <- stats::setNames(as.double(x), names(x))[c("cd4", "vl")]
  for (m in names(x)) {
    if (!is.finite(x[[m]]) || x[[m]] <= 0) {
      model_error("residual_var[\"", m, "\"] must be a positive number (a ",
                  "variance), not ", format(x[[m]]))
    }
  }
  x
}

check_model_number <- function(x, name, what) {
  if (!is.numeric(x) || length(x) != 1 || !is.finite(x)) {
    model_error(name, " must be a single finite number (", what, "), not ",
                if (is.numeric(x) && length(x) == 1) format(x) else
                  shape_text(x))
  }
  as.double(x)
}

# Calendar time is counted from the first of January of this year.
check_origin <- function(x) {
  x <- check_model_number(x, "calendar_origin", "a year such as 2000")
  if (x != round(x) || x < 1900 || x > 2100) {
    model_error("calendar_origin must be a whole year between 1900 and ",
                "2100 (calendar time is counted from its 1 January), not ",
                format(x))
  }
  x
}

check_survival <- function(coef, shape, time_base, covariates) {
  allowed <- c("(Intercept)", "age", model_terms(covariates)$survival)
  if (!is.numeric(coef) || !is.null(dim(coef)) || is.null(names(coef))) {
    model_error("survival_coef must be a named numeric vector with names ",
                "from ", name_list(allowed), ", not ", shape_text(coef))
  }
  given <- names(coef)
  unknown <- setdiff(given, allowed)
  if (length(unknown) > 0 || anyDuplicated(given) || !("age" %in% given) ||
      length(given) < 3) {
    model_error("survival_coef: ",
                if (length(unknown) > 0) paste0("unknown ",
                                                name_list(unknown)) else
                if (anyDuplicated(given)) "duplicated names" else
                if (!("age" %in% given)) "\"age\" is missing" else
                  "too few terms",
                ". Expected \"age\" (the age at infection, which the ",
                "native code moves with w) and at least two others from ",
                name_list(allowed))
  }
  coef <- stats::setNames(as.double(coef), given)
  others <- given[given != "age"]
  coef <- coef[c(others[1:2], "age", others[-(1:2)])]
  if (any(!is.finite(coef))) {
    model_error("survival_coef must hold finite numbers")
  }
  shape <- check_model_number(shape, "survival_shape", "the Weibull shape")
  if (shape <= 0) model_error("survival_shape must be positive, not ",
                              format(shape))
  time_base <- check_model_number(time_base, "survival_time_base",
                                  "years added to w")
  if (time_base < 0) model_error("survival_time_base must be >= 0, not ",
                                 format(time_base))
  list(coef = coef, shape = shape, time_base = time_base)
}

check_scales <- function(x) {
  if (!is.character(x) || length(x) != 2 || is.null(names(x)) ||
      !setequal(names(x), c("cd4", "vl"))) {
    model_error("scales must be a character vector c(cd4 = , vl = ), each ",
                "one of ", name_list(dQuote(marker_scales, FALSE)), ", not ",
                shape_text(x))
  }
  x <- x[c("cd4", "vl")]
  for (m in names(x)) {
    if (!(x[[m]] %in% marker_scales)) {
      model_error("scales[\"", m, "\"] is \"", x[[m]], "\", which the ",
                  "package cannot apply: expected one of ",
                  name_list(dQuote(marker_scales, FALSE)))
    }
  }
  x
}

check_knots <- function(x) {
  if (!is.list(x) || !setequal(names(x), names(native_knots))) {
    model_error("knots must be a list of age and calendar knots, ",
                sprintf("list(age = c(%s), calendar = c(%s))",
                        toString(native_knots$age),
                        toString(native_knots$calendar)))
  }
  x <- x[names(native_knots)]
  for (k in names(native_knots)) {
    v <- x[[k]]
    if (!is.numeric(v) || length(v) != length(native_knots[[k]]) ||
        any(abs(v - native_knots[[k]]) > 1e-12)) {
      model_error("knots$", k, " must be ", name_list(native_knots[[k]]),
                  ", the knots the native library fixes, not ",
                  if (is.numeric(v)) name_list(format(v)) else shape_text(v),
                  ": a model fitted with other knots cannot be used")
    }
    x[[k]] <- as.double(v)
  }
  x
}

check_description <- function(x) {
  if (is.null(x)) return("")
  if (!is.character(x) || length(x) != 1 || is.na(x)) {
    model_error("description must be a single string, not ", shape_text(x))
  }
  x
}

# Where the survival factor (the prior of w) comes from: "given" (by whoever
# built the model), "fitted" (to a register by fit_delay_prior()) or
# "placeholder" (the default a marker fit gives, which no register backs).
prior_sources <- c("given", "fitted", "placeholder")

check_prior_source <- function(x) {
  if (is.null(x)) return("given")
  if (!is.character(x) || length(x) != 1 || is.na(x) ||
      !(x %in% prior_sources)) {
    model_error("prior must be one of ", name_list(dQuote(prior_sources,
                                                          FALSE)),
                ", not ", if (is.character(x) && length(x) == 1)
                  dQuote(x, FALSE) else shape_text(x))
  }
  x
}

# The source of a model's prior, "given" for a model that records none.
model_prior_source <- function(model) {
  if (is.null(model$prior)) "given" else model$prior
}

# The levels of each covariate that the data a model was fitted to did not
# have: the model holds their terms at 0, so a person of such a level is
# estimated as one of the reference level (or, for the reference level,
# as one of the only level present).
check_not_estimated <- function(x, covariates) {
  if (is.null(x) || (is.list(x) && length(x) == 0)) return(list())
  if (!is.list(x) || is.data.frame(x) || is.null(names(x)) ||
      !all(names(x) %in% names(covariates)) || anyDuplicated(names(x))) {
    model_error("not_estimated must be a named list of levels of the ",
                "model's covariates (", name_list(names(covariates)),
                "), not ", shape_text(x))
  }
  out <- list()
  for (role in intersect(names(covariates), names(x))) {
    lv <- x[[role]]
    all <- covariates[[role]]
    if (!is.character(lv) || anyNA(lv) || !all(lv %in% all) ||
        anyDuplicated(lv) || length(lv) >= length(all)) {
      model_error("not_estimated$", role, " must list some, not all, of ",
                  "the levels ", name_list(dQuote(all, FALSE)), ", not ",
                  if (is.character(lv)) name_list(dQuote(lv, FALSE)) else
                    shape_text(lv))
    }
    if (length(lv)) out[[role]] <- all[all %in% lv]
  }
  out
}

# The range of the data a model was fitted to: the number of people, and
# the least and greatest age at infection, calendar time at infection
# (years since calendar_origin) and time since infection of a measurement.
data_range_parts <- c("age", "calendar", "time")

check_data_range <- function(x) {
  if (!is.list(x) || is.data.frame(x) ||
      !setequal(names(x), c("people", data_range_parts))) {
    model_error("data_range must be a list of people (a count) and age, ",
                "calendar and time (each the least and the greatest value ",
                "in the data), not ", shape_text(x))
  }
  people <- x[["people"]]
  if (!is.numeric(people) || length(people) != 1 || !is.finite(people) ||
      people < 1 || people != round(people)) {
    model_error("data_range$people must be a whole number of at least 1, ",
                "not ", if (is.numeric(people) && length(people) == 1)
                  format(people) else shape_text(people))
  }
  out <- list(people = as.double(people))
  for (k in data_range_parts) {
    v <- x[[k]]
    if (!is.numeric(v) || length(v) != 2 || !all(is.finite(v)) ||
        v[1] > v[2]) {
      model_error("data_range$", k, " must be two finite numbers, the ",
                  "least and the greatest, not ",
                  if (is.numeric(v)) name_list(format(v)) else shape_text(v))
    }
    out[[k]] <- as.double(v)
  }
  out
}

#' @rdname infection_model
#' @export
print.infection_model <- function(x, ...) {
  cat("Infection-time model")
  if (nzchar(x$description)) cat(":", x$description)
  cat("\n")
  cat(sprintf("  CD4 (%s of cells/uL): %d terms; viral load (%s of copies/mL): %d terms\n",
              x$scales[["cd4"]], length(x$cd4), x$scales[["vl"]],
              length(x$vl)))
  cat(sprintf("  random effects: %s\n", name_list(colnames(x$random_cov))))
  cat(sprintf("  residual variances: CD4 %s, viral load %s\n",
              format(x$residual_var[["cd4"]]),
              format(x$residual_var[["vl"]])))
  cat(sprintf("  survival prior: shape %s, time base %s, terms %s\n",
              format(x$survival$shape), format(x$survival$time_base),
              name_list(names(x$survival$coef))))
  for (role in names(x$covariates)) {
    lv <- x$covariates[[role]]
    cat(sprintf("  %s: %s (reference %s)\n", role, name_list(lv), lv[1]))
  }
  cat(sprintf("  knots: age %s; calendar %s (years since %s)\n",
              name_list(x$knots$age), name_list(x$knots$calendar),
              format(x$calendar_origin)))
  if (!is.null(x$draws)) {
    cat(sprintf("  %d draws of %d parameters: %s\n", nrow(x$draws),
                ncol(x$draws), name_list(colnames(x$draws), 4)))
  }
  if (!is.null(x$data_range)) {
    r <- x$data_range
    f <- function(v) paste(format(v, digits = 3), collapse = " to ")
    cat(sprintf(paste0("  fitted to %d people infected at ages %s, in %s ",
                       "(years since %s), followed up to %s years\n"),
                as.integer(r$people), f(r$age), f(r$calendar),
                format(x$calendar_origin), format(r$time[2], digits = 3)))
  }
  if (!is.null(x$prior)) {
    cat(switch(x$prior,
               fitted = "  prior fitted to a register\n",
               placeholder = paste0("  prior: a placeholder, neither fitted ",
                                    "nor given (see fit_delay_prior())\n")))
  }
  for (role in names(x$not_estimated)) {
    cat(sprintf("  not estimated (no such person in the data): %s %s\n",
                role, name_list(x$not_estimated[[role]])))
  }
  invisible(x)
}

# The last model as_infection_model() checked and what the check gave. A
# register is estimated call after call with one model, and checking it
# again costs more than a small call's people; the comparison is of every
# bit and attribute, so a model edited in any way is checked again.
checked_model <- new.env(parent = emptyenv())

# Checks that an object is a model, re-validating one that was edited by hand.
as_infection_model <- function(model, name = "model") {
  if (identical(model, checked_model$given, num.eq = FALSE,
                single.NA = FALSE, attrib.as.set = FALSE)) {
    return(checked_model$checked)
  }
  if (!inherits(model, "infection_model")) {
    model_error(name, " must be an infection_model (see infection_model() ",
                "and read_infection_model()), not ", shape_text(model))
  }
  if (typeof(model) != "list" || !is.list(model[["survival"]]) ||
      is.data.frame(model[["survival"]])) {
    model_error(name, " is an infection_model that was edited out of shape: ",
                if (typeof(model) != "list") "it is not a list" else
                  paste0("its survival part must be a list of coef, shape ",
                         "and time_base, not ",
                         shape_text(model[["survival"]])))
  }
  part <- function(x, ...) {
    for (p in c(...)) x <- if (is.list(x)) x[[p]] else NULL
    x
  }
  # The doubts about a model were told when it was made. A part edited
  # into a broken object (a dim that lies about its length, say) makes R's
  # own functions fail: that is said with the model's name.
  checked <- tryCatch(withCallingHandlers(
    infection_model(part(model, "cd4"), part(model, "vl"),
                    part(model, "random_cov"), part(model, "residual_var"),
                    part(model, "survival", "coef"),
                    part(model, "survival", "shape"),
                    part(model, "survival", "time_base"),
                    part(model, "covariates"), part(model, "scales"),
                    part(model, "knots"), part(model, "calendar_origin"),
                    part(model, "description"), part(model, "draws"),
                    part(model, "data_range"), part(model, "prior"),
                    part(model, "not_estimated")),
    zentrovaKit_implausible_model = function(w) invokeRestart("muffleWarning")),
    error = function(e) {
      if (inherits(e, "zentrovaKit_error")) stop(e)
      model_error(name, " could not be checked, one of its parts is ",
                  "broken: ", conditionMessage(e))
    })
  checked_model$given <- model
  checked_model$checked <- checked
  checked
}
