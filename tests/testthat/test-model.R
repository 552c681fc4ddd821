# The named model object: term names, validation, the JSON file format.

levels3 <- list(gender = c("Female", "Male"),
                region = c("Europe", "Africa", "Asia"),
                transmission = c("Heterosexual", "MSM"))

test_that("term names are those model.matrix() gives the documented formulas", {
  cases <- list(
    example = example_model$covariates,
    three_regions = levels3,
    no_transmission = levels3[c("gender", "region")])
  for (name in names(cases)) {
    cov <- cases[[name]]
    d <- data.frame(time = c(1, 2, 3), log_time = log(c(1, 2, 3)))
    for (role in names(cov)) {
      d[[role]] <- factor(rep(cov[[role]], length.out = 3), levels = cov[[role]])
    }
    d$age_spline <- matrix(1:12, 3)
    d$calendar_spline <- matrix(1:9, 3)
    covs <- names(cov)
    rhs <- function(times) {
      main <- c(times, "age_spline", "calendar_spline", covs)
      inter <- unlist(lapply(times, function(t) {
        paste0(t, ":", c(covs, "age_spline"))
      }))
      stats::as.formula(paste("~", paste(c(main, inter), collapse = " + ")))
    }
    terms <- model_terms(cov)
    expect_identical(terms$cd4, colnames(model.matrix(rhs("time"), d)),
                     info = name)
    expect_identical(terms$vl,
                     colnames(model.matrix(rhs(c("time", "log_time")), d)),
                     info = name)
  }
})

test_that("the shipped model builds the same subject as the hand-made synthetic one", {
  s <- example_subject
  layout <- zentrovaKit:::model_layout(example_model)
  built <- person_subject_inputs(
    example_model, layout, age = 34, calendar = 18.5,
    levels = list(gender = "Male", region = "Europe", transmission = "MSM"),
    cd4_time = s$cd4Data$DTime, cd4_value = s$y[4:7],
    vl_time = s$vlData$DTime, vl_value = s$y[1:3])
  expect_equal(plain_inputs(do.call(subject_posterior, built)),
               plain_inputs(do.call(subject_posterior, s)))
})

test_that("coefficients in another order or with interactions turned round are read by name", {
  m <- example_model
  cd4 <- rev(m$cd4)
  names(cd4) <- sub("^time:genderMale$", "genderMale:time", names(cd4))
  m2 <- infection_model(cd4, sample(m$vl), m$random_cov[5:1, 5:1],
                        rev(m$residual_var), m$survival$coef[c(3, 1, 2, 4)],
                        m$survival$shape, m$survival$time_base, m$covariates,
                        description = m$description)
  expect_identical(m2, m)
})

