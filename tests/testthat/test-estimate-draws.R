# The posterior averaged over draws of the model's parameters, against closed forms and a pure-R mixture.

# The log of the package's mixture density at the offsets ws over
# [lower, upper], straight from its native routine.
log_mixture_posterior <- function(subject, ws, draws, lower, upper) {
  ns <- asNamespace("zentrovaKit")
  ns$call_on_subject(ns$`_zentrovaKit_LogMixturePostW`, subject,
                     as.double(ws), as.double(lower), as.double(upper),
                     ns$subject_draws(subject, draws))
}

# The tiny subject with a likelihood that does not depend on w: no fixed
# effects and a random intercept only, so mean and covariance are constant.
flat_subject <- function() {
  s <- tiny_subject()
  s$fixedCoefs[] <- 0
  s$randEffCov <- diag(c(1, 0, 0, 0))
  s
}

# The tiny subject's intercepts lie far from the synthetic model's scales:
# validated once here, with that warning expected, so that the estimates and
# parameters of it below do not repeat it.
validated <- function(s) {
  expect_warning(out <- do.call(subject_posterior, s),
                 class = "zentrovaKit_implausible_coefficients")
  out
}

one_draw <- function(p, ...) {
  p[names(c(...))] <- c(...)
  p
}

draws_of <- function(...) {
  rows <- list(...)
  parameter_draws(do.call(rbind, rows))
}

# log of the survival factor of a parameter vector p over w.
ref_log_survival <- function(s, p, w) {
  coefs <- p[sprintf("survCoefs[%d]", seq_along(s$survCoefs))]
  x <- matrix(s$survCovariates, length(w), length(coefs), byrow = TRUE)
  x[, 3] <- x[, 3] - w
  -(p[["survTimeBase"]] + w)^p[["survShape"]] * exp(drop(x %*% coefs))
}

ref_prior_mass <- function(s, p, lower, upper) {
  stats::integrate(function(w) exp(ref_log_survival(s, p, w)), lower, upper,
                   rel.tol = 1e-12)$value
}

test_that("with a flat likelihood the mixture is the mean of the normalised priors", {
  s <- validated(flat_subject())
  p <- subject_parameters(s)
  # Survival factors with very different mass over [0, 10], so that the
  # plain mean of the unnormalised factors would weight them unequally.
  p1 <- one_draw(p, "survShape" = 1.3, "survCoefs[1]" = -2)
  p2 <- one_draw(p, "survShape" = 0.8, "survCoefs[1]" = 0.5)
  lower <- 0
  upper <- 10
  z1 <- ref_prior_mass(s, p1, lower, upper)
  z2 <- ref_prior_mass(s, p2, lower, upper)
  expect_gt(z1 / z2, 3)
  density <- function(w) {
    (exp(ref_log_survival(s, p1, w)) / z1 +
       exp(ref_log_survival(s, p2, w)) / z2) / 2
  }
  cdf <- function(t) stats::integrate(density, lower, t, rel.tol = 1e-12)$value

  fit <- infection_time(s, lower = lower, upper = upper,
                        draws = draws_of(p1, p2), min_age = NULL)
  t <- c(0.5, 2, 5)
  expect_equal(prob_infected_before(fit, t), 1 - vapply(t, cdf, 0),
               tolerance = 1e-8)
  mean_ref <- stats::integrate(function(w) w * density(w), lower, upper,
                               rel.tol = 1e-12)$value
  expect_equal(fit$mean, mean_ref, tolerance = 1e-8)
  expect_equal(cdf(fit$median), 0.5, tolerance = 1e-8)
  # The constant is the likelihood itself, the prior now being normalised.
  loglik <- mvtnorm::dmvnorm(s$y, rep(0, 2),
                             matrix(1, 2, 2) + s$residualCov, log = TRUE)
  expect_equal(fit$log_constant, loglik, tolerance = 1e-8)
  expect_equal(fit$draws, 2L)
  expect_output(print(fit), "averaged over 2 draws")
})

# The pure-R log mixture density of a subject at ws under the draws.
ref_log_mixture <- function(s, draws, ws, lower, upper) {
  terms <- sapply(seq_len(nrow(draws)), function(k) {
    d <- draws[k, ]
    sk <- s
    sk$fixedCoefs[] <- d[startsWith(names(d), "fixedCoefs")]
    sk$randEffCov[upper.tri(sk$randEffCov, diag = TRUE)] <-
      d[startsWith(names(d), "randEffCov")]
    sk$randEffCov[lower.tri(sk$randEffCov)] <-
      t(sk$randEffCov)[lower.tri(sk$randEffCov)]
    sk$residualCov <- diag(rep(d[c("residualVar[vl]", "residualVar[cd4]")],
                               c(nrow(s$vlData), nrow(s$cd4Data))))
    sk$survCoefs[] <- d[startsWith(names(d), "survCoefs")]
    sk$survShape <- d[["survShape"]]
    sk$survTimeBase <- d[["survTimeBase"]]
    vapply(ws, ref_log_postw, 0, s = sk) -
      log(ref_prior_mass(s, d, lower, upper))
  })
  apply(rbind(terms), 1, function(l) max(l) + log(mean(exp(l - max(l)))))
}

