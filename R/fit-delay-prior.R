# Fitting the prior of w (the survival factor) to a register by maximising its marginal likelihood under a given marker model.

#' Fit the prior of the time from infection to diagnosis to a register
#'
#' The prior of `w`, the time from infection to the first positive test, is
#' the model's survival factor `S(w) = exp(-(time_base + w)^shape *
#' exp(x_w %*% coef))`, normalised over each person's range of `w`. How long
#' people stay undiagnosed differs between countries, years and testing
#' practice, and a register's own markers carry information about it:
#' `fit_delay_prior()` estimates `shape` and `coef` by maximising the
#' register's marginal likelihood under the marker model,
#'
#'   `sum_i log integral_0^U_i p(y_i | w) S(w) dw - log integral_0^U_i S(w) dw`,
#'
#' the sum over people of the log normalising constant of each person's
#' posterior with the prior normalised over the person's limits `[0, U_i]`
#' (see [register_subjects()] for the limits). This is the quantity that
#' [infection_time()] reports as `log_constant` for a model with one draw.
#'
#' @section What the prior means and assumes: `S(w)` has the form of the
#'   survival function of a Weibull proportional-hazards model of the time
#'   from infection to diagnosis: the chance of still being undiagnosed `w`
#'   years after infection, with a hazard that grows (`shape > 1`) or falls
#'   (`shape < 1`) with time and is multiplied by `exp(coef)` for each term
#'   (`"age"` is the age at infection, which moves with `w`). As a prior,
#'   `p(w)` proportional to `S(w)` over `[0, U_i]` is the distribution of the
#'   time since infection among people infected and not yet diagnosed when
#'   infections have occurred at a constant rate: it assumes that
#'   infections were spread evenly over calendar time in the years before
#'   each diagnosis (no epidemic growth or decline, which would make recent
#'   or old infections more common than the prior says), that the time to
#'   diagnosis depends on the covariates only through the terms of `coef`
#'   (calendar time is not one of them: testing practice is taken as the
#'   same over the years the register covers), that people are independent
#'   and that the register selects nobody by their `w` beyond their limits.
#'   The fitted parameters are the ones under which the register's markers
#'   are most probable; with few markers per person they are determined
#'   mostly by the shape of the prior over the limits, and the standard
#'   errors show it.
#'
#' @section How it is computed: One pass estimates every person once with
#'   the current prior (in blocks of people on futures, as
#'   [estimate_infections()] does, so [future::plan()] decides where). Each estimate's
#'   partition, the panels on which its posterior is integrated, gives nodes
#'   and weights on which the marginal likelihood of any other prior is the
#'   same sum reweighted by the ratio of the two priors, which is smooth in
#'   `w`; the prior's own normalisation over `[0, U_i]` is a 15-point
#'   Gauss-Kronrod sum on 24 panels. The marginal likelihood is maximised
#'   over `coef` and `log(shape)` by L-BFGS-B with its analytic gradient,
#'   within a box around the pass's prior (each term may change the hazard
#'   by a factor of up to `e^2` over its spread in the register, the shape
#'   by a factor of 2), since the nodes of a pass serve priors near its
#'   own. That maximum is only a prediction, which is poor far from the
#'   pass's prior: a new pass at it gives the true marginal likelihood
#'   there. A trust region decides: the step is taken when its true gain
#'   is at least a quarter of the predicted one (and the box doubles, up
#'   to 4 times its first size, when the step reached the box's edge and
#'   gained at least three quarters of the prediction); otherwise the step
#'   is refused and the box shrinks by 4. The fit has converged when the
#'   maximum on the nodes of the current prior lies inside its box and
#'   predicts a gain below `tol` over the current prior's true value.
#'   `delay_fit$convergence` records the status, the passes, the
#'   criterion and each step's predicted and true gain (`trace`), and
#'   `summary()` shows them. The standard errors come
#'   from the Hessian at the maximum (differences of the analytic gradient),
#'   on the scale of `coef` and `log(shape)`; the draws are drawn from the
#'   normal approximation on that scale, so every drawn shape is positive.
#'   By default the marker model is taken at its point estimate, and its
#'   own uncertainty is not carried into the prior's standard errors; with
#'   `marker_uncertainty = TRUE` it is: for each draw of the model's marker
#'   parameters, one more pass over the register gives the gradient under
#'   that draw, and one Newton step from the fit the maximum under it. Each
#'   draw of the prior is then that draw's maximum plus the prior's own
#'   noise, so a marker draw and the prior drawn with it belong together
#'   (a steeper CD4 decline goes with a different prior), and the standard
#'   errors add the spread of those maxima. `time_base` stays as it is.
#'
#' @section Convergence: An optimisation on a pass's nodes that does not
#'   converge is an error of class `zentrovaKit_fit_convergence_error`.
#'   When the register cannot determine the prior the fit ends with an
#'   error of class `zentrovaKit_fit_undetermined_error` (a
#'   `zentrovaKit_fit_error`) that says so and what to do: no convergence
#'   within `passes` passes, no step that gains what its prediction said
#'   down to a box 1/256 of the first (a likelihood that keeps rising
#'   towards a flat prior, as with few people or markers that say little
#'   about the time since infection), or a Hessian that is not positive
#'   definite (a term with too little variation, a shape on its boundary).
#'   Give a prior by hand then ([set_delay_prior()]; for example a flat
#'   one over a stated range), drop survival terms, or use a larger
#'   register. A shape that the register determines poorly (a standard
#'   error of its logarithm above 0.5: its 95% interval spans more than a
#'   factor of 7) gives a warning of class
#'   `zentrovaKit_fit_undetermined_warning`. A survival term of an
#'   indicator that is the same for every register person (`genderMale`
#'   in a register of men only: the intercept's column) cannot be
#'   estimated and keeps its value (`delay_fit$held`; no standard error
#'   in [tidy()][tidy.fitted_infection_model]). With `marker_uncertainty = TRUE`, a draw of
#'   the marker parameters whose Newton step moves the prior beyond the
#'   box of a pass has its maximum found as the fit's own, by passes under
#'   that draw from the fit (each maximising within its box); a draw whose
#'   maximum is not found within `passes` such passes is far from the
#'   marker model's fit, and stops the fit with that error (look at the
#'   marker model's warnings). A person the register rules refuse, or whose
#'   posterior cannot be normalised, stops the fit with an error that names
#'   them: the prior is never fitted silently on a subset.
#'
#' @param model An [infection_model()], typically from
#'   [fit_infection_model()]; its survival factor is the starting point.
#' @param people,measurements The register, as for [register_subjects()].
#' @param draws Number of draws of the fitted prior; by default as many as
#'   the model's draws (which they join, column by column) or 100.
#' @param seed Optional seed (a whole number) for the draws.
#' @param passes Most passes over the register (at least 1), the first
#'   included.
#' @param tol Gain of the log marginal likelihood, predicted on the nodes of
#'   the current prior, below which the fit has converged.
#' @param rel.tol Relative accuracy of each person's normalising constant.
#' @param chunk_size Number of people per chunk sent to a worker.
#' @param marker_uncertainty Whether to carry the uncertainty of the marker
#'   model (its draws) into the prior; costs one pass over the register per
#'   draw of the model. Without it the prior's standard errors and
#'   intervals leave out that uncertainty, and for an estimated marker
#'   model they are too narrow to report: [tidy()][tidy.fitted_infection_model]
#'   and `summary()` then warn (see their section "Intervals").
#' @param control A list passed to [stats::optim()] as its `control`.
#' @param ... The register rules of [register_subjects()].
#' @return The model, with the fitted survival factor, draws of it (beside
#'   the model's own draws of the marker parameters, if any), class
#'   `c("fitted_infection_model", "infection_model")` and an element
#'   `delay_fit`: the estimates and their covariance on the fitting scale,
#'   the log marginal likelihood of each pass, the number of people and the
#'   optimiser's counts. [summary()][summary.fitted_infection_model] and
#'   [tidy()][tidy.fitted_infection_model] show it.
#' @seealso [fit_infection_model()], [infection_time()] (section
#'   "Uncertainty in the model").
#' @export
#' @examples
#' \donttest{
#' m <- fit_delay_prior(example_model, example_people, example_measurements,
#'                      draws = 20, seed = 1)
#' summary(m)
#' }
fit_delay_prior <- function(model, people, measurements, draws = NULL,
                            seed = NULL, passes = 12L, tol = 0.01,
                            rel.tol = 1e-6, chunk_size = 100L,
                            marker_uncertainty = FALSE, control = list(),
                            ...) {
  was_fitted <- inherits(model, "fitted_infection_model")
  marker_fit <- if (was_fitted) model$fit
  model <- as_infection_model(model)
  passes <- check_count(passes, "passes", 1)
  if (!is.numeric(tol) || length(tol) != 1 || !is.finite(tol) || tol <= 0) {
    fit_error("input", "tol must be a single positive number, not ",
              shape_text(tol))
  }
  n_draws <- if (is.null(draws)) {
    if (is.null(model$draws)) 100L else nrow(model$draws)
  } else check_count(draws, "draws", 2)
  if (!is.null(model$draws) && n_draws != nrow(model$draws)) {
    fit_error("input", "draws must be ", nrow(model$draws), ", the number ",
              "of the model's own draws, which the prior's draws join")
  }
  if (!isTRUE(marker_uncertainty) && !isFALSE(marker_uncertainty)) {
    fit_error("input", "marker_uncertainty must be TRUE or FALSE, not ",
              shape_text(marker_uncertainty))
  }
  if (!is.list(control)) {
    fit_error("input", "control must be a list of optim() settings, not ",
              shape_text(control))
  }
  rules <- register_rule_arguments(...)
  tables <- read_once(people, measurements, rules)
  surv <- model$survival
  theta <- c(surv$coef, log_shape = log(surv$shape))
  held <- constant_survival_terms(model, tables$people)
  started <- Sys.time()
  settled <- settle_prior(function(th) point_model(model, th), theta,
                          names(surv$coef), tables, rules, rel.tol,
                          chunk_size, passes, tol, control, held = held)
  theta <- settled$theta
  objective <- settled$objective
  history <- settled$history
  width <- settled$width
  opt <- settled$opt
  free <- !(names(theta) %in% held)
  on_free <- function(f) function(v) {
    th <- theta
    th[free] <- v
    f(th)
  }
  hessian <- stats::optimHess(theta[free], on_free(objective$value),
                              function(v) on_free(objective$gradient)(v)[free])
  ev <- eigen(hessian, symmetric = TRUE, only.values = TRUE)$values
  if (!all(is.finite(ev)) || min(ev) <= 1e-10 * max(abs(ev))) {
    fit_error("undetermined", "the register does not determine every ",
              "parameter of the prior: the Hessian of its marginal ",
              "likelihood is not positive definite (smallest eigenvalue ",
              format(min(ev), digits = 3), "); drop a survival term, give ",
              "more people, or give a prior with set_delay_prior()")
  }
  cov <- matrix(0, length(theta), length(theta),
                dimnames = list(names(theta), names(theta)))
  inv <- solve(hessian)
  cov[free, free] <- (inv + t(inv)) / 2
  shape_se <- sqrt(cov[["log_shape", "log_shape"]])
  if (shape_se > poor_shape_se) {
    z <- stats::qnorm(0.975) * shape_se
    warning(warningCondition(sprintf(paste0(
      "the register determines the shape of the prior poorly: its 95%% ",
      "interval is %s to %s (a factor of %s), with %d people; the ",
      "estimates rest on a prior that is barely the register's. Fit it ",
      "to a larger register, or give one with set_delay_prior()"),
      format(exp(theta[["log_shape"]] - z), digits = 3),
      format(exp(theta[["log_shape"]] + z), digits = 3),
      format(exp(2 * z), digits = 3), nrow(tables$people)),
      class = c("zentrovaKit_fit_undetermined_warning",
                "zentrovaKit_fit_warning", "zentrovaKit_warning"),
      call = NULL, kind = "prior undetermined", shape_se = shape_se))
  }
  centres <- matrix(theta, n_draws, length(theta), byrow = TRUE)
  marker_cols <- if (!is.null(model$draws))
    colnames(model$draws)[!startsWith(colnames(model$draws), "survival")]
  if (marker_uncertainty && length(marker_cols) > 0) {
    shifts <- marker_shifts(model, marker_cols, theta, cov, tables, rules,
                            rel.tol, chunk_size, width, passes, tol,
                            control, held)
    check_marker_shifts(shifts, passes)
    centres <- centres + shifts
  }
  conditional <- cov
  cov <- cov + stats::cov(centres) * (n_draws > 1)
  sample <- with_seed(seed, {
    e <- eigen(conditional, symmetric = TRUE)
    root <- e$vectors %*% diag(sqrt(pmax(e$values, 0)), length(theta))
    z <- matrix(stats::rnorm(n_draws * length(theta)), n_draws)
    z %*% t(root) + centres
  })
  colnames(sample) <- names(theta)
  prior_draws <- cbind(
    sample[, names(surv$coef), drop = FALSE],
    survival_shape = exp(sample[, "log_shape"]))
  colnames(prior_draws) <- c(paste0("survival:", names(surv$coef)),
                             "survival_shape")
  old <- model$draws
  all_draws <- if (is.null(old)) prior_draws else
    cbind(unclass(old)[, !(colnames(old) %in% colnames(prior_draws)),
                       drop = FALSE], prior_draws)
  out <- infection_model(
    model$cd4, model$vl, model$random_cov, model$residual_var,
    theta[names(surv$coef)], exp(theta[["log_shape"]]), surv$time_base,
    model$covariates, model$scales, model$knots, model$calendar_origin,
    model$description, draws = all_draws, data_range = model$data_range,
    prior = "fitted", not_estimated = model$not_estimated)
  if (!is.null(marker_fit)) out$fit <- marker_fit
  out$delay_fit <- list(
    estimate = theta, cov = cov, logLik = history[length(history)],
    passes = history, n_people = nrow(tables$people),
    marker_uncertainty = marker_uncertainty && length(marker_cols) > 0,
    convergence = settled$convergence, held = held, counts = opt$counts, seconds = as.numeric(Sys.time() - started,
                                              units = "secs"))
  structure(out, class = c("fitted_infection_model", "infection_model"))
}