test_that("a mis-ordered, misnamed or incomplete coefficient vector is refused by name", {
  m <- example_model
  build <- function(cd4 = m$cd4, vl = m$vl, random_cov = m$random_cov,
                    residual_var = m$residual_var, surv = m$survival$coef,
                    shape = 1.2, base = 0.1, covariates = m$covariates,
                    scales = m$scales, knots = m$knots) {
    infection_model(cd4, vl, random_cov, residual_var, surv, shape, base,
                    covariates, scales, knots)
  }
  typo <- m$cd4
  names(typo)[10] <- "gendermale"
  dup <- m$vl
  names(dup)[3] <- "time"
  bad_cov <- m$random_cov
  bad_cov[1, 2] <- 3
  not_psd <- m$random_cov
  not_psd[1, 2] <- not_psd[2, 1] <- 10
  cases <- list(
    list(quote(build(cd4 = m$vl, vl = m$cd4)),
         "^cd4 coefficients: unknown log_time, .*Expected the 19 terms \\(Intercept\\), time, age_spline1"),
    list(quote(build(cd4 = unname(m$cd4))), "cd4 must name every coefficient.*19 terms"),
    list(quote(build(cd4 = typo)), "missing genderMale; unknown gendermale"),
    list(quote(build(cd4 = m$cd4[-3])), "cd4 coefficients: missing age_spline1\\."),
    list(quote(build(vl = dup)), "vl coefficients: missing log_time; duplicated time"),
    list(quote(build(random_cov = unname(m$random_cov))), "random_cov must have the same row and column names"),
    list(quote(build(random_cov = bad_cov)), "random_cov must be symmetric"),
    list(quote(build(random_cov = not_psd)), "random_cov must be positive semi-definite"),
    list(quote(build(residual_var = c(cd4 = 4, vl = -1))), "residual_var\\[\"vl\"\\] must be a positive number"),
    list(quote(build(surv = m$survival$coef[-3])), "\"age\" is missing"),
    list(quote(build(scales = c(cd4 = "cube root", vl = "log10"))), "scales\\[\"cd4\"\\] is \"cube root\".*expected one of"),
    list(quote(build(knots = list(age = c(20, 30, 40), calendar = c(16, 22)))), "knots\\$age must be 25, 35, 45"),
    list(quote(build(covariates = list(gender = "Male"))), "covariates\\$gender must list at least two"),
    list(quote(build(covariates = list(sex = c("F", "M")))), "unknown name \"sex\""),
    list(quote(infection_model(m$cd4, m$vl, m$random_cov, m$residual_var,
                               m$survival$coef, 1.2, 0.1, m$covariates,
                               calendar_origin = 2000.5)),
         "calendar_origin must be a whole year"))
  for (case in cases) {
    err <- tryCatch(eval(case[[1]]), error = function(e) e)
    expect_s3_class(err, "zentrovaKit_model_error")
    expect_match(conditionMessage(err), case[[2]], info = deparse(case[[1]]))
  }
})

test_that("the model file round-trips exactly, awkward doubles included", {
  m <- example_model
  m$cd4[] <- m$cd4 + c(1 / 3, pi * 1e-20, .Machine$double.xmin,
                       -.Machine$double.eps, 1e99, rep(0.1, 14))
  m$random_cov[1, 1] <- 16 + 1 / 7
  m$description <- "a \"quoted\" description, \u00e4"
  m <- zentrovaKit:::as_infection_model(m)
  f <- tempfile(fileext = ".json")
  on.exit(unlink(f))
  write_infection_model(m, f)
  expect_identical(read_infection_model(f), m)
  shipped <- system.file("extdata", "example_model.json", package = "zentrovaKit")
  expect_identical(read_infection_model(shipped), example_model)
})

test_that("a malformed model file is refused with the field named", {
  f <- tempfile(fileext = ".json")
  on.exit(unlink(f))
  write_infection_model(example_model, f)
  base <- jsonlite::fromJSON(f, simplifyVector = FALSE)
  edits <- list(
    list(function(d) { d$version <- 6L; d }, "field \"version\" is 6; this version of zentrovaKit reads versions 1, 2, 3, 4, 5: the file was written by a newer zentrovaKit"),
    list(function(d) { d$format <- NULL; d }, "field \"format\""),
    list(function(d) { d$cd4$coefficients <- NULL; d }, "field \"cd4.coefficients\" is missing"),
    list(function(d) { d$vl$coefficients$time <- "a"; d }, "field \"vl.coefficients\" must be an object of numbers"),
    list(function(d) { d$random_effects$covariance[[2]] <- list(1, 2); d }, "row 2 of field \"random_effects.covariance\" must hold 5 numbers"),
    list(function(d) { d$knots$calendar <- list(15, 22); d }, "knots\\$calendar must be 16, 22"),
    list(function(d) { d$log_time_offset <- 0.01; d }, "field \"log_time_offset\" must be 0.013"),
    list(function(d) { d$survival$shape <- NULL; d }, "field \"survival.shape\" is missing"))
  for (i in seq_along(edits)) {
    writeLines(jsonlite::toJSON(edits[[i]][[1]](base), auto_unbox = TRUE,
                                digits = NA, null = "null"), f)
    err <- tryCatch(read_infection_model(f), error = function(e) e)
    expect_s3_class(err, "zentrovaKit_model_error")
    expect_match(conditionMessage(err), edits[[i]][[2]], info = i)
  }
  writeLines("{\"format\": ", f)
  expect_error(read_infection_model(f), "not valid JSON",
               class = "zentrovaKit_model_error")
})

