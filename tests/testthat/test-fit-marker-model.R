# fit_infection_model(): small simulated cohorts with a known model, the
# refusals of bad cohorts, one marker alone, and the model file.

fit_today <- as.Date("2031-12-31")

small_truth <- function() {
  gender_truth(matrix(c(9, -0.3, -0.3, -0.3, 0.2, 0.02, -0.3, 0.02, 0.25), 3))
}

test_that("a CD4-only fit recovers the slope and gives a model whose viral loads carry nothing", {
  set.seed(11)
  truth <- small_truth()
  sim <- sim_seroconverters(150, truth, n_visits = 4, markers = "cd4")
  m <- fit_infection_model(sim$people, sim$measurements, outcomes = "cd4",
                           random = c("cd4:(Intercept)", "cd4:time"),
                           imputation = "midpoint", draws = 20, seed = 1,
                           today = fit_today)
  expect_s3_class(m, "infection_model")
  expect_match(m$description, "CD4 only")
  expect_identical(names(m$cd4), model_terms(truth)$cd4)
  expect_true(all(m$vl[-1] == 0))
  tab <- as.data.frame(zentrovaKit:::tidy.fitted_infection_model(m))
  slope <- tab[tab$term == "cd4:time", ]
  expect_true(slope$conf.low < truth$cd4[["time"]] &&
                truth$cd4[["time"]] < slope$conf.high)
  expect_equal(colnames(m$random_cov), c("cd4:(Intercept)", "cd4:time"))
  expect_false(any(startsWith(colnames(m$draws), "vl:")))

  # The posterior of a person with viral loads does not depend on them.
  people <- sim$people[1, ]
  meas <- sim$measurements[sim$measurements$id == people$id, ]
  with_vl <- rbind(meas, data.frame(id = people$id, date = meas$date[1],
                                    marker = "vl", value = 1e5))
  with_vl2 <- with_vl
  with_vl2$value[with_vl2$marker == "vl"] <- 300
  point <- infection_model(m$cd4, m$vl, m$random_cov, m$residual_var,
                           m$survival$coef, m$survival$shape,
                           m$survival$time_base, m$covariates)
  e1 <- estimate_infections(people, with_vl, point, today = fit_today)
  e2 <- estimate_infections(people, with_vl2, point, today = fit_today)
  e0 <- estimate_infections(people, meas, point, today = fit_today)
  expect_equal(e1$median, e0$median, tolerance = 1e-6)
  expect_equal(e2$median, e0$median, tolerance = 1e-6)

  # The model file keeps the model and its draws.
  f <- tempfile(fileext = ".json")
  write_infection_model(m, f)
  back <- read_infection_model(f)
  for (field in c("cd4", "vl", "random_cov", "residual_var", "survival",
                  "covariates", "description")) {
    expect_identical(back[[field]], m[[field]], info = field)
  }
  expect_equal(unclass(back$draws), unclass(m$draws))
})

test_that("both markers with imputations from the posterior: draws, Rubin's rules, summary and plot", {
  set.seed(12)
  truth <- small_truth()
  sim <- sim_seroconverters(120, truth, n_visits = 3)
  # Two imputations are few: the warning about missing information may come.
  quiet <- function(code) withCallingHandlers(code,
    zentrovaKit_fit_warning = function(w) invokeRestart("muffleWarning"))
  m <- quiet(fit_infection_model(sim$people, sim$measurements,
                                 random = colnames(truth$random_cov),
                                 imputations = 2, burn_in = 1, draws = 30,
                                 seed = 2, today = fit_today))
  fit <- m$fit
  expect_equal(fit$imputations, 2)
  # Rubin's total covariance is the within plus (1 + 1/m) times between.
  expect_equal(fit$pooled$cov,
               fit$pooled$within + 1.5 * fit$pooled$between)
  expect_equal(nrow(m$draws), 30)
  expect_true(all(colnames(m$draws) %in%
                    names(zentrovaKit:::model_parameters(m))))
  # Drawn variances are positive; the point estimate is the model's.
  expect_true(all(m$draws[, "residual_var[vl]"] > 0))
  tab <- as.data.frame(zentrovaKit:::tidy.fitted_infection_model(m))
  expect_equal(tab$estimate[tab$term == "residual_var[cd4]"],
               m$residual_var[["cd4"]])
  expect_true(all(tab$conf.low <= tab$estimate & tab$estimate <= tab$conf.high))
  expect_output(print(summary(m)), "2 imputations \\(posterior\\)")
  png(f <- tempfile(fileext = ".png"))
  expect_invisible(plot(m))
  dev.off()
  expect_gt(file.size(f), 1000)
  # Same seed, same model; the session's stream is left alone.
  set.seed(5)
  before <- runif(1)
  set.seed(5)
  m2 <- quiet(fit_infection_model(sim$people, sim$measurements,
                                  random = colnames(truth$random_cov),
                                  imputations = 2, burn_in = 1, draws = 30,
                                  seed = 2, today = fit_today))
  expect_identical(runif(1), before)
  expect_identical(m2$cd4, m$cd4)
})

