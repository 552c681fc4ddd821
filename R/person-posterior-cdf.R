# The posterior distribution function and its quantiles, from the panels
# and polynomial coefficients that the native summariser returns.

# Legendre polynomials P_0 .. P_15 at u (a vector), one column each.
legendre_table <- function(u) {
  p <- matrix(0, length(u), 16)
  p[, 1] <- 1
  p[, 2] <- u
  for (k in 1:14) p[, k + 2] <- ((2 * k + 1) * u * p[, k + 1] - k * p[, k]) /
      (k + 1)
  p
}

# Posterior CDF at t from the summariser's partition: on each panel the
# integral of the polynomial through its nodes,
#   cumulative + h / 2 * sum(c_k * J_k(u)), J_0 = u + 1,
#   J_k = (P_(k+1) - P_(k-1)) / (2k + 1).
partition_cdf <- function(part, t) {
  out <- rep(NA_real_, length(t))
  ok <- !is.na(t)
  tt <- t[ok]
  a <- part$panels[, "a"]
  b <- part$panels[, "b"]
  start <- part$panels[, "cumulative"]
  end <- c(start[-1], 1)
  i <- pmax(findInterval(tt, a), 1L)
  u <- pmin(pmax(2 * (tt - a[i]) / (b[i] - a[i]) - 1, -1), 1)
  p <- legendre_table(u)
  j <- cbind(u + 1, (p[, 3:16, drop = FALSE] - p[, 1:14, drop = FALSE]) /
               rep(2 * (1:14) + 1, each = length(u)))
  partial <- rowSums(j * t(part$coefficients[, i, drop = FALSE]))
  cdf <- pmin(pmax(start[i] + (b[i] - a[i]) / 2 * partial, start[i]), end[i])
  cdf[tt <= a[1]] <- 0
  cdf[tt >= b[length(b)]] <- 1
  out[ok] <- cdf
  out
}

partition_quantile <- function(part, probs) {
  a <- part$panels[, "a"]
  b <- part$panels[, "b"]
  end <- c(part$panels[-1, "cumulative"], 1)
  vapply(probs, function(prob) {
    if (is.na(prob)) return(NA_real_)
    if (prob <= 0) return(a[1])
    if (prob >= 1) return(b[length(b)])
    i <- min(which(end >= prob), length(a))
    g <- function(x) partition_cdf(part, x) - prob
    lo <- g(a[i])
    hi <- g(b[i])
    if (lo >= 0) return(a[i])
    if (hi <= 0) return(b[i])
    stats::uniroot(g, c(a[i], b[i]), f.lower = lo, f.upper = hi,
                   tol = 1e-14 * max(1, abs(b[i])))$root
  }, numeric(1))
}
