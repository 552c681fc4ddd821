# Estimates on disk and in a database: exact round trips, a register
# estimated from SQLite into a results table, resume, and the faults a long
# run meets (a locked or failing database, killed workers, a killed or
# interrupted controller), the last ones in child processes.

skip_if_not_installed("RSQLite")
today <- as.Date("2030-01-01")

small_register <- function(n) {
  people <- example_people[seq_len(n), ]
  list(people = people,
       measurements = example_measurements[example_measurements$id %in%
                                             people$id, ])
}

test_that("CSV files and database tables give back exactly what was written", {
  reg <- awkward_register()
  est <- suppressWarnings(estimate_infections(reg$people, reg$measurements,
                                              example_model,
                                              today = awkward_today))
  # Text that CSV readers mangle, and numbers that print short.
  est$message[1:5] <- c("NA", "", "a \"quoted\", comma", "two\nlines",
                        "caf\u00e9 \u2264 50")
  est$sd[3] <- Inf
  est$mean[4] <- 0.1 + 0.2
  est$mode[5] <- -1e-300
  csv <- tempfile(fileext = ".csv")
  write_estimates(est, csv, model = example_model)
  back <- read_estimates(csv)
  expect_identical(structure(back, run = NULL), est)
  meta <- attr(back, "run")
  expect_identical(meta$model_hash, zentrovaKit:::model_hash(example_model))
  expect_identical(meta$model_description, example_model$description)
  expect_identical(meta$package_version,
                   as.character(packageVersion("zentrovaKit")))
  # What was read keeps its metadata through a second trip, file and table.
  write_estimates(back, csv)
  expect_identical(read_estimates(csv), back)
  con <- DBI::dbConnect(RSQLite::SQLite(), tempfile(fileext = ".sqlite"))
  on.exit(DBI::dbDisconnect(con))
  write_estimates(back, con, "estimates")
  expect_identical(read_estimates(con, "estimates"), back)
  expect_error(write_estimates(back, con, "estimates"),
               class = "zentrovaKit_store_error", regexp = "overwrite")
  write_estimates(back[1:2, ], con, "estimates", overwrite = TRUE)
  expect_identical(read_estimates(con, "estimates"), back[1:2, ])
  # The quantiles are plain columns, readable without the package.
  plain <- utils::read.csv(csv, comment.char = "#")
  expect_equal(plain$w_q50, est$posterior[, "50%"])
  expect_error(read_estimates(con, "people"), class = "zentrovaKit_store_error")
})

test_that("the written metadata names the kind of interval the estimates have", {
  kinds <- c("equal-tailed", "hpd")
  for (kind in kinds) {
    est <- suppressWarnings(estimate_infections(
      example_people[1:3, ], example_measurements, example_model,
      interval = kind))
    csv <- tempfile(fileext = ".csv")
    # A subset of the rows still knows its interval.
    write_estimates(est[2:3, ], csv)
    expect_identical(attr(read_estimates(csv), "run")$settings$interval, kind,
                     info = kind)
    unlink(csv)
  }
})

test_that("a CSV file holds the text that denotes each double, those R's parser misreads included", {
  # R's parser reads "0.00113839139409282" as the first of each pair and a
  # correctly rounding parser as the second (likewise the others): text
  # checked by R's parser names, for every other reader, the wrong double.
  tricky <- c(0x1.2a6c273b0f8dp-10, 0x1.2a6c273b0f8d1p-10,
              0x1.7e5c4621df66ep-947, 0x1.7e5c4621df66dp-947,
              0x1.26dc6d6afba5cp+993, 0x1.26dc6d6afba5dp+993)
  expect_false(as.double("0.00113839139409282") ==
                 jsonlite::parse_json("[0.00113839139409282]")[[1]])
  est <- suppressWarnings(estimate_infections(
    example_people[1:6, ], example_measurements, example_model))
  est$mean <- tricky
  est$posterior[, "50%"] <- rev(tricky)
  csv <- tempfile(fileext = ".csv")
  on.exit(unlink(csv))
  write_estimates(est, csv)
  back <- read_estimates(csv)
  expect_identical(back$mean, tricky)
  expect_identical(structure(back, run = NULL), est)
  # A correctly rounding reader other than the package's gets the same.
  plain <- utils::read.csv(csv, comment.char = "#", colClasses = "character")
  text <- c(plain$mean, plain$w_q50)
  expect_identical(unlist(jsonlite::parse_json(paste0("[", paste(text, collapse = ","), "]"))),
                   c(tricky, rev(tricky)))
})

