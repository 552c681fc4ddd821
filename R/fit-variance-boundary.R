# Variance components near 0 in a marker fit: the random effects whose size the fit cannot bound, held at their estimate in the model's draws, and the random effect at 0 that a refit leaves out.

# Above this standard error of the log standard deviation of a random
# effect, the normal approximation on the log scale says nothing useful
# about the effect's size: the 95% interval of its standard deviation spans
# a factor of more than exp(2 * 1.96) = 50 (of its variance, 2500). Drawn
# from that approximation, the variance of an effect estimated near 0
# lands anywhere from 0 to hundreds of times its estimate, and every
# estimate that uses the draws inherits those values.
boundary_log_sd_se <- 1

# nlme gives no approximate covariance of the variance components when one
# of them sits at 0. The candidate is the random effect with the smallest
# standard deviation relative to its marker's residual one (times the root
# mean square of its column); it is taken to be at 0 when the fit without
# it is not worse by the likelihood-ratio test for a variance on the
# boundary at this level (a 50:50 mixture of chi-squared distributions
# with k - 1 and k degrees of freedom, k the variance and covariances it
# takes away). The model without it is then the nearby model on the
# boundary.
boundary_test_level <- 0.05

# The standard error of each random effect's log standard deviation,
# 0.5 log(D[r, r]) with D[r, r] the sum of squares of row r of the
# Cholesky factor, by the delta method from the covariance of the
# log-Cholesky parameters.
log_sd_standard_errors <- function(mean, cov, random) {
  se <- vapply(random, function(r) {
    diag_name <- sprintf("log_chol[%s]", r)
    low_names <- intersect(sprintf("chol[%s,%s]", r, random), names(mean))
    l_rr <- exp(mean[[diag_name]])
    l_low <- mean[low_names]
    d <- l_rr^2 + sum(l_low^2)
    g <- c(l_rr^2 / d, l_low / d)
    idx <- c(diag_name, low_names)
    sqrt(max(0, drop(t(g) %*% cov[idx, idx, drop = FALSE] %*% g)))
  }, numeric(1))
  stats::setNames(se, random)
}

# The log-Cholesky parameters that make up the variance of each of
# `effects`: its row of the Cholesky factor.
variance_row_parameters <- function(effects, random, names) {
  row <- c(sprintf("log_chol[%s]", effects),
           as.vector(outer(effects, random, sprintf, fmt = "chol[%s,%s]")))
  names[names %in% row]
}

# The random effects of a pooled fit whose size the data cannot bound (see
# boundary_log_sd_se), with their standard errors on the log scale. Either
# the effect's log standard deviation is unbounded (its variance near 0),
# or the log of its own diagonal element of the Cholesky factor is: its
# variance beyond what the effects before it explain is near 0, so its
# correlation with them is near +-1. In the second case the variance
# itself may be well determined, but a draw of that element e^(4 * 1.96)
# times its estimate gives a variance without bound (or an overflow).
poorly_determined_effects <- function(mean, cov, random) {
  se_sd <- log_sd_standard_errors(mean, cov, random)
  own <- sprintf("log_chol[%s]", random)
  se_own <- sqrt(pmax(diag(cov)[own], 0))
  se <- stats::setNames(pmax(se_sd, se_own), random)
  se[se > boundary_log_sd_se]
}

boundary_warning <- function(se, pooled, random, outcomes) {
  point <- fitting_to_model(pooled$mean, pooled$p_beta, random, outcomes)
  effects <- names(se)
  estimate <- point[sprintf("random_cov[%s,%s]", effects, effects)]
  several <- length(effects) > 1
  warning(warningCondition(sprintf(
    "the variance of the random effect%s %s cannot be bounded by these seroconverters (estimate%s %s; it is near 0, or its correlation with an effect before it near +-1: standard error on the log scale %s, above %g): the normal approximation behind its draws and interval does not hold; the model's draws hold %s at %s estimate (the rest of the covariance is drawn as usual), so the model's uncertainty leaves out that of %s, and %s interval from tidy() is not to be trusted; consider fitting without %s (random = ...)",
    if (several) "s" else "", name_list(dQuote(effects, FALSE)),
    if (several) "s" else "", name_list(format(estimate, digits = 3)),
    name_list(format(se, digits = 3)), boundary_log_sd_se,
    if (several) "them" else "it", if (several) "their" else "its",
    if (several) "these variances" else "this variance",
    if (several) "their" else "its", if (several) "them" else "it"),
    class = c("zentrovaKit_fit_boundary_warning", "zentrovaKit_fit_warning",
              "zentrovaKit_warning"),
    call = NULL, kind = "variance near 0", effects = effects))
}

