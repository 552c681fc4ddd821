#' Estimate when a person was infected
#'
#' Normalises the posterior density of `w`, the time from infection to the
#' origin of the person's measurement times, over `[lower, upper]` and
#' summarises it: the mode, mean, median and the equal-tailed interval at
#' `level`, with the normalising constant. `prob_infected_before()` gives the
#' posterior probability that the infection happened more than `t` before the
#' origin.
#'
#' @section The normalisation: Realistic subjects have integrals near 1e-10,
#'   far below the absolute tolerance (about 1.2e-4) of the fixed native
#'   integration in [IntegratePostW()], which is therefore coarse for them.
#'   `infection_time()` instead evaluates the density with [VPostW()] on an
#'   adaptive grid: it starts from 128 equal panels over `[lower, upper]`,
#'   divides every value by the largest one found there, and halves each
#'   panel until the difference between Simpson's rule on the panel and on
#'   its two halves is below `rel.tol` times the running total, shared out
#'   over the panels in proportion to their widths. The result is accurate
#'   relative to the integral's own size, whatever that size is; kinks of
#'   the density (where the age or calendar time at infection crosses a
#'   spline knot) are refined like any other panel. Quantiles and
#'   probabilities integrate the quadratic that Simpson's rule fits on each
#'   panel, so they agree with the normalising constant. The native
#'   `IntegratePostW(lower, upper, ...)` result is reported beside it, as
#'   `native`.
#'
#' @section Why `upper = 20`: `w` has no natural upper bound, and the
#'   survival factor that serves as its prior need not be integrable over
#'   `[0, Inf)`: with a positive age coefficient, `exp(c_w %*% survCoefs)`
#'   falls as `w` grows (the age at infection `age - w` falls with it), and
#'   for large enough `w` it outweighs the polynomial growth of
#'   `(survTimeBase + w)^survShape`, so the factor climbs back towards 1. A
#'   finite upper limit is therefore part of the model. Untreated HIV
#'   infection leads to AIDS-defining illness in a median of about ten years,
#'   and very few people remain undiagnosed twenty years after infection;
#'   with the synthetic model's coefficients (`data-raw/model.R` in the
#'   package sources), a 34-year-old man's survival factor puts about 3% of
#'   its mass over `[0, 60]` beyond 20 years, and 0.1% of the posterior mass
#'   of [example_subject] lies there. A larger `upper` may be given (for an
#'   older person with little data, say); a warning says when the density at
#'   `upper` is still at least 10% of its maximum.
#'
#' @section Warnings: A posterior that is numerically degenerate gives a
#'   warning of class `zentrovaKit_degenerate_posterior` (the summaries are
#'   then `NA` where they cannot be computed):
#'
#'   * the density is 0 at every offset evaluated (it underflowed: the
#'     measurements are extremely unlikely under the model);
#'   * the density is `NaN` or infinite at some offset;
#'   * the mass is piled at a limit: the density at `upper`, or at `lower`
#'     when `lower > 0`, is at least 10% of its maximum, so the limit cuts off
#'     posterior mass and drives the summaries. `lower = 0` is the natural
#'     limit (an infection cannot follow the origin) and a density that is
#'     high there is not flagged.
#'
#' @param subject A [subject_posterior()] object, or a list of the fourteen
#'   model inputs (such as [example_subject]), which is validated first.
#' @param lower,upper Limits of `w` in years, finite, `0 <= lower < upper`.
#'   See the section on the default `upper`.
#' @param level Probability of the equal-tailed interval.
#' @param rel.tol Relative accuracy of the normalising constant.
#' @param x An `infection_time` object.
#' @param t Numeric vector of times (years before the origin).
#' @param probs Numeric vector of probabilities.
#' @param names Whether to name the quantiles ("2.5%", ...).
#' @param object An `infection_time` object.
#' @param digits Significant digits to print.
#' @param ... Passed on to [graphics::plot()] by `plot()`; ignored otherwise.
#' @return `infection_time()`: an object of class `infection_time`, a list
#'   with `mode`, `mean`, `sd`, `median`, `interval` (the equal-tailed
#'   interval at `level`, a named vector `lower`, `upper`), `level`,
#'   `constant` (the normalising constant: the integral of the unnormalised
#'   density over `[lower, upper]`), `native` (the list returned by
#'   [IntegratePostW()] over the same range), `limits`, `rel.tol`,
#'   `evaluations` (the number of density evaluations), `edge_density` (the
#'   density at the two limits relative to its maximum), `grid` (a data
#'   frame of the offsets `w` evaluated and the normalised `density`),
#'   `warnings`, and `panels`, the adaptive grid that the quantiles and
#'   probabilities are computed from.
#'
#'   `prob_infected_before()`: a numeric vector as long as `t`, the
#'   posterior probability that `w > t`, that is, that the infection happened
#'   more than `t` years before the origin. For a migrant, with `t` the time
#'   from arrival to the origin, it is the probability of infection before
#'   arrival. It is 1 for `t` below `lower` and 0 above `upper`.
#'
#'   `quantile()`: the posterior quantiles of `w`. `summary()`: an object
#'   that prints the estimates with the normalising constants and the
#'   probabilities of infection more than 1, 2 and 5 years before the origin.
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
infection_time <- function(subject, lower = 0, upper = 20, level = 0.95,
                           rel.tol = 1e-8) {
  subject <- as_subject(subject)
  # A register person carries its own limits of w (see register_subjects()).
  limits <- attr(subject, "limits")
  if (missing(lower) && !is.null(limits)) lower <- limits[["lower"]]
  if (missing(upper) && !is.null(limits)) upper <- limits[["upper"]]
  settings <- check_settings(lower, upper, level, rel.tol)
  lower <- settings$lower
  upper <- settings$upper
  level <- settings$level
  rel.tol <- settings$rel.tol

  density <- subject_density(subject)
  fit <- normalise_posterior(density, lower, upper, rel.tol)
  native <- do.call(IntegratePostW, c(list(lower = lower, upper = upper),
                                      unclass(subject)))

  out <- list(mode = NA_real_, mean = NA_real_, sd = NA_real_,
              median = NA_real_, interval = c(lower = NA_real_,
                                              upper = NA_real_),
              level = level, constant = fit$constant, native = native,
              limits = c(lower = lower, upper = upper), rel.tol = rel.tol,
              evaluations = fit$evaluations,
              edge_density = c(lower = NA_real_, upper = NA_real_),
              grid = NULL, warnings = fit$warnings, panels = fit$panels)
  class(out) <- "infection_time"
  out$origin <- attr(subject, "origin")
  if (!is.null(fit$panels)) {
    p <- fit$panels
    total <- p$total[1]
    out$grid <- data.frame(w = c(p$a, p$m, p$b[nrow(p)]),
                           density = c(p$fa, p$fm, p$fb[nrow(p)]) / total)
    out$grid <- out$grid[order(out$grid$w), , drop = FALSE]
    rownames(out$grid) <- NULL
    out$mode <- posterior_mode(p, density, lower, upper)
    moments <- panel_moments(p)
    out$mean <- moments[1]
    out$sd <- moments[2]
    q <- panel_quantile(p, c((1 - level) / 2, 0.5, (1 + level) / 2))
    out$median <- q[2]
    out$interval <- c(lower = q[1], upper = q[3])
    peak <- max(out$grid$density)
    out$edge_density <- c(lower = p$fa[1] / total / peak,
                          upper = p$fb[nrow(p)] / total / peak)
    piled <- c(lower = lower > 0 && out$edge_density[["lower"]] >= 0.1,
               upper = out$edge_density[["upper"]] >= 0.1)
    # A natural bound of a register person is not a cut (register_subjects()).
    natural <- !identical(attr(subject, "upper_limit_reason"), "max_years")
    if (!is.null(limits) && natural && upper == limits[["upper"]]) {
      piled[["upper"]] <- FALSE
    }
    for (side in names(piled)[piled]) {
      msg <- sprintf(paste0(
        "the posterior mass is piled at the %s limit: the density at %s = %s ",
        "is %.3g%% of its maximum, so the limit cuts off posterior mass and ",
        "drives the summaries; consider a %s %s"),
        side, side, format(out$limits[[side]]),
        100 * out$edge_density[[side]],
        if (side == "upper") "larger" else "smaller", side)
      out$warnings <- c(out$warnings, msg)
    }
  }
  for (msg in out$warnings) degenerate_warning(msg)
  out
}

