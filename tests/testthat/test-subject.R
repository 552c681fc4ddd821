# subject_posterior(): what it accepts, and a bad input reported by name.

test_that("valid subjects are accepted and evaluate as the plain list does", {
  no_vl <- example_cohort[[which(sapply(example_cohort,
                                        function(s) nrow(s$vlData)) == 0)[1]]]
  subjects <- list(example = example_subject, tiny = tiny_subject(),
                   no_viral_loads = unclass(no_vl))
  for (name in names(subjects)) {
    plain <- subjects[[name]]
    # The tiny subject's coefficients are not on the model's scales.
    s <- suppressWarnings(do.call(subject_posterior, plain[names(example_subject)]),
                          classes = "zentrovaKit_implausible_coefficients")
    expect_s3_class(s, "subject_posterior")
    expect_identical(names(s), names(example_subject))
    expect_equal(vpost(s, c(0.5, 3)), vpost(plain, c(0.5, 3)),
                 tolerance = tol, info = name)
    expect_equal(vpost(s, 3), ref_postw(3, plain), tolerance = 1e-8,
                 info = name)
  }
})

test_that("print summarises the measurements", {
  s <- do.call(subject_posterior, example_subject)
  out <- capture.output(print(s))
  expect_match(out, "4 CD4 counts and 3 viral loads over 1.5 years",
               fixed = TRUE, all = FALSE)
  expect_match(out, "age 34", fixed = TRUE, all = FALSE)
})

test_that("each bad input stops with a message that names it", {
  drop_last <- function(m) m[-nrow(m), -ncol(m), drop = FALSE]
  cases <- list(
    list(function(s) { s$residualCov <- drop_last(s$residualCov); s },
         "residualCov must be 7 x 7 to match y, not 6 x 6"),
    list(function(s) { s$y <- s$y[-1]; s },
         "y must hold 7 values (the 3 viral loads, then the 4 CD4 counts"),
    list(function(s) { s$y[2] <- NA; s },
         "y must hold finite numbers, but element 2 is NA"),
    list(function(s) { s$survCoefs <- s$survCoefs[-1, , drop = FALSE]; s },
         "survCoefs must be 4 x 1 to match the covariates of survCovariates, not 3 x 1"),
    list(function(s) { s$survCovariates <- rbind(s$survCovariates, 1); s },
         "survCovariates must be a single row of at least 3 covariates"),
    list(function(s) { s$fixedCoefs <- s$fixedCoefs[-1, , drop = FALSE]; s },
         "fixedCoefs must be 46 x 1 (the 19 CD4 coefficients, then the 27 viral-load ones), not 45 x 1"),
    list(function(s) { s$randEffCov <- drop_last(s$randEffCov); s },
         "randEffCov must be 5 x 5 to match the columns of randEffModel$dm, not 4 x 4"),
    list(function(s) { s$randEffCov[1, 2] <- 1; s },
         "randEffCov must be symmetric"),
    list(function(s) { s$randEffCov[1, 1] <- -1; s },
         "randEffCov must be positive semi-definite"),
    list(function(s) { s$residualCov[1, 1] <- 0; s },
         "residualCov must be positive definite"),
    list(function(s) { s$survShape <- 0; s }, "survShape must be positive"),
    list(function(s) { s$survTimeBase <- c(0.1, 0.2); s },
         "survTimeBase must be a single number"),
    list(function(s) { s$cd4Model$colsAge <- NULL; s },
         "cd4Model$colsAge is missing"),
    list(function(s) { s$cd4Model <- s$cd4Model$dm; s },
         "cd4Model must be a list holding the base design matrix dm"),
    list(function(s) { s$vlModel$colsAge[4] <- 30; s },
         "vlModel$colsAge must hold whole column positions of vlModel$dm (1 to 27), not 30"),
    list(function(s) { s$cd4Model$colsCalendar <- 7:10; s },
         "cd4Model$colsCalendar lists 4 positions but the group has only 3 columns"),
    list(function(s) { s$vlModel$colsLogDTime <- integer(0); s },
         "vlModel$colsLogDTimeGender is not empty, so vlModel$colsLogDTime must name the time column"),
    list(function(s) { s$cd4Model$dm[2, 1] <- NaN; s },
         "cd4Model$dm must hold finite numbers, but element 2 is NaN"),
    list(function(s) { s$cd4Data <- s$cd4Data[-1, ]; s },
         "cd4Data must have 4 rows, one per row of cd4Model$dm, not 3"),
    list(function(s) { s$cd4Data$Age <- NULL; s }, "cd4Data$Age is missing"),
    list(function(s) { s$vlData$Calendar <- "2018"; s },
         "vlData$Calendar must be numeric, not of type character"),
    list(function(s) { s$vlData$DTime[1] <- -0.5; s },
         "vlData$DTime must be >= 0"),
    list(function(s) { s$randEffModel$dm <- s$randEffModel$dm[-1, ]; s },
         "randEffModel$dm must have 7 rows (one per viral load and CD4 count)"),
    list(function(s) { s$randEffData$DTime <- rev(s$randEffData$DTime); s },
         "randEffData$DTime must repeat vlData$DTime, then cd4Data$DTime"),
    list(function(s) { s$randEffData$Consc <- 1 - s$randEffData$Consc; s },
         "randEffData$Consc must be 0 on the 3 viral-load rows (first) and 1 on the 4 CD4 rows"),
    list(function(s) { s$residualCov <- NULL; s },
         "the subject lacks residualCov"),
    # Groups that overlap, repeat a column or cover the intercept.
    list(function(s) { s$cd4Model$colsAge <- c(3, 3, 3, 3); s },
         "cd4Model$colsAge lists column 3 more than once"),
    list(function(s) { s$cd4Model$colsDTime <- 1; s },
         "cd4Model$colsDTime lists column 1, which holds 1 in every row of cd4Model$dm: it looks like the intercept"),
    list(function(s) { s$vlModel$colsLogDTime <- 2; s },
         "vlModel$colsLogDTime and vlModel$colsDTime both list column 2"),
    list(function(s) { s$randEffModel$colsDTimeConsr <- 2; s },
         "randEffModel$colsDTimeConsr and randEffModel$colsDTimeConsc both list column 2"),
    # What was given, by its class, and what to do.
    list(function(s) { s$cd4Model$colsDTime <- 2.0000000000000004; s },
         "not 2.0000000000000004"),
    list(function(s) { s$cd4Data$DTime <- as.Date("2020-01-01") + 0:3; s },
         "cd4Data$DTime must be numeric, not an object of class \"Date\"; give years as numbers"),
    list(function(s) { s$vlData$Age <- factor(s$vlData$Age); s },
         "vlData$Age must be numeric, not an object of class \"factor\"; convert it with as.numeric(as.character(x))"),
    list(function(s) { s$y <- structure(s$y, class = "measurements"); s },
         "not an object of class \"measurements\"; convert it with as.numeric()"),
    list(function(s) { s$randEffCov <- new.env(); s },
         "randEffCov must be a numeric matrix, not an environment"),
    # Values no person can have.
    list(function(s) { s$vlData$Age <- s$vlData$Age * 12; s },
         "Age must be the age in years at the origin, but it is 408, which no person can be (in months it would be 34 years"),
    list(function(s) {
      s$cd4Data$Calendar <- s$cd4Data$Calendar + 2000
      s$vlData$Calendar <- s$vlData$Calendar + 2000
      s
    }, "Calendar must count years since 2000, but it is 2018.5, a calendar year: give 18.5"),
    list(function(s) {
      s$cd4Data$DTime <- s$cd4Data$DTime * 365.25
      s$vlData$DTime <- s$vlData$DTime * 365.25
      s$randEffData$DTime <- s$randEffData$DTime * 365.25
      s
    }, "longer than a life (in days it would be 1.5 years)")
  )
  for (case in cases) {
    bad <- case[[1]](example_subject)
    err <- condition_of(infection_time(bad, upper = 20, min_age = NULL))
    expect_s3_class(err, "zentrovaKit_input_error")
    expect_match(conditionMessage(err), case[[2]], fixed = TRUE,
                 info = case[[2]])
  }
})

