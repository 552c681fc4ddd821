# fit_delay_prior(): the register's marginal likelihood against the
# mixture's own normalising constants, its gradient, a small recovery, and
# the refusals.

delay_today <- as.Date("2031-12-31")

# A register simulated from the truth, the futures off for the calling
# test: the start of every test of the fit.
delay_register <- function(n, seed, env = parent.frame()) {
  set.seed(seed)
  truth <- sim_truth()
  reg <- sim_register_people(n, truth)
  withr::local_options(zentrovaKit.future = FALSE, .local_envir = env)
  list(truth = truth, reg = reg)
}

delay_setup <- function(n = 40, seed = 21) {
  sim <- delay_register(n, seed)
  truth <- sim$truth
  reg <- sim$reg
  rules <- zentrovaKit:::register_rule_arguments(today = delay_today)
  tables <- zentrovaKit:::read_once(reg$people, reg$measurements, rules)
  theta0 <- c(truth$survival$coef, log_shape = log(truth$survival$shape))
  point <- zentrovaKit:::point_model(truth, theta0)
  nodes <- zentrovaKit:::register_pass(point, tables, rules, 1e-8, 25L)
  objective <- zentrovaKit:::delay_objective(
    nodes, names(truth$survival$coef), theta0)
  list(truth = truth, reg = reg, theta0 = theta0, objective = objective,
       rules = rules)
}

# The log marginal likelihood of the register by the mixture with one draw
# of the prior, person by person: each draw's prior normalised over the
# person's limits.
mixture_log_likelihood <- function(s, theta) {
  reg <- register_subjects(s$reg$people, s$reg$measurements,
                           zentrovaKit:::point_model(s$truth, s$theta0),
                           today = delay_today)
  k <- length(theta) - 1
  draw <- matrix(c(theta[seq_len(k)], exp(theta[[k + 1]])), 1,
                 dimnames = list(NULL, c(sprintf("survCoefs[%d]", seq_len(k)),
                                         "survShape")))
  sum(vapply(reg$subjects, function(subject) {
    infection_time(subject, draws = draw, rel.tol = 1e-10)$log_constant
  }, numeric(1)))
}

test_that("the marginal likelihood is the sum of the mixture's normalising constants, at the pass's prior and away from it", {
  s <- delay_setup()
  for (shift in list(c(0, 0, 0, 0, 0), c(0.3, -0.1, 0.005, 0.1, -0.15))) {
    theta <- s$theta0 + shift
    expect_equal(-s$objective$value(theta), mixture_log_likelihood(s, theta),
                 tolerance = 1e-6, info = paste(shift, collapse = " "))
  }
})

test_that("the gradient of the marginal likelihood agrees with differences", {
  s <- delay_setup(n = 20)
  theta <- s$theta0 + c(0.2, 0.1, -0.003, -0.1, 0.1)
  g <- s$objective$gradient(theta)
  num <- vapply(seq_along(theta), function(j) {
    h <- 1e-5
    e <- replace(numeric(length(theta)), j, h)
    (s$objective$value(theta + e) - s$objective$value(theta - e)) / (2 * h)
  }, numeric(1))
  expect_equal(g, num, tolerance = 1e-5)
})

