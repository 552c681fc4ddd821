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
         "not a text file in UTF-8"),
    list(write_bytes("one.csv", charToRaw("just one column\n1\n")),
         "has 1 column"),
    list(write_bytes("header.csv", charToRaw("id,date\n")), "has a header but no rows"),
    list(write_bytes("twice.csv", charToRaw("id,id\n1,2\n")), "column name \"id\" twice"),
    list(write_bytes("ragged.csv", charToRaw("a,b\n1,2,3,4\n5\n")),
         "could not be read as a table separated by commas"),
    list(write_bytes("book.xlsx", charToRaw("not a workbook")),
         "could not be read as an Excel workbook"))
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
  expect_true(is.na(csv$arrived[1]))   # "" is missing
  skip_if_not_installed("writexl")
  skip_if_not_installed("readxl")
  xlsx <- tempfile(fileext = ".xlsx")
  on.exit(unlink(xlsx))
  writexl::write_xlsx(csv, xlsx)
  expect_identical(app_read_table(xlsx, "people file"), csv)
})

test_that("the mapping gives dates in the stated format, recoded levels and below-limit tokens", {
  cases <- app_read_table(fixture("cases.csv"), "people file")
  labs <- app_read_table(fixture("labs.csv"), "measurements file")
  mp <- app_default_mapping(cases, labs)
  mp$people_columns <- c(id = "patient_id", first_positive = "diag_date",
                         birth_date = "dob", gender = "sex")
  mp$measurement_columns <- c(id = "patient_id", date = "sample_date",
                              marker = "test", value = "result")
  mp$people_date_format <- mp$measurement_date_format <- "%d/%m/%Y"
  mp$levels <- list(gender = c(F = "Female", M = "Male"))
  mp$vl_detection_limit <- 40
  got <- app_apply_mapping(cases, labs, mp)
  expect_identical(names(got$people), names(mp$people_columns))
  # A date that fits the format is a date; one that does not stays text.
  expect_identical(got$people$first_positive[1], "2014-06-26")
  expect_identical(got$people$first_positive[7], "31/02/2017")
  expect_identical(unique(got$people$gender), c("Male", "Female"))
  expect_identical(got$measurements$value[labs$result == "TND"], "<40")
  expect_identical(got$measurements$value[labs$result == "<20"], "<20")
  mp$people_columns[["birth_date"]] <- "date_of_birth"
  expect_error(app_apply_mapping(cases, labs, mp),
               "no column \"date_of_birth\" \\(mapped to birth_date\\)",
               class = "zentrovaKit_register_error")
})

test_that("outputs are never an input, never an existing file unless asked, never a device", {
  dir <- temp_dir()
  input <- file.path(dir, "cases.csv")
  file.copy(fixture("cases.csv"), input)
  before <- readLines(input)
  write <- function(target, ...) {
    app_write_csv(data.frame(a = 1), target, inputs = input, ...)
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
  expect_error(app_write_file(out, function(path) {
    writeLines("half", path)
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
  expect_output(status <- cli(args, quit = FALSE), "15 people: 15 estimated")
  expect_identical(status, 0L)
  got <- utils::read.csv(out, colClasses = "character", na.strings = "")
  expect_identical(got, as_downloaded(estimate_infections(p, m, example_model)))
  expect_match(paste(readLines(report), collapse = "\n"),
               app_model_hash(model), fixed = TRUE)

  statuses <- list(
    list(args, 1L, "exists: give another name"),
    list(c(args[1:6], "--output", people), 1L, "is one of the input files"),
    list(c(args, "--verbose"), 2L, "unknown argument \"--verbose\""),
    list(c("--people", people, "--output"), 2L, "--output needs a value"),
    list(c("--people", people, "--output", out), 2L, "--measurements is required"),
    list(c(args[-(9:10)], "--level", "95", "--overwrite"), 2L,
         "--level must be a probability"),
    list(c("--people", file.path(dir, "none.csv"), args[3:6], "--output",
           file.path(dir, "x.csv")), 1L, "does not exist"))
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