test_that("with many measurements and covariances of their own, draws match the pure-R mixture", {
  # 60 measurements and q = 5: each draw takes the block form.
  s <- grown_subject(30, 30)
  p <- subject_parameters(s)
  draws <- draws_of(
    one_draw(p, "randEffCov[1,1]" = 12, "residualVar[cd4]" = 3),
    one_draw(p, "randEffCov[3,3]" = 0.5, "residualVar[vl]" = 0.2,
             "fixedCoefs[2]" = -1),
    one_draw(p, "randEffCov[1,2]" = -0.2, "survShape" = 1.4))
  ws <- c(0.1, 2, 6)
  expect_equal(log_mixture_posterior(s, ws, draws, 0, 20),
               ref_log_mixture(s, draws, ws, 0, 20), tolerance = 1e-9)
})

test_that("draws the shared block form cannot trust take their own path", {
  # One random-effects covariance for all draws, whose viral-load intercept
  # variance puts the capacitance trace of the draws with the smaller
  # residual variance above its bound (1e7 at 8 rows): those draws take the
  # plain Cholesky, the others the block form side by side.
  s <- grown_subject(4, 4)
  p <- one_draw(subject_parameters(s), "randEffCov[3,3]" = 2.5e5)
  draws <- draws_of(
    one_draw(p, "residualVar[vl]" = 0.12),
    one_draw(p, "residualVar[vl]" = 0.06, "fixedCoefs[1]" = 25.5),
    one_draw(p, "residualVar[vl]" = 0.1, "residualVar[cd4]" = 3),
    one_draw(p, "residualVar[vl]" = 0.05, "survShape" = 1.3))
  ws <- c(0.2, 1.5, 4)
  expect_equal(log_mixture_posterior(s, ws, draws, 0, 20),
               ref_log_mixture(s, draws, ws, 0, 20), tolerance = 1e-9)
})

test_that("many draws at many measurements match the pure-R mixture, covariances their own or shared", {
  # 80 measurements and 40 draws: the residuals of all draws in one pass
  # over the designs per offset.
  s <- grown_subject(40, 40)
  p <- subject_parameters(s)
  vary <- names(p)[startsWith(names(p), "fixedCoefs") |
                     startsWith(names(p), "residualVar") |
                     names(p) %in% c("randEffCov[1,1]", "randEffCov[2,2]")]
  se <- pmax(0.05 * abs(p[vary]), 0.01)
  own <- parameter_draws(mean = p[vary], cov = diag(se^2, length(vary)) |>
                           `dimnames<-`(list(vary, vary)), n = 40, seed = 2)
  shared <- own[, !startsWith(colnames(own), "residualVar") &
                  !startsWith(colnames(own), "randEffCov")]
  ws <- c(0.5, 2, 5)
  for (draws in list(own, parameter_draws(shared))) {
    full <- parameter_draws(t(vapply(seq_len(nrow(draws)), function(k)
      one_draw(p, draws[k, ]), p)))
    expect_equal(log_mixture_posterior(s, ws, draws, 0, 20),
                 ref_log_mixture(s, full, ws, 0, 20), tolerance = 1e-9)
  }
})