test_that("a pass gives every person the nodes of their own estimate, whatever the register holds", {
  sim <- delay_register(24, 31)
  truth <- sim$truth
  reg <- sim$reg
  m <- reg$measurements
  shifted <- m
  first <- !duplicated(m$id)
  shifted$date[first] <- shifted$date[first] - 12
  unknown <- reg$people
  unknown$gender[c(2, 9)] <- NA
  cases <- list(
    both = list(reg$people, m),
    cd4_only = list(reg$people, m[m$marker == "cd4", ]),
    vl_only = list(reg$people, m[m$marker == "vl", ]),
    # Measurements just before the first positive test move the origins.
    shifted = list(reg$people, shifted),
    # Unknown levels make a mixture, which takes infection_time().
    unknown_level = list(unknown, m))
  rules <- zentrovaKit:::register_rule_arguments(today = delay_today)
  theta <- c(truth$survival$coef, log_shape = log(truth$survival$shape))
  point <- zentrovaKit:::point_model(truth, theta)
  base <- NULL
  for (name in names(cases)) {
    people <- cases[[name]][[1]]
    meas <- cases[[name]][[2]]
    tables <- zentrovaKit:::read_once(people, meas, rules)
    # Chunks of 5 and blocks of them: the people are numbered across both.
    nodes <- zentrovaKit:::register_pass(point, tables, rules, 1e-6, 5L)
    subjects <- suppressWarnings(register_subjects(people, meas, point,
                                                   today = delay_today))$subjects
    ref <- lapply(subjects, function(s) {
      fit <- withCallingHandlers(
        infection_time(s, rel.tol = 1e-6, draws = NULL, grid.size = 2),
        zentrovaKit_limit_warning = function(w) invokeRestart("muffleWarning"))
      zentrovaKit:::posterior_nodes(fit, s)
    })
    field <- function(f) unlist(lapply(ref, `[[`, f), use.names = FALSE)
    expect_equal(nodes$x, field("x"), tolerance = 1e-12, info = name)
    expect_equal(nodes$weight, field("weight"), tolerance = 1e-12, info = name)
    expect_identical(nodes$person,
                     rep(seq_along(ref), lengths(lapply(ref, `[[`, "x"))),
                     info = name)
    expect_equal(nodes$log_constant, field("log_constant"), tolerance = 1e-12,
                 info = name)
    expect_equal(nodes$covariates,
                 unname(do.call(rbind, lapply(ref, `[[`, "covariates"))),
                 tolerance = 1e-12, info = name)
    expect_equal(nodes$time_base, field("time_base"), tolerance = 1e-12,
                 info = name)
    expect_equal(cbind(nodes$lower, nodes$upper),
                 unname(do.call(rbind, lapply(ref, `[[`, "limits"))),
                 tolerance = 1e-12, info = name)
    if (name == "both") base <- nodes
  }
  expect_true(all(nodes$time_base > 0))
  shifted_nodes <- zentrovaKit:::register_pass(
    point, zentrovaKit:::read_once(reg$people, shifted, rules), rules, 1e-6, 5L)
  expect_true(all(shifted_nodes$time_base > base$time_base))
})

test_that("people whose estimates fail stop the pass, each named with the reason, whichever chunk they are in", {
  sim <- delay_register(12, 23)
  truth <- sim$truth
  reg <- sim$reg
  reg$people$first_positive[7] <- NA
  rules <- zentrovaKit:::register_rule_arguments(today = delay_today)
  theta <- c(truth$survival$coef, log_shape = log(truth$survival$shape))
  point <- zentrovaKit:::point_model(truth, theta)
  tables <- zentrovaKit:::read_once(reg$people, reg$measurements, rules)
  # At rel.tol = 1e-13 the rounding of some people's densities limits
  # their accuracy more: their estimates warn, and a warning is a failure.
  subjects <- suppressWarnings(register_subjects(
    reg$people, reg$measurements, point, today = delay_today))$subjects
  reasons <- vapply(seq_along(subjects), function(i) {
    s <- subjects[[i]]
    if (is.null(s)) return("first_positive is missing")
    w <- tryCatch(withCallingHandlers(
      infection_time(s, rel.tol = 1e-13, draws = NULL, grid.size = 2),
      zentrovaKit_limit_warning = function(w) invokeRestart("muffleWarning")),
      warning = conditionMessage, error = conditionMessage)
    if (is.character(w)) w else NA_character_
  }, character(1))
  failed <- which(!is.na(reasons))
  expect_gt(length(failed), 1)
  expect_lt(length(failed), 12)
  err <- tryCatch(zentrovaKit:::register_pass(point, tables, rules, 1e-13, 3L),
                  zentrovaKit_fit_data_error = function(e) e)
  expect_s3_class(err, "zentrovaKit_fit_data_error")
  expect_match(conditionMessage(err), sprintf(
    "^%d of the 12 people of the register have no estimate", length(failed)))
  named <- paste0("person \"", reg$people$id[failed], "\": ", reasons[failed])
  for (k in utils::head(seq_along(failed), 5)) {
    expect_true(grepl(named[k], conditionMessage(err), fixed = TRUE),
                info = named[k])
  }
})

