# A small general marker model and person for the tests, and a pure-R
# version of its log posterior written from the model's definition.

tiny_marker_model <- function() {
  odn <- marker_spec("odn",
    mean = list("(Intercept)" = "intercept",
                rise = list("log_time_spline", knots = log1p(1.5 / 0.15),
                            scale = 0.15)),
    coefs = c("(Intercept)" = 0.05, rise1 = 1.4, rise2 = 0),
    residual_var = 0.04, random = "rise1", unit = "ODn", range = c(0, 6),
    censor = "both")
  amb <- marker_spec("ambiguity",
    mean = list("(Intercept)" = "intercept",
                slope = list("time_spline", knots = 8), late = "log_time"),
    coefs = c("(Intercept)" = -0.05, slope1 = 0.2, slope2 = 0.05,
              late = 0.01),
    residual_var = 0.01, random = c("(Intercept)", "slope1"),
    unit = "percent", range = c(0, 100), censor = "below")
  nm <- c(rownames(example_model$random_cov), "odn:rise1",
          "ambiguity:(Intercept)", "ambiguity:slope1")
  v <- matrix(0, 8, 8, dimnames = list(nm, nm))
  v[1:5, 1:5] <- example_subject$randEffCov
  v[6:8, 6:8] <- c(0.1, 0.001, 0.004, 0.001, 0.0064, 0, 0.004, 0, 0.0049)
  # A little correlation with the CD4 intercept, so the blocks interact.
  v[1, 6] <- v[6, 1] <- 0.3
  marker_model(example_model, list(odn, amb), random_cov = v)
}

# The log posterior at w from the definitions: the stacked CD4 and viral
# load of the subject (ref_moments) and the new markers' designs, one
# Gaussian over everything, censored values by their exact conditional
# probability (mvtnorm), the survival factor of the subject.
ref_marker_log_post <- function(w, x, s, values) {
  base <- ref_moments(w, s)
  q0 <- ncol(s$randEffModel$dm)
  Z0 <- ref_randeff_design(s$randEffModel, s$randEffData, w)
  effects <- rownames(x$random_cov)
  y <- s$y
  mu <- base$mean
  Z <- cbind(Z0, matrix(0, nrow(Z0), length(effects) - q0))
  r <- diag(s$residualCov)
  lo <- rep(-Inf, length(y))
  hi <- rep(Inf, length(y))
  censored <- rep(FALSE, length(y))
  for (m in x$markers) {
    rows <- values$marker == m$name
    t <- values$time[rows] + w
    v <- values$value[rows]
    X <- do.call(cbind, lapply(m$terms, function(term) switch(term$kind,
      intercept = matrix(1, length(t), 1),
      time = matrix(t), log_time = matrix(log(t + 0.013)),
      time_spline = ref_lspline(t, term$knots),
      log_time_spline = ref_lspline(log(1 + t / term$scale), term$knots))))
    colnames(X) <- m$columns
    Zm <- matrix(0, length(t), length(effects))
    for (e in m$random) Zm[, match(paste0(m$name, ":", e), effects)] <- X[, e]
    y <- c(y, v)
    mu <- c(mu, drop(X %*% m$coefs))
    Z <- rbind(Z, Zm)
    r <- c(r, rep(m$residual_var, length(t)))
    below <- m$censor %in% c("below", "both") & v <= m$range[1]
    above <- m$censor %in% c("above", "both") & v >= m$range[2]
    lo <- c(lo, ifelse(above, v, -Inf))
    hi <- c(hi, ifelse(below, v, Inf))
    censored <- c(censored, below | above)
  }
  D <- x$random_cov
  D[1:q0, 1:q0] <- s$randEffCov
  V <- Z %*% D %*% t(Z) + diag(r, length(r))
  o <- !censored
  ll <- mvtnorm::dmvnorm(y[o], mu[o], V[o, o, drop = FALSE], log = TRUE)
  if (any(censored)) {
    c <- censored
    A <- V[c, o, drop = FALSE] %*% solve(V[o, o, drop = FALSE])
    m_c <- mu[c] + drop(A %*% (y[o] - mu[o]))
    S_c <- V[c, c, drop = FALSE] - A %*% V[o, c, drop = FALSE]
    ll <- ll + if (sum(c) == 1) {
      # In closed form, on the log scale, so that a tail far out stays finite.
      sd <- sqrt(drop(S_c))
      if (is.finite(hi[c])) stats::pnorm(hi[c], m_c, sd, log.p = TRUE) else
        stats::pnorm(lo[c], m_c, sd, lower.tail = FALSE, log.p = TRUE)
    } else {
      log(mvtnorm::pmvnorm(lo[c], hi[c], m_c, sigma = S_c,
                           algorithm = mvtnorm::Miwa()))
    }
  }
  cw <- s$survCovariates
  cw[1, 3] <- cw[1, 3] - w
  ll - (s$survTimeBase + w)^s$survShape * exp(drop(cw %*% s$survCoefs))
}

marker_log_post <- function(x, s, values, ws) {
  .Call(zentrovaKit:::`_zentrovaKit_LogMarkerPostW`, ws,
        zentrovaKit:::marker_person(x, s, values))
}