test_that("posterior imputations branch from the fit after the burn-in, thin steps each", {
  # Imputations taken one after another from a single chain of data
  # augmentation share its autocorrelation, and their spread (Rubin's
  # between-imputation variance) then says too little: over 124 simulated
  # cohorts of 500 the viral-load terms in time varied 1.05 times as much
  # as their pooled standard errors said and their 95% intervals covered
  # 93%. Each imputation must start from the burned-in fit and move on by
  # its own steps only.
  set.seed(14)
  truth <- small_truth()
  sim <- sim_seroconverters(80, truth, n_visits = 3, markers = "cd4")
  seen <- list()
  real <- zentrovaKit:::draw_state
  local_mocked_bindings(draw_state = function(f) {
    seen[[length(seen) + 1]] <<- f$w
    real(f)
  })
  m <- suppressWarnings(fit_infection_model(
    sim$people, sim$measurements, outcomes = "cd4",
    random = "cd4:(Intercept)", imputations = 3, burn_in = 1, thin = 2,
    draws = 5, seed = 3, today = fit_today))
  # Two draws per imputation: the first from the burned-in cohort, the
  # second from that imputation's own first step.
  expect_length(seen, 6)
  starts <- seen[c(1, 3, 5)]
  steps <- seen[c(2, 4, 6)]
  expect_length(unique(starts), 1)
  expect_length(unique(steps), 3)
  expect_false(any(vapply(steps, identical, logical(1), starts[[1]])))
  expect_equal(m$fit$imputations, 3)
  expect_error(fit_infection_model(sim$people, sim$measurements,
                                   outcomes = "cd4", thin = 0,
                                   random = "cd4:(Intercept)",
                                   today = fit_today),
               "thin must be a single number of at least 1")
})

test_that("bad cohorts are refused with classed errors that name what and how many", {
  set.seed(13)
  truth <- small_truth()
  sim <- sim_seroconverters(40, truth, n_visits = 3, markers = "cd4")
  fit <- function(people = sim$people, measurements = sim$measurements,
                  random = "cd4:(Intercept)", ...) {
    # 40 people leave some spline segments to a few of them.
    withCallingHandlers(
      fit_infection_model(people, measurements, outcomes = "cd4",
                          random = random, imputation = "midpoint",
                          today = fit_today, ...),
      zentrovaKit_fit_sparse_warning = function(w) {
        invokeRestart("muffleWarning")
      })
  }
  late <- sim$people
  late$last_negative[3] <- late$first_positive[3] + 10
  no_ln <- sim$people
  no_ln$last_negative[c(2, 5)] <- NA
  cases <- list(
    list(args = list(people = sim$people[1:8, ],
                     measurements = sim$measurements[sim$measurements$id %in% sim$people$id[1:8], ]),
         class = "zentrovaKit_fit_too_few_error",
         pattern = "too few seroconverters: 8"),
    list(args = list(people = late), class = "zentrovaKit_fit_data_error",
         pattern = "1 of the 40 seroconverters.*S00003.*last_negative"),
    list(args = list(people = no_ln), class = "zentrovaKit_fit_data_error",
         pattern = "2 of the 40 people have no last negative test: S00002, S00005"),
    list(args = list(covariates = list()), class = "zentrovaKit_fit_input_error",
         pattern = "covariates is empty.*covariates = list\\(gender = c\\(\"Female\", \"Male\"\\)\\)"),
    list(args = list(fixed_zero = "cd4:nonsense"),
         class = "zentrovaKit_fit_input_error", pattern = "unknown \"cd4:nonsense\""),
    list(args = list(random = "vl:time"), class = "zentrovaKit_fit_input_error",
         pattern = "random must be a non-empty subset")
  )
  for (case in cases) {
    expect_error(do.call(fit, case$args), case$pattern, class = case$class,
                 info = case$pattern)
  }
  # Too few CD4 counts for the terms.
  twelve <- sim$people[1:12, ]
  few <- sim$measurements[sim$measurements$id %in% twelve$id, ]
  few <- few[ave(seq_len(nrow(few)), few$id, FUN = seq_along) <= 2, ]
  expect_error(fit(people = twelve, measurements = few),
               "too few CD4 counts: 24 of 12 seroconverters for the 15 terms",
               class = "zentrovaKit_fit_too_few_error")
  # A term nobody's data can estimate is named; fixed_zero holds it at 0.
  young <- sim$people
  young$birth_date <- young$first_positive - round(40 * 365.25)
  expect_error(fit(people = young),
               "cannot estimate [0-9]+ terms: .*age_spline.*fixed_zero",
               class = "zentrovaKit_fit_too_few_error")
})