test_that("numbers in a CSV file written by hand or a spreadsheet are read, and text that is none is refused by row", {
  cases <- list(c("+1.5", 1.5), c(".5", 0.5), c("-.25", -0.25),
                c("5.", 5), c("007", 7), c(" 2e3 ", 2000), c("1E+05", 1e5),
                c("1e999", Inf), c("-Inf", -Inf), c("NA", NA), c("", NA))
  text <- vapply(cases, `[`, "", 1)
  got <- zentrovaKit:::parse_exact_numbers(text)
  expect_identical(as.vector(got), as.numeric(vapply(cases, `[`, "", 2)))
  expect_identical(attr(got, "bad"), integer(0))
  expect_identical(1 / zentrovaKit:::parse_exact_numbers("-0")[1], -Inf)
  expect_true(is.nan(zentrovaKit:::parse_exact_numbers("NaN")[1]))

  est <- suppressWarnings(estimate_infections(
    example_people[1:3, ], example_measurements, example_model))
  csv <- tempfile(fileext = ".csv")
  on.exit(unlink(csv))
  write_estimates(est, csv)
  lines <- readLines(csv)
  second <- which(!startsWith(lines, "#"))[3]
  written <- paste0(",", zentrovaKit:::exact_number_text(est$mean[2]), ",")
  for (bad in c("1,5", "abc", "0x1p3")) {
    edited <- lines
    edited[second] <- sub(written, paste0(",\"", bad, "\","), lines[second],
                          fixed = TRUE)
    expect_false(identical(edited, lines))
    writeLines(edited, csv)
    expect_error(read_estimates(csv), class = "zentrovaKit_store_error",
                 regexp = paste0("column mean must hold numbers, but row 2 holds .",
                                 bad))
  }
})

