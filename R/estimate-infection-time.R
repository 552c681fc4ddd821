# infection_time(): the normalised posterior of one person, summarised,
# with its print() and summary().

#' Estimate when a person was infected
#'
#' Normalises the posterior density of `w`, the time from infection to the
#' origin of the person's measurement times, over `[lower, upper]` and
#' summarises it: the mode, mean, sd, median, the equal-tailed interval and
#' the highest-posterior-density (HPD) region at `level`, with the
#' normalising constant. `prob_infected_before()` gives the posterior
#' probability that the infection happened more than `t` before the origin.
#'
#' @section The normalisation: One native call does the whole estimate. It
#'   works on the logarithm of the density (the log-likelihood minus the
#'   cumulative hazard), rescaled by its maximum before exponentiating, so
#'   that neither underflow nor overflow can make a healthy posterior
#'   degenerate, whatever the number of measurements. It locates the mode
#'   first, from the log density, and the scale of the peak, then integrates
#'   with adaptive 15-point Gauss-Kronrod rules, split where the density has
#'   kinks (where the age or calendar time at infection, `Age - w` or
#'   `Calendar - w` of a measurement, crosses a spline knot) and at graded
#'   distances from the mode, refining the panel with the largest error
#'   until the summed error estimate is below `rel.tol` times the integral.
#'   At most `max.evaluations` evaluations are spent; a warning says when
#'   that was not enough. Quantiles, probabilities, the HPD region and the
#'   plotted density all come from the polynomials through the nodes of the
#'   same panels, scaled to their integrals, so they agree with the
#'   constant. The constant is reported as its logarithm, `log_constant`
#'   (`constant` is its exponential, which may underflow to 0 for a person
#'   with many measurements although the estimate is sound).
#'
#'   The native [IntegratePostW()], whose fixed absolute tolerance of about
#'   1.2e-4 makes it coarse for integrals near 1e-10, is run beside it only
#'   with `native = TRUE`.
#'
#' @section The limits of w: By default the upper limit of `w` is the
#'   person's own, as in every front door of the package: their age at the
#'   origin (the `Age` of their measurement rows) minus `min_age`, the
#'   youngest plausible age at infection (12 years), so that
#'   `infection_time(s)` and `infection_times(list(s))` agree. Mass piled at
#'   that limit is what the model and the data say and gives no warning. A
#'   number `upper` is a cap on it, chosen by the user: the limit is then the
#'   smaller of the two, and mass piled at the cap gives a warning. With
#'   `min_age = NULL` there is no age limit and the limits are `[lower,
#'   upper]`, for which `upper` must be given. A register person
#'   ([register_subjects()]) brings its own limits (also the last negative
#'   test), used when `lower` and `upper` are not given.
#'
#'   Why an upper limit at all: `w` has no natural upper bound in the
#'   model, and the survival factor that serves as its prior need not be
#'   integrable over `[0, Inf)`: with a positive age coefficient,
#'   `exp(c_w %*% survCoefs)` falls as `w` grows (the age at infection
#'   `age - w` falls with it), and for large enough `w` it outweighs the
#'   polynomial growth of `(survTimeBase + w)^survShape`, so the factor
#'   climbs back towards 1. A finite upper limit is therefore part of the
#'   model, and the time since the earliest plausible exposure is the one
#'   the person's data imply. Untreated HIV infection leads to AIDS-defining
#'   illness in a median of about ten years; with the synthetic model's
#'   coefficients (`data-raw/model.R` in the package sources), 0.1% of the
#'   posterior mass of [example_subject] (34 years old) lies beyond 20
#'   years, so its estimate over its own limit, 22 years, differs from one
#'   over `[0, 20]` (`upper = 20, min_age = NULL`, the default of earlier
#'   versions) only in the fourth digit.
#'
#' @section Uncertainty in the model: The model's parameters `theta` (fixed
#'   effects, random-effects covariance, residual variances, survival
#'   factor) are estimates. Given K draws `theta_1, ..., theta_K` from their
#'   uncertainty ([parameter_draws()]), `draws` makes every summary come
#'   from the posterior of `w` with `theta` integrated out:
#'
#'   `p(w | y) = integral p(w | y, theta) p(theta | fit) dtheta`
#'   `  proportional to  integral p(y | w, theta) p(w | theta) p(theta) dtheta`
#'   `  ~ (1 / K) sum_k p(y | w, theta_k) p(w | theta_k)`.
#'
#'   Here `p(w | theta_k)` is the prior density of `w` under draw k, a proper
#'   density over `[lower, upper]`: the survival factor `S_k(w)` divided by
#'   its own integral `Z_k` over `[lower, upper]` (computed for each draw by
#'   adaptive quadrature, on the log scale). The normalisation matters: the
#'   unnormalised factors `S_k` would give more weight to draws whose
#'   survival parameters put more prior mass in the range, for that reason
#'   alone, and averaging each draw's normalised posterior instead would
#'   drop the weight `p(y | theta_k)` with which the person's own data favour
#'   some draws over others. The mixture density is evaluated on the log
#'   scale, `log p(w | y) = c + log-sum-exp_k(log p(y | w, theta_k) +
#'   log S_k(w) - log Z_k) - log K`, all draws at each offset in one native
#'   pass: the designs, which depend only on `w` and the person, are built
#'   once per offset and shared, and each draw's factorisations of its
#'   covariances are made once. The summariser then treats it exactly as a
#'   single posterior (mode, moments, quantiles, both intervals, `P(w > t)`,
#'   the grid), and `log_constant` becomes the log of the marginal
#'   likelihood `(1 / K) sum_k integral p(y | w, theta_k) p(w | theta_k) dw`,
#'   which no longer includes the prior's mass. With K identical draws every
#'   summary but the constant equals the one without draws; without draws
#'   nothing changes. `native = TRUE` still integrates the point estimate.
#'
#' @section Warnings: A posterior that is numerically unsafe to report gives
#'   a warning of class `zentrovaKit_degenerate_posterior` (and
#'   `zentrovaKit_warning`); the summaries are then `NA` where they cannot be
#'   computed:
#'
#'   * the density is 0 at every offset evaluated, its logarithm `-Inf`:
#'     the data are impossible under the model;
#'   * the density is `NaN` or infinite at some offset;
#'   * the refinement stopped at `max.evaluations` above `rel.tol`;
#'   * the log density is so large in magnitude at its maximum (the data
#'     far from the model) that its rounding alone makes `rel.tol`
#'     unreachable;
#'   * the mass is piled at a limit (class `zentrovaKit_limit_warning` as
#'     well): the density at `upper`, or at `lower` when `lower > 0`, is at
#'     least 10% of its maximum, so the limit cuts off posterior mass and
#'     drives the summaries. `lower = 0` is the natural limit (an infection
#'     cannot follow the origin) and a density that is high there is not
#'     flagged. The warning's field `side` says which limit;
#'     [infection_times()] drops it where the upper limit is the person's
#'     own rather than a cap.
#'
#'   A register subject of a model that records the range of its data
#'   ([fit_infection_model()]) gives a warning of class
#'   `zentrovaKit_extrapolation_warning` for each of the age at infection,
#'   the date of infection and the time since infection outside whose range
#'   its posterior puts at least half of its mass (fields `covariate` and
#'   `prob_outside`; see the section "Outside the data" of
#'   [estimate_infections()]). The summaries are given; they rest on the
#'   model's form beyond its data.
#'
#' @param subject A [subject_posterior()] object, or a list of the fourteen
#'   model inputs (such as [example_subject]), which is validated first.
#' @param lower Lower limit of `w` in years, finite, `>= 0`.
#' @param upper `NULL` (the default) for the person's own limit, or a
#'   single finite number of years `> lower`: a cap on it, or with
#'   `min_age = NULL` the upper limit itself. See [infection_time()],
#'   section "The limits of w".
#' @param level Probability of the interval and of the HPD region.
#' @param rel_tol Relative accuracy of the normalising constant.
#' @param interval Which interval `$interval` holds: `"equal-tailed"` (the
#'   quantiles at `(1 - level) / 2` and `(1 + level) / 2`) or `"hpd"` (the
#'   shortest region of that probability; when it has two pieces,
#'   `$interval` spans both and `$hpd` lists them). Both are always
#'   computed and stored (`$equal_tailed`, `$hpd`).
#' @param native Whether to run [IntegratePostW()] over the same range too
#'   (stored as `$native`).
#' @param max_evaluations Most density evaluations to spend: the first pass
#'   (the mode search and one 15-point panel between kinks) always runs, and
#'   refinement stops before a split would go beyond this number.
#' @param grid_size Number of equally spaced offsets in `$grid`, which also
#'   holds the ends and midpoints of the integration panels.
#' @param rel.tol,max.evaluations,grid.size The earlier names of `rel_tol`,
#'   `max_evaluations` and `grid_size`; they still work (giving both
#'   spellings of one argument is an error).
#' @param min_age The youngest plausible age at infection in years (12 by
#'   default, as in [infection_times()] and [register_subjects()]): the
#'   upper limit is the person's age at the origin minus `min_age`, or
#'   `upper` if that is smaller. `NULL` for no age limit: the limits are
#'   then `[lower, upper]`.
#' @param draws Optional draws of the model's parameters, a
#'   [parameter_draws()] object or a numeric matrix with one row per draw
#'   and columns named as by [subject_parameters()]; see the section
#'   "Uncertainty in the model". The result then has `draws`, their number.
#'   A register person ([register_subjects()]) whose model carries draws
#'   ([infection_model()]) uses them by default; `draws = NULL` leaves them
#'   out.
#' @param x An `infection_time` object.
#' @param t Numeric vector of times (years before the origin).
#' @param probs Numeric vector of probabilities.
#' @param names Whether to name the quantiles ("2.5%", ...).
#' @param object An `infection_time` object.
#' @param digits Significant digits to print.
#' @param ... Ignored.
#' @return `infection_time()`: an object of class `infection_time`, a list
#'   with `mode`, `mean`, `sd`, `median`, `interval` (a named vector
#'   `lower`, `upper`, as chosen by the argument `interval`),
#'   `interval_type`, `equal_tailed`, `hpd` (a matrix of the HPD region's
#'   pieces, columns `lower` and `upper`), `hpd_mass` (its probability),
#'   `level`, `limits`, `log_constant` (the logarithm of the integral of the
#'   unnormalised density over `[lower, upper]`), `constant` (its
#'   exponential), `error_estimate` (the estimated relative error of the
#'   integral), `rel.tol`, `evaluations` (the number of density
#'   evaluations), `converged`, `status` (0 converged, 1 evaluation limit
#'   reached, 2 density 0 everywhere, 3 not finite, 4 converged to the
#'   accuracy that rounding allows, coarser than `rel.tol`), `edge_density` (the
#'   density at the two limits relative to its maximum), `grid` (a data
#'   frame of offsets `w`, the normalised `density` and the `cdf`),
#'   `native` (`NULL` unless `native = TRUE`), `warnings` and `partition`,
#'   the panels that the quantiles and probabilities are computed from.
#'
#'   `prob_infected_before()`: a numeric vector as long as `t`, the
#'   posterior probability that `w > t`, that is, that the infection happened
#'   more than `t` years before the origin. For a migrant, with `t` the time
#'   from arrival to the origin, it is the probability of infection before
#'   arrival. It is 1 for `t` below `lower` and 0 above `upper`.
#'
#'   `quantile()`: the posterior quantiles of `w`. `summary()`: an object
#'   that prints the estimates with the log normalising constant and its
#'   error estimate, and the probabilities of infection more than 1, 2 and
#'   5 years before the origin.
#' @seealso [infection_times()] for many subjects, [plot.infection_time()].
#' @importFrom stats quantile
#' @export
#' @examples
#' fit <- infection_time(example_subject)
#' fit
#' summary(fit)
#' quantile(fit, c(0.1, 0.5, 0.9))
#' # Probability that the infection happened more than 1, 2 or 5 years
#' # before the first positive test:
#' prob_infected_before(fit, c(1, 2, 5))
#' # The shortest 95% region instead of the equal-tailed interval:
#' infection_time(example_subject, interval = "hpd")
infection_time <- function(subject, lower = 0, upper = NULL, level = 0.95,
                           rel_tol = 1e-8,
                           interval = c("equal-tailed", "hpd"),
                           native = FALSE, max_evaluations = 20000,
                           grid_size = 201, min_age = 12,
                           draws = NULL, rel.tol = NULL,
                           max.evaluations = NULL, grid.size = NULL) {
  rel_tol <- renamed_argument(rel_tol, rel.tol, missing(rel_tol), "rel_tol",
                              "rel.tol")
  max_evaluations <- renamed_argument(max_evaluations, max.evaluations,
                                      missing(max_evaluations),
                                      "max_evaluations", "max.evaluations")
  grid_size <- renamed_argument(grid_size, grid.size, missing(grid_size),
                                "grid_size", "grid.size")
  # Checked once: a subject made by subject_posterior() or the register
  # path carries the proof and is not checked again.
  subject <- as_subject(subject)
  # A register person carries its own limits of w (see register_subjects()).
  own <- attr(subject, "limits")
  if (missing(lower) && !is.null(own)) lower <- own[["lower"]]
  if (missing(upper) && !is.null(own)) upper <- own[["upper"]]
  # Its own limits already hold the register's min_age.
  if (missing(min_age) && !is.null(own)) min_age <- NULL
  # ... and the draws of its model's parameters, if the model has them.
  if (missing(draws)) draws <- attr(subject, "draws")
  limits <- person_limits(subject, lower, upper, min_age)
  if (natural_register_limit(subject, limits$upper)) limits$capped <- FALSE
  settings <- check_settings(lower, limits$upper, level, rel_tol$value,
                             rel_tol$name)
  interval <- match.arg(interval)
  if (!is.logical(native) || length(native) != 1 || is.na(native)) {
    input_error("native must be TRUE or FALSE, not ", shape_text(native))
  }
  settings$max_evaluations <- check_count(max_evaluations$value,
                                          max_evaluations$name, 100)
  settings$grid_size <- check_count(grid_size$value, grid_size$name, 2)
  fit <- estimate_w(subject, settings, limits$capped, interval, draws,
                    native = native)
  for (cond in fit$conditions) warning(cond)
  fit$conditions <- NULL
  fit
}

