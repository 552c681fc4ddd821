# Explaining a failed factorisation of the covariance of the measurements:
# the offset at which it failed, and why (a log-time column undefined below
# -DTime - 0.013, an offset that is not a number, a covariance that
# overflows, or one that is numerically not positive definite).

# The routine's error, unchanged, unless it is the failed factorisation.
is_chol_failure <- function(e) {
  identical(conditionMessage(e), "chol(): decomposition failed")
}

# The measurement times of the three data arguments, as far as they are
# plain data frames or lists with a numeric DTime (nothing is evaluated).
measurement_times <- function(...) {
  times <- lapply(list(...), function(d) {
    if (!is.list(d)) return(numeric(0))
    v <- .subset2(d, "DTime")
    if (is.numeric(v) && !is.object(v)) as.double(v) else numeric(0)
  })
  unlist(times)
}

# Why the covariance fails at offset w, for a message.
chol_failure_reason <- function(w, dtime, randEffCov) {
  if (is.na(w)) {
    return(sprintf("the offset is %s, so the designs and the covariance of the measurements are undefined there",
                   format(w)))
  }
  offset <- native_log_time_offset
  if (length(dtime) > 0 && any(dtime + w + offset <= 0)) {
    first <- min(dtime)
    return(sprintf(paste0(
      "the log-time column log(DTime + w + %s) is undefined there for the ",
      "measurement at DTime = %s (the offset must be above -DTime - %s = %s), ",
      "so the covariance of the measurements is not positive definite"),
      format(offset), format(first), format(offset),
      format(-first - offset)))
  }
  scale <- if (is.numeric(randEffCov) && length(randEffCov) > 0)
    suppressWarnings(max(abs(randEffCov), na.rm = TRUE)) else 1
  if (length(dtime) > 0 && is.finite(scale) &&
      any(!is.finite((abs(dtime) + abs(w))^2 * max(scale, 1)))) {
    return(paste0("the covariance of the measurements overflows there: the ",
                  "offset is far beyond any plausible time from infection"))
  }
  paste0("the covariance of the measurements is numerically not positive ",
         "definite there (a residual covariance close to singular, such as ",
         "nearly repeated measurements, can cause this)")
}

# As native_call() classes the routines' errors: the routine's own classes
# first (the C++ type, "C++Error"), for callers that catch those.
native_error <- function(msg, parent) {
  own <- setdiff(class(parent), c("error", "condition"))
  stop(structure(
    class = unique(c(own, "zentrovaKit_native_error", "zentrovaKit_error",
                     "error", "condition")),
    list(message = paste0(msg, " (", conditionMessage(parent), ")"),
         call = NULL, kind = "native", parent = parent)))
}

# The first element of ws at which density(ws) fails, by halving: about
# twice the evaluations of one call over ws.
first_failing_offset <- function(ws, density) {
  fails <- function(i) {
    inherits(tryCatch(density(ws[i]), error = function(e) e), "error")
  }
  lo <- 1L
  hi <- length(ws)
  while (hi > lo) {
    mid <- (lo + hi) %/% 2L
    if (fails(lo:mid)) hi <- mid else lo <- mid + 1L
  }
  ws[lo]
}

# Re-raises the failed factorisation of a routine evaluated at the offsets
# ws (or, for an integral, somewhere in [lower, upper]) with the offset and
# the reason; any other error unchanged.
explain_chol_failure <- function(e, ws, density, dtime, randEffCov,
                                 interval = NULL) {
  if (!is_chol_failure(e)) stop(e)
  if (!is.null(interval)) {
    w <- interval[[1]]
    if (!is.na(w) && length(dtime) > 0 &&
        any(dtime + w + native_log_time_offset <= 0)) {
      native_error(sprintf("the posterior cannot be integrated from w = %s: %s",
                           format(w), chol_failure_reason(w, dtime, randEffCov)),
                   e)
    }
    native_error(sprintf(paste0(
      "the covariance of the measurements is numerically not positive ",
      "definite at some offset in [%s, %s]"), format(interval[[1]]),
      format(interval[[2]])), e)
  }
  ws <- as.vector(ws)
  w <- if (length(ws) == 1L) ws else first_failing_offset(ws, density)
  native_error(sprintf("the posterior cannot be evaluated at w = %s: %s",
                       format(w, digits = 15),
                       chol_failure_reason(w, dtime, randEffCov)), e)
}