# The maximum of the register's marginal likelihood over theta for the
# marker model that `at(theta)` gives, by a trust region on the true
# objective. A pass estimates everyone under at(theta); its nodes give the
# marginal likelihood of any prior near theta (reweighted by the ratio of
# the priors), which is maximised within a box around theta (a factor of
# e^2 in the hazard for a change of each term by its spread, a factor of 2
# in the shape, times `scale`). That maximum is a prediction: a pass at it
# gives the true value there. A step whose true gain is at least a quarter
# of the predicted one is taken (and the box grows where the step reached
# its edge and the prediction held well); any other is refused and the box
# shrinks by 4. The fit has converged when the maximum on the nodes of the
# current centre lies inside its box and predicts a gain below `tol`.
# `nodes`, if given, are those of a pass under at(theta) already made.
settle_prior <- function(at, theta, terms, tables, rules, rel.tol,
                         chunk_size, passes, tol, control, nodes = NULL,
                         held = character(0)) {
  if (is.null(nodes)) {
    nodes <- register_pass(at(theta), tables, rules, rel.tol, chunk_size)
  }
  objective <- delay_objective(nodes, terms, theta)
  value <- -objective$value(theta)
  history <- value
  trace <- list()
  scale <- 1
  status <- NULL
  n_passes <- 1L
  repeat {
    width <- scale * stats::setNames(c(2 / pmax(1, objective$spread),
                                       log(2)), names(theta))
    width[held] <- 0
    opt <- stats::optim(theta, objective$value, objective$gradient,
                        method = "L-BFGS-B", lower = theta - width,
                        upper = theta + width,
                        control = utils::modifyList(list(maxit = 1000,
                                                         factr = 10),
                                                    control))
    if (!(opt$convergence %in% c(0L, 51L))) {
      fit_error("convergence", "the marginal likelihood of the register ",
                "was not maximised on the nodes of pass ", n_passes,
                " (optim code ", opt$convergence,
                if (!is.null(opt$message)) paste0(": ", opt$message), ")")
    }
    predicted <- -opt$value - value
    at_edge <- any(abs(opt$par - theta) > 0.999 * width)
    if (!at_edge && predicted < tol) {
      status <- "converged"
      break
    }
    if (n_passes >= passes) break
    cand_nodes <- register_pass(at(opt$par), tables, rules, rel.tol,
                                chunk_size)
    n_passes <- n_passes + 1L
    cand <- delay_objective(cand_nodes, terms, opt$par)
    cand_value <- -cand$value(opt$par)
    actual <- cand_value - value
    ratio <- if (predicted > 0) actual / predicted else NA_real_
    accepted <- is.finite(actual) && actual > 0 && isTRUE(ratio > 0.25)
    trace[[length(trace) + 1]] <- data.frame(
      pass = n_passes, predicted_gain = predicted, actual_gain = actual,
      accepted = accepted, box = scale)
    if (accepted) {
      theta <- opt$par
      objective <- cand
      nodes <- cand_nodes
      value <- cand_value
      history <- c(history, value)
      if (at_edge && ratio > 0.75) scale <- min(4, 2 * scale)
    } else {
      scale <- scale / 4
      if (scale < 1 / 256) break
    }
  }
  trace <- if (length(trace)) do.call(rbind, trace) else
    data.frame(pass = integer(0), predicted_gain = numeric(0),
               actual_gain = numeric(0), accepted = logical(0),
               box = numeric(0))
  if (is.null(status)) {
    what <- if (scale < 1 / 256) {
      paste0("no step gained what the marginal likelihood on its nodes ",
             "predicted, down to a box 1/256 of the first")
    } else {
      paste0("it did not converge within ", passes, " passes over the ",
             "register")
    }
    fit_error("undetermined", "the fit of the prior did not settle: ",
              what, " (log marginal likelihoods of the accepted passes ",
              name_list(format(history, digits = 8), 6),
              "; last predicted gain ", format(predicted, digits = 3),
              if (at_edge) ", at the edge of its box", "). The register ",
              "may not determine the prior (too few people, or markers ",
              "that say little about the time since infection, so that ",
              "the likelihood keeps rising towards a flat prior): give ",
              "one with set_delay_prior() (for example \"flat\" with a ",
              "stated cap upper), drop survival terms, or raise passes")
  }
  list(theta = theta, objective = objective, history = history,
       width = width, opt = opt, nodes = nodes,
       convergence = list(status = status, passes = n_passes,
                          criterion = sprintf(paste0(
                            "the maximum on the nodes of the last pass lies ",
                            "inside its box and predicts a gain of %s, ",
                            "below tol = %s"), format(predicted, digits = 2),
                            format(tol)),
                          trace = trace))
}

