# The command line and the app's intake: files read as text with clear
# messages, outputs never over an input or an existing file, written whole,
# and exit statuses a script can test.

fixture <- function(...) test_path("fixtures", "app", ...)

test_that("an unreadable upload is an input error that names the file and what was expected", {
  dir <- temp_dir()
  write_bytes <- function(name, bytes) {
    f <- file.path(dir, name)
    writeBin(bytes, f)
    f
  }
  cases <- list(
    list(write_bytes("empty.csv", raw()), "is empty"),
    list(write_bytes("picture.csv", as.raw(c(0x89, 0x50, 0x4e, 0x47, 0, 1))),
         "is not a text file"),
    list(write_bytes("one.csv", charToRaw("just one column\n1\n")),
         "the delimiter of \"one.csv\" cannot be told"),
    list(write_bytes("header.csv", charToRaw("id,date\n")), "has a header but no rows"),
    list(write_bytes("twice.csv", charToRaw("id,id\n1,2\n")), "column name \"id\" twice"),
    list(write_bytes("book.xlsx", charToRaw("not a workbook")),
         "could not be read as an Excel workbook"))
  if (requireNamespace("writexl", quietly = TRUE)) {
    blank <- file.path(dir, "blank.xlsx")
    writexl::write_xlsx(list(cases = data.frame()), blank)
    cases <- c(cases, list(list(blank, "has nothing in its first sheet")))
  }
  for (case in cases) {
    if (grepl("xlsx$", case[[1]])) skip_if_not_installed("readxl")
    name <- basename(case[[1]])
    err <- expect_error(app_read_table(case[[1]], "people file", name),
                        class = "zentrovaKit_input_error")
    expect_match(conditionMessage(err), case[[2]], fixed = TRUE, label = name)
    expect_match(conditionMessage(err), sprintf("people file \"%s\"", name),
                 fixed = TRUE)
  }
})

test_that("CSV, semicolons and Excel are read as the same text", {
  csv <- app_read_table(fixture("cases.csv"), "people file")
  expect_identical(dim(csv), c(12L, 9L))
  expect_true(all(vapply(csv, is.character, logical(1))))
  expect_identical(csv$diag_date[7], "31/02/2017")
  skip_if_not_installed("writexl")
  skip_if_not_installed("readxl")
  xlsx <- tempfile(fileext = ".xlsx")
  on.exit(unlink(xlsx))
  writexl::write_xlsx(csv, xlsx)
  # An empty CSV cell is "", an empty Excel cell NA; the reader takes both
  # as missing.
  csv[] <- lapply(csv, function(v) replace(v, v == "", NA))
  expect_identical(app_read_table(xlsx, "people file"), csv,
                   ignore_attr = "format")
})

test_that("outputs are never an input, never an existing file unless asked, never a device", {
  dir <- temp_dir()
  input <- file.path(dir, "cases.csv")
  file.copy(fixture("cases.csv"), input)
  before <- readLines(input)
  write <- function(target, ...) {
    app_write_file(target, function(con) writeLines(c("\"a\"", "1"), con),
                   inputs = input, ...)
  }
  expect_error(write(input), "is one of the input files",
               class = "zentrovaKit_input_error")
  expect_error(write(input, overwrite = TRUE), "is one of the input files")
  expect_identical(readLines(input), before)
  out <- file.path(dir, "out.csv")
  write(out)
  expect_identical(readLines(out), c("\"a\"", "1"))
  expect_error(write(out), "exists: give another name, or --overwrite")
  write(out, overwrite = TRUE)
  expect_error(write(dir, overwrite = TRUE), "not a regular file")
  if (file.exists("/dev/null")) {
    expect_error(write("/dev/null", overwrite = TRUE), "not a regular file")
  }
  expect_error(write(file.path(dir, "no", "such.csv")), "does not exist")
  # A writer that fails leaves the old file and no temporary file behind.
  expect_error(app_write_file(out, function(con) {
    writeLines("half", con)
    stop("disk full")
  }, overwrite = TRUE), "disk full")
  expect_identical(readLines(out), c("\"a\"", "1"))
  expect_identical(sort(list.files(dir, all.files = TRUE, no.. = TRUE)),
                   c("cases.csv", "out.csv"))
})

