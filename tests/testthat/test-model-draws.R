# Draws carried by an infection model: checked, kept in its file, used by
# the register estimates.

with_draws <- function(m, draws) {
  infection_model(m$cd4, m$vl, m$random_cov, m$residual_var, m$survival$coef,
                  m$survival$shape, m$survival$time_base, m$covariates,
                  description = m$description, draws = draws)
}

varying_draws <- function(K = 6, seed = 2) {
  m <- example_model
  est <- c(survival_shape = m$survival$shape,
           "survival:age" = m$survival$coef[["age"]],
           "cd4:(Intercept)" = m$cd4[["(Intercept)"]],
           "vl:time" = m$vl[["time"]],
           "random_cov[vl:(Intercept),vl:(Intercept)]" = m$random_cov[3, 3],
           "residual_var[vl]" = m$residual_var[["vl"]])
  cov <- diag(c(0.15, 0.01, 1, 0.1, 0.05, 0.01)^2)
  dimnames(cov) <- list(names(est), names(est))
  parameter_draws(mean = est, cov = cov, n = K, seed = seed)
}

register_of <- function(n = 5) {
  people <- example_people[seq_len(n), ]
  list(people = people,
       measurements = example_measurements[example_measurements$id %in%
                                             people$id, ])
}

test_that("a model file keeps its draws exactly, and a version-1 file reads as a model without draws", {
  d <- unclass(varying_draws(3))
  d[1, 1] <- 1 / 3
  d[2, 2] <- -.Machine$double.eps
  d[3, 3] <- 26 + pi * 1e-13
  m <- with_draws(example_model, d)
  f <- tempfile(fileext = ".json")
  on.exit(unlink(f))
  write_infection_model(m, f)
  back <- read_infection_model(f)
  expect_identical(back, m)
  expect_identical(unclass(back$draws), unclass(parameter_draws(d)))
  expect_output(print(m), "3 draws of 6 parameters: survival_shape")

  # The shipped file is of version 1: same model, no draws.
  shipped <- system.file("extdata", "example_model.json",
                         package = "zentrovaKit")
  expect_identical(jsonlite::fromJSON(shipped)$version, 1L)
  expect_identical(read_infection_model(shipped), example_model)
  expect_null(read_infection_model(shipped)$draws)
})

test_that("a malformed draws field is refused with the field named", {
  f <- tempfile(fileext = ".json")
  on.exit(unlink(f))
  write_infection_model(with_draws(example_model, varying_draws(2)), f)
  base <- jsonlite::fromJSON(f, simplifyVector = FALSE)
  edits <- list(
    list(function(d) { d$draws <- list(1, 2); d }, "field \"draws\" must be an object"),
    list(function(d) { d$draws$parameters <- list(1, 2); d }, "\"draws.parameters\" is not an array of names"),
    list(function(d) { d$draws$values[[2]] <- list(1, 2); d }, "draw 2 does not hold 6 numbers"),
    list(function(d) { d$draws$values <- list(); d }, "\"draws.values\" holds no draw"),
    list(function(d) { d$draws$parameters[[1]] <- "survival:nope"; d }, "draws has parameters that the model does not have: \"survival:nope\""),
    list(function(d) { d$draws$values[[2]][[6]] <- -1; d }, "draw 2 of 2 is not a valid model: its residual_var\\[vl\\] -1 is not positive"))
  for (i in seq_along(edits)) {
    writeLines(jsonlite::toJSON(edits[[i]][[1]](base), auto_unbox = TRUE,
                                digits = NA, null = "null"), f)
    err <- tryCatch(read_infection_model(f), error = function(e) e)
    expect_s3_class(err, "zentrovaKit_model_error")
    expect_match(conditionMessage(err), "model file .*\\.json", info = i)
    expect_match(conditionMessage(err), edits[[i]][[2]], info = i)
  }
})

