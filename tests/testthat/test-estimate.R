# infection_time() and its methods: the normalisation against
# stats::integrate, the summaries, degenerate posteriors and bad arguments.

# The same subject with every measurement scaled by k: the density falls by
# k^-n at every offset and its shape stays.
scaled_subject <- function(s, k) {
  s$y <- k * s$y
  s$fixedCoefs <- k * s$fixedCoefs
  s$randEffCov <- k^2 * s$randEffCov
  s$residualCov <- k^2 * s$residualCov
  s
}

test_that("constant, probabilities, quantiles and mean agree with stats::integrate", {
  subjects <- list(example = example_subject,
                   near_1e_10 = scaled_subject(example_subject, 3),
                   tiny_1e_58 = tiny_subject(),
                   cohort = example_cohort[["S053"]])
  for (name in names(subjects)) {
    s <- subjects[[name]]
    fit <- suppressWarnings(infection_time(s, native = TRUE, upper = 20, min_age = NULL))
    dens <- function(w) vpost(s, w)
    total <- ref_integral(s, dens, 0, 20)
    expect_equal(fit$constant, total, tolerance = 1e-8, info = name)
    expect_equal(fit$log_constant, log(total), tolerance = 1e-9, info = name)
    expect_lt(fit$error_estimate, 1e-8)
    expect_equal(fit$native, integrate_post(s, 0, 20), info = name)
    for (t in c(0.5, 2, 7)) {
      expect_equal(prob_infected_before(fit, t),
                   ref_integral(s, dens, t, 20) / total, tolerance = 1e-7,
                   info = paste(name, t))
    }
    for (q in quantile(fit, c(0.025, 0.5, 0.975))) {
      got <- ref_integral(s, dens, 0, q) / total
      expect_equal(got, 1 - prob_infected_before(fit, q), tolerance = 1e-7,
                   info = paste(name, q))
    }
    mean_ref <- ref_integral(s, function(w) w * dens(w), 0, 20) / total
    expect_equal(fit$mean, mean_ref, tolerance = 1e-7, info = name)
  }
})

test_that("the normalised posterior does not depend on the density's scale", {
  base <- infection_time(example_subject, upper = 20, min_age = NULL)
  for (k in c(3, 30)) {
    fit <- suppressWarnings(infection_time(scaled_subject(example_subject, k), upper = 20, min_age = NULL),
                            classes = "zentrovaKit_implausible_input")
    expect_equal(fit$constant, base$constant * k^-7, tolerance = 1e-7)
    for (what in c("mode", "mean", "sd", "median", "interval")) {
      expect_equal(fit[[what]], base[[what]], tolerance = 1e-7,
                   info = paste(k, what))
    }
  }
})

test_that("the summaries fit together", {
  fit <- infection_time(example_subject, upper = 20, min_age = NULL)
  expect_s3_class(fit, "infection_time")
  expect_equal(quantile(fit, 0.5, names = FALSE), fit$median)
  expect_equal(unname(fit$interval), quantile(fit, c(0.025, 0.975),
                                              names = FALSE))
  expect_named(quantile(fit, c(0.1, 0.9)), c("10%", "90%"))
  half <- infection_time(example_subject, level = 0.5, upper = 20, min_age = NULL)
  expect_equal(unname(half$interval),
               quantile(fit, c(0.25, 0.75), names = FALSE), tolerance = 1e-9)
  expect_equal(prob_infected_before(fit, unname(fit$interval)),
               c(0.975, 0.025), tolerance = 1e-9)

  t <- c(-1, 0, 1, 5, 20, 25, NA)
  p <- prob_infected_before(fit, t)
  expect_length(p, length(t))
  expect_equal(p[c(1, 2, 5, 6)], c(1, 1, 0, 0))
  expect_true(is.na(p[7]))
  expect_true(all(diff(prob_infected_before(fit, seq(0, 20, 0.01))) <= 0))

  grid <- seq(0, 20, length.out = 20001)
  values <- vpost(example_subject, grid)
  expect_gte(post(example_subject, fit$mode), max(values) * (1 - 1e-12))
  expect_lt(abs(fit$mode - grid[which.max(values)]), 1e-3)
})