# The settings shared by infection_time() and infection_times().
check_settings <- function(lower, upper, level, rel.tol) {
  lower <- check_limit(lower, "lower")
  upper <- check_limit(upper, "upper")
  if (lower < 0) {
    input_error("lower must be >= 0 (w is the time from infection to the ",
                "origin, which cannot be negative), not ", format(lower))
  }
  if (upper <= lower) {
    input_error("upper must be greater than lower (", format(lower),
                "), not ", format(upper))
  }
  level <- check_probability(level, "level")
  if (!is.numeric(rel.tol) || length(rel.tol) != 1 || !is.finite(rel.tol) ||
      rel.tol <= 0 || rel.tol >= 0.1) {
    input_error("rel.tol must be a single number between 0 and 0.1, not ",
                if (is.numeric(rel.tol) && length(rel.tol) == 1)
                  format(rel.tol) else shape_text(rel.tol))
  }
  list(lower = lower, upper = upper, level = level,
       rel.tol = as.double(rel.tol))
}

check_limit <- function(x, name) {
  if (!is.numeric(x) || length(x) != 1 || is.na(x) || !is.finite(x)) {
    input_error(name, " must be a single finite number of years (the ",
                "posterior is normalised over [lower, upper]), not ",
                if (is.numeric(x) && length(x) == 1) format(x) else
                  shape_text(x))
  }
  as.double(x)
}

