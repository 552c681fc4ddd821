# Subjects for the summariser's tests: many measurements, rows with their
# own kinks, and the log posterior from the pure-R reference.

# n_vl viral loads and n_cd4 CD4 counts every quarter year from the origin,
# in the layout of example_subject, with the age and calendar time of each
# row at its own measurement (so each row has its own spline kinks), and
# observations drawn at w_true.
# All covariances are multiplied by scale, which narrows the posterior.
# With irregular = TRUE the measurements come at irregular times (a quarter
# year apart on average), so that no two rows share a kink.
grown_subject <- function(n_vl, n_cd4, w_true = 2, seed = 1, scale = 1,
                          irregular = FALSE) {
  s <- example_subject
  attributes(s) <- attributes(s)["names"]
  rows <- function(n, shift) {
    times <- seq(0, by = 0.25, length.out = n)
    if (irregular) times <- times + ((seq_len(n) + shift) * 0.6180339887) %% 0.25
    data.frame(DTime = times, Age = 34 + times, Calendar = 18.5 + times)
  }
  s$cd4Data <- rows(n_cd4, 0.5)
  s$vlData <- rows(n_vl, 0)
  s$cd4Model$dm <- s$cd4Model$dm[rep(1, n_cd4), , drop = FALSE]
  s$vlModel$dm <- s$vlModel$dm[rep(1, n_vl), , drop = FALSE]
  s$randEffModel$dm <- rbind(
    matrix(s$randEffModel$dm[1, ], n_vl, 5, byrow = TRUE),
    matrix(s$randEffModel$dm[4, ], n_cd4, 5, byrow = TRUE))
  s$randEffData <- data.frame(
    DTime = c(s$vlData$DTime, s$cd4Data$DTime),
    Consc = rep(0:1, c(n_vl, n_cd4)), Consr = rep(1:0, c(n_vl, n_cd4)))
  s$residualCov <- diag(rep(c(0.12, 4), c(n_vl, n_cd4)), n_vl + n_cd4)
  s$residualCov <- scale * s$residualCov
  s$randEffCov <- scale * s$randEffCov
  m <- ref_moments(w_true, s)
  set.seed(seed)
  s$y <- drop(m$mean + t(chol(m$covariance)) %*% stats::rnorm(length(m$mean)))
  s
}

# log of ref_postw(), without its exp().
ref_log_postw <- function(w, s) {
  m <- ref_moments(w, s)
  cw <- s$survCovariates
  cw[1, 3] <- cw[1, 3] - w
  ref_logmvn(s$y, m$mean, m$covariance) -
    (s$survTimeBase + w)^s$survShape * exp(drop(cw %*% s$survCoefs))
}

log_post <- function(s, ws) zentrovaKit:::log_posterior(s, ws)

summarise <- function(s, ...) {
  settings <- utils::modifyList(
    list(lower = 0, upper = 20, level = 0.95, relTol = 1e-8, t = numeric(0),
         gridSize = 11, maxEvaluations = 20000), list(...))
  zentrovaKit:::call_on_subject(zentrovaKit:::`_zentrovaKit_SummarisePostW`,
                                s, settings)
}

# stats::integrate over [lower, upper], with no absolute tolerance (its
# default equals rel.tol, far above integrals near 1e-10) and split where
# the age or calendar time at infection crosses a spline knot (the density
# has a kink there).
ref_integral <- function(s, f, lower, upper) {
  ages <- unique(c(s$cd4Data$Age, s$vlData$Age))
  calendar <- unique(c(s$cd4Data$Calendar, s$vlData$Calendar))
  kinks <- c(outer(ages, ref_age_knots, "-"),
             outer(calendar, ref_calendar_knots, "-"))
  cuts <- sort(unique(c(lower, kinks[kinks > lower & kinks < upper], upper)))
  sum(vapply(seq_len(length(cuts) - 1), function(i) {
    stats::integrate(f, cuts[i], cuts[i + 1], rel.tol = 1e-12, abs.tol = 0,
                     subdivisions = 1000L)$value
  }, numeric(1)))
}