# The estimate of a validated subject over checked settings (the limits,
# level, rel.tol, max_evaluations and grid_size): infection_time() checks
# them for one person, a batch once for all. `capped` says whether the
# upper limit is a cap the user chose (so mass piled there is flagged).
# The conditions to raise are left in $conditions; with times `t`, the
# native P(w > t) is in $prob_above. A batch that made the summariser's
# call itself passes its result (a list, or the error it raised) as `est`.
estimate_w <- function(subject, settings, capped, interval = "equal-tailed",
                       draws = NULL, native = FALSE, t = numeric(0),
                       est = NULL) {
  # A covariance that does not factorise is reported with its offset.
  explain <- function(e) {
    explain_subject_failure(e, subject, settings$lower, settings$upper)
  }
  if (is.null(est)) {
    native_settings <- summary_settings(settings, t)
    est <- if (is.null(draws)) {
      tryCatch(subject_summary(subject, native_settings), error = explain)
    } else {
      inputs <- subject_draws(subject, draws)
      tryCatch(subject_mixture_summary(subject, native_settings, inputs),
               error = function(e) {
                 explain_draws_failure(e, subject, inputs, settings$lower,
                                       settings$upper)
               })
    }
  } else if (inherits(est, "error")) {
    explain(est)
  }
  fit <- own_limit_policy(infection_time_object(est, settings, interval,
                                               extreme_inputs(subject)),
                          capped)
  if (!is.null(draws)) fit$draws <- nrow(draws)
  # A posterior that reaches where the marker model is extrapolated.
  if (!is.null(fit$partition)) {
    far <- range_conditions(subject, attr(subject, "data_range"),
                            fit$limits,
                            function(t) partition_cdf(fit$partition, t))
    fit$conditions <- c(fit$conditions, far)
    fit$warnings <- c(fit$warnings,
                      vapply(far, conditionMessage, character(1)))
  }
  # The summariser's P(w > t) at the times asked for, where it has an
  # estimate (a batch asks for its `before` and arrival times).
  if (length(t) > 0) {
    fit$prob_above <- if (is.null(fit$partition)) rep(NA_real_, length(t))
      else est$probAbove
  }
  fit$nobs <- c(cd4 = nrow(subject$cd4Data), vl = nrow(subject$vlData))
  fit$origin <- attr(subject, "origin")
  if (native) {
    fit$native <- tryCatch(
      subject_integral(subject, settings$lower, settings$upper),
      error = explain)
  }
  fit
}

