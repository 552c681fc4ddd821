# Simulated seroconverter cohorts and registers with a known model, for the
# tests of fitting and for the simulation scripts in inst/scripts/. The
# markers are drawn from the pure-R moments of helper-reference.R, not from
# the fitting code's own designs.

# The model the simulations recover: the synthetic model's coefficients for
# two covariates, four random effects with correlations, and the survival
# factor of the synthetic model. The CD4 decline is gentler than the
# synthetic model's (-0.3 rather than -1.3 a year on the square-root scale,
# slope variance 0.1 rather than 0.3) so that the square-root CD4 count of
# a register person infected decades ago practically never falls below 0:
# a count cannot be negative, and a count clamped at 0 is data the Gaussian
# model does not describe (with the steeper decline 3.5% of register people
# had a count clamped at 0, which biased the fitted delay prior's shape
# upwards by 2 standard errors). sim_register_people() reports how many
# values it clamped. A slope variance much below 0.1 is poorly determined
# by 500 seroconverters with 4 visits (its estimate falls near 0).
sim_truth <- function() {
  m <- example_model
  cov <- list(gender = c("Female", "Male"), region = c("Europe", "Africa"))
  terms <- zentrovaKit::model_terms(cov)
  cd4 <- m$cd4[terms$cd4]
  cd4[["time"]] <- -0.3
  re <- c("cd4:(Intercept)", "cd4:time", "vl:(Intercept)", "vl:time")
  d <- matrix(c(16, -0.4, -0.6, 0.05,
                -0.4, 0.1, 0.05, -0.01,
                -0.6, 0.05, 0.3, -0.02,
                0.05, -0.01, -0.02, 0.02), 4, dimnames = list(re, re))
  zentrovaKit::infection_model(
    cd4, m$vl[terms$vl], d, m$residual_var,
    m$survival$coef, m$survival$shape, m$survival$time_base, cov,
    description = "simulation truth")
}

# CD4 counts (cells/uL) and viral loads (copies/mL) at times cd4_t and
# vl_t after the first positive test fp of a person infected w years
# before it, drawn from the model's moments; `clamped` counts the square-root
# CD4 values below 0 that were set to 0.
sim_markers <- function(model, layout, age, fp, levels, cd4_t, vl_t, w) {
  inputs <- person_subject_inputs(
    model, layout, age, as.numeric(fp - as.Date("2000-01-01")) / 365.25,
    levels, cd4_t, numeric(length(cd4_t)), vl_t, numeric(length(vl_t)))
  mom <- ref_moments(w, inputs)
  y <- drop(mom$mean + t(chol(mom$covariance)) %*%
              stats::rnorm(length(inputs$y)))
  root_cd4 <- y[length(vl_t) + seq_along(cd4_t)]
  list(vl = 10^y[seq_along(vl_t)], cd4 = pmax(root_cd4, 0)^2,
       clamped = sum(root_cd4 < 0))
}

# `levels`, a named list, fixes the levels of those covariates for everyone
# (a single-sex cohort, say) in both simulators.
# One cohort of n seroconverters: each has a last negative test 0.1 to
# `max_interval` years before the first positive one, the infection uniform
# in between, and `n_visits` visits over `follow_up` years after the first
# positive test, each with a CD4 count and (unless `markers` says otherwise)
# a viral load.
sim_seroconverters <- function(n, model, n_visits = 4, follow_up = 4,
                               max_interval = 1.5, markers = c("cd4", "vl"),
                               prefix = "S", levels = NULL) {
  fixed <- levels
  day <- 365.25
  layout <- zentrovaKit:::model_layout(model)
  roles <- names(model$covariates)
  people <- vector("list", n)
  meas <- vector("list", n)
  w_true <- numeric(n)
  for (i in seq_len(n)) {
    id <- sprintf("%s%05d", prefix, i)
    fp <- as.Date("2004-01-01") + floor(stats::runif(1) * 20 * day)
    birth <- fp - round(stats::runif(1, 19, 62) * day)
    age <- as.numeric(fp - birth) / day
    levels <- lapply(model$covariates, function(lv) sample(lv, 1))
    levels[names(fixed)] <- fixed
    interval <- stats::runif(1, 0.1, max_interval)
    last_negative <- fp - round(interval * day)
    infection <- last_negative + round(stats::runif(1) * as.numeric(fp - last_negative))
    w <- as.numeric(fp - infection) / day
    w_true[i] <- w
    visits <- sort(unique(round(c(0, stats::runif(n_visits - 1, 0.02, follow_up)) * day)))
    t <- visits / day
    cd4_t <- if ("cd4" %in% markers) t else numeric(0)
    vl_t <- if ("vl" %in% markers) t else numeric(0)
    y <- sim_markers(model, layout, age, fp, levels, cd4_t, vl_t, w)
    vl <- y$vl
    cd4 <- y$cd4
    meas[[i]] <- data.frame(
      id = id, date = fp + c(round(cd4_t * day), round(vl_t * day)),
      marker = rep(c("cd4", "vl"), c(length(cd4_t), length(vl_t))),
      value = c(cd4, vl), stringsAsFactors = FALSE)
    people[[i]] <- data.frame(
      id = id, last_negative = last_negative, first_positive = fp,
      birth_date = birth, as.data.frame(levels, stringsAsFactors = FALSE),
      infection_date_true = infection, stringsAsFactors = FALSE)
  }
  list(people = do.call(rbind, people), measurements = do.call(rbind, meas),
       w_true = w_true)
}

