# The app's run outside the browser: blocks that add up to
# estimate_infections(), a cancel that keeps the people done, and a
# session whose folder and uploads go when it ends.

test_that("a run in blocks gives estimate_infections(), and a cancel keeps the blocks done", {
  p <- example_people[1:23, ]
  m <- example_measurements[example_measurements$id %in% p$id, ]
  rules <- list(markers = c(cd4 = "cd4", vl = "vl"))
  ref <- estimate_infections(p, m, example_model)
  whole <- app_run_job(p, m, example_model, rules, block_size = 10)
  expect_false(whole$cancelled)
  expect_identical(whole$done, 23L)
  expect_equal(as.data.frame(whole$estimates), as.data.frame(ref))
  expect_identical(attr(whole$estimates, "posterior_quantiles"),
                   attr(ref, "posterior_quantiles"))
  # The chunked estimates serve the cohort answers as the whole ones do.
  expect_equal(expected_infections(whole$estimates), expected_infections(ref))

  dir <- temp_dir()
  cut <- app_run_job(p, m, example_model, rules, dir = dir, block_size = 10,
                     after_block = function(done) {
                       if (done >= 10) file.create(file.path(dir, "cancel"))
                     })
  expect_true(cut$cancelled)
  expect_identical(cut$done, 10L)
  expect_equal(as.data.frame(cut$estimates), as.data.frame(ref[1:10, ]),
               ignore_attr = "row.names")
  progress <- readRDS(file.path(dir, "progress.rds"))
  expect_identical(progress[c("done", "total", "state")],
                   list(done = 10L, total = 23L, state = "cancelled"))

  # A session that ended (its folder gone) stops the run as a cancel does.
  gone <- app_run_job(p, m, example_model, rules,
                      dir = file.path(dir, "ended"), block_size = 10)
  expect_true(gone$cancelled)
  expect_null(gone$estimates)
})

test_that("the rule table counts rows and people per rule and groups refusals by reason", {
  p <- example_people[1:30, ]
  p$gender[2] <- "X"
  p$gender[3] <- "Unknown"
  p$first_positive[4] <- NA
  m <- example_measurements[example_measurements$id %in% c(p$id, "Z1", "Z2"), ]
  m <- rbind(m, data.frame(id = c("Z1", "Z1", "Z2"), date = m$date[1],
                           marker = "cd4", value = 500, below_limit = FALSE,
                           detection_limit = NA))
  check <- suppressWarnings(register_subjects(p, m, example_model))
  rules <- app_rule_table(check)
  r <- check$report
  row <- function(pattern) rules[grepl(pattern, rules$rule), ]
  gender <- row("^gender is")
  expect_identical(gender$people, 2L)
  expect_identical(gender$examples, "P00002, P00003")
  expect_identical(row("missing$")$people, 1L)
  unmatched <- row("not in the people table")
  expect_identical(c(unmatched$rows, unmatched$people), c(3L, 2L))
  after <- row("after the start of treatment")
  expect_identical(after$rows, sum(r$n_after_treatment))
  expect_identical(after$people, sum(r$n_after_treatment > 0))
})

test_that("a session's folder goes when the session ends", {
  skip_if_not_installed("shiny")
  skip_if_not_installed("bslib")
  skip_if_not_installed("DT")
  session_dir <- NULL
  shiny::testServer(app_server, {
    session_dir <<- session$userData$dir
    expect_true(dir.exists(session_dir))
    writeLines("x", file.path(session_dir, "left-over"))
  })
  expect_false(dir.exists(session_dir))
})