# The settings of the native summariser from checked settings and the
# times `t` at which it gives P(w > t).
summary_settings <- function(settings, t = numeric(0)) {
  list(lower = settings$lower, upper = settings$upper,
       level = settings$level, relTol = settings$rel.tol, t = as.double(t),
       gridSize = settings$grid_size %||% 201,
       maxEvaluations = settings$max_evaluations %||% 20000)
}

# The infection_time object from the summariser's list, with the conditions
# to raise (kept in $warnings as text).
# `cause` names an input that can explain figures that are not finite.
infection_time_object <- function(est, settings, interval, cause = "") {
  limits <- c(lower = settings$lower, upper = settings$upper)
  ok <- est$status %in% c(0L, 1L, 4L)
  # A summary that says it converged but holds figures that are not
  # finite (parameters so extreme that the density overflowed) has none.
  figures <- c(est$mode, est$mean, est$median, est$interval, est$logConstant,
               if (is.data.frame(est$grid)) unlist(est$grid, use.names = FALSE))
  if (ok && !all(is.finite(figures))) {
    fit <- infection_time_object(list(status = 3L,
                                      evaluations = est$evaluations,
                                      notFiniteAt = c(w = NA, value = NaN)),
                                 settings, interval, cause)
    fit$conditions <- list(degenerate_condition(paste0(
      "the estimate holds figures that are not finite (its constant is ",
      format(est$logConstant), " on the log scale); no summaries", cause)))
    fit$warnings <- vapply(fit$conditions, conditionMessage, character(1))
    return(fit)
  }
  fit <- list(mode = NA_real_, mean = NA_real_, sd = NA_real_,
              median = NA_real_,
              interval = c(lower = NA_real_, upper = NA_real_),
              level = settings$level, interval_type = interval,
              equal_tailed = c(lower = NA_real_, upper = NA_real_),
              hpd = matrix(NA_real_, 1, 2,
                           dimnames = list(NULL, c("lower", "upper"))),
              hpd_mass = NA_real_,
              limits = limits, constant = NA_real_,
              log_constant = NA_real_, error_estimate = NA_real_,
              rel.tol = settings$rel.tol, evaluations = est$evaluations,
              converged = est$status %in% c(0L, 4L), status = est$status,
              edge_density = c(lower = NA_real_, upper = NA_real_),
              grid = NULL, native = NULL, warnings = character(0),
              partition = NULL)
  class(fit) <- "infection_time"
  conditions <- list()
  if (ok) {
    fit[c("mode", "mean", "sd", "median")] <-
      est[c("mode", "mean", "sd", "median")]
    fit$equal_tailed <- est$interval
    fit$hpd <- est$hpd
    fit$hpd_mass <- est$hpdMass
    fit$interval <- if (interval == "hpd") {
      c(lower = min(est$hpd[, "lower"]), upper = max(est$hpd[, "upper"]))
    } else {
      est$interval
    }
    fit$log_constant <- est$logConstant
    fit$constant <- exp(est$logConstant)
    fit$error_estimate <- est$errorEstimate
    fit$edge_density <- est$edgeDensity
    fit$grid <- est$grid
    fit$partition <- list(panels = est$panels,
                          coefficients = est$coefficients)
    conditions <- limit_conditions(fit$edge_density, limits)
    if (est$status == 1L) {
      conditions <- c(conditions, list(degenerate_condition(sprintf(
        "the adaptive integration stopped after %d density evaluations with an estimated relative error of %.2g, above rel.tol = %.2g",
        as.integer(est$evaluations), est$errorEstimate, settings$rel.tol))))
    }
    if (est$status == 4L) {
      conditions <- c(conditions, list(degenerate_condition(sprintf(
        "the log posterior density is about %s at its maximum, so its rounding limits the relative accuracy of the estimate to about %.2g, above rel.tol = %.2g: the data are far from the model",
        format(est$logMax, digits = 3), est$accuracyLimit,
        settings$rel.tol))))
    }
  } else if (est$status == 2L) {
    fit$log_constant <- -Inf
    fit$constant <- 0
    conditions <- list(degenerate_condition(sprintf(
      "the posterior density is 0 at all %d offsets evaluated in [%s, %s] (its logarithm is -Inf): the data are impossible under the model at every offset; no summaries",
      as.integer(est$evaluations), format(limits[["lower"]]),
      format(limits[["upper"]]))))
  } else {
    conditions <- list(degenerate_condition(sprintf(
      "the posterior density is not finite at w = %s (log density %s); no summaries%s",
      format(est$notFiniteAt[["w"]], digits = 6),
      format(est$notFiniteAt[["value"]]), cause)))
  }
  fit$warnings <- vapply(conditions, conditionMessage, character(1))
  fit$conditions <- conditions
  fit
}

