# One register through every entry that reads one (data frames, the files,
# a database table, the command line): the same people, read by the same
# reader with the same mapping, give row for row the same estimates.

skip_if_not_installed("RSQLite")

test_that("the messy export gives the same estimates through every entry", {
  dir <- system.file("extdata", "messy_export", package = "zentrovaKit")
  cases <- file.path(dir, "cases.csv")
  labs <- file.path(dir, "labs.csv")
  mapping <- file.path(dir, "mapping.json")
  old <- options(zentrovaKit.future = FALSE)
  on.exit(options(old))
  quiet <- function(expr) suppressWarnings(expr)

  files <- quiet(estimate_infections(read_register(cases, labs, mapping),
                                     model = example_model))
  # The tables as a colleague would load them (semicolons, latin-1):
  # every cell as text.
  text <- function(f) {
    utils::read.csv(f, sep = ";", colClasses = "character",
                    check.names = FALSE, na.strings = character(0),
                    fileEncoding = "latin1")
  }
  frames <- quiet(estimate_infections(text(cases), text(labs), example_model,
                                      mapping = mapping))
  db <- tempfile(fileext = ".sqlite")
  con <- DBI::dbConnect(RSQLite::SQLite(), db)
  DBI::dbWriteTable(con, "people", text(cases))
  DBI::dbWriteTable(con, "measurements", text(labs))
  DBI::dbDisconnect(con)
  run <- quiet(estimate_infections_db(db, example_model, mapping = mapping,
                                      chunk_size = 7))
  database <- read_estimates(run)
  out <- tempfile(fileext = ".csv")
  utils::capture.output(suppressMessages(zentrovaKit::cli(c("--people", cases, "--measurements", labs, "--mapping",
                     mapping, "--model",
                     system.file("extdata", "example_model.json",
                                 package = "zentrovaKit"),
                     "--output", out), quit = FALSE)))
  command_line <- read_estimates(out)

  columns <- c("id", "first_positive", "infection_date", "infection_earliest",
               "infection_latest", "median", "interval_lower",
               "interval_upper", "sd", "n_cd4", "n_vl", "status")
  ref <- as.data.frame(files)[columns]
  expect_gt(sum(files$status == "ok"), 100)
  for (entry in c("frames", "database", "command_line")) {
    got <- as.data.frame(get(entry))[columns]
    expect_identical(got, ref, label = entry)
  }
})
