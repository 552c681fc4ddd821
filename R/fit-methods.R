# What a fitted model shows its user: the parameters with intervals, how the fit went, and observed against fitted trajectories.

#' Parameters, intervals and checks of a fitted model
#'
#' `tidy()` lists every estimated parameter of a model from
#' [fit_infection_model()] and [fit_delay_prior()] with its standard error
#' and interval; `summary()` prints them with how the model was fitted;
#' `plot()` draws the observed markers of the seroconverters against the
#' fitted ones by time since infection.
#'
#' @section Intervals: Fixed effects: the estimate (Rubin's mean over the
#'   imputations) plus or minus Student's t quantile with Rubin's degrees of
#'   freedom (the normal quantile for one fit) times the standard error.
#'   Variance components (`random_cov[a,b]`, `residual_var[m]`): quantiles
#'   of 4000 draws from the normal approximation on the log-Cholesky scale
#'   of [fit_infection_model()], transformed to variances and covariances,
#'   so that an interval of a variance never goes below 0; the standard error is the standard deviation of those
#'   draws. A variance the data cannot bound (listed in
#'   `fit$held_at_estimate`; see [fit_infection_model()]) and its
#'   covariances get `NA` for both: the normal approximation does not
#'   hold there. The prior (`survival:<term>`, `survival_shape`): normal
#'   intervals from the Hessian, on the log scale for the shape. The draws
#'   use a seed of their own and leave the session's random numbers as they
#'   were.
#'
#'   The prior's intervals hold the marker model at its estimate unless the
#'   prior was fitted with `marker_uncertainty = TRUE`. For a marker model
#'   that was itself estimated (one that carries draws of its marker
#'   parameters, as [fit_infection_model()] makes) they are then too narrow:
#'   in simulations of 500 seroconverters and a register of 2,000 the
#'   prior's estimates varied 1.2 to 1.9 times as much as those intervals
#'   said and their 95% intervals covered about 80%, against 95% with the
#'   uncertainty carried. `tidy()` and `summary()` then warn (class
#'   `zentrovaKit_prior_uncertainty_warning`, a `zentrovaKit_fit_warning`).
#'   The estimates of infection dates are not much affected: their coverage
#'   was the same either way.
#'
#' @section The plot: One panel per fitted marker, on the model's scale:
#'   the measurements (grey) at their time since infection (the mean of the
#'   imputed times), the mean of the measurements in `bins` groups of equal
#'   size by time (black, with a 95% interval) and the mean of the fitted
#'   population values of the same measurements (red line: the fixed
#'   effects only, averaged over the imputations). Where the black points
#'   leave the red line, the mean structure misses the data.
#'
#' @param x,object A `fitted_infection_model`.
#' @param conf.int Whether to add the intervals.
#' @param conf.level Their probability.
#' @param markers The markers to plot (by default those fitted).
#' @param bins Number of groups of measurements by time.
#' @param ... Ignored (`plot()`: passed to [graphics::plot()]).
#' @return `tidy()`: a tibble (or data frame) with `part` (`"cd4"`,
#'   `"vl"`, `"random"`, `"residual"`, `"survival"`), `term` (the model's
#'   parameter name, as in its draws), `estimate`, `std.error`, `conf.low`,
#'   `conf.high` and `df`. `summary()`: an object of class
#'   `summary.fitted_infection_model` that prints. `plot()`: `x`,
#'   invisibly.
#' @name fitted_model_methods
#' @examples
#' \donttest{
#' m <- fit_delay_prior(example_model, example_people, example_measurements,
#'                      draws = 20, seed = 1)
#' summary(m)
#' if (requireNamespace("broom", quietly = TRUE)) broom::tidy(m)
#' }
NULL