# The shift of the prior's maximum under each draw of the marker
# parameters: one Newton step, -H^-1 g_k, with g_k the gradient of the
# negated log marginal likelihood at theta on a pass under draw k. Where
# that step leaves the box that a pass serves (`width` around theta), one
# step cannot follow the maximum so far (it missed it by a factor of 5 in
# a check), and the maximum under the draw is found as the fit's own, by
# passes under it from theta; a draw whose maximum is not found gets a
# row of NA.
marker_shifts <- function(model, marker_cols, theta, cov, tables, rules,
                          rel.tol, chunk_size, width = NULL, passes = 6L,
                          tol = 0.01, control = list(),
                          held = character(0)) {
  draws <- unclass(model$draws)[, marker_cols, drop = FALSE]
  terms <- names(model$survival$coef)
  # A point on the way may look implausible; only the end is judged.
  at_draw <- function(k) function(th) withCallingHandlers(
    model_at_draw(model, draws[k, ], th),
    zentrovaKit_implausible_model = function(w) invokeRestart("muffleWarning"))
  t(vapply(seq_len(nrow(draws)), function(k) {
    nodes <- register_pass(at_draw(k)(theta), tables, rules, rel.tol,
                           chunk_size)
    step <- -drop(cov %*% delay_objective(nodes, terms, theta)$gradient(theta))
    if (is.null(width) || all(abs(step) <= width)) return(step)
    settled <- tryCatch(
      settle_prior(at_draw(k), theta, terms, tables, rules, rel.tol,
                   chunk_size, passes, tol, control, nodes, held),
      zentrovaKit_fit_error = function(e) NULL)
    if (is.null(settled)) rep(NA_real_, length(theta)) else
      unname(settled$theta - theta)
  }, numeric(length(theta))))
}