test_that("designs whose columns fold or do not fold give the pure-R mixture", {
  # The draws' residuals skip the columns that keep "dm" and fold a time
  # product whose source is the same on every row into its time column
  # (scaled by that value); a source that differs by row must not fold.
  # 8 rows and 6 draws
  # take the direct form, 180 rows and 40 draws the Gram form.
  cases <- list(
    "as built" = function(s) s,
    "source differs by row" = function(s) {
      s$cd4Model$dm[, 10] <- rep(0:1, length.out = nrow(s$cd4Model$dm))
      s$vlModel$dm[, 11] <- rep(1:0, length.out = nrow(s$vlModel$dm))
      s
    },
    "source 2.5 on every row" = function(s) {
      s$cd4Model$dm[, 10] <- 2.5
      s$vlModel$dm[, 11:12] <- -1.5
      s
    })
  for (size in list(c(m = 4, k = 6), c(m = 90, k = 40))) {
    base <- grown_subject(size[["m"]], size[["m"]])
    base$vlModel$dm[, 11:13] <- 1
    for (case in names(cases)) {
      # The CD4 counts of 90 rows run below 0: said once, when checked.
      s <- withCallingHandlers(
        do.call(subject_posterior, cases[[case]](base)),
        zentrovaKit_implausible_input = function(w) invokeRestart("muffleWarning"))
      p <- subject_parameters(s)
      vary <- names(p)[startsWith(names(p), "fixedCoefs") |
                         startsWith(names(p), "residualVar")]
      se <- pmax(0.05 * abs(p[vary]), 0.02)
      draws <- parameter_draws(mean = p[vary], cov = diag(se^2, length(vary)) |>
                                 `dimnames<-`(list(vary, vary)),
                               n = size[["k"]], seed = 3)
      full <- parameter_draws(t(vapply(seq_len(nrow(draws)), function(k)
        one_draw(p, draws[k, ]), p)))
      ws <- c(0.5, 3)
      expect_equal(log_mixture_posterior(s, ws, draws, 0, 20),
                   ref_log_mixture(s, full, ws, 0, 20), tolerance = 1e-9,
                   info = sprintf("%s, %d rows", case, 2 * size[["m"]]))
    }
  }
})

test_that("one draw is the plain posterior of its parameters", {
  # The same path as no draws: every summary to the last digit, and the
  # constant moved by the log of the prior's mass.
  s <- example_subject
  p <- one_draw(subject_parameters(s), "fixedCoefs[2]" = 0.4,
                "survShape" = 1.2)
  fit <- infection_time(s, draws = draws_of(p))
  moved <- s
  moved$fixedCoefs[2] <- 0.4
  moved$survShape <- 1.2
  plain <- infection_time(moved)
  for (name in c("mode", "mean", "sd", "median", "interval", "hpd",
                 "evaluations", "grid")) {
    expect_identical(fit[[name]], plain[[name]], label = name)
  }
  expect_equal(fit$log_constant,
               plain$log_constant - log(ref_prior_mass(s, p, 0,
                                                       fit$limits[["upper"]])),
               tolerance = 1e-8)
})

test_that("the mixture's log density matches a pure-R mixture of different draws", {
  s <- validated(tiny_subject())
  p <- subject_parameters(s)
  draws <- draws_of(
    p,
    one_draw(p, "fixedCoefs[1]" = 0.8, "randEffCov[1,1]" = 2,
             "residualVar[vl]" = 0.5, "survShape" = 1.1),
    one_draw(p, "fixedCoefs[16]" = -0.3, "randEffCov[1,2]" = -0.1,
             "residualVar[cd4]" = 3, "survCoefs[3]" = 0.03,
             "survTimeBase" = 0.5),
    # Covariances of the draw before, and of the first: shared factorisations.
    one_draw(p, "fixedCoefs[16]" = 0.2, "randEffCov[1,2]" = -0.1,
             "residualVar[cd4]" = 3),
    one_draw(p, "fixedCoefs[2]" = 0.4, "survShape" = 1.5))
  lower <- 0
  upper <- 12
  ws <- c(0, 0.3, 2, 7.5, 12)
  expected <- ref_log_mixture(s, draws, ws, lower, upper)
  got <- log_mixture_posterior(s, ws, draws, lower, upper)
  expect_equal(got, expected, tolerance = 1e-9)
})

test_that("K identical draws give the estimate without draws", {
  s <- example_subject
  p <- subject_parameters(s)
  plain <- infection_time(s, upper = 20, min_age = NULL)
  for (k in c(1, 7)) {
    fit <- infection_time(s, draws = parameter_draws(
      matrix(p, k, length(p), byrow = TRUE, dimnames = list(NULL, names(p)))), upper = 20, min_age = NULL)
    for (name in c("mode", "mean", "sd", "median", "interval",
                   "equal_tailed", "hpd")) {
      expect_equal(fit[[name]], plain[[name]], tolerance = 1e-7,
                   info = paste(k, "draws:", name))
    }
    expect_equal(prob_infected_before(fit, c(1, 3)),
                 prob_infected_before(plain, c(1, 3)), tolerance = 1e-7)
    # Only the constant moves: by the log of the prior's mass over [0, 20].
    expect_equal(fit$log_constant,
                 plain$log_constant - log(ref_prior_mass(s, p, 0, 20)),
                 tolerance = 1e-8)
  }
  # Without draws nothing has changed, to the last digit.
  expect_identical(infection_time(s, draws = NULL, upper = 20, min_age = NULL), plain)
})