degenerate_condition <- function(msg) {
  warningCondition(msg, class = c("zentrovaKit_degenerate_posterior",
                                  "zentrovaKit_warning"), call = NULL,
                   kind = "degenerate posterior")
}

#' @rdname infection_time
#' @export
prob_infected_before <- function(x, t) {
  if (!inherits(x, "infection_time")) {
    input_error("x must be an infection_time object (from infection_time()), ",
                "not ", shape_text(x))
  }
  if (!is.numeric(t)) {
    input_error("t must be a numeric vector of years before the origin, ",
                "not ", shape_text(t))
  }
  if (is.null(x$partition)) return(rep(NA_real_, length(t)))
  1 - partition_cdf(x$partition, as.double(t))
}

#' @rdname infection_time
#' @export
quantile.infection_time <- function(x, probs = c(0.025, 0.25, 0.5, 0.75,
                                                 0.975),
                                    names = TRUE, ...) {
  if (!is.numeric(probs) || any(!is.na(probs) & (probs < 0 | probs > 1))) {
    input_error("probs must be probabilities between 0 and 1")
  }
  if (!is.logical(names) || length(names) != 1 || is.na(names)) {
    input_error("names must be TRUE or FALSE, not ", shape_text(names))
  }
  out <- if (is.null(x$partition)) rep(NA_real_, length(probs)) else
    partition_quantile(x$partition, probs)
  if (names && length(probs) > 0) {
    names(out) <- paste0(formatC(100 * probs, format = "fg", width = 1,
                                 digits = max(2L, getOption("digits"))), "%")
  }
  out
}