# A marker draw under which the prior's maximum could not be followed
# (see marker_shifts()) stops the fit: the drawn priors would be
# extrapolations (a draw of a marker model with a variance hundreds of
# times its estimate moved the intercept of the hazard by 20, a factor of
# e^20, and no survival factor could then be normalised).
check_marker_shifts <- function(shifts, passes) {
  far <- which(!stats::complete.cases(shifts))
  if (length(far) == 0) return(invisible(NULL))
  fit_error("convergence", "under ", length(far), " of the model's ",
            nrow(shifts), " draws of its marker parameters (draw",
            if (length(far) > 1) "s", " ", name_list(far, 10), ") the ",
            "prior's maximum was not found within ", passes, " passes ",
            "over the register under each: those draws are far ",
            "from the marker model's fit, so its uncertainty cannot be ",
            "carried into the prior; look at the marker model's draws and ",
            "warnings (a variance the data cannot bound?), or fit with ",
            "marker_uncertainty = FALSE")
}

# The model (no draws) with the marker parameters of one draw and the
# survival parameters theta.
model_at_draw <- function(model, values, theta) {
  p <- model_parameters(model)
  p[names(values)] <- values
  cd4 <- stats::setNames(p[paste0("cd4:", names(model$cd4))], names(model$cd4))
  vl <- stats::setNames(p[paste0("vl:", names(model$vl))], names(model$vl))
  re <- colnames(model$random_cov)
  upper <- which(upper.tri(model$random_cov, diag = TRUE), arr.ind = TRUE)
  d <- model$random_cov
  d[upper] <- p[sprintf("random_cov[%s,%s]", re[upper[, "row"]],
                        re[upper[, "col"]])]
  d[upper[, 2:1, drop = FALSE]] <- d[upper]
  residual <- c(cd4 = p[["residual_var[cd4]"]], vl = p[["residual_var[vl]"]])
  point_model(infection_model(
    cd4, vl, d, residual, model$survival$coef, model$survival$shape,
    model$survival$time_base, model$covariates, model$scales, model$knots,
    model$calendar_origin, model$description), theta)
}

