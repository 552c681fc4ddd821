# The native summariser behind infection_time(): agreement with the former R
# engine and with independent references, its log-likelihood against the
# plain one, the HPD region, narrow and many-measurement posteriors, limits
# on the work, interrupts and malformed subjects.

test_that("estimates agree with those the former R engine recorded", {
  ref <- utils::read.csv(test_path("fixtures", "engine-reference.csv"))
  subjects <- c(list(example = example_subject, tiny = tiny_subject()),
                example_cohort)
  probs <- c(0.025, 0.25, 0.5, 0.75, 0.975)
  for (i in seq_len(nrow(ref))) {
    id <- ref$id[i]
    fit <- suppressWarnings(infection_time(subjects[[id]], upper = 20,
                                            min_age = NULL))
    expect_equal(fit$constant, ref$constant[i], tolerance = 1e-8, info = id)
    want <- unlist(ref[i, c("q025", "q25", "q50", "q75", "q975")])
    expect_lt(max(abs(quantile(fit, probs, names = FALSE) - want)), 1e-7)
    expect_lt(max(abs(c(fit$median, fit$interval) - want[c(3, 1, 5)])), 1e-7)
    expect_lt(max(abs(prob_infected_before(fit, c(1, 2, 5)) -
                        unlist(ref[i, c("p1", "p2", "p5")]))), 1e-7)
    expect_equal(fit$mean, ref$mean[i], tolerance = 1e-7, info = id)
  }
})

test_that("the summariser's log density is VPostW's and the pure-R one", {
  # Random subjects: residual covariances diagonal or not, near-singular
  # ones, and random-effects covariances near singular or singular (which
  # the low-rank form leaves to the plain Cholesky of V).
  set.seed(11)
  base <- grown_subject(12, 12, seed = 3)
  n <- length(base$y)
  full <- base
  a <- matrix(stats::rnorm(n * n, sd = 0.1), n)
  full$residualCov <- base$residualCov + crossprod(a)
  near_singular_r <- base
  diag(near_singular_r$residualCov)[c(2, 17)] <- 1e-9
  ev <- eigen(example_subject$randEffCov, symmetric = TRUE)
  near_singular_d <- base
  near_singular_d$randEffCov <- ev$vectors %*% diag(c(ev$values[1:4], 1e-11)) %*%
    t(ev$vectors)
  near_singular_d$randEffCov <- (near_singular_d$randEffCov +
                                   t(near_singular_d$randEffCov)) / 2
  singular_d <- base
  singular_d$randEffCov[5, ] <- singular_d$randEffCov[, 5] <- 0
  cases <- list(example = example_subject, tiny = tiny_subject(),
                diagonal = base, full = full,
                near_singular_residual = near_singular_r,
                near_singular_random_effects = near_singular_d,
                singular_random_effects = singular_d,
                many = grown_subject(150, 100))
  ws <- c(0, 0.01, 0.7, 2, 5.5, 9.99, 14, 20)
  for (name in names(cases)) {
    s <- cases[[name]]
    got <- log_post(s, ws)
    plain <- log(vpost(s, ws))
    pure_r <- vapply(ws, ref_log_postw, numeric(1), s = s)
    ok <- is.finite(plain)
    expect_lt(max(abs(got[ok] / plain[ok] - 1)), 1e-10, label = name)
    expect_lt(max(abs(got / pure_r - 1)), 1e-10, label = name)
  }
})