test_that("a fit records its seroconverters' range, and warns of a spline segment that few of them inform", {
  set.seed(14)
  truth <- small_truth()
  sim <- sim_seroconverters(60, truth, n_visits = 3, markers = "cd4")
  p <- sim$people
  meas <- sim$measurements
  day <- 365.25
  # All but three infected (at the middle of their interval) before 2021,
  # those three after 2022: the calendar spline's last segment rests on
  # them.
  mid <- p$first_positive - (p$first_positive - p$last_negative) / 2
  keep <- which(mid > as.Date("2022-03-01"))[1:3]
  back <- setdiff(which(mid > as.Date("2021-01-01")), keep)
  shift <- round(8 * day)
  for (col in c("last_negative", "first_positive", "birth_date")) {
    p[[col]][back] <- p[[col]][back] - shift
  }
  moved <- meas$id %in% p$id[back]
  meas$date[moved] <- meas$date[moved] - shift
  fit <- function(...) fit_infection_model(
    p, meas, outcomes = "cd4", random = "cd4:(Intercept)",
    imputation = "midpoint", draws = 5, seed = 1, today = fit_today, ...)
  got <- list()
  m <- withCallingHandlers(fit(), zentrovaKit_fit_sparse_warning = function(w) {
    got[[length(got) + 1]] <<- w
    invokeRestart("muffleWarning")
  })
  expect_length(got, 1)
  w <- got[[1]]
  expect_true("calendar_spline3" %in% w$segments)
  expect_equal(w$people[w$segments == "calendar_spline3"], 3)
  expect_match(conditionMessage(w), paste0(
    "calendar_spline3: 3 of the 60 seroconverters were infected after ",
    "2022 \\(terms \"cd4:calendar_spline3\"\\)"))
  # fixed_zero on the segment's terms leaves no warning about it.
  others <- setdiff(w$segments, "calendar_spline3")
  again <- list()
  withCallingHandlers(fit(fixed_zero = "cd4:calendar_spline3"),
    zentrovaKit_fit_sparse_warning = function(w) {
      again[[length(again) + 1]] <<- w
      invokeRestart("muffleWarning")
    })
  expect_identical(unlist(lapply(again, `[[`, "segments")), others)

  # The range, at each person's midpoint (the dates as the intake reads
  # them, so by hand from the tables).
  u <- as.numeric(p$first_positive - p$last_negative) / day
  age <- as.numeric(p$first_positive - p$birth_date) / day - u / 2
  calendar <- as.numeric(p$first_positive - as.Date("2000-01-01")) / day - u / 2
  i <- match(meas$id, p$id)
  time <- as.numeric(meas$date - p$first_positive[i]) / day + u[i] / 2
  r <- m$data_range
  expect_identical(r$people, 60)
  expect_equal(r$age, range(age), tolerance = 1e-9)
  expect_equal(r$calendar, range(calendar), tolerance = 1e-9)
  expect_equal(r$time, range(time), tolerance = 1e-9)
  expect_output(print(m), "fitted to 60 people infected at ages")
  # The fitted prior keeps the range.
  ranged <- infection_model(truth$cd4, truth$vl, truth$random_cov,
                            truth$residual_var, truth$survival$coef,
                            truth$survival$shape, truth$survival$time_base,
                            truth$covariates, data_range = r)
  reg <- sim_register_people(300, truth)
  prior <- suppressWarnings(fit_delay_prior(ranged, reg$people,
                                            reg$measurements, seed = 1,
                                            today = fit_today))
  expect_identical(prior$data_range, r)
})

