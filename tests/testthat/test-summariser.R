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
    fit <- suppressWarnings(infection_time(subjects[[id]]))
    expect_equal(fit$constant, ref$constant[i], tolerance = 1e-8, info = id)
    want <- unlist(ref[i, c("q025", "q25", "q50", "q75", "q975")])
    expect_lt(max(abs(quantile(fit, probs, names = FALSE) - want)), 1e-7)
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
                                           interval = "hpd"))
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
  expect_equal(unname(fit <- infection_time(example_subject)$hpd[1, ]),
               c(0, 8.842), tolerance = 1e-3)
  two <- suppressWarnings(infection_time(example_subject, upper = 3))
  expect_match(capture.output(print(two)), "HPD region has 2 pieces",
               all = FALSE)
})

test_that("a narrow peak between the starting nodes is found and integrated", {
  # Covariances scaled by 1e-8 with data drawn from the model: a posterior
  # sd of about two hours (2.5e-4 years), against starting panels of 2.5
  # years.
  s <- grown_subject(6, 6, w_true = 3.3, scale = 1e-8)
  expect_no_warning(fit <- infection_time(s))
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

test_that("many measurements: no degeneracy, and the constant is right", {
  s <- grown_subject(300, 300)
  expect_no_warning(fit <- infection_time(s))
  top <- fit$log_constant
  f <- function(w) exp(vapply(w, ref_log_postw, numeric(1), s = s) - top)
  kinks <- c(outer(c(s$cd4Data$Age, s$vlData$Age), c(25, 35, 45), "-"),
             outer(c(s$cd4Data$Calendar, s$vlData$Calendar), c(16, 22), "-"))
  cuts <- sort(unique(c(0, 20, kinks[kinks > 0 & kinks < 20])))
  total <- sum(vapply(seq_len(length(cuts) - 1), function(i) {
    stats::integrate(f, cuts[i], cuts[i + 1], rel.tol = 1e-11,
                     abs.tol = 0)$value
  }, numeric(1)))
  expect_equal(total, 1, tolerance = 1e-8)
  expect_lt(fit$evaluations, 5000)
})

test_that("refinement stops at the evaluation limit, with a warning", {
  expect_warning(
    fit <- infection_time(example_subject, rel.tol = 1e-14,
                          max.evaluations = 100),
    "stopped after [0-9]+ density evaluations",
    class = "zentrovaKit_degenerate_posterior")
  expect_false(fit$converged)
  expect_false(is.na(fit$median))
  # Data far from the model: a log density of about -8e9 at its maximum,
  # whose rounding alone rules out rel.tol.
  s <- example_subject
  s$residualCov <- s$residualCov * 1e-9
  s$randEffCov <- s$randEffCov * 1e-9
  expect_warning(fit <- infection_time(s), "rounding limits the relative",
                 class = "zentrovaKit_degenerate_posterior")
  expect_identical(fit$status, 4L)
  expect_error(infection_time(example_subject, max.evaluations = 10),
               "max.evaluations must be a single number of at least 100",
               class = "zentrovaKit_input_error")
})

test_that("a density that is not finite is reported, not summarised", {
  # survTimeBase = -1 (which subject_posterior() refuses) makes the
  # survival factor NaN for w < 1.
  s <- tiny_subject()
  s$survTimeBase <- -1
  got <- summarise(s)
  expect_identical(got$status, 3L)
  expect_lt(got$notFiniteAt[["w"]], 1)
  expect_null(got$logConstant)
})

test_that("the summariser leaves the random number generator alone", {
  seed_exists <- function() exists(".Random.seed", envir = globalenv())
  if (seed_exists()) {
    old <- get(".Random.seed", envir = globalenv())
    on.exit(assign(".Random.seed", old, envir = globalenv()))
    rm(".Random.seed", envir = globalenv())
  }
  infection_time(example_subject)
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
