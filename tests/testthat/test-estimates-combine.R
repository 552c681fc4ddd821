# Tables of estimates that know how they were made: rbind() and
# dplyr::bind_rows() of tables made alike give one table; of tables made
# otherwise, a classed error naming each difference, in memory and after a
# trip through a file.

people <- example_people[1:6, ]
meas <- example_measurements[example_measurements$id %in% people$id, ]
# Given weights, so that two halves of the register are made alike.
weights <- lapply(example_model$covariates, function(lv) {
  stats::setNames(rep(1 / length(lv), length(lv)), lv)
})
halves <- function(...) {
  list(suppressWarnings(estimate_infections(people[1:3, ], meas,
                                            example_model, ...)),
       suppressWarnings(estimate_infections(people[4:6, ], meas,
                                            example_model, ...)))
}

test_that("tables made alike combine into the table of all their people", {
  parts <- halves(level_weights = weights)
  whole <- suppressWarnings(estimate_infections(people, meas, example_model,
                                                level_weights = weights))
  both <- rbind(parts[[1]], parts[[2]])
  expect_s3_class(both, "infection_estimates")
  expect_identical(attr(both, "run"), attr(whole, "run"))
  for (col in setdiff(names(whole), "posterior")) {
    expect_identical(both[[col]], whole[[col]], info = col)
  }
  expect_identical(unname(both$posterior), unname(whole$posterior))
  skip_if_not_installed("dplyr")
  bound <- dplyr::bind_rows(parts[[1]], parts[[2]])
  expect_identical(bound$median, whole$median)
  expect_identical(attr(bound, "run"), attr(whole, "run"))
})

test_that("tables made otherwise are refused, naming the difference, in memory and from files", {
  base <- suppressWarnings(estimate_infections(people[1:3, ], meas,
                                               example_model,
                                               level_weights = weights))
  other_model <- example_model
  other_model$survival$shape <- 1.3
  other <- function(...) suppressWarnings(estimate_infections(
    people[4:6, ], meas, ...))
  cases <- list(
    list("interval", other(example_model, level_weights = weights,
                           interval = "hpd"),
         "interval equal-tailed in table 1, hpd in table 2"),
    list("level", other(example_model, level_weights = weights, level = 0.9),
         "level 0.95 in table 1, 0.9 in table 2"),
    list("model", other(other_model, level_weights = weights), "model "),
    list("weights", other(example_model), "setting level_weights"),
    list("rel_tol", other(example_model, level_weights = weights,
                          rel_tol = 1e-6), "setting rel_tol"))
  dir <- tempfile("combine")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  write_estimates(base, file.path(dir, "base.csv"))
  from_file <- read_estimates(file.path(dir, "base.csv"))
  for (case in cases) {
    expect_error(rbind(base, case[[2]]), class = "zentrovaKit_mixed_runs_error",
                 regexp = case[[3]], fixed = TRUE, info = case[[1]])
    f <- file.path(dir, paste0(case[[1]], ".csv"))
    write_estimates(case[[2]], f)
    expect_error(rbind(from_file, read_estimates(f)),
                 class = "zentrovaKit_mixed_runs_error", regexp = case[[3]],
                 fixed = TRUE, info = case[[1]])
    if (requireNamespace("dplyr", quietly = TRUE)) {
      expect_error(dplyr::bind_rows(base, case[[2]]),
                   class = "zentrovaKit_mixed_runs_error", regexp = case[[3]],
                   fixed = TRUE, info = case[[1]])
    }
  }
})