# The model at its point estimate (no draws) with the survival parameters
# theta (coefficients, then log shape).
point_model <- function(model, theta) {
  coef <- theta[names(model$survival$coef)]
  infection_model(model$cd4, model$vl, model$random_cov, model$residual_var,
                  coef, exp(theta[["log_shape"]]),
                  model$survival$time_base, model$covariates, model$scales,
                  model$knots, model$calendar_origin, model$description)
}

# The survival terms of indicators that are the same for every person of
# the register (a register of men only: genderMale is 1 for all, the
# intercept's column), which it cannot estimate: they keep their value.
# A person whose level is unknown counts as varying.
constant_survival_terms <- function(model, people) {
  terms <- setdiff(names(model$survival$coef), c("(Intercept)", "age"))
  held <- character(0)
  for (role in names(model$covariates)) {
    v <- people[[role]]
    if (is.null(v) || anyNA(v)) next
    v <- as.character(v)
    for (lv in model$covariates[[role]][-1]) {
      term <- paste0(role, lv)
      if (term %in% terms && length(unique(v == lv)) == 1) {
        held <- c(held, term)
      }
    }
  }
  held
}

# The standard error of the log shape above which the register is said to
# determine the shape poorly: a 95% interval spanning more than a factor of
# 7 (e^(2 * 1.96 * 0.5)).
poor_shape_se <- 0.5