test_that("the HPD region is the shortest one and may have two pieces", {
  # A brute-force reference: the density on a fine grid, sorted.
  brute_hpd <- function(s, upper, level) {
    w <- seq(0, upper, length.out = 200001)
    f <- vpost(s, w)
    h <- w[2] - w[1]
    o <- order(f, decreasing = TRUE)
    mass <- cumsum(f[o]) / sum(f)
    inside <- sort(o[seq_len(which(mass >= level)[1])])
    breaks <- which(diff(inside) > 1)
    cbind(lower = w[inside[c(1, breaks + 1)]],
          upper = w[inside[c(breaks, length(inside))]])
  }
  for (upper in c(20, 3)) {
    fit <- suppressWarnings(infection_time(example_subject, upper = upper,
                                           interval = "hpd", min_age = NULL))
    want <- brute_hpd(example_subject, upper, 0.95)
    expect_equal(dim(fit$hpd), dim(want), info = upper)
    expect_lt(max(abs(fit$hpd - want)), 1e-3, label = paste("upper", upper))
    expect_equal(fit$hpd_mass, 0.95, tolerance = 1e-9)
    pieces <- fit$hpd
    expect_equal(sum(prob_infected_before(fit, pieces[, "lower"]) -
                       prob_infected_before(fit, pieces[, "upper"])), 0.95,
                 tolerance = 1e-9)
    expect_lt(sum(pieces[, "upper"] - pieces[, "lower"]),
              diff(fit$equal_tailed))
    expect_equal(unname(fit$interval),
                 c(min(pieces[, "lower"]), max(pieces[, "upper"])))
  }
  # example_subject: the mode is near 0, so the HPD interval reaches it.
  expect_equal(unname(fit <- infection_time(example_subject, upper = 20, min_age = NULL)$hpd[1, ]),
               c(0, 8.842), tolerance = 1e-3)
  two <- suppressWarnings(infection_time(example_subject, upper = 3, min_age = NULL))
  expect_match(capture.output(print(two)), "HPD region has 2 pieces",
               all = FALSE)
})

test_that("a narrow peak between the starting nodes is found and integrated", {
  # Covariances scaled by 1e-8 with data drawn from the model: a posterior
  # sd of about two hours (2.5e-4 years), against starting panels of 2.5
  # years.
  s <- grown_subject(6, 6, w_true = 3.3, scale = 1e-8)
  expect_no_warning(fit <- infection_time(s, upper = 20, min_age = NULL))
  expect_lt(fit$sd, 3e-4)
  # The reference: stats::integrate of the density rescaled at the mode
  # over a window of many sds around it, which holds all the mass.
  top <- ref_log_postw(fit$mode, s)
  grid <- fit$mode + seq(-1, 1, length.out = 2001) * 1e-3
  expect_gte(top, max(vapply(grid, ref_log_postw, numeric(1), s = s)) - 1e-9)
  f <- function(w) exp(vapply(w, ref_log_postw, numeric(1), s = s) - top)
  window <- fit$mode + c(-1, 1) * 60 * fit$sd
  total <- stats::integrate(f, window[1], fit$mode, rel.tol = 1e-12,
                            abs.tol = 0)$value +
    stats::integrate(f, fit$mode, window[2], rel.tol = 1e-12,
                     abs.tol = 0)$value
  expect_equal(fit$log_constant, top + log(total), tolerance = 1e-9)
  expect_equal(fit$median, fit$mode, tolerance = 1e-3)
})

test_that("rows with their own kinks: the constant holds rel.tol", {
  # stats::integrate on VPostW (the plain path), split at the kinks, as the
  # reference.
  s <- grown_subject(40, 40)
  fit <- infection_time(s, upper = 20, min_age = NULL)
  f <- function(w) exp(log(vpost(s, w)) - fit$log_constant)
  expect_equal(ref_integral(s, f, 0, 20), 1, tolerance = 1e-8)
  for (t in c(0.5, 2, 4)) {
    expect_equal(prob_infected_before(fit, t), ref_integral(s, f, t, 20),
                 tolerance = 1e-8)
  }
})

test_that("many measurements: a sound estimate, and refinement ends", {
  # 600 measurements: the density is below 1e-300 everywhere on the linear
  # scale.
  s <- grown_subject(300, 300)
  # Its ages and times run far beyond the model's scales.
  expect_no_warning(fit <- suppressWarnings(
    infection_time(s, upper = 20, min_age = NULL), classes = "zentrovaKit_implausible_input"))
  expect_lt(fit$log_constant, log(1e-300))
  expect_true(fit$converged)
  expect_lt(fit$evaluations, 5000)
  expect_lt(abs(fit$median - 2), 3 * fit$sd)
})