#' @rdname infection_time
#' @export
print.infection_time <- function(x, digits = 3, ...) {
  f <- function(v) format(v, digits = digits)
  cat(sprintf("Infection time: w = years from infection to the origin, over [%s, %s]\n",
              f(x$limits[["lower"]]), f(x$limits[["upper"]])))
  if (!is.null(x$draws)) {
    cat(sprintf("  averaged over %d draws of the model's parameters\n",
                x$draws))
  }
  if (is.na(x$median)) {
    cat("  no estimate: the posterior is degenerate\n")
    for (msg in x$warnings) cat("  ", msg, "\n", sep = "")
    return(invisible(x))
  }
  kind <- if (identical(x$interval_type, "hpd")) "HPD interval" else
    "interval"
  cat(sprintf("  median %s, mode %s, mean %s; %s%% %s %s to %s\n",
              f(x$median), f(x$mode), f(x$mean),
              format(100 * x$level), kind, f(x$interval[["lower"]]),
              f(x$interval[["upper"]])))
  if (nrow(x$hpd) > 1) {
    cat(sprintf("  the %s%% HPD region has %d pieces: %s\n",
                format(100 * x$level), nrow(x$hpd),
                paste(sprintf("[%s, %s]", f(x$hpd[, "lower"]),
                              f(x$hpd[, "upper"])), collapse = " and ")))
  }
  if (inherits(x$origin, "Date")) print_dates(x)
  for (msg in x$warnings) cat("  Warning: ", msg, "\n", sep = "")
  invisible(x)
}