test_that("Rubin's rules pool three fits as the hand computation does", {
  # Three fits of one fixed effect and one variance parameter.
  fit <- function(b, vb, p, vp) {
    list(beta = c(a = b), vb = matrix(vb, 1, 1), psi = c(s = p),
         vpsi = matrix(vp, 1, 1))
  }
  pooled <- rubin_pool(list(fit(1, 0.1, 0.5, 0.01), fit(2, 0.2, 0.7, 0.02),
                            fit(4, 0.3, 0.6, 0.03)))
  # By hand: W = 0.2, B = var(1, 2, 4) = 7/3, T = W + (1 + 1/3) B;
  # r = (4/3) B / W = 140/9, df = 2 (1 + 1/r)^2.
  expect_equal(unname(pooled$mean), c(7 / 3, 0.6))
  expect_equal(unname(diag(pooled$cov)),
               c(0.2 + 4 / 3 * 7 / 3, 0.02 + 4 / 3 * 0.01))
  expect_equal(unname(pooled$cov[1, 2]), 4 / 3 * cov(c(1, 2, 4), c(0.5, 0.7, 0.6)))
  r <- 4 / 3 * (7 / 3) / 0.2
  expect_equal(unname(pooled$df[1]), 2 * (1 + 1 / r)^2)
})