# For a routine that evaluates the posterior of a subject at offsets of its
# own choosing in [lower, upper] (the summariser, the integral): the first
# offset of an even grid at which the density fails, if any, with the
# reason.
# `draw`: c(k, K) when the subject is the one of draw k of the model's K
# draws (explain_draws_failure()).
explain_subject_failure <- function(e, subject, lower, upper, draw = NULL) {
  if (!is_chol_failure(e)) stop(e)
  under <- if (is.null(draw)) "" else
    sprintf(" under draw %d of the model's %d draws", draw[1], draw[2])
  dtime <- measurement_times(subject$cd4Data, subject$vlData,
                             subject$randEffData)
  # The density routine takes the residual covariance as a matrix only; a
  # register subject may hold its diagonal (made dense here only while
  # that stays under 0.8 GB).
  r <- subject$residualCov
  if (!is.matrix(r) && length(r) <= 10000) {
    s <- unclass(subject)
    s$residualCov <- diag(as.double(r), length(r))
    subject <- s
  }
  density <- function(ws) subject_density(subject, ws)
  ws <- seq(lower, upper, length.out = 1025L)
  if (inherits(tryCatch(density(ws), error = function(e) e), "error")) {
    w <- first_failing_offset(ws, density)
    native_error(sprintf("the posterior%s cannot be evaluated at w = %s: %s",
                         under, format(w, digits = 15),
                         chol_failure_reason(w, dtime, subject$randEffCov)), e)
  }
  native_error(sprintf(paste0(
    "the covariance of the measurements%s is numerically not positive ",
    "definite at some offset in [%s, %s] (a residual covariance close to ",
    "singular, such as nearly repeated measurements, can cause this)"),
    under, format(lower), format(upper)), e)
}

# A failed factorisation of the mixture over the model's draws (`inputs`,
# subject_draws()): explained as for one subject, at the first draw whose
# posterior fails on an even grid of [lower, upper], naming the draw; the
# subject's own explanation when no draw fails there.
explain_draws_failure <- function(e, subject, inputs, lower, upper) {
  if (!is_chol_failure(e)) stop(e)
  ws <- seq(lower, upper, length.out = 1025L)
  K <- length(inputs$survShape)
  for (k in seq_len(K)) {
    s <- draw_subject(subject, inputs, k)
    if (!is.matrix(s$residualCov) && length(s$residualCov) <= 10000) {
      s$residualCov <- diag(as.double(s$residualCov), length(s$residualCov))
    }
    fails <- inherits(tryCatch(subject_density(s, ws),
                               error = function(e) e), "error")
    if (fails) explain_subject_failure(e, s, lower, upper, draw = c(k, K))
  }
  explain_subject_failure(e, subject, lower, upper)
}

# What in a subject can make the posterior's figures overflow: the first of
# its parameters beyond the sizes a model may have (model_magnitudes), or
# "" when none is.
extreme_inputs <- function(subject) {
  for (input in c("fixedCoefs", "survCoefs", "survShape", "survTimeBase",
                  "randEffCov", "residualCov", "survCovariates", "y")) {
    p <- magnitude_problem(subject[[input]], paste0("its ", input))
    if (!is.null(p)) {
      x <- as.double(subject[[input]])
      at <- which(abs(x) > model_magnitudes[["largest"]] |
                    (x != 0 & abs(x) < model_magnitudes[["smallest"]]))[1]
      return(paste0(": ", sub("^its ([A-Za-z]+)", paste0("its \\1[", at, "]"), p)))
    }
  }
  # Short of that, the largest coefficient when it is far from any fit.
  b <- c(as.double(subject$fixedCoefs), as.double(subject$survCoefs))
  at <- which.max(abs(b))
  if (length(at) && abs(b[at]) > 1e6) {
    k <- length(subject$fixedCoefs)
    return(sprintf(": its largest coefficient, %s[%d], is %s", if (at <= k)
      "fixedCoefs" else "survCoefs", if (at <= k) at else at - k,
      format(b[at], digits = 3)))
  }
  ""
}
