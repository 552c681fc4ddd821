# fit_infection_model() on cohorts whose random slope has no variance: the
# poorly determined variance is named in a classed warning and held at its
# estimate in the draws, instead of draws hundreds of times the estimate.

boundary_today <- as.Date("2031-12-31")

# CD4 counts only, a random intercept and a random slope whose true
# variance is practically 0.
flat_slope_truth <- function() gender_truth(diag(c(9, 1e-6, 0.25)))

test_that("a random slope variance at 0 is named, and its draws stay at the estimate", {
  truth <- flat_slope_truth()
  slope <- "random_cov[cd4:time,cd4:time]"
  level <- "random_cov[cd4:(Intercept),cd4:(Intercept)]"
  # Seed 8: the slope's variance is estimated near 0 and its log standard
  # deviation has a standard error of about 6.6. Seed 2: the slope's
  # variance beyond the intercept's part is near 0 (a correlation near 1),
  # and the diagonal element of the Cholesky factor has a standard error
  # of about 1200 on the log scale; its draws overflowed to NaN.
  for (seed in c(8, 2)) {
    set.seed(seed)
    sim <- sim_seroconverters(80, truth, n_visits = 4, markers = "cd4")
    w <- NULL
    m <- withCallingHandlers(
      fit_infection_model(sim$people, sim$measurements, outcomes = "cd4",
                          random = c("cd4:(Intercept)", "cd4:time"),
                          imputation = "midpoint", draws = 200, seed = 1,
                          today = boundary_today),
      zentrovaKit_fit_boundary_warning = function(cond) {
        w <<- cond
        invokeRestart("muffleWarning")
      },
      zentrovaKit_implausible_model = function(cond) {
        invokeRestart("muffleWarning")
      },
      # 80 people leave the calendar spline after 2022 to a few of them.
      zentrovaKit_fit_sparse_warning = function(cond) {
        invokeRestart("muffleWarning")
      })
    expect_s3_class(w, "zentrovaKit_fit_warning")
    expect_identical(w$effects, "cd4:time", info = paste("seed", seed))
    expect_match(conditionMessage(w), "\"cd4:time\" cannot be bounded",
                 info = paste("seed", seed))
    expect_identical(m$fit$held_at_estimate, "cd4:time")
    # The slope's variance is the point estimate in every draw, far below
    # the spread of the intercept's; the intercept's variance is drawn as
    # usual: a lognormal whose spread on the log scale is twice the
    # standard error of its log-Cholesky element.
    d <- m$draws
    expect_equal(unname(d[, slope]), rep(m$random_cov[2, 2], 200),
                 info = paste("seed", seed))
    expect_lt(m$random_cov[2, 2], 0.1)
    se <- sqrt(m$fit$pooled$cov["log_chol[cd4:(Intercept)]",
                                "log_chol[cd4:(Intercept)]"])
    expect_equal(sd(log(d[, level])), 2 * se, tolerance = 0.15, info = paste("seed", seed))
    expect_gt(sd(d[, "random_cov[cd4:(Intercept),cd4:time]"]), 0)
    # Its variance and covariance have no interval; the rest have theirs.
    tab <- as.data.frame(zentrovaKit:::tidy.fitted_infection_model(m))
    unsafe <- tab$term %in% c(slope, "random_cov[cd4:(Intercept),cd4:time]")
    expect_true(all(is.na(tab[unsafe, c("std.error", "conf.low", "conf.high")])))
    expect_false(anyNA(tab[!unsafe, c("std.error", "conf.low", "conf.high")]))
    expect_output(print(summary(m)), "held at its estimate in the draws")
  }
})

test_that("a well-determined random slope raises no warning and is drawn", {
  set.seed(3)
  truth <- flat_slope_truth()
  truth$random_cov[2, 2] <- 0.2
  sim <- sim_seroconverters(150, truth, n_visits = 4, markers = "cd4")
  m <- withCallingHandlers(
    fit_infection_model(sim$people, sim$measurements, outcomes = "cd4",
                        random = c("cd4:(Intercept)", "cd4:time"),
                        imputation = "midpoint", draws = 50, seed = 1,
                        today = boundary_today),
    zentrovaKit_fit_boundary_warning = function(cond) {
      stop("unexpected: ", conditionMessage(cond))
    },
    zentrovaKit_implausible_model = function(cond) {
      invokeRestart("muffleWarning")
    })
  expect_length(m$fit$held_at_estimate, 0)
  expect_gt(sd(m$draws[, "random_cov[cd4:time,cd4:time]"]), 0)
})