# Gauss-Kronrod 15-point nodes on [-1, 1] and their weights.
gk15_nodes <- local({
  x <- c(0.991455371120812639206854697526329, 0.949107912342758524526189684047851,
         0.864864423359769072789712788640926, 0.741531185599394439863864773280788,
         0.586087235467691130294144845693013, 0.405845151377397166906606412076961,
         0.207784955007898467600689403773245)
  w <- c(0.022935322010529224963732008058970, 0.063092092629978553290700663189204,
         0.104790010322250183839876322541518, 0.140653259715525918745189590510238,
         0.169004726639267902826583426598550, 0.190350578064785409913256402421014,
         0.204432940075298892414161999234649)
  list(x = c(-x, 0, rev(x)),
       w = c(w, 0.209482141084727828012999174891714, rev(w)))
})

# One pass over the register: every person estimated with the model, and
# what the marginal likelihood of another prior needs of them, as flat
# vectors (delay_nodes_chunk()) with `person` numbering the register's rows.
register_pass <- function(model, tables, rules, rel.tol, chunk_size) {
  p <- tables$people
  m <- tables$measurements
  n <- nrow(p)
  if (!is.numeric(chunk_size) || length(chunk_size) != 1 ||
      is.na(chunk_size) || chunk_size < 1) {
    fit_error("input", "chunk_size must be a whole number of people >= 1, ",
              "not ", shape_text(chunk_size))
  }
  # The subjects as register_subjects() builds them (its dense residual
  # covariances included), with the rules of the whole register.
  settings <- register_settings(model, rules$markers,
                                rules$vl_detection_limit,
                                rules$vl_below_limit, rules$min_age,
                                rules$upper, rules$earliest_date,
                                rules$today, rules$window,
                                rules$level_weights)
  settings$level_weights <- register_level_weights(settings$model, p,
                                                   rules$level_weights)
  # The prior is fitted to every person's posterior as it is: no person is
  # held against the range of the marker model's data here (those flags are
  # for the estimates' rows, and a flag's warning would fail the person).
  settings$data_range <- NULL
  # What infection_time() asks of the summariser for a register person with
  # the default level, limits filled in per person.
  checked <- check_settings(0, 1, 0.95, rel.tol, "rel.tol")
  checked$grid_size <- 2
  native_settings <- summary_settings(checked)
  # Blocks of whole chunks go to the workers as for the estimates, each
  # with only its people's measurements.
  rows_of <- person_rows(p, m)
  dup <- duplicated_ids(p$id)
  results <- batch_blocks(n, function(i) {
    list(people = frame_rows(p, i), measurements = frame_rows(m, rows_of(i)))
  }, function(step) {
    delay_pass_worker(settings, dup, native_settings, rel.tol,
                      as.integer(chunk_size), step)
  }, min_block = 500, max_block = 10000, unit = as.integer(chunk_size))
  nodes <- bind_nodes(results)
  failed <- which(!is.na(nodes$error))
  if (length(failed) > 0) {
    msg <- nodes$error[failed]
    fit_error("data", length(failed), " of the ", n, " people of the ",
              "register have no estimate, and the prior is not fitted ",
              "silently on the others: ",
              paste(utils::head(msg, 5), collapse = "; "),
              if (length(failed) > 5) sprintf("; ... and %d more",
                                              length(failed) - 5))
  }
  nodes
}