check_probability <- function(x, name) {
  if (!is.numeric(x) || length(x) != 1 || is.na(x) || x <= 0 || x >= 1) {
    input_error(name, " must be a single probability strictly between 0 ",
                "and 1, not ", if (is.numeric(x) && length(x) == 1)
                  format(x) else shape_text(x))
  }
  as.double(x)
}

degenerate_warning <- function(msg) {
  warning(warningCondition(msg, class = "zentrovaKit_degenerate_posterior",
                           call = NULL))
}

# The unnormalised density of a validated subject as a function of a vector
# of offsets.
subject_density <- function(s) {
  force(s)
  function(ws) {
    VPostW(ws, s$y, s$survCovariates, s$survTimeBase, s$survCoefs,
           s$survShape, s$fixedCoefs, s$randEffCov, s$cd4Model, s$cd4Data,
           s$vlModel, s$vlData, s$randEffModel, s$randEffData, s$residualCov)
  }
}

# Adaptive Simpson over [lower, upper] on the density rescaled by its
# largest value on the starting grid. Returns the constant, the accepted
# panels (a data frame of a, m, b, fa, fm, fb on the rescaled scale, with
# their cumulative mass and the rescaled total) and any warnings.
normalise_posterior <- function(density, lower, upper, rel.tol,
                                start_panels = 128L, max_depth = 50L,
                                max_evaluations = 200000L) {
  width <- upper - lower
  x <- seq(lower, upper, length.out = 2L * start_panels + 1L)
  fx <- density(x)
  evaluations <- length(x)
  degenerate <- check_values(x, fx)
  if (!is.null(degenerate)) {
    return(list(constant = degenerate$constant, panels = NULL,
                evaluations = evaluations, warnings = degenerate$message))
  }
  scale <- max(fx)
  fx <- fx / scale
  odd <- seq(1L, length(x) - 2L, by = 2L)
  a <- x[odd]; m <- x[odd + 1L]; b <- x[odd + 2L]
  fa <- fx[odd]; fm <- fx[odd + 1L]; fb <- fx[odd + 2L]
  coarse <- (b - a) / 6 * (fa + 4 * fm + fb)
  total <- sum(coarse)
  done <- list()
  warnings <- character(0)
  depth <- 0L
  while (length(a) > 0) {
    depth <- depth + 1L
    ql <- (a + m) / 2
    qr <- (m + b) / 2
    fq <- density(c(ql, qr))
    evaluations <- evaluations + length(fq)
    bad <- check_values(c(ql, qr), fq)
    if (!is.null(bad)) {
      return(list(constant = bad$constant, panels = NULL,
                  evaluations = evaluations, warnings = bad$message))
    }
    fq <- fq / scale
    fql <- fq[seq_along(ql)]
    fqr <- fq[length(ql) + seq_along(qr)]
    h <- b - a
    fine <- h / 12 * (fa + 4 * fql + 2 * fm + 4 * fqr + fb)
    total <- total - sum(coarse) + sum(fine)
    error <- abs(fine - coarse) / 15
    out_of_budget <- depth >= max_depth || evaluations >= max_evaluations
    ok <- error <= rel.tol * total * h / width | h <= width * 1e-12 |
      out_of_budget
    if (out_of_budget && any(error > rel.tol * total * h / width)) {
      warnings <- c(warnings, sprintf(
        "the adaptive integration stopped after %d density evaluations with an estimated relative error of %.2g, above rel.tol = %.2g",
        evaluations, sum(error) / total, rel.tol))
    }
    # Each panel is replaced by its two halves, which carry their values.
    new_a <- c(a, m); new_m <- c(ql, qr); new_b <- c(m, b)
    new_fa <- c(fa, fm); new_fm <- c(fql, fqr); new_fb <- c(fm, fb)
    keep <- c(ok, ok)
    done[[length(done) + 1L]] <- data.frame(
      a = new_a[keep], m = new_m[keep], b = new_b[keep],
      fa = new_fa[keep], fm = new_fm[keep], fb = new_fb[keep])
    a <- new_a[!keep]; m <- new_m[!keep]; b <- new_b[!keep]
    fa <- new_fa[!keep]; fm <- new_fm[!keep]; fb <- new_fb[!keep]
    coarse <- (b - a) / 6 * (fa + 4 * fm + fb)
  }
  panels <- do.call(rbind, done)
  panels <- panels[order(panels$a), , drop = FALSE]
  rownames(panels) <- NULL
  mass <- (panels$b - panels$a) / 6 * (panels$fa + 4 * panels$fm + panels$fb)
  panels$cumulative <- c(0, cumsum(mass)[-length(mass)])
  panels$total <- sum(mass)
  if (!(panels$total[1] > 0)) {
    return(list(constant = 0, panels = NULL, evaluations = evaluations,
                warnings = "the posterior density integrates to 0 over [lower, upper]"))
  }
  list(constant = scale * panels$total[1], panels = panels,
       evaluations = evaluations, warnings = unique(warnings))
}

