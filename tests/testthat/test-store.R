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
  # The record of the run comes back, with the date of writing added.
  run <- attr(back, "run")
  expect_match(run$run_date, "^[0-9]{4}-[0-9]{2}-[0-9]{2}T")
  expect_identical(structure(back, run = NULL), structure(est, run = NULL))
  expect_identical(run[names(attr(est, "run"))], attr(est, "run"))
  expect_identical(run$model_hash, zentrovaKit:::model_hash(example_model))
  expect_identical(run$model_description, example_model$description)
  expect_identical(run$package_version,
                   as.character(packageVersion("zentrovaKit")))
  # What was read keeps its metadata through a second trip, file and table.
  write_estimates(back, csv)
  expect_identical(read_estimates(csv), back)
  # The sidecar's path reads the same pair.
  expect_identical(read_estimates(paste0(csv, ".json")), back)
  con <- DBI::dbConnect(RSQLite::SQLite(), tempfile(fileext = ".sqlite"))
  on.exit(DBI::dbDisconnect(con))
  write_estimates(back, con, "estimates")
  expect_identical(read_estimates(con, "estimates"), back)
  expect_error(write_estimates(back, con, "estimates"),
               class = "zentrovaKit_store_error", regexp = "overwrite")
  write_estimates(back[1:2, ], con, "estimates", overwrite = TRUE)
  expect_identical(read_estimates(con, "estimates"), back[1:2, ])
  expect_error(read_estimates(con, "people"), class = "zentrovaKit_store_error")
})