#' @rdname fitted_model_methods
#' @exportS3Method generics::tidy
tidy.fitted_infection_model <- function(x, conf.int = TRUE,
                                        conf.level = 0.95, ...) {
  conf.level <- check_probability(conf.level, "conf.level")
  rows <- list()
  fit <- x$fit
  if (!is.null(fit)) {
    pooled <- fit$pooled
    p <- pooled$p_beta
    beta <- pooled$mean[seq_len(p)]
    se <- sqrt(diag(pooled$cov)[seq_len(p)])
    df <- pooled$df[seq_len(p)]
    q <- stats::qt((1 + conf.level) / 2, df)
    rows$fixed <- data.frame(
      part = sub(":.*", "", names(beta)), term = names(beta),
      estimate = unname(beta), std.error = unname(se),
      conf.low = unname(beta - q * se), conf.high = unname(beta + q * se),
      df = unname(df), stringsAsFactors = FALSE)
    psi <- seq_len(length(pooled$mean))[-seq_len(p)]
    point <- fitting_to_model(pooled$mean, p, fit$random, fit$outcomes)
    point <- point[-seq_len(p)]
    # A variance the data cannot bound has no usable normal approximation:
    # its row of the Cholesky factor is held, and its variance and
    # covariances get no standard error or interval.
    held <- fit$held_at_estimate
    held_rows <- variance_row_parameters(held, fit$random,
                                         names(pooled$mean))
    sample <- with_seed(20240601L, draw_fit_parameters(
      list(mean = pooled$mean[psi], cov = pooled$cov[psi, psi, drop = FALSE]),
      4000, held_rows))
    values <- t(apply(sample, 1, function(v) {
      fitting_to_model(c(beta, v), p, fit$random, fit$outcomes)[-seq_len(p)]
    }))
    probs <- c((1 - conf.level) / 2, (1 + conf.level) / 2)
    rows$variance <- data.frame(
      part = ifelse(startsWith(names(point), "random_cov"), "random",
                    "residual"),
      term = names(point), estimate = unname(point),
      std.error = unname(apply(values, 2, stats::sd)),
      conf.low = unname(apply(values, 2, stats::quantile, probs[1])),
      conf.high = unname(apply(values, 2, stats::quantile, probs[2])),
      df = Inf, stringsAsFactors = FALSE)
    if (length(held) > 0) {
      pairs <- c(outer(held, fit$random, sprintf, fmt = "random_cov[%s,%s]"),
                 outer(fit$random, held, sprintf, fmt = "random_cov[%s,%s]"))
      unsafe <- rows$variance$term %in% pairs
      rows$variance[unsafe, c("std.error", "conf.low", "conf.high")] <- NA
    }
  }
  delay <- x$delay_fit
  if (!is.null(delay)) {
    warn_prior_marker_known(x)
    est <- delay$estimate
    se <- sqrt(diag(delay$cov))
    z <- stats::qnorm((1 + conf.level) / 2)
    shape <- names(est) == "log_shape"
    tr <- function(v) ifelse(shape, exp(v), v)
    rows$survival <- data.frame(
      part = "survival",
      term = ifelse(shape, "survival_shape", paste0("survival:", names(est))),
      estimate = unname(tr(est)),
      std.error = unname(ifelse(shape, exp(est) * se, se)),
      conf.low = unname(tr(est - z * se)), conf.high = unname(tr(est + z * se)),
      df = Inf, stringsAsFactors = FALSE)
    fixed <- names(est) %in% delay$held
    rows$survival[fixed, c("std.error", "conf.low", "conf.high")] <- NA
  }
  if (length(rows) == 0) {
    fit_error("input", "x carries no fit: it was not made by ",
              "fit_infection_model() or fit_delay_prior()")
  }
  out <- do.call(rbind, unname(rows))
  rownames(out) <- NULL
  if (!isTRUE(conf.int)) out$conf.low <- out$conf.high <- NULL
  as_tidy_frame(out)
}