test_that("draws reach every row of a batch", {
  subjects <- example_cohort[1:3]
  p <- subject_parameters(subjects[[1]])
  est <- p[c("survShape", "fixedCoefs[1]")]
  cov <- diag(c(0.05, 1)^2)
  dimnames(cov) <- list(names(est), names(est))
  d <- parameter_draws(mean = est, cov = cov, n = 20, seed = 2)
  rows <- infection_times(subjects, draws = d)
  one <- infection_time(subjects[[2]], lower = rows$lower_limit[2],
                        upper = rows$upper_limit[2], draws = d, min_age = NULL)
  expect_equal(rows$median[2], one$median)
  expect_equal(rows$status, rep("ok", 3))
})

test_that("draws from a mean and covariance follow them, and a seed keeps the session's stream", {
  mean <- c(a = 1, b = -2)
  cov <- matrix(c(1, 0.6, 0.6, 2), 2, dimnames = list(names(mean), names(mean)))
  set.seed(10)
  before <- .Random.seed
  d1 <- parameter_draws(mean = mean, cov = cov, n = 4000, seed = 5)
  expect_identical(.Random.seed, before)
  expect_identical(parameter_draws(mean = mean, cov = cov, n = 4000, seed = 5), d1)
  expect_equal(colMeans(unclass(d1)), mean, tolerance = 0.1)
  expect_equal(unname(stats::cov(unclass(d1))), unname(cov), tolerance = 0.1)
  # A singular covariance is a valid one: the draws lie on its line.
  flat <- matrix(1, 2, 2, dimnames = dimnames(cov))
  d2 <- parameter_draws(mean = mean, cov = flat, n = 10, seed = 1)
  expect_equal(d2[, "b"] - d2[, "a"], rep(-3, 10))
})

test_that("bad draws are refused with the input, the draw and what was expected", {
  s <- validated(tiny_subject())
  p <- subject_parameters(s)
  named <- function(...) matrix(c(...), 1, dimnames = list(NULL, names(c(...))))
  mean <- c(a = 1, b = 2)
  cases <- list(
    list(quote(infection_time(s, draws = named("fixedCoefs[99]" = 1), upper = 20, min_age = NULL)),
         "parameters that the subject does not have: \"fixedCoefs\\[99\\]\""),
    list(quote(infection_time(s, draws = named(survshape = 1), upper = 20, min_age = NULL)),
         "\"survshape\""),
    list(quote(infection_time(s, draws = matrix(1, 2, 2), upper = 20, min_age = NULL)),
         "name every column"),
    list(quote(infection_time(s, draws = named("survShape" = NA_real_), upper = 20, min_age = NULL)),
         "draw 1 has NA for \"survShape\""),
    list(quote(infection_time(s, draws = rbind(named("randEffCov[1,1]" = 1),
                                               named("randEffCov[1,1]" = -1),
                                               named("randEffCov[1,1]" = -2)), upper = 20, min_age = NULL)),
         "draw 2 of 3 is not a valid model: its randEffCov is not positive semi-definite.*2 of the 3 draws"),
    list(quote(infection_time(s, draws = named("residualVar[cd4]" = 0), upper = 20, min_age = NULL)),
         "draw 1 of 1 .*residual variance 0 is not positive"),
    list(quote(infection_time(s, draws = named("survShape" = -1), upper = 20, min_age = NULL)),
         "survShape -1 is not positive"),
    list(quote(parameter_draws(mean = mean,
                               cov = matrix(c(1, 2, 2, 1), 2,
                                            dimnames = list(names(mean), names(mean))))),
         "positive semi-definite.*eigenvalue -1"),
    list(quote(parameter_draws(mean = mean, cov = diag(2))),
         "names of mean"),
    list(quote(parameter_draws(mean = mean, cov = diag(3))),
         "2 x 2"),
    list(quote(parameter_draws(mean = mean,
                               cov = matrix(c(1, 0, 0, 1), 2,
                                            dimnames = list(names(mean), names(mean))),
                               seed = 1.5)),
         "seed must be a single whole number")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], class = "zentrovaKit_input_error",
                 info = deparse(case[[1]]))
  }
  # A draw whose survival factor underflows to 0 over the whole range cannot
  # be normalised: the native layer names the draw.
  expect_error(infection_time(s, draws = rbind(named("survCoefs[1]" = -2),
                                               named("survCoefs[1]" = 800)), upper = 20, min_age = NULL),
               "draw 2: the survival factor cannot be normalised over \\[0, 20\\]",
               class = "zentrovaKit_native_error")
  # A subject whose residual covariance is not one variance per marker has
  # no residual-variance parameters.
  s$residualCov[1, 2] <- s$residualCov[2, 1] <- 0.1
  expect_error(infection_time(s, draws = named("residualVar[vl]" = 1), upper = 20, min_age = NULL),
               "needs a diagonal residualCov", class = "zentrovaKit_input_error")
})
