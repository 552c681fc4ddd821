# The weights of the levels for people whose level is unknown, a setting of
# the run: a register estimated whole and in four quarterly batches gives
# every person the same estimate with a reference table, an earlier run's
# weights or given ones; by default each call counts its own people.

lw_today <- as.Date("2030-01-01")

# The example register with the region and the gender of every fifth
# person unknown, and its quarters by the month of the first positive test.
lw_register <- function() {
  p <- example_people
  p$region[seq(1, nrow(p), by = 5)] <- NA
  p$gender[seq(3, nrow(p), by = 5)] <- NA
  list(people = p, measurements = example_measurements,
       quarter = (as.integer(format(p$first_positive, "%m")) - 1) %/% 3 + 1)
}

test_that("a register estimated whole and in quarterly batches gives everyone the same estimate under a fixed setting", {
  r <- lw_register()
  old <- options(zentrovaKit.future = FALSE)
  on.exit(options(old))
  run <- function(people, weights) {
    suppressWarnings(estimate_infections(
      people, r$measurements[r$measurements$id %in% people$id, ],
      example_model, today = lw_today, level_weights = weights))
  }
  whole <- run(r$people, NULL)
  quarters <- function(weights) {
    parts <- lapply(1:4, function(q) {
      run(r$people[r$quarter == q, ], weights)
    })
    out <- do.call(rbind, lapply(parts, as.data.frame))
    out[match(r$people$id, out$id), ]
  }
  unknown <- is.na(r$people$region) | is.na(r$people$gender)
  # The same weights for every batch: the whole register as a reference
  # table, the weights of the whole run, or weights given.
  given <- lapply(attr(whole, "level_weights"), unclass)
  settings <- list(reference = r$people, earlier_run = whole,
                   given = given[c("gender", "region", "transmission")])
  sources <- c(reference = "reference", earlier_run = "register",
               given = "given")
  for (name in names(settings)) {
    got <- quarters(settings[[name]])
    expect_identical(got$median, whole$median, label = name)
    expect_identical(got$interval_lower, whole$interval_lower, label = name)
    expect_identical(got$status, whole$status, label = name)
    one <- run(r$people[r$quarter == 1, ], settings[[name]])
    expect_identical(attr(one, "level_weights")[names(given)],
                     attr(whole, "level_weights")[names(given)],
                     ignore_attr = TRUE, label = name)
    expect_identical(attr(attr(one, "level_weights"), "source"),
                     sources[[name]], label = name)
  }
  # By default each batch counts its own people: the estimates of some of
  # the people with an unknown level move, of the others none.
  own <- quarters(NULL)
  expect_identical(own$median[!unknown], whole$median[!unknown])
  expect_true(any(own$median[unknown] != whole$median[unknown]))
  expect_identical(attr(attr(whole, "level_weights"), "source"), "register")
  equal <- attr(run(r$people[1:20, ], "equal"), "level_weights")
  expect_identical(equal$region, c(Europe = 0.5, Africa = 0.5))
  expect_identical(attr(equal, "source"), "equal")
})

test_that("a database run records its weights of levels, takes a reference table and refuses a bad setting", {
  skip_if_not_installed("RSQLite")
  r <- lw_register()
  old <- options(zentrovaKit.future = FALSE)
  on.exit(options(old))
  ids <- r$people$id[r$quarter == 2]
  people <- r$people[r$quarter == 2, ]
  m <- r$measurements[r$measurements$id %in% ids, ]
  memory <- suppressWarnings(estimate_infections(
    people, m, example_model, today = lw_today, level_weights = r$people))
  file <- sqlite_register(people, m)
  run <- suppressWarnings(estimate_infections_db(
    file, example_model, today = lw_today, level_weights = r$people))
  got <- read_estimates(run)
  expect_identical(got$median, memory$median)
  expect_match(attr(got, "run")$settings$level_weights,
               "^reference: gender=Female:")
  # The setting is part of the run: a resume with other weights is refused.
  expect_error(estimate_infections_db(file, example_model, today = lw_today),
               class = "zentrovaKit_store_error", regexp = "settings")
  for (bad in list("whole", list(colour = c(red = 1)),
                   list(region = c(Europe = -1, Africa = 2)))) {
    expect_error(estimate_infections(people, m, example_model,
                                     today = lw_today, level_weights = bad),
                 class = "zentrovaKit_register_error",
                 regexp = "level_weights")
  }
})