# The prior's standard errors come from the Hessian of the register's
# marginal likelihood at the marker model's point estimate. When that
# marker model was itself estimated (it carries draws of its parameters)
# and its uncertainty was not carried into the prior, they leave out what
# the marker model's errors do to the prior, which in simulation was as
# much as the register's own noise or more: intervals too narrow to report.
warn_prior_marker_known <- function(x) {
  delay <- x$delay_fit
  d <- x$draws
  marker <- !is.null(d) && any(!startsWith(colnames(d), "survival"))
  if (!marker || isTRUE(delay$marker_uncertainty)) return(invisible(NULL))
  warning(warningCondition(paste0(
    "the prior's standard errors and intervals take the marker model as ",
    "known, but it carries ", nrow(d), " draws of its parameters (it was ",
    "estimated): they leave out its uncertainty and are too narrow (in ",
    "simulation the prior's 95% intervals covered about 80%). Fit the ",
    "prior with marker_uncertainty = TRUE for intervals to report"),
    class = c("zentrovaKit_prior_uncertainty_warning",
              "zentrovaKit_fit_warning", "zentrovaKit_warning"),
    call = NULL))
  invisible(NULL)
}

#' @rdname fitted_model_methods
#' @export
summary.fitted_infection_model <- function(object, conf.level = 0.95, ...) {
  structure(list(model = object,
                 parameters = as.data.frame(tidy.fitted_infection_model(
                   object, conf.level = conf.level)),
                 conf.level = conf.level),
            class = "summary.fitted_infection_model")
}

#' @rdname fitted_model_methods
#' @export
print.summary.fitted_infection_model <- function(x, ...) {
  m <- x$model
  fit <- m$fit
  cat("Fitted infection-time model\n")
  if (!is.null(fit)) {
    only <- length(fit$outcomes) == 1
    cat(sprintf("  marker model: %d seroconverters, %d CD4 counts, %d viral loads; %s\n",
                fit$n_people, fit$n_cd4, fit$n_vl,
                if (!only) "both markers" else if (fit$outcomes == "cd4")
                  "CD4 only: the model has no viral-load part, so viral loads carry no information"
                else "viral load only: the model has no CD4 part, so CD4 counts carry no information"))
    cat(sprintf("  %s; random effects %s (%s covariance); infection dates: %s\n",
                fit$method, name_list(fit$random), fit$random_structure,
                switch(fit$imputation,
                       midpoint = "midpoint of each interval (one fit)",
                       sprintf("%d imputations (%s), Rubin's rules",
                               fit$imputations, fit$imputation))))
    cat(sprintf("  intervals from last negative to first positive test: median %.2f years (%.2f to %.2f)\n",
                stats::median(fit$interval_years), min(fit$interval_years),
                max(fit$interval_years)))
    if (length(fit$fixed_zero) > 0) {
      cat("  held at 0:", name_list(fit$fixed_zero), "\n")
    }
    if (length(fit$dropped_random) > 0) {
      cat("  left out, its variance estimated at 0:",
          name_list(fit$dropped_random), "\n")
    }
    if (length(fit$held_at_estimate) > 0) {
      cat("  variance the data cannot bound, held at its estimate in the",
          "draws (its interval is not to be trusted):",
          name_list(fit$held_at_estimate), "\n")
    }
    conv <- fit$convergence
    if (!is.null(conv)) {
      it <- conv$iterations
      cat(sprintf("  convergence: %d fit%s %s by nlme (%s), %s iterations\n",
                  nrow(conv), if (nrow(conv) > 1) "s" else "",
                  if (all(conv$status == "converged")) "converged" else
                    "NOT all converged",
                  name_list(unique(conv$optimiser)),
                  if (all(is.na(it))) "unrecorded" else
                    if (min(it, na.rm = TRUE) == max(it, na.rm = TRUE))
                      format(min(it, na.rm = TRUE)) else
                      paste(range(it, na.rm = TRUE), collapse = " to ")))
    }
  }
  for (role in names(m$not_estimated)) {
    cat(sprintf("  not estimated (no seroconverter had it): %s %s, its terms held at 0\n",
                role, name_list(m$not_estimated[[role]])))
  }
  d <- m$delay_fit
  if (!is.null(d)) {
    cat(sprintf("  prior of w: fitted to %d register people, log marginal likelihood %s (%d pass%s); %s\n",
                d$n_people, format(d$logLik, digits = 8), length(d$passes),
                if (length(d$passes) > 1) "es" else "",
                if (isTRUE(d$marker_uncertainty))
                  "the marker model's uncertainty carried into it" else
                  "the marker model taken as known"))
    if (!is.null(d$convergence)) {
      cv <- d$convergence
      cat(sprintf("  convergence of the prior: %s after %d pass%s (%s)\n",
                  cv$status, cv$passes, if (cv$passes > 1) "es" else "",
                  cv$criterion))
    }
  } else {
    cat(switch(model_prior_source(m),
               placeholder = paste0("  prior of w: a placeholder (exponential, mean 5 years), ",
                                    "neither fitted nor given: fit it with fit_delay_prior() ",
                                    "or give one with set_delay_prior()\n"),
               given = "  prior of w: given\n",
               fitted = "  prior of w: fitted to a register\n"))
  }
  if (!is.null(m$draws)) {
    cat(sprintf("  %d draws of %d parameters\n", nrow(m$draws),
                ncol(m$draws)))
  }
  cat(sprintf("\nParameters with %s%% intervals:\n", format(100 * x$conf.level)))
  # The term names say the part; four columns of numbers keep it narrow.
  p <- x$parameters[, c("term", "estimate", "std.error", "conf.low",
                        "conf.high")]
  print(p, digits = 3, row.names = FALSE)
  invisible(x)
}