test_that("the CSV file opens in read.csv() with its header first and the columns a reader wants; the sidecar holds the rest", {
  est <- suppressWarnings(estimate_infections(
    example_people[1:4, ], example_measurements, example_model,
    interval = "hpd"))
  csv <- tempfile(fileext = ".csv")
  on.exit(unlink(c(csv, paste0(csv, ".json"))))
  write_estimates(est, csv)
  plain <- utils::read.csv(csv)
  wanted <- c("id", "first_positive", "infection_date", "infection_earliest",
              "infection_latest", "prob_before_arrival", "median",
              "interval_lower", "interval_upper", "level", "interval",
              "status", "message")
  expect_true(all(wanted %in% names(plain)))
  expect_false(any(startsWith(names(plain), "w_q")))
  expect_false(any(attr(est, "internal_columns") %in% names(plain)))
  expect_identical(nrow(plain), 4L)
  expect_identical(plain$id, est$id)
  expect_identical(plain$interval, rep("hpd", 4))
  expect_identical(as.Date(plain$infection_date), est$infection_date)
  expect_equal(plain$interval_lower, est$interval_lower)
  # The sidecar is JSON that any parser reads: its posterior quantiles are
  # those of the estimates, to the last bit.
  side <- jsonlite::fromJSON(paste0(csv, ".json"))
  expect_match(side$about, "read_estimates", fixed = TRUE)
  expect_identical(unname(side$posterior), unname(est$posterior))
  expect_identical(side$csv$md5, unname(tools::md5sum(csv)))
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
  expect_identical(structure(back, run = NULL), structure(est, run = NULL))
  # A correctly rounding reader other than the package's gets the same.
  plain <- utils::read.csv(csv, colClasses = "character")
  expect_identical(unlist(jsonlite::parse_json(paste0("[", paste(plain$mean, collapse = ","), "]"))),
                   tricky)
  side <- jsonlite::fromJSON(paste0(csv, ".json"))
  expect_identical(side$posterior[, 51], rev(tricky))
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
  second <- 3
  written <- paste0(",", zentrovaKit:::exact_number_text(est$mean[2]), ",")
  for (bad in c("1,5", "abc", "0x1p3", "1e400")) {
    edited <- lines
    edited[second] <- sub(written, paste0(",\"", bad, "\","), lines[second],
                          fixed = TRUE)
    expect_false(identical(edited, lines))
    writeLines(edited, csv)
    # A changed CSV file is refused until its sidecar has its hash.
    expect_error(read_estimates(csv), class = "zentrovaKit_store_error",
                 regexp = "MD5 hash differs")
    rehash_sidecar(csv)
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

test_that("stored attributes are JSON of plain values; an earlier file's serialised part is never unserialised", {
  est <- suppressWarnings(estimate_infections(
    example_people[1:3, ], example_measurements, example_model))
  csv <- tempfile(fileext = ".csv")
  on.exit(unlink(c(csv, paste0(csv, ".json"))))
  # An empty table of rules (columns of no values) comes back as it was.
  none <- est
  attr(none, "rules") <- attr(est, "rules")[0, ]
  write_estimates(none, csv)
  expect_identical(attr(read_estimates(csv), "rules"), attr(none, "rules"))
  # An attribute that is no plain value is left out, with a warning.
  odd <- est
  attr(odd, "made_by") <- function() "code"
  expect_warning(write_estimates(odd, csv), class = "zentrovaKit_store_warning",
                 regexp = "made_by")
  expect_null(attr(read_estimates(csv), "made_by"))

  # A file of the earlier format whose attributes are a serialised object:
  # an unserialise would restore the attribute "planted".
  planted <- jsonlite::base64_enc(serialize(list(planted = "unserialised"),
                                            NULL, version = 2))
  old <- tempfile(fileext = ".csv")
  on.exit(unlink(old), add = TRUE)
  write_v1_estimates(est, old, planted)
  expect_warning(back <- read_estimates(old),
                 class = "zentrovaKit_store_warning", regexp = "not read any more")
  expect_null(attr(back, "planted"))
  expect_equal(back$median, est$median)
  expect_equal(back$posterior, est$posterior)

  # A stored attribute that is not a tagged plain value is refused, in a
  # file and in a table.
  write_v1_estimates(est, old, list(type = "closure", values = list("x")))
  expect_error(read_estimates(old), class = "zentrovaKit_store_error",
               regexp = "closure")
  con <- DBI::dbConnect(RSQLite::SQLite(), tempfile(fileext = ".sqlite"))
  on.exit(DBI::dbDisconnect(con), add = TRUE)
  write_estimates(est, con, "e")
  layout <- DBI::dbGetQuery(con, "SELECT value FROM e_run WHERE key = 'layout'")$value
  parsed <- jsonlite::fromJSON(layout, simplifyVector = FALSE)
  parsed$attributes <- planted
  DBI::dbExecute(con, "UPDATE e_run SET value = ? WHERE key = 'layout'",
                 params = list(as.character(jsonlite::toJSON(
                   parsed, auto_unbox = TRUE, null = "null", digits = NA))))
  DBI::dbExecute(con, "UPDATE e_run SET value = '1' WHERE key = 'format_version'")
  expect_warning(back <- read_estimates(con, "e"),
                 class = "zentrovaKit_store_warning", regexp = "not read any more")
  expect_null(attr(back, "planted"))
  expect_identical(back$median, est$median)
})

test_that("text a spreadsheet would run is written with a leading quote and read back exactly; numbers are left as they are", {
  est <- suppressWarnings(estimate_infections(
    example_people[1:6, ], example_measurements, example_model))
  texts <- c("=1+2", "+cmd|' /C calc'!A0", "-2+3", "@SUM(A1:A2)",
             "\tx", "\rx")
  kept <- c("'=already quoted", "''+two", "'plain", "a=b", "x-1", "")
  est$message <- texts
  est$status <- kept
  est$id[1] <- "-5"
  est$mode[1:2] <- c(-0.5, -1e-300)
  csv <- tempfile(fileext = ".csv")
  on.exit(unlink(c(csv, paste0(csv, ".json"))))
  write_estimates(est, csv)
  plain <- utils::read.csv(csv, colClasses = "character")
  # Each formula text starts with ' in the file; so does a text that starts
  # with ' before such a character; other text is as it was.
  # (read.csv() reads the carriage return as a newline.)
  expect_identical(plain$message[1:5], paste0("'", texts[1:5]))
  expect_true(startsWith(plain$message[6], "'"))
  expect_identical(plain$status,
                   c("''=already quoted", "'''+two", "'plain", "a=b", "x-1", ""))
  # A text that is a plain number runs nothing and is left as it is.
  expect_identical(plain$id[1], "-5")
  # Negative numbers in a column of numbers are numbers.
  expect_identical(plain$mode[1:2], c("-0.5", "-1e-300"))
  back <- read_estimates(csv)
  expect_identical(back$message, texts)
  expect_identical(back$status, est$status)
  expect_identical(back$id, est$id)
  expect_identical(back$mode, est$mode)
})

test_that("a literal \"NA\" text stays text and a missing value stays missing, in a file and in a table", {
  est <- suppressWarnings(estimate_infections(
    example_people[1:4, ], example_measurements, example_model))
  est$id <- c("NA", "P2", "P3", "P4")
  est$message <- c("NA", NA, "na", "NA ")
  csv <- tempfile(fileext = ".csv")
  on.exit(unlink(c(csv, paste0(csv, ".json"))))
  write_estimates(est, csv)
  con <- DBI::dbConnect(RSQLite::SQLite(), tempfile(fileext = ".sqlite"))
  on.exit(DBI::dbDisconnect(con), add = TRUE)
  write_estimates(est, con, "e")
  for (back in list(read_estimates(csv), read_estimates(con, "e"))) {
    expect_identical(back$id, est$id)
    expect_identical(back$message, c("NA", NA, "na", "NA "))
  }
})

test_that("a CSV file without its sidecar, or changed since, is refused with what to do", {
  est <- suppressWarnings(estimate_infections(
    example_people[1:2, ], example_measurements, example_model))
  dir <- tempfile("pair")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  csv <- file.path(dir, "e.csv")
  write_estimates(est, csv)
  expect_identical(sort(list.files(dir, all.files = TRUE, no.. = TRUE)),
                   c("e.csv", "e.csv.json"))
  alone <- file.path(dir, "alone.csv")
  file.copy(csv, alone)
  expect_error(read_estimates(alone), class = "zentrovaKit_store_error",
               regexp = "has no sidecar .*alone.csv.json.*read.csv")
  # A spreadsheet saved over the CSV file (here: one cell changed).
  lines <- readLines(csv)
  lines[2] <- sub("\"ok\"", "\"OK\"", lines[2])
  writeLines(lines, csv)
  expect_error(read_estimates(csv), class = "zentrovaKit_store_error",
               regexp = "MD5 hash differs.*refuses it rather than label it wrongly")
})

test_that("a sidecar's faults are classed errors that name the file and the line", {
  est <- suppressWarnings(estimate_infections(
    example_people[1:3, ], example_measurements, example_model))
  csv <- tempfile(fileext = ".csv")
  side <- paste0(csv, ".json")
  on.exit(unlink(c(csv, side)))
  write_estimates(est, csv)
  lines <- readLines(side)
  at <- function(key) grep(paste0('^"', key, '": '), lines)
  q1 <- grep("^\\[", lines)[1]
  cases <- list(
    list("malformed line", at("model_hash"), "model_hash is here,",
         sprintf("line %d: expected an item of metadata", at("model_hash"))),
    list("not JSON", at("model_hash"), '"model_hash": "abc,',
         sprintf("line %d: the value of .model_hash. is not JSON", at("model_hash"))),
    list("repeated line", at("settings_hash"), lines[at("model_hash")],
         sprintf("line %d: the metadata .model_hash. is given twice \\(first on line %d\\)",
                 at("settings_hash"), at("model_hash"))),
    list("1e400", at("settings"),
         sub('"level":0.95', '"level":1e400', lines[at("settings")]),
         sprintf("line %d: the value of .settings. holds a number beyond", at("settings"))),
    list("wrong kind", at("model_hash"), '"model_hash": 12,',
         sprintf("line %d: .model_hash. must be an MD5 hash", at("model_hash"))),
    list("unknown key", at("model_hash"), '"script": "system(1)",',
         "unknown metadata .script."),
    list("quantile 1e400", q1, sub("^\\[[^,]*,", "[1e400,", lines[q1]),
         sprintf("line %d: a posterior quantile beyond the range of doubles", q1)),
    list("short quantile row", q1, "[0.5,1],",
         sprintf("line %d: a person's posterior quantiles are 101 numbers", q1)))
  for (case in cases) {
    edited <- lines
    edited[case[[2]]] <- case[[3]]
    expect_false(identical(edited, lines), info = case[[1]])
    writeLines(edited, side)
    err <- expect_error(read_estimates(csv), class = "zentrovaKit_store_error",
                        info = case[[1]])
    expect_match(conditionMessage(err), case[[4]], info = case[[1]])
    expect_match(conditionMessage(err), basename(side), fixed = TRUE,
                 info = case[[1]])
  }
  writeLines(lines, side)
  expect_identical(read_estimates(csv)$median, est$median)
})

test_that("readers refuse what is not a regular file before opening it", {
  est <- suppressWarnings(estimate_infections(
    example_people[1:2, ], example_measurements, example_model))
  dir <- tempfile("odd")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  paths <- list(folder = dir)
  fifo <- file.path(dir, "fifo.csv")
  if (.Platform$OS.type == "unix" && system2("mkfifo", fifo) == 0) {
    paths$FIFO <- fifo
  }
  if (file.exists("/dev/zero")) paths[["character device"]] <- "/dev/zero"
  for (kind in names(paths)) {
    p <- paths[[kind]]
    expect_error(read_estimates(p), class = "zentrovaKit_store_error",
                 regexp = paste0("is a ", kind, ", not a regular file"),
                 info = kind)
    expect_error(read_register(p, p), class = "zentrovaKit_register_error",
                 regexp = paste0("is a ", kind, ", not a regular file"),
                 info = kind)
    expect_error(read_register_mapping(p), class = "zentrovaKit_mapping_error",
                 regexp = paste0("is a ", kind, ", not a regular file"),
                 info = kind)
  }
  # So is a sidecar that is none, and a file beyond the size a reader takes.
  csv <- file.path(dir, "e.csv")
  write_estimates(est, csv)
  unlink(paste0(csv, ".json"))
  dir.create(paste0(csv, ".json"))
  expect_error(read_estimates(csv), class = "zentrovaKit_store_error",
               regexp = "the sidecar .* is a folder")
  expect_error(check_input_file(csv, "the file", 10,
                                function(...) zk_error("store", ...)),
               class = "zentrovaKit_store_error",
               regexp = "bytes, more than the 10 bytes such a file may hold")
})