test_that("a limit that cuts off mass gives a warning and still an answer", {
  expect_no_warning(infection_time(example_subject, upper = 20, min_age = NULL))
  expect_warning(fit <- infection_time(example_subject, upper = 3, min_age = NULL),
                 "piled at the upper limit: the density at upper = 3",
                 class = "zentrovaKit_limit_warning")
  cond <- tryCatch(infection_time(example_subject, upper = 3, min_age = NULL),
                   warning = identity)
  expect_s3_class(cond, c("zentrovaKit_limit_warning", "zentrovaKit_degenerate_posterior",
      "zentrovaKit_warning", "warning", "condition"), exact = TRUE)
  expect_true(fit$median < 3 && fit$median > 0)
  expect_warning(infection_time(example_subject, lower = 2, upper = 20, min_age = NULL),
                 "piled at the lower limit",
                 class = "zentrovaKit_degenerate_posterior")
})

test_that("on the log scale a density that under- or overflows is no degeneracy", {
  base <- infection_time(example_subject, upper = 20, min_age = NULL)
  # Every measurement scaled by k multiplies the density by k^-7: 1e-420
  # and 1e+420, beyond double range at every offset.
  for (k in c(1e60, 1e-60)) {
    expect_no_warning(fit <- suppressWarnings(
      infection_time(scaled_subject(example_subject, k), upper = 20, min_age = NULL),
      classes = "zentrovaKit_implausible_input"))
    expect_equal(fit$log_constant, base$log_constant - 7 * log(k),
                 tolerance = 1e-10, info = format(k))
    for (what in c("mode", "median", "interval", "hpd")) {
      expect_equal(fit[[what]], base[[what]], tolerance = 1e-7,
                   info = paste(k, what))
    }
  }
})

test_that("data impossible under the model give NA and a classed warning", {
  s <- example_subject
  s$survCoefs[1] <- 1000 # an infinite hazard: log density -Inf everywhere
  expect_warning(fit <- infection_time(s, upper = 20, min_age = NULL), "impossible under the model",
                 class = "zentrovaKit_degenerate_posterior")
  expect_identical(fit$constant, 0)
  expect_identical(fit$log_constant, -Inf)
  expect_true(all(is.na(c(fit$mode, fit$median, fit$interval))))
  expect_true(is.na(prob_infected_before(fit, 1)))
  expect_match(capture.output(print(fit)), "no estimate", all = FALSE)
  expect_error(plot(fit), "degenerate")
})

test_that("bad arguments stop with a message that names them", {
  cases <- list(
    list(list(upper = Inf), "upper must be a single finite number"),
    list(list(upper = NA_real_), "upper must be a single finite number"),
    list(list(lower = -1), "lower must be >= 0"),
    list(list(lower = 5, upper = 5), "upper must be greater than lower (5)"),
    list(list(level = 1), "level must be a single probability"),
    list(list(level = "0.95"), "level must be a single probability"),
    list(list(rel.tol = 0), "rel.tol must be a single number"),
    list(list(subject = 1:3), "subject must be a subject_posterior() object")
  )
  for (case in cases) {
    args <- utils::modifyList(list(subject = example_subject), case[[1]])
    expect_error(do.call(infection_time, args), case[[2]], fixed = TRUE,
                 class = "zentrovaKit_input_error")
  }
  fit <- infection_time(example_subject, upper = 20, min_age = NULL)
  expect_error(prob_infected_before(fit, "1"), "t must be a numeric vector")
  expect_error(prob_infected_before(list(), 1), "x must be an infection_time")
  expect_error(quantile(fit, 1.5), "probs must be probabilities",
               class = "zentrovaKit_input_error")
  for (bad in list(c(TRUE, FALSE), NA, "yes")) {
    expect_error(quantile(fit, 0.5, names = bad), "names must be TRUE or FALSE",
                 class = "zentrovaKit_input_error")
  }
})