# Built here so that the closure a worker receives carries the settings and
# the progressor, not the register's tables. A worker splits its block into
# chunks of chunk_size people (the unit of the rules and of the progress)
# and sends back the block's nodes.
delay_pass_worker <- function(settings, dup, native_settings, rel.tol,
                              chunk_size, step) {
  force(settings)
  force(dup)
  force(native_settings)
  force(rel.tol)
  force(chunk_size)
  force(step)
  function(block) {
    chunks <- register_chunks(block$people, block$measurements, chunk_size)
    bind_nodes(lapply(chunks, function(chunk) {
      out <- delay_nodes_chunk(chunk, settings, dup, native_settings, rel.tol)
      step(amount = nrow(chunk$people))
      out
    }))
  }
}

# The chunks' nodes one after the other, each chunk's people numbered on
# from the last.
bind_nodes <- function(chunks) {
  size <- vapply(chunks, function(ch) length(ch$log_constant), integer(1))
  before <- cumsum(size) - size
  join <- function(name) unlist(lapply(chunks, .subset2, name),
                                use.names = FALSE)
  list(x = join("x"), weight = join("weight"),
       person = unlist(lapply(seq_along(chunks), function(k)
         chunks[[k]]$person + before[k]), use.names = FALSE),
       log_constant = join("log_constant"),
       covariates = do.call(rbind, lapply(chunks, .subset2, "covariates")),
       time_base = join("time_base"), lower = join("lower"),
       upper = join("upper"), error = join("error"))
}

# The nodes and weights of the posteriors of one chunk's people, built by
# the register's rules from the chunk's vectors as for the estimates: x,
# weight and person (its position in the chunk) by node; log_constant,
# covariates (a row each), time_base, the limits lower and upper, and the
# error that leaves a person without them (NA for none) by person. The
# summariser is called directly for a person without draws; a person whose
# summary is not finite or raises a condition, or who has draws, is
# estimated by infection_time(), which says why.
delay_nodes_chunk <- function(chunk, settings, dup, native_settings,
                              rel.tol) {
  # The rows' doubts are no concern of the fit (as for register_subjects()).
  built <- suppressWarnings(for_each_person(chunk$people, chunk$measurements,
                                            settings, dup))
  message <- attr(built, "columns")$message
  n <- length(built)
  k <- length(settings$model$survival$coef)
  nodes <- vector("list", n)
  error <- rep(NA_character_, n)
  for (i in seq_len(n)) {
    s <- built[[i]]$subject
    if (is.null(s)) {
      error[i] <- paste0(message[i])
      next
    }
    if (is.null(attr(s, "draws"))) {
      limits <- attr(s, "limits")
      native_settings$lower <- limits[["lower"]]
      native_settings$upper <- limits[["upper"]]
      est <- tryCatch(subject_summary(s, native_settings),
                      error = identity)
      # A limit's piled mass does not matter here, so neither limit counts
      # as flagged.
      if (quiet_estimate(est, 0, FALSE)) {
        nodes[[i]] <- partition_nodes(
          list(panels = est$panels, coefficients = est$coefficients),
          est$logConstant, s, c(lower = limits[["lower"]],
                                upper = limits[["upper"]]))
        next
      }
    }
    nodes[[i]] <- person_nodes(s, chunk$people$id[i], rel.tol)
    if (is.character(nodes[[i]])) {
      error[i] <- nodes[[i]]
      nodes[i] <- list(NULL)
    }
  }
  ok <- which(is.na(error))
  nodes <- nodes[ok]
  by_person <- function(name, size = 1L) {
    out <- matrix(NA_real_, n, size)
    if (length(ok) > 0) {
      out[ok, ] <- matrix(unlist(lapply(nodes, .subset2, name),
                                 use.names = FALSE), ncol = size, byrow = TRUE)
    }
    if (size == 1L) drop(out) else out
  }
  limits <- by_person("limits", 2L)
  list(x = unlist(lapply(nodes, .subset2, "x"), use.names = FALSE),
       weight = unlist(lapply(nodes, .subset2, "weight"), use.names = FALSE),
       person = rep(ok, vapply(nodes, function(r) length(r$x), integer(1))),
       log_constant = by_person("log_constant"),
       covariates = matrix(by_person("covariates", k), n, k),
       time_base = by_person("time_base"), lower = limits[, 1],
       upper = limits[, 2], error = error)
}