test_that("max.evaluations bounds the whole estimate; the first pass does not grow with the kinks", {
  # Rows at irregular times: every row has kinks of its own (5 to 150 rows
  # per marker give about 25 to 750 kinks inside [0, 20]).
  first <- numeric(0)
  for (m in c(5, 40, 150)) {
    s <- grown_subject(m, m, irregular = TRUE)
    for (budget in c(100, 250, 1000)) {
      fit <- suppressWarnings(infection_time(s, max.evaluations = budget))
      expect_lte(fit$evaluations, budget)
      expect_false(is.na(fit$median))
    }
    first[[as.character(m)]] <- summarise(s)$firstPassEvaluations
  }
  expect_lte(first[["150"]], first[["5"]] + 15 * log2(150 / 5))
  expect_lte(max(first), 2 + 15 * (8 + 2 * 9))
})

test_that("refinement stops at the evaluation limit, with a warning", {
  expect_warning(
    fit <- infection_time(example_subject, rel.tol = 1e-14,
                          max.evaluations = 100, upper = 20, min_age = NULL),
    "stopped after [0-9]+ density evaluations",
    class = "zentrovaKit_degenerate_posterior")
  expect_false(fit$converged)
  expect_false(is.na(fit$median))
  # Data far from the model: a log density of about -8e9 at its maximum,
  # whose rounding alone rules out rel.tol.
  s <- example_subject
  s$residualCov <- s$residualCov * 1e-9
  s$randEffCov <- s$randEffCov * 1e-9
  expect_warning(fit <- infection_time(s, upper = 20, min_age = NULL), "rounding limits the relative",
                 class = "zentrovaKit_degenerate_posterior")
  expect_identical(fit$status, 4L)
  expect_error(infection_time(example_subject, max.evaluations = 10, upper = 20, min_age = NULL),
               "max.evaluations must be a single number of at least 100",
               class = "zentrovaKit_input_error")
})

test_that("the summariser leaves the random number generator alone", {
  seed_exists <- function() exists(".Random.seed", envir = globalenv())
  if (seed_exists()) {
    old <- get(".Random.seed", envir = globalenv())
    on.exit(assign(".Random.seed", old, envir = globalenv()))
    rm(".Random.seed", envir = globalenv())
  }
  infection_time(example_subject, upper = 20, min_age = NULL)
  log_post(example_subject, 1:3)
  expect_false(seed_exists())
})

test_that("a long call stops at an interrupt and leaves R usable", {
  skip_on_cran()
  skip_if_not_installed("processx")
  skip_on_os("windows")
  # The summariser on 600 measurements through the plain Cholesky of V (a
  # singular random-effects covariance rules the low-rank form out): tens
  # of milliseconds per evaluation, over a minute in all.
  slow <- grown_subject(300, 300)
  slow$randEffCov[5, ] <- slow$randEffCov[, 5] <- 0
  files <- c(script = tempfile(fileext = ".R"), slow = tempfile(fileext = ".rds"))
  on.exit(unlink(files))
  saveRDS(slow, files[["slow"]])
  script <- files[["script"]]
  writeLines(c(
    "suppressPackageStartupMessages(library(zentrovaKit))",
    "s <- example_subject",
    sprintf("slow <- readRDS('%s')", files[["slow"]]),
    "small <- do.call(VPostW, c(list(ws = c(1, 2)), s))",
    "long <- list(",
    "  VPostW = function() do.call(VPostW, c(list(ws = seq(0, 20, length.out = 1e7)), s)),",
    "  summariser = function() infection_time(slow, rel.tol = 1e-12))",
    "for (what in names(long)) {",
    "  cat('started', what, '\\n')",
    "  got <- tryCatch(long[[what]](), interrupt = function(e) 'interrupted')",
    "  cat(what, if (identical(got, 'interrupted')) 'interrupted' else 'finished', '\\n')",
    "}",
    "cat('usable', identical(do.call(VPostW, c(list(ws = c(1, 2)), s)), small), '\\n')"),
    script)
  p <- processx::process$new(file.path(R.home("bin"), "Rscript"), script,
                             stdout = "|", stderr = "|")
  on.exit(p$kill(), add = TRUE)
  out <- character(0)
  wait_for <- function(pattern) {
    deadline <- Sys.time() + 60
    while (!any(grepl(pattern, out)) && Sys.time() < deadline && p$is_alive()) {
      p$poll_io(200)
      out <<- c(out, p$read_output_lines())
    }
    # The last line can arrive in pieces, the rest after the child exited.
    if (!p$is_alive()) out <<- c(out, p$read_all_output_lines())
    any(grepl(pattern, out))
  }
  for (what in c("VPostW", "summariser")) {
    expect_true(wait_for(paste("started", what)))
    Sys.sleep(0.5)
    p$interrupt()
    expect_true(wait_for(paste(what, "interrupted")), label = what)
  }
  expect_true(wait_for("usable TRUE"))
})