test_that("print, summary and plot show the estimate", {
  fit <- infection_time(example_subject, upper = 20, min_age = NULL)
  expect_match(capture.output(print(fit)), "95% interval", all = FALSE)
  out <- capture.output(print(summary(fit)))
  expect_match(out, "Log normalising constant -15.4969", all = FALSE)
  expect_match(out, "95% HPD interval, upper +8.84", all = FALSE)
  expect_match(out, "t = 2: 0.73", all = FALSE)
  file <- tempfile(fileext = ".pdf")
  grDevices::pdf(file)
  on.exit({ grDevices::dev.off(); unlink(file) })
  expect_invisible(plot(fit, w_true = 2.5))
  expect_identical(plot(fit, xlim = c(0, 20), legend = FALSE), fit)
})

test_that("quantile() of no probabilities is an empty vector", {
  expect_identical(quantile(infection_time(example_subject, upper = 20, min_age = NULL), numeric(0)),
                   numeric(0))
})

test_that("infection_time() and infection_times() share one default for the limits of w", {
  fit <- infection_time(example_subject)
  res <- infection_times(list(example_subject))
  age <- example_subject$cd4Data$Age[1]
  expect_equal(fit$limits, c(lower = 0, upper = age - 12))
  expect_equal(res$upper_limit, age - 12)
  expect_equal(res$median, fit$median)
  expect_equal(c(res$interval_lower, res$interval_upper),
               unname(fit$interval))
  # The fixed limits of earlier versions on request.
  expect_equal(infection_time(example_subject, upper = 20,
                              min_age = NULL)$limits,
               c(lower = 0, upper = 20))
})

test_that("snake_case arguments keep their dotted names", {
  cases <- list(
    list(new = list(rel_tol = 1e-6), old = list(rel.tol = 1e-6)),
    list(new = list(max_evaluations = 500), old = list(max.evaluations = 500)),
    list(new = list(grid_size = 11), old = list(grid.size = 11)))
  for (case in cases) {
    a <- do.call(infection_time, c(list(example_subject), case$new))
    b <- do.call(infection_time, c(list(example_subject), case$old))
    expect_identical(a, b, info = names(case$new))
    expect_error(do.call(infection_time,
                         c(list(example_subject), case$new, case$old)),
                 paste0("give ", names(case$new), " or its old name ",
                        names(case$old)),
                 class = "zentrovaKit_input_error", fixed = TRUE)
  }
  # A bad value is named as it was given.
  expect_error(infection_time(example_subject, rel_tol = 2),
               "^rel_tol must be", class = "zentrovaKit_input_error")
  expect_error(infection_time(example_subject, rel.tol = 2),
               "^rel.tol must be", class = "zentrovaKit_input_error")
  expect_identical(infection_times(example_cohort[1:2], rel.tol = 1e-6),
                   infection_times(example_cohort[1:2], rel_tol = 1e-6))
})

test_that("the posterior grid's CDF is 1 - prob_infected_before() at its offsets and the integral of its density", {
  fit <- infection_time(example_subject, upper = 20)
  g <- fit$grid
  expect_equal(g$cdf, 1 - prob_infected_before(fit, g$w), tolerance = 1e-7)
  # An independent reference: stats::integrate() of the routine's density
  # from the lower limit, in pieces of a year (over the whole range in one
  # piece it misses the peak by 1e-5), over the same integral to 20.
  area <- function(to) {
    cuts <- unique(c(seq(0, to, by = 1), to))
    sum(vapply(seq_len(length(cuts) - 1), function(i) stats::integrate(
      function(u) vpost(example_subject, u), cuts[i], cuts[i + 1],
      rel.tol = 1e-12)$value, numeric(1)))
  }
  at <- c(11, 51, 101, 151, 191)
  ref <- vapply(g$w[at], area, numeric(1)) / area(20)
  expect_equal(g$cdf[at], ref, tolerance = 1e-7)
})