# nlme left the variance components without an approximate covariance (or
# with a covariance of the random effects that is singular): the error that
# names the random effect at 0, when there is one, so that
# fit_infection_model() can fit again without it. `without(j)` fits the
# same completed cohort without effect j.
boundary_condition <- function(fit, data, random, outcomes,
                               random_structure, reason, without) {
  d <- unclass(nlme::getVarCov(fit))
  sigma <- c(cd4 = fit$sigma, vl = fit$sigma * nlme_vl_ratio(fit, outcomes))
  marker <- sub(":.*", "", random)
  spread <- vapply(seq_along(random), function(j) {
    z <- data$Z[data$marker == marker[j], j]
    sqrt(mean(z^2))
  }, numeric(1))
  relative <- stats::setNames(sqrt(pmax(diag(d), 0)) * spread /
                                sigma[marker], random)
  j <- which.min(relative)
  nearest <- random[j]
  p_value <- NA_real_
  if (length(random) > 1) {
    reduced <- without(j)
    if (!inherits(reduced, "error")) {
      k <- if (random_structure == "symmetric") length(random) else 1
      lr <- max(0, 2 * (as.numeric(stats::logLik(fit)) -
                          as.numeric(stats::logLik(reduced))))
      p_value <- 0.5 * stats::pchisq(lr, k, lower.tail = FALSE) +
        0.5 * (if (k > 1) stats::pchisq(lr, k - 1, lower.tail = FALSE) else
          as.numeric(lr == 0))
    }
  }
  at_zero <- !is.na(p_value) && p_value > boundary_test_level
  errorCondition(paste0(
    "the uncertainty of the variance components cannot be estimated ",
    "(nlme: ", reason, "): ",
    if (at_zero) paste0("the variance of the random effect ",
                        dQuote(nearest, FALSE), " is estimated at or ",
                        "near 0") else
      paste0("the random effect nearest 0, ", dQuote(nearest, FALSE),
             " (its standard deviation ",
             format(relative[[nearest]], digits = 2), " of its marker's ",
             "residual one), ",
             if (is.na(p_value)) "cannot be left out" else
               sprintf("is needed (the fit without it is worse, p = %.2g)",
                       p_value),
             ", so a correlation may be at +-1"),
    "; try fewer random effects or random_structure = \"diagonal\""),
    kind = "fit convergence", call = NULL,
    effect = if (at_zero) nearest, relative = relative, p_value = p_value,
    class = c("zentrovaKit_fit_boundary_error",
              "zentrovaKit_fit_convergence_error", "zentrovaKit_fit_error",
              "zentrovaKit_error"))
}

# The variance parameters on nlme's scale (as in its approximate
# covariance: log standard deviations, log((1 + r) / (1 - r)) of the
# correlations by column of the lower triangle, the log ratio of the
# residual standard deviations, the log residual standard deviation),
# from the fitted covariance when nlme gave no approximate covariance.
nlme_scale_estimates <- function(fit, random, outcomes, random_structure) {
  d <- unclass(nlme::getVarCov(fit))
  sd <- sqrt(diag(d))
  out <- log(sd)
  if (random_structure == "symmetric" && length(random) > 1) {
    r <- (d / outer(sd, sd))[lower.tri(d)]
    out <- c(out, log((1 + r) / (1 - r)))
  }
  if (length(outcomes) == 2) out <- c(out, log(nlme_vl_ratio(fit, outcomes)))
  unname(c(out, log(fit$sigma)))
}

# Runs `fit(random)` and, while it stops because a random effect's
# variance is at 0, runs it again without that effect. A classed warning
# names each effect left out. An error without such an effect, or with
# one random effect left, is passed on. The result carries the effects
# left out as its element `dropped_random`.
fit_without_zero_variances <- function(fit, random) {
  dropped <- character(0)
  repeat {
    out <- tryCatch(fit(random, length(dropped) > 0),
                    zentrovaKit_fit_boundary_error = function(e) e)
    if (!inherits(out, "zentrovaKit_fit_boundary_error")) break
    effect <- out$effect
    if (is.null(effect) || length(random) == 1) stop(out)
    warning(warningCondition(paste0(
      "the variance of the random effect ", dQuote(effect, FALSE), " is ",
      "estimated at 0 (its standard deviation is ",
      format(out$relative[[effect]], digits = 2), " of its marker's ",
      "residual one, and the fit without it is not worse: p = ",
      format(out$p_value, digits = 2), ") and nlme cannot give the ",
      "uncertainty of a variance there: the model is fitted again without that random effect, so ",
      "it has ", length(random) - 1, " random effects instead of ",
      length(random), "; its intervals and draws are those of the model ",
      "without it"),
      class = c("zentrovaKit_fit_dropped_random_warning",
                "zentrovaKit_fit_warning", "zentrovaKit_warning"),
      call = NULL, kind = "random effect left out", effect = effect))
    random <- setdiff(random, effect)
    dropped <- c(dropped, effect)
  }
  out$dropped_random <- dropped
  out
}

