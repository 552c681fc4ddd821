# Register CSV files that the parser under readr cannot take (quotes that
# break CSV's rules, bytes that are not text in the file's encoding) end in
# a classed error naming the file and the line, through every entry that
# reads CSV; quotes used as CSV means them read as before.

# The cases run in a child R process: were the guard to let one through,
# the parser would end that process, not the test run.
test_that("a CSV file the parser would crash on is refused with its line, in read_register(), the app's intake and the command line", {
  dir <- temp_dir()
  people <- file.path(dir, "people.csv")
  writeLines(c("id,first_positive,age", "7,2019-03-14,31"), people)
  header <- "id,date,marker,value"
  cases <- list(
    # Each crashed R before the guard (the last two seen in the fuzz run).
    list("ends inside a quote", paste0(header, "\n7,2019-03-14,cd4,\"35"),
         "the quoted field that opens at line 2, column 18 is never closed"),
    list("a quote opened after a delimiter at the end",
         paste0(header, "\n7,2019-03-14,cd4,350\n7,\""), "is never closed"),
    list("a quote inside a field", paste0(header, "\n7,2019-03-14,cd4,35\"0\n"),
         "a quote at line 2, column 20 stands inside a field"),
    list("text after a closing quote",
         paste0(header, "\n7,\"2019-03-14\"x,cd4,350\n"),
         "the quoted field that opens at line 2, column 3 goes on after its closing quote (at line 2, column 15)"),
    list("a lone carriage return after a closing quote",
         paste0(header, "\n7,\"2019-03-14\"\r,cd4,350\n"),
         "goes on after its closing quote"))
  files <- vapply(seq_along(cases), function(i) {
    f <- file.path(dir, sprintf("labs%d.csv", i))
    writeBin(charToRaw(cases[[i]][[2]]), f)
    f
  }, "")
  # A byte that windows-1252 leaves undefined, in a file said to be in it.
  cp1252 <- file.path(dir, "cp1252.csv")
  writeBin(c(charToRaw(paste0(header, "\n7,2019-03-14,cd4,350\n7,2019-04-01,")),
             as.raw(0x90), charToRaw(",350\n")), cp1252)
  script <- file.path(dir, "child.R")
  writeLines(c(
    "suppressMessages(library(zentrovaKit))",
    "args <- commandArgs(TRUE)",
    "people <- args[1]; files <- args[-(1:2)]",
    "say <- function(e) cat(class(e)[1], gsub('\\n', ' ', conditionMessage(e)), '\\n', sep = '|')",
    "comma <- register_mapping(delimiter = ',')",
    "for (f in files) tryCatch(read_register(people, f, comma), error = say)",
    "tryCatch(read_register(people, args[2],",
    "                       register_mapping(encoding = 'windows-1252')),",
    "         error = say)",
    "tryCatch(zentrovaKit:::app_read_table(files[1], 'measurements file', 'labs.csv'),",
    "         error = say)",
    "out <- file.path(dirname(people), 'out.csv')",
    "model <- file.path(dirname(people), 'model.json')",
    "write_infection_model(example_model, model)",
    "status <- cli(c('--people', people, '--measurements', files[1], '--model', model,",
    "                '--output', out), quit = FALSE)",
    "cat('cli', status, file.exists(out), '\\n')"), script)
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c(shQuote(script), shQuote(people), shQuote(cp1252),
                   shQuote(files)),
                 stdout = TRUE, stderr = TRUE,
                 env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
  expect_null(attr(out, "status"))
  lines <- grep("\\|", out, value = TRUE)
  expect_length(lines, length(cases) + 2L)
  for (i in seq_along(cases)) {
    expect_match(lines[i], paste0("^zentrovaKit_register_error\\|measurements: ",
                                  "the file \".*labs", i, "\\.csv\" cannot be read: "),
                 label = cases[[i]][[1]])
    expect_match(lines[i], cases[[i]][[3]], fixed = TRUE, label = cases[[i]][[1]])
  }
  expect_match(lines[length(cases) + 1L], paste0(
    "^zentrovaKit_register_error.*cp1252\\.csv\" cannot be read: its bytes are ",
    "not text in windows-1252 \\(the first at line 3\\)"))
  # The app names the upload as the person knows it.
  expect_match(lines[length(cases) + 2L], paste0(
    "^zentrovaKit_input_error\\|the measurements file \"labs.csv\" could not ",
    "be read: .*is never closed"))
  expect_match(out, "the quoted field that opens at line 2, column 18", fixed = TRUE,
               all = FALSE)
  expect_identical(utils::tail(out, 1), "cli 1 FALSE ")
})

test_that("quotes used as CSV means them, and files in another encoding, read as before", {
  dir <- temp_dir()
  people <- file.path(dir, "people.csv")
  writeLines(c("id,first_positive,age", "7,2019-03-14,31"), people)
  labs <- file.path(dir, "labs.csv")
  # A doubled quote, a delimiter and a line end inside quoted fields, CRLF
  # line ends and a closing quote at the very end without a line end.
  writeBin(charToRaw(paste0(
    "id,date,marker,\"value\"\r\n",
    "\"7\",2019-03-14,\"cd4\",\"350\"\r\n",
    "7,2019-04-01,\"vl, \"\"HIV-1\"\"\nRNA\",\"20\"\r\n",
    "7,2019-05-01,vl,\"45000\"")), labs)
  # (A line end inside a field hides the delimiter from its detection.)
  reg <- read_register(people, labs, register_mapping(
    delimiter = ",", markers = list(cd4 = "cd4", vl = c("vl", "vl, \"HIV-1\"\nRNA"))))
  m <- reg$measurements
  expect_identical(m$marker, c("cd4", "vl", "vl"))
  expect_identical(m$value, c(350, 20, 45000))
  expect_identical(nrow(reg$problems), 0L)
  # The same file in windows-1252 with a byte above 0x7f, and in latin1
  # with a byte that windows-1252 leaves undefined (detected as latin1).
  for (enc in c("windows-1252", "latin1")) {
    f <- file.path(dir, paste0(enc, ".csv"))
    byte <- if (enc == "latin1") 0x90 else 0xb5
    writeBin(c(charToRaw("id,date,marker,value,note\n7,2019-03-14,cd4,350,\""),
               as.raw(byte), charToRaw("\"\n")), f)
    got <- read_register(people, f)
    expect_identical(got$format$encoding[2], enc)
    expect_identical(got$measurements$value, 350)
  }
  # UTF-16 with its byte-order mark, converted before the parser sees it.
  f <- file.path(dir, "utf16.csv")
  writeBin(c(as.raw(c(0xff, 0xfe)), iconv(
    "id,date,marker,value,note\n7,2019-03-14,cd4,350,\"\u00b5\"\n", "UTF-8",
    "UTF-16LE", toRaw = TRUE)[[1]]), f)
  got <- read_register(people, f)
  expect_identical(got$format$encoding[2], "UTF-16LE")
  expect_identical(got$measurements$value, 350)
  expect_identical(names(read_register(people, f)$columns$measurements),
                   c("id", "date", "marker", "value"))
})
