# Fitting the new markers of a general marker model from seroconverters
# (people with known infection times): maximum likelihood through the
# native marker likelihood, censored values included, with draws of the
# estimates' uncertainty, and the plot of observed and fitted trajectories.

#' Fit the new markers of a marker model from seroconverters
#'
#' Estimates the coefficients, residual variances and the covariance of the
#' random effects of the new markers of a [marker_model()] (a recency assay,
#' sequence ambiguity, ...) from people whose infection times are known, by
#' maximum likelihood under the same model the estimates use: the markers'
#' values of one person are jointly normal given the random effects, a
#' value at a censored end of the assay's range enters as the probability
#' of lying beyond it (see [marker_spec()]). The markers are fitted
#' together, so that the covariance between their random effects is
#' estimated too; one marker alone is fitted by giving a model with that
#' marker only. The covariance with the CD4 and viral-load random effects
#' is kept as the model has it (0 by default): it is not estimated here.
#'
#' The uncertainty of the estimates is that of the asymptotic normal
#' distribution of the maximum-likelihood estimates of the parameters
#' (coefficients, log residual variances, the Cholesky factor of the
#' covariance with its diagonal on the log scale), from the numerical
#' Hessian of the log-likelihood; `n_draws` draws of it are returned, in
#' the form of [marker_parameters()], as the model's `draws`, so that
#' [marker_infection_time()] averages over them.
#'
#' @param x A [marker_model()]: the terms, range and censoring of each new
#'   marker; its coefficients and variances are the starting values.
#' @param measurements Data frame with columns `id`, `marker`, `time` (years
#'   since infection, > 0) and `value` (in the marker's unit).
#' @param n_draws Number of draws of the estimates' uncertainty (0 for
#'   none).
#' @param seed Seed of the draws.
#' @return An object of class `marker_fit`: `model` (the fitted
#'   [marker_model()], with `draws`), `estimate`, `vcov` (of the estimates
#'   in the form of [marker_parameters()], from the draws), `se` (the width
#'   of the central 95% of the draws over 2 x 1.96, which a variance near 0
#'   does not inflate as a moment would),
#'   `log_likelihood`, `n_people`, `n_measurements`, `convergence` and the
#'   `data` fitted. [plot()] shows each marker's observed values and
#'   fitted trajectory.
#' @export
#' @examples
#' m <- read_infection_model(system.file("extdata", "example_model.json",
#'                                       package = "zentrovaKit"))
#' amb <- marker_spec("ambiguity",
#'   mean = list("(Intercept)" = "intercept", slope = "time"),
#'   coefs = c("(Intercept)" = 0, slope = 0.1), residual_var = 0.02,
#'   random = "slope", unit = "percent", range = c(0, 100), censor = "below")
#' x <- marker_model(m, amb, random_var = c("ambiguity:slope" = 0.01))
#' set.seed(1)
#' d <- do.call(rbind, lapply(1:60, function(i) {
#'   t <- sort(runif(3, 0.2, 6))
#'   v <- pmax(0, (0.2 + rnorm(1, 0, 0.07)) * t + rnorm(3, 0, 0.1))
#'   v <- round(v * 12) / 12  # whole calls of a 1,200-nucleotide sequence
#'   data.frame(id = i, marker = "ambiguity", time = t, value = v)
#' }))
#' f <- fit_marker_model(x, d, n_draws = 50)
#' f
#' plot(f)
fit_marker_model <- function(x, measurements, n_draws = 200, seed = 1) {
  if (!inherits(x, "marker_model") || !length(x$markers)) {
    fit_error("input", "x must be a marker_model() with at least one new ",
              "marker, not ", shape_text(x))
  }
  if (!is.data.frame(measurements) ||
      !all(c("id", "marker", "time", "value") %in% names(measurements))) {
    fit_error("input", "measurements must be a data frame with columns id, ",
              "marker, time and value, not ", shape_text(measurements))
  }
  measurements <- measurements[as.character(measurements$marker) %in%
                                 names(x$markers), , drop = FALSE]
  checked <- check_marker_values(x, measurements)
  bad <- which(!is.na(checked$reason))
  if (length(bad)) {
    fit_error("input", "measurements row ", bad[1], " (id ",
              format(measurements$id[bad[1]]), "): ", checked$reason[bad[1]])
  }
  time <- as.double(measurements$time)
  if (any(time <= 0)) {
    fit_error("input", "measurements row ", which(time <= 0)[1],
              ": time since infection must be > 0, not ",
              format(time[time <= 0][1]))
  }
  ids <- unique(measurements$id)
  people <- lapply(ids, function(id) {
    rows <- measurements$id == id
    marker_person(x, NULL, measurements[rows, c("marker", "time", "value")])
  })
  ws <- numeric(length(people))
  theta0 <- marker_parameters(x)
  new <- new_random_effects(x)
  to_natural <- fit_marker_transform(theta0, new)
  phi0 <- to_natural$inverse(theta0)
  # A column of a mean that is 0 at every measurement (a spline segment
  # beyond the cohort's follow-up) has no information: its coefficient
  # stays at the model's value.
  fixed <- unlist(lapply(x$markers, function(m) {
    d <- measurements[as.character(measurements$marker) == m$name, ]
    X <- marker_mean_design(m, as.double(d$time))
    cols <- m$columns[colSums(X != 0) == 0]
    if (length(cols)) paste0(m$name, ":", cols)
  }), use.names = FALSE)
  if (length(fixed)) {
    zk_warning("fit_warning", "unidentified terms", "no measurement ",
               "informs ", paste(fixed, collapse = ", "), " (the column is 0 ",
               "at every measurement, e.g. a spline segment beyond the ",
               "follow-up); kept at the model's value ",
               paste(format(theta0[fixed]), collapse = ", "),
               " and not estimated")
  }
  free <- setdiff(names(phi0), fixed)
  template <- people[[1]]
  full <- function(phi_free) {
    phi <- phi0
    phi[free] <- phi_free
    phi
  }
  loglik <- function(phi) {
    theta <- to_natural$forward(full(phi))
    m <- with_marker_parameters(x, theta)
    draws <- marker_draws_list(m, matrix(theta, 1,
                                         dimnames = list(NULL, names(theta))),
                               template)
    sum(native_marker_log_likelihoods(people, ws, draws))
  }
  objective <- function(phi) {
    v <- tryCatch(loglik(phi), error = function(e) -Inf)
    if (!is.finite(v)) 1e300 else -v
  }
  opt <- stats::optim(phi0[free], objective, method = "BFGS",
                      control = list(maxit = 1000, reltol = 1e-12))
  if (opt$value >= 1e300) {
    fit_error("fit", "the likelihood is not finite at the starting values ",
              "or anywhere the optimiser went; check the measurements' ",
              "units and the model's starting values")
  }
  hess <- stats::optimHess(opt$par, objective)
  vc_phi <- tryCatch(solve(hess), error = function(e) NULL)
  theta_hat <- to_natural$forward(full(opt$par))
  fitted <- with_marker_parameters(x, theta_hat)
  draws <- NULL
  usable <- !is.null(vc_phi) &&
    all(eigen(vc_phi, symmetric = TRUE, only.values = TRUE)$values > 0)
  if (!usable) {
    zk_warning("fit_warning", "no uncertainty", "the Hessian of the ",
               "log-likelihood is not negative definite at the estimate, so ",
               "it gives no uncertainty; no draws")
  }
  if (n_draws > 0 && usable) {
    old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
    on.exit(if (is.null(old)) rm(".Random.seed", envir = globalenv()) else
      assign(".Random.seed", old, envir = globalenv()), add = TRUE)
    set.seed(seed)
    z <- matrix(stats::rnorm(n_draws * length(free)), n_draws)
    phis <- sweep(z %*% chol(vc_phi), 2, opt$par, "+")
    draws <- t(apply(phis, 1, function(p) to_natural$forward(full(p))))
    colnames(draws) <- names(theta_hat)
    fitted$draws <- draws
  }
  vc <- if (!is.null(draws)) stats::cov(draws) else NULL
  # From the spread of the central 95% of the draws: a variance near 0 has
  # a long right tail on this scale, which would swamp a moment.
  se <- if (!is.null(draws)) apply(draws, 2, function(d)
    diff(stats::quantile(d, c(0.025, 0.975), names = FALSE)) / (2 * 1.96))
  structure(list(model = fitted, estimate = theta_hat, vcov = vc,
                 se = se,
                 log_likelihood = -opt$value, n_people = length(people),
                 n_measurements = nrow(measurements),
                 convergence = opt$convergence, data = measurements),
            class = "marker_fit")
}

