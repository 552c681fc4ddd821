# subject_posterior(): what it accepts, and a bad input reported by name.

test_that("valid subjects are accepted and evaluate as the plain list does", {
  no_vl <- example_cohort[[which(sapply(example_cohort,
                                        function(s) nrow(s$vlData)) == 0)[1]]]
  subjects <- list(example = example_subject, tiny = tiny_subject(),
                   no_viral_loads = unclass(no_vl))
  for (name in names(subjects)) {
    plain <- subjects[[name]]
    s <- do.call(subject_posterior, plain[names(example_subject)])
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
         "the subject lacks residualCov")
  )
  for (case in cases) {
    bad <- case[[1]](example_subject)
    err <- condition_of(infection_time(bad))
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