#' @rdname infection_time
#' @export
summary.infection_time <- function(object, ...) {
  pct <- format(100 * object$level)
  hpd <- object$hpd
  est <- data.frame(
    estimate = c("mode", "mean", "sd", "median",
                 sprintf("%s%% equal-tailed interval, lower", pct),
                 sprintf("%s%% equal-tailed interval, upper", pct),
                 sprintf("%s%% HPD %s, lower", pct,
                         if (nrow(hpd) > 1) paste0("piece ", seq_len(nrow(hpd)))
                         else "interval"),
                 sprintf("%s%% HPD %s, upper", pct,
                         if (nrow(hpd) > 1) paste0("piece ", seq_len(nrow(hpd)))
                         else "interval")),
    years = c(object$mode, object$mean, object$sd, object$median,
              object$equal_tailed[["lower"]], object$equal_tailed[["upper"]],
              hpd[, "lower"], hpd[, "upper"]))
  n <- nrow(hpd)
  if (n > 1) {
    # Each piece's lower end next to its upper end.
    order <- c(1:6, 6 + rbind(seq_len(n), n + seq_len(n)))
    est <- est[order, ]
    rownames(est) <- NULL
  }
  before <- c(1, 2, 5)
  structure(list(estimates = est,
                 before = data.frame(t = before,
                                     prob = prob_infected_before(object,
                                                                 before)),
                 constant = object$constant,
                 log_constant = object$log_constant,
                 error_estimate = object$error_estimate,
                 native = object$native,
                 limits = object$limits, rel.tol = object$rel.tol,
                 evaluations = object$evaluations,
                 warnings = object$warnings),
            class = "summary.infection_time")
}