# The nodes of one person's posterior by infection_time() (without the
# model's draws, at the person's own limits), or the text of the condition
# that leaves the person without them. Mass piled at a limit is what the
# prior and the data say here, not a fault.
person_nodes <- function(subject, id, rel.tol) {
  fit <- tryCatch(
    withCallingHandlers(
      infection_time(subject, rel.tol = rel.tol, draws = NULL, grid.size = 2),
      zentrovaKit_limit_warning = function(w) invokeRestart("muffleWarning")),
    error = function(e) e, warning = function(w) w)
  if (inherits(fit, "condition")) {
    return(paste0("person ", dQuote(id, FALSE), ": ", conditionMessage(fit)))
  }
  posterior_nodes(fit, subject)
}

# Nodes x of a posterior's partition with weights summing to 1 (the
# normalised density times the Kronrod weight), the log normalising
# constant, the survival covariates and the limits.
posterior_nodes <- function(fit, subject) {
  partition_nodes(fit$partition, fit$log_constant, subject, fit$limits)
}

# posterior_nodes() from the summariser's partition (panels and
# coefficients), log normalising constant and limits.
partition_nodes <- function(part, log_constant, subject, limits) {
  panels <- part$panels
  g <- gk15_nodes
  half <- (panels[, "b"] - panels[, "a"]) / 2
  mid <- (panels[, "b"] + panels[, "a"]) / 2
  x <- as.double(rep(mid, each = 15) + rep(half, each = 15) * g$x)
  weight <- partition_density(part, x) * as.double(outer(g$w, half))
  # The time base of a person whose origin moved back before the first
  # positive test includes the move.
  list(log_constant = log_constant, x = x, weight = weight / sum(weight),
       covariates = as.double(subject$survCovariates),
       time_base = subject$survTimeBase, limits = limits)
}

# The log marginal likelihood of the register (negated, for optim) and its
# gradient as functions of theta, on the nodes of one pass (register_pass(),
# whose people come one after another). The sums over the nodes are native
# (_zentrovaKit_DelayLogLikelihood); here the nodes are laid out for it once.
delay_objective <- function(nodes, terms, base) {
  n <- length(nodes$log_constant)
  k <- length(terms)
  age <- match("age", terms)
  who <- nodes$person
  x <- nodes$x
  cov <- nodes$covariates
  # The prior's own normalisation: 24 panels, finer near 0, the same nodes
  # on [0, 1] for everyone.
  breaks <- (0:24 / 24)^2
  g <- gk15_nodes
  unit_x <- as.double(outer(g$x + 1, diff(breaks) / 2) +
                        rep(breaks[-25], each = 15))
  unit_w <- as.double(outer(g$w, diff(breaks) / 2))
  # The nodes' weights are those of the posterior under the pass's prior:
  # divided by its S(x), exp(-(time_base + x)^shape exp(eta)).
  eta <- drop(cov %*% base[seq_len(k)])[who]
  if (!is.na(age)) eta <- eta - base[[age]] * x
  h_base <- (nodes$time_base[who] + x)^exp(base[[k + 1]]) * exp(eta)
  inputs <- list(x = as.double(x), log_weight = log(nodes$weight) + h_base,
                 start = c(0L, cumsum(tabulate(who, n))),
                 log_constant = as.double(nodes$log_constant),
                 covariates = matrix(as.double(cov), n, k),
                 time_base = as.double(nodes$time_base),
                 lower = as.double(nodes$lower),
                 upper = as.double(nodes$upper), unit_x = unit_x,
                 unit_w = unit_w,
                 age = if (is.na(age)) 0L else as.integer(age))
  # optim() asks for the value and then the gradient at the same point:
  # one native call gives both.
  last <- NULL
  at <- function(theta) {
    if (!is.null(last) && identical(last$theta, theta)) return(last)
    out <- native_delay_log_likelihood(inputs, theta)
    last <<- list(theta = theta, value = out[[1]],
                  gradient = attr(out, "gradient"))
    last
  }
  list(value = function(theta) {
    v <- -at(theta)$value
    if (!is.finite(v)) 1e300 else v
  }, gradient = function(theta) -at(theta)$gradient,
  spread = apply(cov, 2, stats::sd))
}