test_that("a register in SQLite gives the estimates of the data frames, and resumes", {
  reg <- awkward_register()
  ref <- suppressWarnings(estimate_infections(reg$people, reg$measurements,
                                              example_model,
                                              today = awkward_today))
  file <- sqlite_register(reg$people, reg$measurements)
  withr_options <- options(zentrovaKit.future = FALSE)
  on.exit(options(withr_options))
  # The awkward register's unmatched ids, and its people without an
  # estimate.
  expect_warning(expect_warning(
    run <- estimate_infections_db(file, example_model, chunk_size = 3,
                                  today = awkward_today),
    class = "zentrovaKit_register_warning"),
    class = "zentrovaKit_batch_warning")
  expect_equal(run[c("people", "resumed", "estimated", "failed")],
               list(people = 10L, resumed = 0L, estimated = 10L,
                    failed = 0L))
  expect_identical(without_rows(read_estimates(run)), without_rows(ref))

  # A run that stopped after some people: the rest is estimated, the
  # people already there are not estimated again.
  con <- DBI::dbConnect(RSQLite::SQLite(), file)
  on.exit(DBI::dbDisconnect(con), add = TRUE)
  DBI::dbExecute(con, "DELETE FROM infection_estimates WHERE id IN ('B', 'C', 'I')")
  again <- suppressWarnings(estimate_infections_db(con, example_model,
                                                   chunk_size = 3,
                                                   today = awkward_today))
  expect_equal(again[c("resumed", "estimated")],
               list(resumed = 6L, estimated = 4L))
  expect_identical(without_rows(read_estimates(con)), without_rows(ref))

  # People whose chunk failed on its worker are estimated again, beside
  # those missing.
  DBI::dbExecute(con, paste(
    "UPDATE infection_estimates SET status = 'error: worker',",
    "median = NULL, message = 'the chunk of this person failed twice'",
    "WHERE id IN ('A', 'D')"))
  DBI::dbExecute(con, "DELETE FROM infection_estimates WHERE id = 'E'")
  again <- suppressWarnings(estimate_infections_db(con, example_model,
                                                   chunk_size = 3,
                                                   today = awkward_today))
  expect_equal(again[c("resumed", "estimated", "failed")],
               list(resumed = 6L, estimated = 3L, failed = 0L))
  expect_identical(without_rows(read_estimates(con)), without_rows(ref))

  # Another model, or other settings, is refused with both hashes.
  other <- example_model
  other$survival$shape <- 1.3
  found <- attr(read_estimates(con), "run")
  err <- expect_error(estimate_infections_db(con, other,
                                             today = awkward_today),
                      class = "zentrovaKit_store_error")
  expect_match(conditionMessage(err), found$model_hash, fixed = TRUE)
  expect_match(conditionMessage(err), zentrovaKit:::model_hash(other),
               fixed = TRUE)
  err <- expect_error(estimate_infections_db(con, example_model,
                                             level = 0.9,
                                             today = awkward_today),
                      class = "zentrovaKit_store_error")
  expect_match(conditionMessage(err), found$settings_hash, fixed = TRUE)
  expect_match(conditionMessage(err), "level 0.95 in the store, 0.9 now",
               fixed = TRUE)

  # Queries as the two tables, and a results table in another database.
  out <- tempfile(fileext = ".sqlite")
  sub <- suppressWarnings(estimate_infections_db(
    con, example_model,
    people = "SELECT * FROM people WHERE id IN ('A', 'B', 'D')",
    measurements = "SELECT * FROM measurements WHERE marker = 'cd4'",
    store = out, results = "cd4_only", today = awkward_today))
  got <- read_estimates(sub)
  expect_identical(got$id, c("A", "B", "D"))
  expect_identical(got$n_vl, c(0L, 0L, 0L))
})

test_that("a locked or failing database stops the run with a clear error and keeps every finished chunk", {
  reg <- small_register(12)
  file <- sqlite_register(reg$people, reg$measurements)
  old <- options(zentrovaKit.future = FALSE, zentrovaKit.store_wait = 0.5)
  on.exit(options(old))
  ref <- estimate_infections(reg$people, reg$measurements, example_model,
                             today = today)

  # Another connection holds the write lock.
  locker <- DBI::dbConnect(RSQLite::SQLite(), file)
  DBI::dbExecute(locker, "BEGIN IMMEDIATE")
  expect_error(estimate_infections_db(file, example_model, today = today),
               class = "zentrovaKit_locked_error", regexp = "locked")
  DBI::dbExecute(locker, "ROLLBACK")

  # The results table refuses the rows of one person (a trigger), so the
  # run stops in its second chunk (P00006 to P00009, after P00001 of the
  # first run and the chunk P00002 to P00005): what was written stays in
  # the table, the estimates of the failed chunk travel with the error.
  # (With the whole register's weights of levels, which the later runs
  # count, so that they are one run.)
  suppressWarnings(estimate_infections_db(
    file, example_model, today = today,
    people = "SELECT * FROM people WHERE id = 'P00001'",
    level_weights = ref))
  DBI::dbExecute(locker, paste(
    "CREATE TRIGGER refuse BEFORE INSERT ON infection_estimates",
    "WHEN NEW.id = 'P00009' BEGIN SELECT RAISE(ABORT, 'disk says no'); END"))
  err <- expect_error(estimate_infections_db(file, example_model,
                                             chunk_size = 4, today = today),
                      class = "zentrovaKit_store_error",
                      regexp = "disk says no")
  expect_identical(stored_rows(file), 5L)
  expect_identical(err$unsaved$id, sprintf("P%05d", 6:9))
  expect_equal(err$unsaved$median, ref$median[6:9])
  DBI::dbExecute(locker, "DROP TRIGGER refuse")
  DBI::dbDisconnect(locker)
  run <- estimate_infections_db(file, example_model, chunk_size = 4,
                                today = today)
  expect_equal(run[c("resumed", "estimated")],
               list(resumed = 5L, estimated = 7L))
  expect_identical(without_run(read_estimates(run)), without_run(ref))
})