test_that("the exported constructor reports the same way", {
  bad <- example_subject
  bad$residualCov <- bad$residualCov[-1, -1]
  expect_error(do.call(subject_posterior, bad),
               "residualCov must be 7 x 7 to match y, not 6 x 6", fixed = TRUE,
               class = "zentrovaKit_input_error")
})

test_that("values outside the model's scales give a warning of their own class", {
  times <- function(s, k) {
    for (d in c("cd4Data", "vlData", "randEffData")) s[[d]]$DTime <- s[[d]]$DTime * k
    s
  }
  both <- function(s, column, value) {
    s$cd4Data[[column]][] <- value
    s$vlData[[column]][] <- value
    s
  }
  fixed <- example_subject$fixedCoefs
  cases <- list(
    list(both(example_subject, "Age", 8), "zentrovaKit_implausible_age",
         "Age is 8, outside the plausible range 13 to 100 years"),
    list(both(example_subject, "Calendar", -30), "zentrovaKit_implausible_calendar",
         "Calendar is -30, outside the plausible range -20 to 30 (years since 2000, that is 1980 to 2030)"),
    list(times(example_subject, 12), "zentrovaKit_implausible_dtime",
         "DTime reaches 18, beyond the plausible 10 years from the origin"),
    list(modifyList(example_subject, list(y = example_subject$y[c(4:7, 1:3)])),
         "zentrovaKit_implausible_y",
         "the CD4 counts look stacked before the viral loads"),
    list(modifyList(example_subject, list(y = c(example_subject$y[1:3],
                                                example_subject$y[4:7]^2))),
         "zentrovaKit_implausible_y", "should be square roots of cells per microlitre"),
    list(modifyList(example_subject, list(y = replace(example_subject$y, 5, -1))),
         "zentrovaKit_implausible_y", "within 0 to 60, but one is -1"),
    list(modifyList(example_subject, list(fixedCoefs = fixed[c(20:46, 1:19), , drop = FALSE])),
         "zentrovaKit_implausible_coefficients",
         "the CD4 intercept (coefficient 1) is 4.2, outside 10 to 45 of square-root CD4 counts and the viral-load intercept (coefficient 20) is 0, outside 1 to 7 of log10 viral loads: fixedCoefs holds the 19 CD4 coefficients first, then the 27 viral-load ones; the two blocks look swapped"))
  for (case in cases) {
    w <- tryCatch(do.call(subject_posterior, case[[1]]), warning = function(w) w)
    expect_s3_class(w, case[[2]])
    expect_s3_class(w, "zentrovaKit_implausible_input")
    expect_s3_class(w, "zentrovaKit_warning")
    expect_match(conditionMessage(w), case[[3]], fixed = TRUE, info = case[[2]])
  }
  # The ranges hold every subject simulated from the model, without a word.
  for (s in c(list(example_subject), example_cohort)) {
    expect_silent(zentrovaKit:::as_subject(s))
  }
  # Built once, a subject is not warned about again when it is estimated.
  built <- suppressWarnings(do.call(subject_posterior, cases[[1]][[1]]))
  expect_silent(zentrovaKit:::as_subject(built))
})