test_that("the native likelihood on a pass's nodes is the plain sum person by person, value and gradient", {
  s <- delay_setup(n = 25)
  rules <- s$rules
  tables <- zentrovaKit:::read_once(s$reg$people, s$reg$measurements, rules)
  nodes <- zentrovaKit:::register_pass(
    zentrovaKit:::point_model(s$truth, s$theta0), tables, rules, 1e-8, 25L)
  terms <- names(s$truth$survival$coef)
  points <- list(s$theta0, s$theta0 + c(0.3, -0.1, 0.005, 0.1, -0.15),
                 s$theta0 + c(-0.8, 0.4, -0.02, -0.3, 0.4))
  for (theta in points) {
    ref <- reference_delay_likelihood(nodes, terms, s$theta0, theta)
    # A fresh objective asked for the gradient first, and the shared one.
    fresh <- zentrovaKit:::delay_objective(nodes, terms, s$theta0)
    expect_equal(fresh$gradient(theta), -ref$gradient, tolerance = 1e-11,
                 info = paste(theta, collapse = " "))
    expect_equal(s$objective$value(theta), -ref$value, tolerance = 1e-12,
                 info = paste(theta, collapse = " "))
    expect_equal(s$objective$gradient(theta), -ref$gradient, tolerance = 1e-11)
  }
})

# The truth with draws of some CD4 coefficients around their values (the
# variances named by coefficient), and the survival factor given.
with_marker_draws <- function(truth, variances, n,
                              coef = truth$survival$coef,
                              shape = truth$survival$shape) {
  nm <- names(variances)
  cov <- diag(variances, length(nm))
  dimnames(cov) <- list(nm, nm)
  draws <- parameter_draws(
    mean = stats::setNames(truth$cd4[sub("^cd4:", "", nm)], nm), cov = cov,
    n = n, seed = 1)
  infection_model(truth$cd4, truth$vl, truth$random_cov, truth$residual_var,
                  coef, shape, truth$survival$time_base, truth$covariates,
                  draws = draws)
}

test_that("a small register recovers the prior, with draws joined to the model's own", {
  sim <- delay_register(300, 22)
  truth <- sim$truth
  reg <- sim$reg
  start <- with_marker_draws(truth, c("cd4:time" = 0.01), 25,
                             c("(Intercept)" = -2, genderMale = 0, age = 0,
                               regionAfrica = 0), 1)
  marker_draws <- start$draws
  m <- fit_delay_prior(start, reg$people, reg$measurements, seed = 3,
                       today = delay_today)
  expect_s3_class(m, "fitted_infection_model")
  expect_equal(nrow(m$draws), 25)
  expect_identical(unname(m$draws[, "cd4:time"]),
                   unname(marker_draws[, "cd4:time"]))
  expect_true(all(m$draws[, "survival_shape"] > 0))
  # The marker model's 25 draws were not carried into the prior: its
  # intervals say so.
  expect_warning(
    tab <- as.data.frame(zentrovaKit:::tidy.fitted_infection_model(m)),
    "take the marker model as known, but it carries 25 draws",
    class = "zentrovaKit_prior_uncertainty_warning")
  truth_values <- c(stats::setNames(truth$survival$coef,
                                    paste0("survival:", names(truth$survival$coef))),
                    survival_shape = truth$survival$shape)
  inside <- tab$conf.low <= truth_values[tab$term] &
    truth_values[tab$term] <= tab$conf.high
  expect_gte(mean(inside), 0.6)
  expect_equal(m$delay_fit$n_people, 300)
  expect_output(print(suppressWarnings(summary(m))),
                "fitted to 300 register people")
  # The model file carries the fitted prior and every draw.
  f <- tempfile(fileext = ".json")
  write_infection_model(m, f)
  back <- read_infection_model(f)
  expect_identical(back$survival, m$survival)
  expect_equal(unclass(back$draws), unclass(m$draws))
})

test_that("a register person without an estimate stops the fit, by name", {
  sim <- delay_register(30, 23)
  truth <- sim$truth
  reg <- sim$reg
  reg$people$first_positive[4] <- NA
  expect_error(fit_delay_prior(truth, reg$people, reg$measurements,
                               today = delay_today),
               "1 of the 30 people of the register have no estimate.*R00004",
               class = "zentrovaKit_fit_data_error")
  expect_error(fit_delay_prior(truth, reg$people, reg$measurements,
                               passes = 0, today = delay_today),
               "passes", class = "zentrovaKit_input_error")
})