test_that("draws that do not fit the model are refused, with the draw's index", {
  m <- example_model
  p <- zentrovaKit:::model_parameters(m)
  rows <- function(K, ...) {
    d <- matrix(p, K, length(p), byrow = TRUE,
                dimnames = list(NULL, names(p)))
    edits <- list(...)
    for (e in edits) d[e[[1]], e[[2]]] <- e[[3]]
    d
  }
  bad_cov <- diag(2)
  dimnames(bad_cov) <- rep(list(c("survival_shape", "cd4:time")), 2)
  bad_cov[1, 2] <- bad_cov[2, 1] <- 2
  cases <- list(
    list(cbind("cd4:nope" = 1, survival_shape = 1),
         "draws has parameters that the model does not have: \"cd4:nope\""),
    list(list(mean = c("vl:nope" = 1), cov = matrix(1, 1, 1,
                                                    dimnames = list("vl:nope", "vl:nope"))),
         "draws has parameters that the model does not have: \"vl:nope\""),
    list(list(mean = c(survival_shape = 1.2, "cd4:time" = -1), cov = bad_cov),
         "cov must be positive semi-definite .* eigenvalue -1"),
    list(list(mean = p[1:2], cov = diag(2), size = 3),
         "draws must be a matrix with one row per draw, or a list"),
    list(rows(4, list(3, "residual_var[cd4]", -1)),
         "draw 3 of 4 is not a valid model: its residual_var\\[cd4\\] -1 is not positive\\. Draws are refused"),
    # A covariance of 20 between two effects of variances 16 and 1.
    list(rows(4, list(2, "random_cov[cd4:(Intercept),cd4:time]", 20),
              list(4, "survival_shape", 0)),
         "draw 2 of 4 is not a valid model: its random_cov is not positive semi-definite .*\\(2 of the 4 draws are invalid\\)"),
    list(rows(2, list(2, "survival_shape", 0)),
         "draw 2 of 2 .* its survival_shape 0 is not positive"),
    list(rows(2, list(1, "survival_time_base", -0.5)),
         "draw 1 of 2 .* its survival_time_base -0.5 is negative"),
    list(rows(2, list(2, "vl:time", NaN)),
         "draws must hold finite numbers, but draw 2 has NaN for \"vl:time\""))
  for (i in seq_along(cases)) {
    err <- tryCatch(with_draws(m, cases[[i]][[1]]), error = function(e) e)
    expect_s3_class(err, "zentrovaKit_error")
    expect_match(conditionMessage(err), cases[[i]][[2]], info = i)
  }
  # A draw of a random-effects variance that stays valid is accepted.
  ok <- with_draws(m, rows(2, list(2, "random_cov[cd4:(Intercept),cd4:(Intercept)]", 20)))
  expect_identical(nrow(ok$draws), 2L)
})

test_that("a register estimate with K identical draws equals the one without draws", {
  r <- register_of(4)
  plain <- estimate_infections(r$people, r$measurements, example_model)
  # Without draws, a model that went through the file is the same to the
  # last digit.
  f <- tempfile(fileext = ".json")
  on.exit(unlink(f))
  write_infection_model(example_model, f)
  expect_identical(estimate_infections(r$people, r$measurements,
                                       read_infection_model(f)), plain)
  p <- zentrovaKit:::model_parameters(example_model)
  same <- with_draws(example_model,
                     matrix(p, 5, length(p), byrow = TRUE,
                            dimnames = list(NULL, names(p))))
  est <- estimate_infections(r$people, r$measurements, same)
  expect_identical(est$status, plain$status)
  for (col in c("median", "interval_lower", "interval_upper", "mode", "mean",
                "sd", "prob_before_arrival")) {
    expect_equal(est[[col]], plain[[col]], tolerance = 1e-7, info = col)
  }
  expect_identical(est$infection_date, plain$infection_date)
  expect_equal(est$posterior,
               plain$posterior, tolerance = 1e-7)
})

test_that("with varying draws the register's estimates are infection_time() with the same draws on the person's subject", {
  r <- register_of(5)
  d <- varying_draws(6)
  m <- with_draws(example_model, d)
  est <- estimate_infections(r$people, r$measurements, m)
  plain <- estimate_infections(r$people, r$measurements, example_model)
  # The same draws under the subject's names, written out by hand: the
  # viral-load slope follows the 19 CD4 coefficients, age is the third
  # survival term, the viral-load intercept the third random effect.
  by_hand <- unclass(d)
  colnames(by_hand) <- c("survShape", "survCoefs[3]", "fixedCoefs[1]",
                         "fixedCoefs[21]", "randEffCov[3,3]",
                         "residualVar[vl]")
  reg <- register_subjects(r$people, r$measurements, example_model)
  q <- est$posterior
  for (i in seq_len(nrow(r$people))) {
    fit <- infection_time(reg$subjects[[i]], draws = by_hand)
    expect_identical(fit$draws, 6L)
    expect_equal(est$median[i], fit$median, tolerance = 1e-10)
    expect_equal(c(est$interval_lower[i], est$interval_upper[i]),
                 unname(fit$interval), tolerance = 1e-10)
    expect_identical(est$infection_earliest[i],
                     est$first_positive[i] - round(fit$interval[["upper"]] * 365.25))
    # The compact posterior is the mixture's.
    expect_equal(unname(q[i, ]), zentrovaKit:::posterior_quantile_row(fit$partition),
                 tolerance = 1e-10)
  }
  # The draws do move the answers.
  expect_gt(max(abs(est$interval_upper - plain$interval_upper)), 1e-3)
  # register_subjects() on the model with draws hands them to
  # infection_time(); draws = NULL leaves them out.
  reg_d <- register_subjects(r$people, r$measurements, m)
  expect_equal(infection_time(reg_d$subjects[[2]])$interval,
               c(lower = est$interval_lower[2], upper = est$interval_upper[2]),
               tolerance = 1e-10)
  expect_identical(infection_time(reg_d$subjects[[2]], draws = NULL),
                   infection_time(reg$subjects[[2]]))
  batch <- infection_times(reg_d$subjects[2:3], upper = 20)
  own <- lapply(reg_d$subjects[2:3], infection_time, upper = 20,
                min_age = 12)
  expect_identical(vapply(own, `[[`, 0L, "draws"), c(P00002 = 6L, P00003 = 6L))
  expect_equal(batch$median, unname(vapply(own, `[[`, 0, "median")),
               tolerance = 1e-10)
})