test_that("a residual covariance close to singular is reported", {
  s <- example_subject
  # Two CD4 counts whose residuals are correlated 1 - 1e-15.
  s$residualCov[5, 6] <- s$residualCov[6, 5] <- 4 * (1 - 1e-15)
  expect_warning(do.call(subject_posterior, s), "numerically close to singular",
                 class = "zentrovaKit_near_singular_covariance")
})

test_that("the residual covariance is checked by its structure", {
  check <- zentrovaKit:::check_residual_cov
  blocks <- diag(c(1, 2, 3, 4, 5))
  blocks[1, 2] <- blocks[2, 1] <- 0.5
  blocks[4, 5] <- blocks[5, 4] <- 1
  not_pd <- blocks
  not_pd[4, 5] <- not_pd[5, 4] <- 5
  crossing <- diag(3)
  crossing[1, 3] <- 0.2  # links rows 1 and 3 in the upper triangle only
  big <- 0.5 ^ abs(outer(1:70, 1:70, "-"))  # one block too large to factorise
  cases <- list(
    list(diag(c(0.3, 2, 2)), "diagonal"),
    list(blocks, "blocks"),
    list(big, "dense"),
    list(diag(c(1, -2, 3)), "its diagonal element 2 is -2"),
    list(not_pd, "its block of rows 4 to 5 is not"),
    list(crossing, "residualCov must be symmetric"))
  for (case in cases) {
    got <- tryCatch(check(case[[1]]), error = conditionMessage)
    if (case[[2]] %in% c("diagonal", "blocks", "dense")) {
      expect_identical(got, case[[2]], info = case[[2]])
    } else {
      expect_match(got, case[[2]], fixed = TRUE, info = case[[2]])
    }
  }
  # The reciprocal condition number of blocks is that of the whole matrix.
  near <- blocks
  near[4, 4] <- 1e-11
  near[4, 5] <- near[5, 4] <- 0
  expect_warning(check(near), "reciprocal condition number 2e-12",
                 class = "zentrovaKit_near_singular_covariance")
  expect_equal(1 / (norm(near, "1") * norm(solve(near), "1")), 2e-12)
})

test_that("a subject is checked once: when it is built, not when it is estimated", {
  built <- do.call(subject_posterior, example_subject)
  people <- example_people[1:3, ]
  measurements <- example_measurements[example_measurements$id %in% people$id, ]
  reg <- register_subjects(people, measurements, example_model)
  # With the checks broken, the subjects built by the package still estimate.
  local_mocked_bindings(validate_subject = function(...) stop("checked again"))
  expect_s3_class(infection_time(built), "infection_time")
  expect_s3_class(infection_time(reg$subjects[[1]]), "infection_time")
  est <- estimate_infections(people, measurements, example_model)
  expect_identical(est$status, rep("ok", 3))
  # A plain list, or a subject whose inputs were replaced by others of
  # another size, is checked.
  expect_error(infection_time(example_subject), "checked again")
  changed <- built
  changed$y <- changed$y[-1]
  expect_error(infection_time(changed), "checked again")
})

test_that("a list of subjects given as one points to infection_times()", {
  expect_error(infection_time(example_cohort[1:3], upper = 20, min_age = NULL),
               "subject is a list of 3 subjects, not one: use infection_times()",
               fixed = TRUE, class = "zentrovaKit_input_error")
})