# NULL when the values are usable, otherwise the constant and a message.
check_values <- function(w, f) {
  bad <- which(!is.finite(f) | f < 0)
  if (length(bad) > 0) {
    return(list(constant = NA_real_, message = sprintf(
      "the posterior density is not finite (or negative) at %d of the %d offsets evaluated, for example %s at w = %s; no summaries",
      length(bad), length(f), format(f[bad[1]]), format(w[bad[1]], digits = 6))))
  }
  if (all(f == 0)) {
    return(list(constant = 0, message = sprintf(
      "the posterior density is 0 at all %d offsets evaluated in [%s, %s]: it underflowed, so the measurements are extremely unlikely under the model at every offset; no summaries",
      length(f), format(min(w)), format(max(w)))))
  }
  NULL
}

# Integral of the quadratic through (0, fa), (1/2, fm), (1, fb) from 0 to u,
# in units of the panel width.
partial_mass <- function(u, fa, fm, fb) {
  b1 <- -3 * fa + 4 * fm - fb
  b2 <- 2 * fa - 4 * fm + 2 * fb
  fa * u + b1 * u^2 / 2 + b2 * u^3 / 3
}

# Posterior cumulative distribution at t (vector).
panel_cdf <- function(p, t) {
  total <- p$total[1]
  out <- rep(NA_real_, length(t))
  ok <- !is.na(t)
  tt <- t[ok]
  i <- findInterval(tt, p$a, all.inside = TRUE)
  h <- p$b[i] - p$a[i]
  u <- pmin(pmax((tt - p$a[i]) / h, 0), 1)
  cdf <- (p$cumulative[i] + h * partial_mass(u, p$fa[i], p$fm[i], p$fb[i])) /
    total
  cdf[tt <= p$a[1]] <- 0
  cdf[tt >= p$b[nrow(p)]] <- 1
  out[ok] <- pmin(pmax(cdf, 0), 1)
  out
}

panel_quantile <- function(p, probs) {
  total <- p$total[1]
  mass <- (p$b - p$a) / 6 * (p$fa + 4 * p$fm + p$fb)
  upto <- p$cumulative + mass
  vapply(probs, function(prob) {
    if (is.na(prob)) return(NA_real_)
    if (prob <= 0) return(p$a[1])
    if (prob >= 1) return(p$b[nrow(p)])
    target <- prob * total
    i <- min(which(upto >= target), nrow(p))
    h <- p$b[i] - p$a[i]
    need <- (target - p$cumulative[i]) / h
    g <- function(u) partial_mass(u, p$fa[i], p$fm[i], p$fb[i]) - need
    lo <- g(0); hi <- g(1)
    if (lo >= 0) return(p$a[i])
    if (hi <= 0) return(p$b[i])
    u <- stats::uniroot(g, c(0, 1), f.lower = lo, f.upper = hi,
                        tol = 1e-12)$root
    p$a[i] + u * h
  }, numeric(1))
}