# Another process holding a lock on the register's file: `mode` "EXCLUSIVE"
# keeps readers out too, "IMMEDIATE" only other writers; the lock is taken
# before `ready` appears and held for `hold` seconds.
lock_holder <- function(file, mode, hold, ready) {
  callr::r_bg(function(file, mode, hold, ready) {
    con <- DBI::dbConnect(RSQLite::SQLite(), file)
    DBI::dbExecute(con, paste("BEGIN", mode))
    DBI::dbExecute(con, "CREATE TABLE lock_probe (x INTEGER)")
    writeLines("locked", ready)
    Sys.sleep(hold)
    DBI::dbExecute(con, "ROLLBACK")
    DBI::dbDisconnect(con)
  }, list(file = file, mode = mode, hold = hold, ready = ready))
}

test_that("a database locked by another process is tried again for the wait, then refused naming the table", {
  skip_if_not_installed("callr")
  reg <- small_register(12)
  old <- options(zentrovaKit.future = FALSE)
  on.exit(options(old))
  ref <- estimate_infections(reg$people, reg$measurements, example_model,
                             today = today)
  cases <- data.frame(
    mode = c("EXCLUSIVE", "IMMEDIATE", "EXCLUSIVE"),
    hold = c(60, 60, 1.5),
    wait = c(0.5, 0.5, 30),
    refused = c("looking for the table \"people\"",
                "preparing the results table \"infection_estimates\"", NA),
    stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    label <- paste(cases$mode[i], cases$hold[i])
    file <- sqlite_register(reg$people, reg$measurements)
    ready <- tempfile()
    holder <- lock_holder(file, cases$mode[i], cases$hold[i], ready)
    on.exit(holder$kill(), add = TRUE)
    wait_until(function() file.exists(ready))
    options(zentrovaKit.store_wait = cases$wait[i])
    if (is.na(cases$refused[i])) {
      # A lock released within the wait costs nothing.
      run <- estimate_infections_db(file, example_model, chunk_size = 4,
                                    today = today)
      expect_identical(run$estimated, 12L, label = label)
      expect_identical(without_run(read_estimates(run)), without_run(ref),
                       label = label)
    } else {
      err <- expect_error(estimate_infections_db(file, example_model,
                                                 today = today),
                          class = "zentrovaKit_locked_error", label = label)
      expect_s3_class(err, "zentrovaKit_store_error")
      expect_match(conditionMessage(err), cases$refused[i], label = label)
      expect_match(conditionMessage(err), "locked by another connection")
      expect_match(conditionMessage(err), "after 0.5 s of retries")
    }
    holder$kill()
  }
})

# The faults of a long run, in a child process estimating a register on
# two workers, with a model slow enough (30 draws) that chunks are in
# flight when the parent strikes.
child_run <- function(file, model, today, chunk_size = 8) {
  callr::r_bg(function(file, model, today, chunk_size) {
    suppressPackageStartupMessages(library(zentrovaKit))
    # A worker killed before it connects back fails its launch after 15 s
    # rather than the default two minutes.
    options(parallelly.makeNodePSOCK.connectTimeout = 15)
    future::plan(future::multisession, workers = 2)
    # An interrupt ends the call with the run's counts in `partial`.
    out <- tryCatch(withCallingHandlers(
      estimate_infections_db(file, model, chunk_size = chunk_size,
                             today = today),
      warning = function(w) invokeRestart("muffleWarning")),
      interrupt = function(e) e$partial)
    unclass(out)[c("people", "resumed", "estimated", "retried", "failed",
                   "not_reached", "interrupted")]
  }, list(file = file, model = model, today = today,
          chunk_size = chunk_size))
}