test_that("malformed subjects: subject_posterior() and the routines agree", {
  # Each row breaks example_subject one way. Both the R validation and the
  # native routines (VPostW and the summariser, given the list unchecked)
  # refuse it and name the same input. The documented exceptions, where
  # native is NA: the routines truncate a fractional position and evaluate
  # a non-finite observation (to a NaN density) where the R layer refuses
  # both.
  s0 <- example_subject
  attributes(s0) <- attributes(s0)["names"]
  cases <- list(
    list("residualCov", function(s) { s$residualCov <- s$residualCov[-1, -1]; s },
         "residualCov must be 7 x 7 to match y, not 6 x 6",
         "residualCov must be 7 x 7 to match y, not 6 x 6"),
    list("y", function(s) { s$y <- s$y[-1]; s },
         "y must hold 7 values", "y must hold 7 values"),
    list("fixedCoefs", function(s) { s$fixedCoefs <- s$fixedCoefs[-1, , drop = FALSE]; s },
         "fixedCoefs must be 46 x 1", "fixedCoefs must be 46 x 1"),
    list("randEffCov", function(s) { s$randEffCov <- s$randEffCov[-1, -1]; s },
         "randEffCov must be 5 x 5", "randEffCov must be 5 x 5"),
    list("position", function(s) { s$cd4Model$colsAge <- c(3, 4, 5, 99); s },
         "cd4Model$colsAge must hold whole column positions",
         "cd4Model$colsAge: position 99 is not a column"),
    # The spline widths: R's from its knots, the routines' from theirs.
    list("width", function(s) { s$cd4Model$colsAge <- 3:7; s },
         "cd4Model$colsAge lists 5 positions but the group has only 4 columns",
         "cd4Model$colsAge lists 5 positions but the age spline basis has 4 columns"),
    list("calendar width", function(s) { s$vlModel$colsCalendar <- 8:11; s },
         "vlModel$colsCalendar lists 4 positions but the group has only 3 columns",
         "vlModel$colsCalendar lists 4 positions but the calendar spline basis has 3 columns"),
    list("dm", function(s) { s$vlModel$dm <- NULL; s },
         "vlModel$dm is missing", "index='dm'"),
    list("column", function(s) { s$cd4Data$Age <- NULL; s },
         "cd4Data$Age is missing", "index='Age'"),
    list("key", function(s) { s$cd4Model$colsDTime <- NULL; s },
         "cd4Model$colsDTime is missing", "index='colsDTime'"),
    list("survCovariates", function(s) { s$survCovariates <- s$survCovariates[, 1:2, drop = FALSE]; s },
         "survCovariates must be a single row of at least 3",
         "survCovariates must be a single row of at least 3"),
    list("survCoefs", function(s) { s$survCoefs <- s$survCoefs[-1, , drop = FALSE]; s },
         "survCoefs must be 4 x 1", "survCoefs must be 4 x 1"),
    list("rows", function(s) { s$vlData <- s$vlData[1:2, ]; s },
         "vlData must have 3 rows", "vlData$DTime has 2 values but vlModel$dm has 3 rows"),
    list("fractional", function(s) { s$cd4Model$colsDTime <- 2.5; s },
         "cd4Model$colsDTime must hold whole column positions", NA),
    list("non-finite", function(s) { s$y[2] <- NA; s },
         "y must hold finite numbers", NA))
  routines <- list(
    VPostW = function(s) zentrovaKit:::call_on_subject(
      zentrovaKit:::`_zentrovaKit_VPostW`, s, c(1, 2)),
    summariser = function(s) summarise(s))
  for (case in cases) {
    s <- case[[2]](s0)
    expect_error(do.call(subject_posterior, s), case[[3]], fixed = TRUE,
                 class = "zentrovaKit_input_error")
    for (name in names(routines)) {
      if (is.na(case[[4]])) {
        expect_no_error(routines[[name]](s))
      } else {
        expect_error(routines[[name]](s), case[[4]], fixed = TRUE)
      }
    }
  }
})