test_that("a random effect whose variance is at 0: held in the draws, or left out when no covariance can be had", {
  # Both markers, four random effects; the viral-load slope has no
  # variance. nlme gives no approximate covariance of the variance
  # components for this cohort; the package's own likelihood gives one on
  # the log-Cholesky scale, with the viral-load slope's element flat.
  m0 <- sim_truth()
  cov <- list(gender = c("Female", "Male"))
  terms <- model_terms(cov)
  re <- c("cd4:(Intercept)", "cd4:time", "vl:(Intercept)", "vl:time")
  d <- diag(c(9, 0.1, 0.25, 1e-7))
  d[1, 3] <- d[3, 1] <- -0.5
  dimnames(d) <- list(re, re)
  truth <- infection_model(m0$cd4[terms$cd4], m0$vl[terms$vl], d,
                           m0$residual_var,
                           c("(Intercept)" = -2.6, genderMale = 0.1,
                             age = 0.01), 1.2, 0.1, cov)
  set.seed(11)
  sim <- sim_seroconverters(150, truth, n_visits = 4)
  fit <- function(random) {
    fit_infection_model(sim$people, sim$measurements, random = random,
                        imputation = "midpoint", draws = 20, seed = 1,
                        today = boundary_today)
  }
  caught <- list()
  keep <- function(cond) {
    caught[[class(cond)[1]]] <<- cond
    invokeRestart("muffleWarning")
  }
  m <- withCallingHandlers(fit(re), zentrovaKit_fit_warning = keep)
  expect_identical(caught$zentrovaKit_fit_boundary_warning$effects, "vl:time")
  expect_identical(m$fit$held_at_estimate, "vl:time")
  expect_length(m$fit$dropped_random, 0)
  expect_equal(unname(m$draws[, "random_cov[vl:time,vl:time]"]),
               rep(m$random_cov["vl:time", "vl:time"], 20))

  # Without a covariance on either scale, the model is fitted again
  # without the viral-load slope (the fit without it is not worse), and is
  # then the model asked for without it.
  local_mocked_bindings(log_cholesky_covariance = function(...) NULL)
  caught <- list()
  m <- withCallingHandlers(fit(re), zentrovaKit_fit_warning = keep)
  w <- caught$zentrovaKit_fit_dropped_random_warning
  expect_identical(w$effect, "vl:time")
  expect_match(conditionMessage(w), "fitted again without that random effect, so it has 3 random effects instead of 4")
  expect_identical(m$fit$dropped_random, "vl:time")
  expect_match(m$description, "without the random effect vl:time")
  expect_output(print(summary(m)), "left out, its variance estimated at 0: vl:time")
  direct <- fit(re[1:3])
  expect_equal(m$cd4, direct$cd4)
  expect_equal(m$vl, direct$vl)
  expect_equal(m$random_cov, direct$random_cov)
  expect_equal(m$residual_var, direct$residual_var)
  expect_equal(m$draws, direct$draws)
})

test_that("the covariance of the variance parameters from the package's own likelihood agrees with nlme's", {
  # Where nlme gives no approximate covariance (a correlation near +-1 is
  # far out and flat on its scale), the fit takes the Hessian of its own
  # REML likelihood on the log-Cholesky scale; where nlme gives one, the
  # two agree.
  m0 <- sim_truth()
  cov <- list(gender = c("Female", "Male"))
  terms <- model_terms(cov)
  re <- c("cd4:(Intercept)", "cd4:time", "vl:(Intercept)")
  d <- matrix(c(9, -0.3, -0.3, -0.3, 0.2, 0.02, -0.3, 0.02, 0.25), 3,
              dimnames = list(re, re))
  truth <- infection_model(m0$cd4[terms$cd4], m0$vl[terms$vl], d,
                           m0$residual_var,
                           c("(Intercept)" = -2.6, genderMale = 0.1,
                             age = 0.01), 1.2, 0.1, cov)
  set.seed(12)
  sim <- sim_seroconverters(120, truth, n_visits = 3)
  k <- asNamespace("zentrovaKit")
  outcomes <- c("cd4", "vl")
  rules <- k$register_rule_arguments(today = boundary_today)
  data <- k$read_once(sim$people, sim$measurements, rules)
  template <- k$template_model(cov, c(cd4 = "sqrt", vl = "log10"), re, NULL)
  cohort <- k$seroconverter_cohort(data, template, outcomes, rules)
  stacked <- k$stacked_data(cohort, template, outcomes, re, cohort$upper / 2)
  for (method in c("REML", "ML")) {
    f <- k$fit_once(stacked, outcomes, re, "symmetric", method,
                    character(0), list())
    own <- k$log_cholesky_covariance(f$psi, stacked, stacked$X, re,
                                     outcomes, method)
    expect_equal(sqrt(diag(own)), unname(sqrt(diag(f$vpsi))), tolerance = 0.01,
                 info = method)
    expect_equal(cov2cor(own), unname(cov2cor(f$vpsi)), tolerance = 0.01,
                 info = method)
  }
})