# A register of n people whose offsets are drawn from the model's survival
# factor on [0, age - 12] (by inverting its distribution on a grid), with
# `n_visits` visits over the first year.
sim_register_people <- function(n, model, n_visits = 3, prefix = "R",
                                levels = NULL) {
  fixed <- levels
  day <- 365.25
  layout <- zentrovaKit:::model_layout(model)
  s <- model$survival
  people <- vector("list", n)
  meas <- vector("list", n)
  clamped <- 0L
  for (i in seq_len(n)) {
    id <- sprintf("%s%05d", prefix, i)
    fp <- as.Date("2008-01-01") + floor(stats::runif(1) * 16 * day)
    birth <- fp - round(stats::runif(1, 19, 65) * day)
    age <- as.numeric(fp - birth) / day
    levels <- lapply(model$covariates, function(lv) sample(lv, 1))
    levels[names(fixed)] <- fixed
    ind <- person_indicators(model, levels)
    grid <- seq(0, age - 12, length.out = 4001)
    x <- vapply(names(s$coef), function(term) {
      if (term == "(Intercept)") 1 else if (term == "age") 0 else ind[[term]]
    }, numeric(1))
    lin <- sum(x * s$coef) + s$coef[["age"]] * (age - grid)
    dens <- exp(-(s$time_base + grid)^s$shape * exp(lin))
    cdf <- c(0, cumsum((dens[-1] + dens[-length(dens)]) / 2))
    w <- stats::approx(cdf / cdf[length(cdf)], grid, xout = stats::runif(1),
                       ties = "ordered")$y
    infection <- fp - round(w * day)
    w <- as.numeric(fp - infection) / day
    t <- sort(unique(round(c(0, stats::runif(n_visits - 1, 0.02, 1)) * day))) / day
    y <- sim_markers(model, layout, age, fp, levels, t, t, w)
    clamped <- clamped + y$clamped
    vl <- y$vl
    below <- vl < 50
    meas[[i]] <- data.frame(
      id = id, date = fp + round(c(t, t) * day),
      marker = rep(c("vl", "cd4"), each = length(t)),
      value = c(ifelse(below, NA, vl), y$cd4),
      below_limit = c(below, rep(FALSE, length(t))),
      stringsAsFactors = FALSE)
    people[[i]] <- data.frame(
      id = id, first_positive = fp, birth_date = birth,
      as.data.frame(levels, stringsAsFactors = FALSE),
      infection_date_true = infection, stringsAsFactors = FALSE)
  }
  list(people = do.call(rbind, people), measurements = do.call(rbind, meas),
       clamped = clamped)
}

# A model of sim_truth()'s coefficients for gender alone, with three random
# effects (CD4 intercept and slope, viral-load intercept, in that order) of
# covariance `random_cov`.
gender_truth <- function(random_cov) {
  m <- sim_truth()
  cov <- list(gender = c("Female", "Male"))
  terms <- model_terms(cov)
  re <- c("cd4:(Intercept)", "cd4:time", "vl:(Intercept)")
  dimnames(random_cov) <- list(re, re)
  infection_model(m$cd4[terms$cd4], m$vl[terms$vl], random_cov,
                  m$residual_var,
                  c("(Intercept)" = -2.6, genderMale = 0.1, age = 0.01),
                  1.2, 0.1, cov)
}

# The register's log marginal likelihood on a pass's nodes and its gradient,
# person by person in plain R (the straightforward version of
# delay_objective()): for person i and theta = c(coef, log(shape)),
#   log_constant + log(sum(weight * S_theta(x) / S_base(x)))
#     - log(integral over [lower, upper] of S_theta),
# the integral by the same 24 Gauss-Kronrod panels, finer near 0.
reference_delay_likelihood <- function(nodes, terms, base, theta) {
  k <- length(terms)
  age <- match("age", terms)
  g <- zentrovaKit:::gk15_nodes
  breaks <- (0:24 / 24)^2
  ux <- as.double(outer(g$x + 1, diff(breaks) / 2) + rep(breaks[-25], each = 15))
  uw <- as.double(outer(g$w, diff(breaks) / 2))
  # log S at x for person i, and its derivatives over theta (a row per x).
  log_s <- function(th, i, x) {
    coef <- th[seq_len(k)]
    shape <- exp(th[[k + 1]])
    tw <- nodes$time_base[i] + x
    h <- tw^shape * exp(sum(nodes$covariates[i, ] * coef) - coef[[age]] * x)
    d <- -h %o% nodes$covariates[i, ]
    d[, age] <- d[, age] + h * x
    list(value = -h, d = cbind(d, -h * shape * log(tw)))
  }
  share <- function(a) exp(a - max(a)) / sum(exp(a - max(a)))
  lse <- function(a) max(a) + log(sum(exp(a - max(a))))
  value <- 0
  gradient <- numeric(k + 1)
  for (i in seq_along(nodes$log_constant)) {
    j <- nodes$person == i
    x <- nodes$x[j]
    s <- log_s(theta, i, x)
    a <- log(nodes$weight[j]) + s$value - log_s(base, i, x)$value
    z <- nodes$lower[i] + (nodes$upper[i] - nodes$lower[i]) * ux
    sz <- log_s(theta, i, z)
    b <- log((nodes$upper[i] - nodes$lower[i]) * uw) + sz$value
    value <- value + nodes$log_constant[i] + lse(a) - lse(b)
    gradient <- gradient + colSums(share(a) * s$d) - colSums(share(b) * sz$d)
  }
  list(value = value, gradient = gradient)
}