#' @rdname fitted_model_methods
#' @export
plot.fitted_infection_model <- function(x, markers = x$fit$outcomes,
                                        bins = 10, ...) {
  fit <- x$fit
  if (is.null(fit)) {
    fit_error("input", "x has no marker fit to plot: it was not made by ",
              "fit_infection_model()")
  }
  if (!is.character(markers) || !all(markers %in% fit$outcomes) ||
      length(markers) == 0) {
    fit_error("input", "markers must be some of the fitted markers ",
              name_list(dQuote(fit$outcomes, FALSE)))
  }
  bins <- check_count(bins, "bins", 2)
  obs <- fit$observed
  labels <- c(cd4 = "CD4 count", vl = "viral load")
  units <- c(cd4 = "cells/uL", vl = "copies/mL")
  old <- graphics::par(mfrow = c(1, length(markers)),
                       mar = c(4.5, 4.5, 3, 1))
  on.exit(graphics::par(old))
  for (marker in markers) {
    d <- obs[obs$marker == marker, , drop = FALSE]
    t <- d$time_mean
    groups <- cut(rank(t, ties.method = "first"), bins, labels = FALSE)
    mid <- tapply(t, groups, mean)
    mean_obs <- tapply(d$y, groups, mean)
    se_obs <- tapply(d$y, groups, stats::sd) / sqrt(tabulate(groups, bins))
    mean_fit <- tapply(d$fitted, groups, mean)
    scale <- x$scales[[marker]]
    ylab <- sprintf("%s (%s of %s)", labels[[marker]],
                    if (scale == "identity") "" else scale, units[[marker]])
    # Room above the data for the legend, which then covers none of it.
    ylim <- range(c(d$y, mean_fit))
    ylim[2] <- ylim[2] + 0.3 * diff(ylim)
    graphics::plot(t, d$y, pch = 16, cex = 0.4,
                   col = grDevices::adjustcolor("grey50", 0.35),
                   xlab = "years since infection", ylab = ylab,
                   ylim = ylim, main = labels[[marker]], ...)
    graphics::arrows(mid, mean_obs - 1.96 * se_obs, mid,
                     mean_obs + 1.96 * se_obs, angle = 90, code = 3,
                     length = 0.03)
    graphics::points(mid, mean_obs, pch = 19)
    graphics::lines(mid, mean_fit, col = "red3", lwd = 2)
    graphics::legend("topright", bg = "white", box.col = NA, cex = 0.8,
                     legend = c("measurements", "observed mean (95% interval)",
                                "fitted mean (fixed effects)"),
                     pch = c(16, 19, NA), lty = c(NA, NA, 1),
                     col = c("grey50", "black", "red3"), lwd = c(NA, NA, 2))
  }
  invisible(x)
}
