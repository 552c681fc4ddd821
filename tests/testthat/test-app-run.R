# The app's run outside the browser: blocks that add up to
# estimate_infections(), a cancel that keeps the people done, and a
# session whose folder and uploads go when it ends.

test_that("a run in blocks gives estimate_infections(), and a cancel keeps the blocks done", {
  p <- example_people[1:23, ]
  m <- example_measurements[example_measurements$id %in% p$id, ]
  reg <- read_register(p, m)
  ref <- estimate_infections(p, m, example_model)
  whole <- app_run_job(reg, example_model, block_size = 10)
  expect_false(whole$cancelled)
  expect_identical(whole$done, 23L)
  expect_equal(as.data.frame(whole$estimates), as.data.frame(ref),
               ignore_attr = c("rules", "unmatched"))
  expect_identical(whole$estimates$posterior, ref$posterior)
  # The chunked estimates serve the cohort answers as the whole ones do.
  expect_equal(expected_infections(whole$estimates), expected_infections(ref))

  dir <- temp_dir()
  cut <- app_run_job(reg, example_model, dir = dir, block_size = 10,
                     after_block = function(done) {
                       if (done >= 10) file.create(file.path(dir, "cancel"))
                     })
  expect_true(cut$cancelled)
  expect_identical(cut$done, 10L)
  expect_equal(as.data.frame(cut$estimates), as.data.frame(ref[1:10, ]),
               ignore_attr = c("row.names", "rules", "unmatched"))
  progress <- jsonlite::fromJSON(file.path(dir, "progress.json"))
  expect_identical(progress[c("done", "total", "state")],
                   list(done = 10L, total = 23L, state = "cancelled"))

  # A session that ended (its folder gone) stops the run as a cancel does.
  gone <- app_run_job(reg, example_model, dir = file.path(dir, "ended"),
                      block_size = 10)
  expect_true(gone$cancelled)
  expect_null(gone$estimates)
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