test_that("with marker uncertainty each prior draw sits at the maximum under its marker draw", {
  sim <- delay_register(200, 22)
  truth <- sim$truth
  reg <- sim$reg
  start <- with_marker_draws(truth, c("cd4:time" = 0.01,
                                      "cd4:(Intercept)" = 0.25), 4)
  marker_draws <- start$draws
  names2 <- colnames(marker_draws)
  plain <- fit_delay_prior(start, reg$people, reg$measurements, seed = 3,
                           today = delay_today)
  carried <- fit_delay_prior(start, reg$people, reg$measurements, seed = 3,
                             today = delay_today, marker_uncertainty = TRUE)
  expect_true(carried$delay_fit$marker_uncertainty)
  # Only the prior that left the marker draws out warns of its intervals;
  # a prior fitted to a model without marker draws takes it as known, and
  # rightly so.
  expect_warning(summary(plain), class = "zentrovaKit_prior_uncertainty_warning")
  expect_silent(summary(carried))
  known <- fit_delay_prior(truth, reg$people, reg$measurements, draws = 4,
                           seed = 3, today = delay_today)
  expect_silent(zentrovaKit:::tidy.fitted_infection_model(known))
  expect_equal(carried$delay_fit$estimate, plain$delay_fit$estimate)
  expect_true(all(diag(carried$delay_fit$cov) >= diag(plain$delay_fit$cov)))
  # ... and strictly wider somewhere: carrying the marker draws is not a
  # no-op.
  expect_gt(max(diag(carried$delay_fit$cov) / diag(plain$delay_fit$cov)),
            1 + 1e-3)
  # The Newton step from the fit against a full fit under the first draw.
  rules <- zentrovaKit:::register_rule_arguments(today = delay_today)
  tables <- zentrovaKit:::read_once(reg$people, reg$measurements, rules)
  theta <- plain$delay_fit$estimate
  shift <- zentrovaKit:::marker_shifts(start, names2, theta,
                                       plain$delay_fit$cov, tables, rules,
                                       1e-6, 100L)
  refit <- fit_delay_prior(
    zentrovaKit:::model_at_draw(start, unclass(marker_draws)[1, ], theta),
    reg$people, reg$measurements, seed = 3, today = delay_today)
  move <- refit$delay_fit$estimate - theta
  err <- theta + shift[1, ] - refit$delay_fit$estimate
  big <- abs(move) > 0.02
  expect_true(any(big))
  expect_true(all(abs(err[big]) < 0.3 * abs(move[big])))
  expect_error(fit_delay_prior(start, reg$people, reg$measurements,
                               marker_uncertainty = NA, today = delay_today),
               "marker_uncertainty", class = "zentrovaKit_fit_input_error")
})

test_that("a marker draw far from the fit is followed to its own maximum, or stops the fit naming it", {
  # Draws of a marker model whose slope variances it could not bound
  # reached 90 and 290 times their estimates; carried into the prior, one
  # Newton step from such a draw gave a hazard e^20 times the fitted one,
  # and no person's prior could then be normalised. Under draw 3 the
  # maximum lies beyond the box of a pass.
  sim <- delay_register(150, 22)
  truth <- sim$truth
  reg <- sim$reg
  draws <- rbind(c(0.1, 0.02), c(0.12, 0.025), c(9, 5.8))
  colnames(draws) <- c("random_cov[cd4:time,cd4:time]",
                       "random_cov[vl:time,vl:time]")
  m <- infection_model(truth$cd4, truth$vl, truth$random_cov,
                       truth$residual_var, truth$survival$coef,
                       truth$survival$shape, truth$survival$time_base,
                       truth$covariates, draws = draws)
  plain <- fit_delay_prior(m, reg$people, reg$measurements, seed = 3,
                           today = delay_today)
  theta <- plain$delay_fit$estimate
  rules <- zentrovaKit:::register_rule_arguments(today = delay_today)
  tables <- zentrovaKit:::read_once(reg$people, reg$measurements, rules)
  point <- zentrovaKit:::point_model(m, theta)
  nodes <- zentrovaKit:::register_pass(point, tables, rules, 1e-6, 100L)
  objective <- zentrovaKit:::delay_objective(
    nodes, names(truth$survival$coef), theta)
  width <- c(2 / pmax(1, objective$spread), log(2))
  shifts <- zentrovaKit:::marker_shifts(m, colnames(draws), theta,
                                        plain$delay_fit$cov, tables, rules,
                                        1e-6, 100L, width)
  # Against a whole fit of the prior under draw 3 (its own passes).
  refit <- fit_delay_prior(zentrovaKit:::model_at_draw(m, draws[3, ], theta),
                           reg$people, reg$measurements, seed = 3,
                           today = delay_today)
  move <- refit$delay_fit$estimate - theta
  expect_gt(max(abs(move) / width), 1)
  expect_equal(unname(shifts[3, ]), unname(move), tolerance = 1e-3)
  carried <- fit_delay_prior(m, reg$people, reg$measurements, seed = 3,
                             today = delay_today, marker_uncertainty = TRUE)
  expect_true(all(is.finite(carried$draws)))
  # With fewer passes than it needs, draw 3 stops the fit.
  expect_error(fit_delay_prior(m, reg$people, reg$measurements, seed = 3,
                               today = delay_today, passes = 2,
                               marker_uncertainty = TRUE),
               "under 1 of the model's 3 draws .*\\(draw 3\\).*not found within 2 passes.*marker_uncertainty = FALSE",
               class = "zentrovaKit_fit_convergence_error")
})

