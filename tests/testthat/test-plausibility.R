# Plausibility: a model's doubts once, at the model and on its own scales;
# magnitudes no computation carries refused; doubtful and impossible
# measurements named per person and per measurement.

rebuild <- function(m) {
  infection_model(m$cd4, m$vl, m$random_cov, m$residual_var, m$survival$coef,
                  m$survival$shape, m$survival$time_base, m$covariates,
                  scales = m$scales, description = m$description,
                  draws = m$draws, data_range = m$data_range)
}

small_register <- function(n = 6) {
  people <- example_people[seq_len(n), ]
  list(people = people,
       measurements = example_measurements[example_measurements$id %in% people$id, ])
}

test_that("parameters no computation can carry are refused by name", {
  cases <- list(
    list(function(m) { m$cd4[["time"]] <- 1e308; m }, "cd4 coefficient \"time\" is 1e\\+308: a parameter larger than 1e\\+100"),
    list(function(m) { m$vl[["(Intercept)"]] <- -1e200; m }, "vl coefficient \"\\(Intercept\\)\" is -1e\\+200"),
    list(function(m) { m$survival$coef[["age"]] <- 1e-320; m }, "survival coefficient \"age\" is 1e-320: a parameter this close to 0 is a subnormal"),
    list(function(m) { m$survival$shape <- 1e-320; m }, "survival_shape is 1e-320"),
    list(function(m) { m$random_cov[1, 1] <- 1e101; m }, "an element of random_cov is 1e\\+101"),
    list(function(m) { m$residual_var[["vl"]] <- 1e150; m }, "a residual variance is 1e\\+150"))
  for (case in cases) {
    err <- tryCatch(rebuild(case[[1]](example_model)), error = identity)
    expect_s3_class(err, "zentrovaKit_model_error")
    expect_match(conditionMessage(err), case[[2]])
  }
  p <- zentrovaKit:::model_parameters(example_model)[c("survival_shape", "cd4:time")]
  d <- rbind(p, p)
  d[2, 2] <- 1e300
  m <- example_model
  m$draws <- d
  expect_error(rebuild(m), "a value of draws is 1e\\+300",
               class = "zentrovaKit_model_error")
})

test_that("an estimate whose figures overflow says so with the input that caused it, never as a base error", {
  r <- small_register(3)
  s <- register_subjects(r$people, r$measurements, example_model)$subjects[[3]]
  s$fixedCoefs[2] <- 1e308
  w <- tryCatch(infection_time(s), warning = identity)
  expect_s3_class(w, "zentrovaKit_degenerate_posterior")
  expect_match(conditionMessage(w), "its fixedCoefs\\[2\\] is 1e\\+308")
  m <- example_model
  m$cd4[["time"]] <- 1e99
  m <- rebuild(m)
  est <- suppressWarnings(estimate_infections(r$people, r$measurements, m))
  expect_true(all(est$status == "warning: degenerate posterior"))
  expect_match(est$message, "its largest coefficient, fixedCoefs\\[2\\], is 1e\\+99")
})

test_that("a model's doubts are one warning at the model, on its declared scales, and no person's status", {
  m <- example_model
  # The intercepts of the synthetic model on the log scale of both markers.
  m$scales <- c(cd4 = "log", vl = "log")
  w <- tryCatch(rebuild(m), warning = identity)
  expect_s3_class(w, "zentrovaKit_implausible_model")
  expect_match(conditionMessage(w), "the CD4 mean of a person infected at 35 years in 2010 is 25.5, outside 4.61 to 7.61 on its log scale \\(100 to 2025 cells/uL\\)")
  # A model fitted on the log scale: CD4 intercept log(676), viral load
  # intercept log(10^4.5), with the slopes scaled to match.
  m$cd4 <- m$cd4 / 26 * log(676)
  m$vl <- m$vl / m$vl[["(Intercept)"]] * log(10^4.5)
  expect_warning(logged <- rebuild(m), NA)
  r <- small_register(6)
  expect_warning(est <- estimate_infections(r$people, r$measurements, logged), NA)
  expect_false(any(grepl("implausible", est$status)))
  # The means are judged where the data are, not at age 0: an intercept of
  # 60 cells/uL with a slope in age that reaches 676 by 25 years is no
  # doubt; the same model with the range of a cohort infected at 0 to 1 year
  # of age is.
  aged <- logged
  aged$cd4[["(Intercept)"]] <- log(60)
  aged$cd4[["age_spline1"]] <- aged$cd4[["age_spline1"]] +
    (logged$cd4[["(Intercept)"]] - log(60)) / 25
  expect_warning(rebuild(aged), NA)
  aged$data_range <- list(people = 50, age = c(0, 1), calendar = c(5, 15),
                          time = c(0, 5))
  expect_warning(rebuild(aged), "the CD4 mean of a person infected at 0.5 years in 2010 is 4.2",
                 class = "zentrovaKit_implausible_model")
  # The doubt is told at the model only: a doubtful model warns once where
  # it is made or read, and its persons' rows do not repeat it.
  doubtful <- m
  doubtful$cd4[["(Intercept)"]] <- 0.5
  expect_warning(doubtful <- rebuild(doubtful), class = "zentrovaKit_implausible_model")
  f <- tempfile(fileext = ".json")
  on.exit(unlink(f))
  write_infection_model(doubtful, f)
  expect_warning(read_infection_model(f), "the CD4 mean of a person infected at 35 years in 2010 is 0.37",
                 class = "zentrovaKit_implausible_model")
  est <- withCallingHandlers(
    estimate_infections(r$people, r$measurements, doubtful),
    zentrovaKit_implausible_model = function(w) stop("warned again"),
    zentrovaKit_batch_warning = function(w) invokeRestart("muffleWarning"))
  expect_false(any(grepl("implausible", est$status)))
})

test_that("doubtful and impossible measurements are named per person and per measurement", {
  r <- small_register(6)
  vl <- which(r$measurements$marker == "vl")
  p4 <- which(r$measurements$id == "P00004" & r$measurements$marker == "vl")
  meas <- r$measurements
  meas$value[p4[1]] <- 2e10
  meas$value[p4[2]] <- 1e300
  w <- tryCatch(register_subjects(r$people, meas, example_model), warning = identity)
  expect_s3_class(w, "zentrovaKit_register_warning")
  expect_match(conditionMessage(w), "1 of 6 people have doubtful values.*person \"P00004\": measurement row .* viral load 2e\\+10 copies/mL is at or above the plausible 1e\\+10")
  reg <- suppressWarnings(register_subjects(r$people, meas, example_model))
  row <- reg$report[reg$report$id == "P00004", ]
  expect_identical(row$status, "warning: implausible value")
  expect_match(row$problems, "viral load 1e\\+300 copies/mL: above 1e\\+12, more than any blood holds .*\\(left out\\)")
  expect_true(all(reg$report$status[reg$report$id != "P00004"] == "ok"))
  expect_output(print(reg), "6 people, 6 with a subject, 0 without")
  # The estimate keeps the warning in the row of that person, with its own.
  est <- suppressWarnings(estimate_infections(r$people, meas, example_model))
  expect_match(est$status[est$id == "P00004"], "^warning: implausible value")
  expect_match(est$message[est$id == "P00004"], "person \"P00004\": .*viral load 2e\\+10")
  expect_identical(est$n_vl[est$id == "P00004"],
                   suppressWarnings(estimate_infections(r$people, r$measurements,
                                                        example_model))$n_vl[4] - 1L)
})