#' @rdname infection_time
#' @export
print.summary.infection_time <- function(x, digits = 4, ...) {
  f <- function(v) format(v, digits = digits)
  cat(sprintf("Posterior of w, the years from infection to the origin of the measurement times, over [%s, %s]\n\n",
              f(x$limits[["lower"]]), f(x$limits[["upper"]])))
  est <- x$estimates
  width <- max(nchar(est$estimate))
  for (i in seq_len(nrow(est))) {
    cat(sprintf("  %-*s %s\n", width, est$estimate[i], f(est$years[i])))
  }
  cat("\n  Probability of infection more than t years before the origin:\n")
  for (i in seq_len(nrow(x$before))) {
    cat(sprintf("    t = %g: %s\n", x$before$t[i], f(x$before$prob[i])))
  }
  cat(sprintf("\n  Log normalising constant %s (estimated relative error %s, rel.tol %g, %d evaluations)\n",
              format(x$log_constant, digits = 10),
              format(x$error_estimate, digits = 2), x$rel.tol,
              as.integer(x$evaluations)))
  if (!is.null(x$native)) {
    cat(sprintf("  Native IntegratePostW: %s (error estimate %s, code %d%s)\n",
                f(x$native$value), format(x$native$errorEstimate, digits = 2),
                x$native$errorCode,
                if (x$native$errorCode != 0L) ": unreliable" else ""))
  }
  for (msg in x$warnings) cat("  Warning: ", msg, "\n", sep = "")
  invisible(x)
}

# The dates of a register person's estimate, below the years.
print_dates <- function(x) {
  d <- function(w) format(x$origin - round(w * 365.25))
  cat(sprintf("  first positive test %s: infection on %s (median), %s%% interval %s to %s\n",
              format(x$origin), d(x$median), format(100 * x$level),
              d(x$interval[["upper"]]), d(x$interval[["lower"]])))
}