test_that("on a register of 100 people the prior converges by steps that gain what they promise, at the true maximum", {
  sim <- delay_register(100, 24)
  truth <- sim$truth
  reg <- sim$reg
  # Far from the truth's prior: a hazard e^1.5 times larger, shape 1.
  start <- infection_model(truth$cd4, truth$vl, truth$random_cov,
                           truth$residual_var,
                           c("(Intercept)" = -1, genderMale = 0, age = 0,
                             regionAfrica = 0), 1, truth$survival$time_base,
                           truth$covariates)
  m <- suppressWarnings(fit_delay_prior(start, reg$people, reg$measurements,
                                        draws = 5, seed = 3,
                                        today = delay_today),
                        classes = "zentrovaKit_fit_undetermined_warning")
  cv <- m$delay_fit$convergence
  expect_identical(cv$status, "converged")
  expect_identical(m$prior, "fitted")
  tr <- cv$trace
  expect_true(all(tr$actual_gain[tr$accepted] > 0))
  expect_true(all(diff(m$delay_fit$passes) > 0))
  expect_identical(cv$passes, nrow(tr) + 1L)
  expect_output(print(summary(m)), "convergence of the prior: converged after")
  # Against the marginal likelihood from the estimates' own mixture
  # (infection_time() with one draw of the prior), off the pass's nodes:
  # a step along each parameter lowers it.
  s <- list(reg = reg, truth = truth,
            theta0 = m$delay_fit$estimate)
  theta <- m$delay_fit$estimate
  # (The register has a doubtful viral load, kept.)
  mixture <- function(th) suppressWarnings(mixture_log_likelihood(s, th),
                                           classes = "zentrovaKit_warning")
  at_max <- mixture(theta)
  se <- sqrt(diag(m$delay_fit$cov))
  for (j in seq_along(theta)) {
    for (sign in c(-1, 1)) {
      step <- theta
      step[j] <- step[j] + sign * 0.5 * se[j]
      expect_lt(mixture(step), at_max)
    }
  }
})

test_that("a register whose markers say nothing of the time since infection ends with an error that says what to do", {
  sim <- delay_register(100, 25)
  truth <- sim$truth
  reg <- sim$reg
  flat <- function(b) {
    b[names(b) != "(Intercept)"] <- 0
    b
  }
  # No slope of a random effect either: its variance would grow with the
  # time since infection.
  intercepts <- c("cd4:(Intercept)", "vl:(Intercept)")
  blind <- infection_model(flat(truth$cd4), flat(truth$vl),
                           truth$random_cov[intercepts, intercepts],
                           truth$residual_var, truth$survival$coef,
                           truth$survival$shape, truth$survival$time_base,
                           truth$covariates)
  expect_error(fit_delay_prior(blind, reg$people, reg$measurements,
                               draws = 5, seed = 3, today = delay_today),
               "set_delay_prior\\(\\)",
               class = "zentrovaKit_fit_undetermined_error")
})

test_that("a value the model's scale cannot take costs its row in the fit's passes, not its person", {
  sim <- delay_register(30, 23)
  truth <- sim$truth
  reg <- sim$reg
  truth$scales[["cd4"]] <- "log"
  reg$measurements$value[which(reg$measurements$marker == "cd4")[3]] <- 0
  rules <- zentrovaKit:::register_rule_arguments(today = delay_today)
  tables <- zentrovaKit:::read_once(reg$people, reg$measurements, rules)
  theta0 <- c(truth$survival$coef, log_shape = log(truth$survival$shape))
  point <- suppressWarnings(zentrovaKit:::point_model(truth, theta0),
                            classes = "zentrovaKit_warning")
  nodes <- suppressWarnings(
    zentrovaKit:::register_pass(point, tables, rules, 1e-8, 25L),
    classes = "zentrovaKit_warning")
  expect_true(all(is.na(nodes$error)))
  expect_true(all(is.finite(nodes$log_constant)))
  expect_setequal(unique(nodes$person), seq_len(30))
})