# The map between the parameters of marker_parameters() and those the
# optimiser moves: the same coefficients and log residual variances, and
# the covariance of the new random effects as its Cholesky factor with a
# log diagonal (so every value is a covariance).
fit_marker_transform <- function(theta0, new) {
  cov_names <- grep("^cov\\[", names(theta0), value = TRUE)
  plain <- setdiff(names(theta0), cov_names)
  q <- length(new)
  low <- which(lower.tri(diag(q), diag = TRUE), arr.ind = TRUE)
  build <- function(theta) {
    v <- matrix(0, q, q)
    v[low] <- theta[cov_names]
    v[upper.tri(v)] <- t(v)[upper.tri(v)]
    v
  }
  list(
    inverse = function(theta) {
      v <- build(theta)
      # A starting covariance that is singular is moved off the boundary.
      v <- v + diag(max(1e-8, 1e-6 * max(diag(v))), q)
      L <- t(chol(v))
      d <- L[low]
      d[low[, 1] == low[, 2]] <- log(d[low[, 1] == low[, 2]])
      c(theta[plain], stats::setNames(d, cov_names))
    },
    forward = function(phi) {
      L <- matrix(0, q, q)
      d <- phi[cov_names]
      d[low[, 1] == low[, 2]] <- exp(d[low[, 1] == low[, 2]])
      L[low] <- d
      v <- L %*% t(L)
      out <- c(phi[plain], stats::setNames(v[low], cov_names))
      out[names(theta0)]
    })
}