# Mean and standard deviation by Simpson's rule on the accepted panels.
panel_moments <- function(p) {
  h <- p$b - p$a
  total <- p$total[1]
  m1 <- sum(h / 6 * (p$a * p$fa + 4 * p$m * p$fm + p$b * p$fb)) / total
  m2 <- sum(h / 6 * (p$a^2 * p$fa + 4 * p$m^2 * p$fm + p$b^2 * p$fb)) / total
  c(m1, sqrt(max(m2 - m1^2, 0)))
}

# The highest node, refined by a one-dimensional search between its
# neighbours.
posterior_mode <- function(p, density, lower, upper) {
  w <- c(p$a, p$m, p$b[nrow(p)])
  f <- c(p$fa, p$fm, p$fb[nrow(p)])
  o <- order(w)
  w <- w[o]
  f <- f[o]
  i <- which.max(f)
  left <- w[max(i - 1L, 1L)]
  right <- w[min(i + 1L, length(w))]
  if (right <= left) return(w[i])
  best <- stats::optimize(function(x) density(x), c(left, right),
                          maximum = TRUE, tol = 1e-10 * (upper - lower))
  if (best$objective >= density(w[i])) best$maximum else w[i]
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
  if (is.null(x$panels)) return(rep(NA_real_, length(t)))
  1 - panel_cdf(x$panels, as.double(t))
}

#' @rdname infection_time
#' @export
quantile.infection_time <- function(x, probs = c(0.025, 0.25, 0.5, 0.75,
                                                 0.975),
                                    names = TRUE, ...) {
  if (!is.numeric(probs) || any(!is.na(probs) & (probs < 0 | probs > 1))) {
    input_error("probs must be probabilities between 0 and 1")
  }
  out <- if (is.null(x$panels)) rep(NA_real_, length(probs)) else
    panel_quantile(x$panels, probs)
  if (names) {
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
  if (is.na(x$median)) {
    cat("  no estimate: the posterior is degenerate\n")
    for (msg in x$warnings) cat("  ", msg, "\n", sep = "")
    return(invisible(x))
  }
  cat(sprintf("  median %s, mode %s, mean %s; %s%% interval %s to %s\n",
              f(x$median), f(x$mode), f(x$mean),
              format(100 * x$level), f(x$interval[["lower"]]),
              f(x$interval[["upper"]])))
  if (inherits(x$origin, "Date")) {
    d <- function(w) format(x$origin - round(w * 365.25))
    cat(sprintf("  first positive test %s: infection on %s (median), %s%% interval %s to %s\n",
                format(x$origin), d(x$median), format(100 * x$level),
                d(x$interval[["upper"]]), d(x$interval[["lower"]])))
  }
  invisible(x)
}

#' @rdname infection_time
#' @export
summary.infection_time <- function(object, ...) {
  est <- data.frame(
    estimate = c("mode", "mean", "sd", "median",
                 sprintf("%s%% interval, lower", format(100 * object$level)),
                 sprintf("%s%% interval, upper", format(100 * object$level))),
    years = c(object$mode, object$mean, object$sd, object$median,
              object$interval[["lower"]], object$interval[["upper"]]))
  before <- c(1, 2, 5)
  structure(list(estimates = est,
                 before = data.frame(t = before,
                                     prob = prob_infected_before(object,
                                                                 before)),
                 constant = object$constant, native = object$native,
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
  cat(sprintf("\n  Normalising constant %s (adaptive Simpson on VPostW, rel.tol %g, %d evaluations)\n",
              f(x$constant), x$rel.tol, x$evaluations))
  cat(sprintf("  Native IntegratePostW: %s (error estimate %s, code %d)\n",
              f(x$native$value), format(x$native$errorEstimate, digits = 2),
              x$native$errorCode))
  for (msg in x$warnings) cat("  Warning: ", msg, "\n", sep = "")
  invisible(x)
}