test_that("the designs of a model with other covariates are those of model.matrix() at every w", {
  cov <- levels3[c("gender", "region")]
  terms <- model_terms(cov)
  set.seed(3)
  re <- c("cd4:(Intercept)", "vl:(Intercept)", "vl:log_time")
  # Coefficients of no fit: the model's doubt is told once, here.
  expect_warning(m <- infection_model(
    cd4 = stats::setNames(stats::rnorm(length(terms$cd4)), terms$cd4),
    vl = stats::setNames(stats::rnorm(length(terms$vl)), terms$vl),
    random_cov = structure(diag(c(1, 0.5, 0.1)), dimnames = list(re, re)),
    residual_var = c(cd4 = 2, vl = 0.3),
    survival_coef = c("(Intercept)" = -2, regionAsia = 0.2, age = 0.01),
    survival_shape = 1.1, survival_time_base = 0.2, covariates = cov),
    class = "zentrovaKit_implausible_model")
  people <- data.frame(id = "X", first_positive = as.Date("2016-05-01"),
                       age = 41.3, gender = "Female", region = "Asia")
  meas <- data.frame(id = "X",
                     date = as.Date(c("2016-05-01", "2016-11-20", "2016-05-01",
                                      "2017-02-02")),
                     marker = c("cd4", "cd4", "vl", "vl"),
                     value = c(350, 420, 30000, 800))
  # Random coefficients are far from the synthetic model's scales: the
  # register keeps that doubt in the person's row.
  s <- register_subjects(people, meas, m)$subjects[[1]]
  expect_equal(c(s$survCovariates), c(1, 1, 41.3))
  calendar <- as.numeric(as.Date("2016-05-01") - as.Date("2000-01-01")) / 365.25
  for (w in c(0, 3.7, 20)) {
    rows <- function(dtime) {
      d <- data.frame(time = dtime + w, log_time = log(dtime + w + 0.013),
                      gender = factor("Female", levels = cov$gender),
                      region = factor("Asia", levels = cov$region))
      d$age_spline <- ref_lspline(rep(41.3 - w, length(dtime)), c(25, 35, 45))
      d$calendar_spline <- ref_lspline(rep(calendar - w, length(dtime)),
                                       c(16, 22))
      d
    }
    cd4 <- model.matrix(~ time + age_spline + calendar_spline + gender +
                          region + time:gender + time:region +
                          time:age_spline, rows(s$cd4Data$DTime))
    vl <- model.matrix(~ time + log_time + age_spline + calendar_spline +
                         gender + region + time:gender + time:region +
                         time:age_spline + log_time:gender + log_time:region +
                         log_time:age_spline, rows(s$vlData$DTime))
    expected <- rbind(cbind(matrix(0, 2, ncol(cd4)), vl),
                      cbind(cd4, matrix(0, 2, ncol(vl))))
    expect_equal(stacked_design(s, w), unname(expected), tolerance = 1e-6,
                 info = paste("w =", w))
  }
})

test_that("a model edited after it was checked is checked again", {
  # as_infection_model() keeps the last model it checked: an edit of any
  # part, down to one bit of one coefficient, must not be taken for it.
  check <- zentrovaKit:::as_infection_model
  m <- example_model
  expect_identical(check(m), example_model)
  moved <- m
  moved$cd4[["time"]] <- moved$cd4[["time"]] * (1 + .Machine$double.eps)
  negative <- m
  negative$residual_var[["vl"]] <- -1
  asymmetric <- m
  asymmetric$random_cov[1, 2] <- 3
  unclassed <- unclass(m)
  cases <- list(
    list(negative, "residual_var\\[\"vl\"\\] must be a positive number"),
    list(asymmetric, "random_cov must be symmetric"),
    list(unclassed, "model must be an infection_model"))
  for (case in cases) {
    expect_identical(check(m), example_model)
    expect_error(check(case[[1]]), case[[2]], class = "zentrovaKit_model_error")
  }
  expect_identical(check(moved)$cd4[["time"]], moved$cd4[["time"]])
  expect_false(identical(check(moved)$cd4, example_model$cd4))
  expect_identical(check(m), example_model)
})