#' @export
print.marker_fit <- function(x, ...) {
  cat("Fitted new markers of a general marker model: ",
      paste(names(x$model$markers), collapse = ", "), "\n", sep = "")
  cat(x$n_people, " seroconverters, ", x$n_measurements,
      " measurements; log-likelihood ", format(x$log_likelihood, digits = 6),
      if (x$convergence != 0) "; the optimiser did NOT converge", "\n",
      sep = "")
  tab <- cbind(estimate = x$estimate,
               se = if (is.null(x$se)) NA else x$se[names(x$estimate)])
  print(signif(tab, 3))
  invisible(x)
}

#' @export
plot.marker_fit <- function(x, ...) {
  markers <- x$model$markers
  old <- graphics::par(mfrow = c(1, length(markers)), mar = c(4.2, 4.2, 3, 1))
  on.exit(graphics::par(old))
  for (m in markers) {
    d <- x$data[as.character(x$data$marker) == m$name, ]
    t <- seq(0.01, max(d$time) * 1.02, length.out = 200)
    X <- marker_mean_design(m, t)
    mu <- drop(X %*% m$coefs)
    effects <- paste0(m$name, ":", m$random)
    Z <- X[, m$random, drop = FALSE]
    sd <- sqrt(rowSums((Z %*% x$model$random_cov[effects, effects,
                                                 drop = FALSE]) * Z) +
                 m$residual_var)
    y <- marker_scaled(d$value, m$scale)
    graphics::plot(d$time, y, pch = 16, cex = 0.7,
                   col = grDevices::adjustcolor("grey20", 0.6),
                   ylim = range(c(y, mu - 1.96 * sd, mu + 1.96 * sd)),
                   xlab = "years since infection",
                   ylab = paste0(m$name, if (nzchar(m$unit))
                     paste0(" (", m$unit, ")"),
                     if (m$scale != "identity") paste0(", ", m$scale, " scale")),
                   main = paste0(m$name, ": observed and fitted"))
    for (id in unique(d$id)) {
      r <- d$id == id
      graphics::lines(d$time[r], y[r],
                      col = grDevices::adjustcolor("grey50", 0.25))
    }
    graphics::polygon(c(t, rev(t)), c(mu - 1.96 * sd, rev(mu + 1.96 * sd)),
                      col = grDevices::adjustcolor("steelblue", 0.2),
                      border = NA)
    graphics::lines(t, mu, col = "steelblue4", lwd = 2.5)
    bounds <- c(if (m$censor %in% c("below", "both")) m$range[1],
                if (m$censor %in% c("above", "both")) m$range[2])
    if (length(bounds)) {
      graphics::abline(h = marker_scaled(bounds, m$scale), lty = 3,
                       col = "grey40")
    }
    graphics::legend("topleft", bty = "n", cex = 0.85,
                     legend = c("seroconverters' values", "fitted mean",
                                if (m$censor != "none") "95% of values (before censoring)" else "95% of values"),
                     col = c("grey30", "steelblue4",
                             grDevices::adjustcolor("steelblue", 0.4)),
                     pch = c(16, NA, 15), lty = c(NA, 1, NA), lwd = c(NA, 2.5, NA))
  }
  invisible(x)
}

# The mean design of a marker at times since infection t (R's own version,
# for the plot).
marker_mean_design <- function(m, t) {
  X <- do.call(cbind, lapply(m$terms, function(term) switch(term$kind,
    intercept = matrix(1, length(t), 1),
    time = matrix(t),
    log_time = matrix(log(t + native_log_time_offset)),
    time_spline = Lspline(t, term$knots),
    log_time_spline = Lspline(log1p(t / term$scale), term$knots))))
  colnames(X) <- m$columns
  X
}