test_that("cli() writes the estimates of estimate_infections() and exits with a status to test", {
  dir <- temp_dir()
  people <- file.path(dir, "people.csv")
  meas <- file.path(dir, "measurements.csv")
  p <- example_people[1:15, ]
  m <- example_measurements[example_measurements$id %in% p$id, ]
  utils::write.csv(p, people, row.names = FALSE, na = "")
  utils::write.csv(m, meas, row.names = FALSE, na = "")
  model <- system.file("extdata", "example_model.json", package = "zentrovaKit")
  out <- file.path(dir, "estimates.csv")
  report <- file.path(dir, "report.html")
  args <- c("--people", people, "--measurements", meas, "--model", model,
            "--output", out, "--report", report)
  plot_file <- file.path(dir, "intervals.png")
  expect_output(status <- cli(args, quit = FALSE), "15 people: 15 estimated")
  expect_identical(status, 0L)
  expect_equal(without_run(read_estimates(out)),
               without_run(estimate_infections(p, m, example_model)))
  # One model identity: the report names the model as the estimates do.
  expect_match(paste(readLines(report), collapse = "\n"),
               attr(read_estimates(out), "run")$model_hash, fixed = TRUE)

  statuses <- list(
    list(args, 1L, "exists: give another name"),
    list(c(args[1:6], "--output", people), 1L, "is one of the input files"),
    list(c(args, "--verbose"), 2L, "unknown argument \"--verbose\""),
    list(c("--people", people, "--output"), 2L, "--output needs a value"),
    list(c("--people", people, "--output", out), 2L, "--measurements is required"),
    list(c(args[-(9:10)], "--level", "95", "--overwrite"), 2L,
         "--level must be a probability"),
    list(c("--people", file.path(dir, "none.csv"), args[3:6], "--output",
           file.path(dir, "x.csv")), 1L, "does not exist"),
    # A folder no file can be made in (even as root) is found before
    # anything is read or estimated.
    list(c(args[1:6], "--output", "/proc/self/estimates.csv"), 1L,
         "is not writable"))
  for (case in statuses) {
    msg <- ""
    status <- withCallingHandlers(cli(case[[1]], quit = FALSE),
                                  message = function(m) {
                                    msg <<- paste0(msg, conditionMessage(m))
                                    invokeRestart("muffleMessage")
                                  })
    expect_identical(status, case[[2]], label = case[[3]])
    expect_match(msg, case[[3]], fixed = TRUE)
  }
  expect_identical(utils::read.csv(people, colClasses = "character",
                                   na.strings = "")$id, p$id)
  expect_false(file.exists(file.path(dir, "x.csv")))

  example <- file.path(dir, "example.csv")
  expect_output(status <- cli(c("--example", "--output", example, "--plot",
                                plot_file), quit = FALSE), "300 people")
  expect_identical(status, 0L)
  expect_identical(readBin(plot_file, "raw", 8)[2:4], charToRaw("PNG"))

  # From a shell, the status reaches the script.
  rscript <- file.path(R.home("bin"), "Rscript")
  code <- system2(rscript, c("-e", shQuote("zentrovaKit::cli()"), "--args",
                             args), stdout = FALSE, stderr = FALSE)
  expect_identical(code, 1L)
  code <- system2(rscript, c("-e", shQuote("zentrovaKit::cli()"), "--args",
                             args, "--overwrite"), stdout = FALSE,
                  stderr = FALSE)
  expect_identical(code, 0L)
})

test_that("the command line lists every value it could not read, and writes them all to --problems", {
  dir <- temp_dir()
  p <- example_people[1:4, ]
  m <- example_measurements[example_measurements$id %in% p$id, ]
  m$value <- as.character(m$value)
  bad <- c(2, 5, 9)
  m$value[bad] <- c("n/d", "=1+1", "4.5.6")
  people <- file.path(dir, "people.csv")
  meas <- file.path(dir, "measurements.csv")
  utils::write.csv(p, people, row.names = FALSE, na = "")
  utils::write.csv(m, meas, row.names = FALSE, na = "")
  problems <- file.path(dir, "problems.csv")
  msg <- ""
  expect_output(status <- withCallingHandlers(
    cli(c("--people", people, "--measurements", meas, "--model",
          system.file("extdata", "example_model.json", package = "zentrovaKit"),
          "--output", file.path(dir, "out.csv"), "--problems", problems),
        quit = FALSE),
    message = function(c) {
      msg <<- paste0(msg, conditionMessage(c))
      invokeRestart("muffleMessage")
    }), "4 people")
  expect_identical(status, 0L)
  expect_match(msg, "3 values could not be read")
  for (v in c("n/d", "=1+1", "4.5.6")) expect_match(msg, v, fixed = TRUE)
  got <- utils::read.csv(problems, colClasses = "character")
  expect_identical(got$value, c("n/d", "'=1+1", "4.5.6"))
  expect_identical(as.integer(got$row), as.integer(bad))
  expect_identical(unique(got$file), "measurements.csv")
})