# The restricted (REML) or ordinary log-likelihood of one completed
# cohort's stacked model at the variance parameters psi (the fitting
# scale), the fixed effects profiled out by generalised least squares; up
# to a constant.
stacked_loglik <- function(psi, data, X, random, outcomes, method) {
  vc <- variance_components(psi, random, outcomes)
  d <- vc$random_cov
  res_var <- vc$residual_var[data$marker]
  p <- ncol(X)
  xvx <- matrix(0, p, p)
  xvy <- numeric(p)
  yvy <- 0
  logdet <- 0
  for (rows in split(seq_along(data$y), data$person)) {
    z <- data$Z[rows, , drop = FALSE]
    v <- z %*% d %*% t(z) + diag(res_var[rows], length(rows))
    r <- chol(v)
    xi <- backsolve(r, X[rows, , drop = FALSE], transpose = TRUE)
    yi <- backsolve(r, data$y[rows], transpose = TRUE)
    xvx <- xvx + crossprod(xi)
    xvy <- xvy + drop(crossprod(xi, yi))
    yvy <- yvy + sum(yi^2)
    logdet <- logdet + 2 * sum(log(diag(r)))
  }
  rx <- chol(xvx)
  b <- backsolve(rx, xvy, transpose = TRUE)
  quad <- yvy - sum(b^2)
  if (method == "REML") {
    -0.5 * (logdet + 2 * sum(log(diag(rx))) + quad)
  } else -0.5 * (logdet + quad)
}

# Standard error given to a log-Cholesky element the likelihood is flat
# in: on the log scale, no bound at all (the guard on poorly determined
# variances then holds it at its estimate).
unbounded_log_se <- 100

# The covariance of the variance parameters on the log-Cholesky scale from
# the Hessian of the log-likelihood there (by differences), or NULL where
# that Hessian is not negative definite. Where it is flat in the direction
# of a random effect's own diagonal element of the Cholesky factor (its
# variance beyond what the effects before it explain is at 0: the
# covariance of the random effects is singular), that element is set
# aside, the covariance of the others is the inverse of their part of the
# Hessian, and the element gets the standard error unbounded_log_se.
log_cholesky_covariance <- function(psi, data, X, random, outcomes, method) {
  f <- function(v) {
    out <- tryCatch(stacked_loglik(stats::setNames(v, names(psi)), data, X,
                                   random, outcomes, method),
                    error = function(e) NA_real_)
    if (is.finite(out)) -out else 1e300
  }
  h <- tryCatch(stats::optimHess(unname(psi), f,
                                 control = list(ndeps = rep(1e-3, length(psi)))),
                error = function(e) NULL)
  if (is.null(h) || !all(is.finite(h))) return(NULL)
  h <- (h + t(h)) / 2
  definite <- function(m) {
    ev <- eigen(m, symmetric = TRUE, only.values = TRUE)$values
    length(ev) > 0 && min(ev) > 1e-8 * max(abs(ev))
  }
  own <- which(names(psi) %in% sprintf("log_chol[%s]", random))
  flat <- integer(0)
  repeat {
    keep <- setdiff(seq_along(psi), flat)
    if (definite(h[keep, keep, drop = FALSE])) break
    left <- setdiff(own, flat)
    if (length(left) == 0) return(NULL)
    flat <- c(flat, left[which.min(diag(h)[left])])
  }
  out <- matrix(0, length(psi), length(psi))
  out[keep, keep] <- solve(h[keep, keep, drop = FALSE])
  out[cbind(flat, flat)] <- unbounded_log_se^2
  (out + t(out)) / 2
}

# The random effects named by the log-Cholesky parameters psi.
random_of_parameters <- function(psi) {
  own <- grep("^log_chol\\[", names(psi), value = TRUE)
  sub("^log_chol\\[(.*)\\]$", "\\1", own)
}

# The ratio of the viral loads' residual standard deviation to the CD4
# counts' in an nlme fit with varIdent by marker; 1 for one marker.
nlme_vl_ratio <- function(fit, outcomes) {
  if (length(outcomes) < 2) return(1)
  r <- stats::coef(fit$modelStruct$varStruct, unconstrained = FALSE,
                   allCoef = TRUE)
  r[["vl"]] / r[["cd4"]]
}