test_that("a cohort of one sex is fitted with the other level's terms held at 0 and marked, and its estimates say so", {
  set.seed(15)
  truth <- small_truth()
  sim <- sim_seroconverters(60, truth, n_visits = 3, markers = "cd4")
  men <- sim$people
  men$gender <- "Male"
  fit <- function(covariates, ...) suppressWarnings(
    fit_infection_model(men, sim$measurements, covariates = covariates,
                        outcomes = "cd4", random = "cd4:(Intercept)",
                        imputation = "midpoint", draws = 5, seed = 1,
                        today = fit_today, ...),
    classes = "zentrovaKit_fit_sparse_warning")
  # Without declared levels the other level is not known: the error says
  # how to declare it.
  expect_error(fit(NULL), "gender has 1 level.*covariates = list\\(gender = c\\(\"Male\", \"...\"\\)\\)",
               class = "zentrovaKit_fit_data_error")
  expect_warning(m <- fit(list(gender = c("Female", "Male"))),
                 "no seroconverter has the level gender \"Female\" \\(the 60 seroconverters are Female 0, Male 60\\)",
                 class = "zentrovaKit_fit_absent_level_warning")
  expect_identical(m$not_estimated, list(gender = "Female"))
  held <- c("genderMale", "time:genderMale")
  expect_identical(unname(m$cd4[held]), c(0, 0))
  expect_false(any(paste0("cd4:", held) %in% colnames(m$draws)))
  expect_identical(m$prior, "placeholder")
  # The same cohort with the absent level second: the same fit of what the
  # data determine (the intercept is then the men's either way).
  m2 <- suppressWarnings(fit(list(gender = c("Male", "Female"))),
                         classes = "zentrovaKit_fit_absent_level_warning")
  expect_identical(m2$not_estimated, list(gender = "Female"))
  shared <- setdiff(names(m$cd4), held)
  expect_equal(m2$cd4[shared], m$cd4[shared], tolerance = 1e-6)
  expect_output(print(summary(m)), "not estimated \\(no seroconverter had it\\): gender Female")
  expect_output(print(summary(m)), "convergence: 1 fit converged by nlme")
  # The model file keeps both.
  f <- tempfile(fileext = ".json")
  on.exit(unlink(f))
  write_infection_model(m, f)
  back <- read_infection_model(f)
  expect_identical(back$not_estimated, m$not_estimated)
  expect_identical(back$prior, "placeholder")

  # Estimates: one warning per run for the placeholder prior, and one
  # naming the women, whom the model estimates as men.
  reg <- sim_register_people(6, truth)
  reg$people$gender <- c("Female", "Male", "Female", "Male", "Male", "Male")
  got <- list()
  est <- withCallingHandlers(
    estimate_infections(reg$people, reg$measurements, m, today = fit_today),
    warning = function(w) {
      got[[length(got) + 1]] <<- w
      invokeRestart("muffleWarning")
    })
  classes <- vapply(got, function(w) class(w)[1], "")
  expect_identical(sum(classes == "zentrovaKit_placeholder_prior_warning"), 1L)
  women <- got[[which(classes == "zentrovaKit_not_estimated_warning")]]
  expect_identical(women$people, 2L)
  expect_match(conditionMessage(women), "2 of the 6 people have a gender \\(\"Female\"\\).*R00001, R00003")
  expect_identical(nrow(est), 6L)
  # The prior from a register of men only: genderMale is the intercept's
  # column there, and keeps its value.
  men_reg <- sim_register_people(100, truth, levels = list(gender = "Male"))
  prior <- suppressWarnings(
    fit_delay_prior(m, men_reg$people, men_reg$measurements, seed = 1,
                    today = fit_today),
    classes = c("zentrovaKit_fit_undetermined_warning",
                "zentrovaKit_register_warning"))
  expect_identical(prior$delay_fit$held, "genderMale")
  expect_identical(prior$survival$coef[["genderMale"]], 0)
  expect_identical(prior$delay_fit$convergence$status, "converged")
  expect_identical(prior$prior, "fitted")
  expect_identical(prior$not_estimated, list(gender = "Female"))
  tab <- suppressWarnings(as.data.frame(
    zentrovaKit:::tidy.fitted_infection_model(prior)),
    classes = "zentrovaKit_prior_uncertainty_warning")
  expect_true(is.na(tab$std.error[tab$term == "survival:genderMale"]))
  # A prior given by hand says what it is and warns no more.
  flat <- set_delay_prior(m, "flat")
  expect_identical(zentrovaKit:::model_prior_source(flat), "given")
  two <- reg$people[2, ]
  expect_no_warning(suppressWarnings(
    estimate_infections(two, reg$measurements[reg$measurements$id == two$id, ],
                        flat, today = fit_today, upper = 10),
    classes = c("zentrovaKit_batch_warning", "zentrovaKit_limit_warning")))
})

test_that("every measurement row the fit leaves out is counted by reason and named", {
  set.seed(16)
  truth <- small_truth()
  sim <- sim_seroconverters(30, truth, n_visits = 3, markers = "cd4")
  meas <- sim$measurements
  meas$value[2] <- NA
  meas <- rbind(meas, data.frame(id = "nobody", date = meas$date[1],
                                 marker = "cd4", value = 500))
  w <- NULL
  withCallingHandlers(
    fit_infection_model(sim$people, meas, outcomes = "cd4",
                        random = "cd4:(Intercept)", imputation = "midpoint",
                        draws = 5, seed = 1, today = fit_today),
    zentrovaKit_fit_warning = function(cond) {
      if (identical(cond$kind, "rows left out")) w <<- cond
      invokeRestart("muffleWarning")
    }, zentrovaKit_register_warning = function(cond) {
      invokeRestart("muffleWarning")
    })
  expect_false(is.null(w))
  expect_identical(w$counts[["n_missing"]], 1)
  expect_identical(w$counts[["unmatched"]], 1)
  expect_match(conditionMessage(w), paste0(
    "2 measurement rows were left out of the fit: 1 with a missing value ",
    "\\(", meas$id[2], "\\), 1 whose id is not among the people \\(\"nobody\"\\)"))
})