fault_reference <- local({
  cache <- NULL
  function() {
    if (is.null(cache)) {
      reg <- small_register(64)
      old <- options(zentrovaKit.future = FALSE)
      on.exit(options(old))
      cache <<- list(reg = reg, model = slow_model(),
                     est = estimate_infections(reg$people, reg$measurements,
                                               slow_model(), today = today))
    }
    cache
  }
})

test_that("a killed worker costs nothing: its chunk is sent again", {
  skip_on_cran()
  skip_if_not_installed("future")
  skip_if_not_installed("callr")
  ref <- fault_reference()
  file <- sqlite_register(ref$reg$people, ref$reg$measurements)
  child <- child_run(file, ref$model, today)
  on.exit(child$kill())
  wait_until(function() stored_rows(file) >= 8 &&
             length(worker_pids(child$get_pid())) == 2)
  tools::pskill(worker_pids(child$get_pid())[1], tools::SIGKILL)
  child$wait(120000)
  out <- child$get_result()
  # The kill may find the worker between chunks, so that nothing needs
  # sending again; either way nobody is lost.
  expect_equal(out[c("people", "estimated", "failed")],
               list(people = 64L, estimated = 64L, failed = 0L))
  expect_identical(without_run(read_estimates(file)), without_run(ref$est))
})

test_that("a chunk whose worker dies is sent once more, then given up, and the run goes on", {
  skip_on_cran()
  skip_if_not_installed("future")
  # Real deaths of real worker processes: chunk 2 kills its worker every
  # time, chunk 3 only the first time.
  old_plan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old_plan))
  marker <- tempfile()
  worker <- function(input) {
    first <- paste0(input$marker, input$k)
    if (input$k == 2 || (input$k == 3 && !file.exists(first))) {
      file.create(first)
      tools::pskill(Sys.getpid(), tools::SIGKILL)
    }
    input$k * 10
  }
  done <- list()
  failed <- list()
  ran <- zentrovaKit:::run_chunks(
    5, fetch = function(k) list(k = k, marker = marker), worker = worker,
    done = function(k, value) done[[as.character(k)]] <<- value,
    failed = function(k, reason) failed[[as.character(k)]] <<- reason)
  expect_identical(ran$completed, 4L)
  expect_setequal(ran$retried, c(2L, 3L))
  expect_identical(ran$failed, 2L)
  expect_equal(unlist(done[c("1", "3", "4", "5")]),
               c(`1` = 10, `3` = 30, `4` = 40, `5` = 50))
  expect_match(failed[["2"]], "^Future[A-Za-z]*Error")
})

test_that("a controller killed or interrupted half-way loses at most the chunks in flight", {
  skip_on_cran()
  skip_if_not_installed("future")
  skip_if_not_installed("callr")
  ref <- fault_reference()
  old <- options(zentrovaKit.future = FALSE)
  on.exit(options(old))
  for (how in c("kill", "interrupt")) {
    file <- sqlite_register(ref$reg$people, ref$reg$measurements)
    child <- child_run(file, ref$model, today)
    wait_until(function() stored_rows(file) >= 24)
    if (how == "kill") {
      tools::pskill(child$get_pid(), tools::SIGKILL)
      child$wait(10000)
    } else {
      child$interrupt()
      child$wait(60000)
      out <- child$get_result()
      expect_true(out$interrupted, label = how)
      expect_gt(out$not_reached, 0)
    }
    kept <- stored_rows(file)
    expect_gte(kept, 24L)
    expect_lt(kept, 64L)
    again <- estimate_infections_db(file, ref$model, chunk_size = 8,
                                    today = today)
    expect_identical(again$resumed, kept, label = how)
    expect_identical(again$estimated, 64L - kept, label = how)
    expect_identical(without_run(read_estimates(file)), without_run(ref$est),
                     label = how)
  }
})
