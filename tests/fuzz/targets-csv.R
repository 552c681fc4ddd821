# Fuzz target of the register's CSV reader: read_register() on byte-mutated
# copies of a small semicolon-separated, windows-1252 export (quotes opened
# and never closed, truncations, stray delimiters, line ends, NUL and
# invalid bytes). The parser under readr ends R on some such files, which
# is why this runs in the harness's child processes. Errors and warnings
# must be the package's classed ones, and the files must be as they were.
# Sourced by targets.R; the functions here run in the fuzz child.

# The first lines of the bundled messy export: the people whose
# measurements are in the first lines of the laboratory table.
fuzz_csv_base <- function() {
  dir <- system.file("extdata", "messy_export", package = "zentrovaKit")
  folder <- tempfile("csvbase")
  dir.create(folder)
  copy <- function(name, n) {
    lines <- readLines(file.path(dir, name), n = n, encoding = "bytes",
                       warn = FALSE)
    out <- file.path(folder, name)
    writeLines(lines, out, useBytes = TRUE)
    out
  }
  list(people = copy("cases.csv", 9L), measurements = copy("labs.csv", 25L),
       mapping = file.path(dir, "mapping.json"))
}

# Bytes that move a CSV parser: quotes, delimiters, line ends, NUL, bytes
# that are not UTF-8, a BOM.
fuzz_csv_bytes <- list(
  quote = charToRaw("\""), semicolon = charToRaw(";"), comma = charToRaw(","),
  newline = charToRaw("\n"), cr = charToRaw("\r"), crlf = charToRaw("\r\n"),
  nul = as.raw(0), ff = as.raw(0xff), lead = as.raw(0xc3),
  bom = as.raw(c(0xef, 0xbb, 0xbf)), tab = charToRaw("\t"),
  doubled = charToRaw("\"\""), backslash = charToRaw("\\"))

# One to four byte edits of one of the two tables (the current file when an
# earlier edit made one), written to a new file.
fuzz_mutate_csv <- function(args) {
  table <- sample(c("people", "measurements"), 1L, prob = c(0.4, 0.6))
  current <- args[[table]]
  if (!(is.character(current) && length(current) == 1L && !is.na(current) &&
        utils::file_test("-f", current))) {
    stop("the ", table, " argument is no longer a file")
  }
  bytes <- readBin(current, "raw", file.size(current))
  what <- character()
  for (k in seq_len(sample(4L, 1L))) {
    n <- length(bytes)
    at <- sample.int(n + 1L, 1L) - 1L
    op <- sample(c("insert", "insert", "replace", "delete", "truncate",
                   "repeat", "flip"), 1L)
    if (n == 0L) op <- "insert"
    special <- sample(names(fuzz_csv_bytes), 1L)
    bytes <- switch(op,
      insert = append(bytes, fuzz_csv_bytes[[special]], after = at),
      replace = {
        bytes[max(at, 1L)] <- fuzz_csv_bytes[[special]][1L]
        bytes
      },
      delete = bytes[-max(at, 1L)],
      truncate = bytes[seq_len(at)],
      "repeat" = {
        span <- seq.int(max(at, 1L), min(n, at + sample(80L, 1L)))
        append(bytes, bytes[span], after = at)
      },
      flip = {
        bytes[max(at, 1L)] <- as.raw(sample.int(256L, 1L) - 1L)
        bytes
      })
    what <- c(what, sprintf("%s%s at byte %d", op,
                            if (op %in% c("insert", "replace"))
                              paste0(" ", special) else "", at))
  }
  file <- tempfile("case", fileext = ".csv")
  writeBin(bytes, file)
  args[[table]] <- file
  list(value = args, what = paste0(table, ": ", paste(what, collapse = ", ")))
}

# read_register() on the files, which must come out of it unchanged.
fuzz_read_csv_checked <- function(people, measurements, mapping) {
  files <- Filter(function(f) {
    is.character(f) && length(f) == 1L && !is.na(f) && nchar(f) < 4096L &&
      utils::file_test("-f", f)
  }, list(people, measurements, mapping))
  sums <- function() {
    if (length(files)) unname(tools::md5sum(unlist(files)))
  }
  before <- sums()
  out <- tryCatch(zentrovaKit::read_register(people, measurements, mapping),
                  error = function(e) e)
  if (!identical(sums(), before)) fuzz_problem("the call changed an input file")
  if (inherits(out, "error")) stop(out)
  out
}

fuzz_csv_targets <- function() {
  base <- fuzz_csv_base()
  # readr and the packages under it set options when first used: once here,
  # before the harness compares the options around each call.
  zentrovaKit::read_register(base$people, base$measurements, base$mapping)
  list(
    fuzz_target("read_register_csv", fuzz_read_csv_checked, base,
                classed = TRUE, mutate = fuzz_mutate_csv,
                check = function(value) {
                  if (!inherits(value, "register_data")) {
                    "a value that is not a register_data"
                  }
                })
  )
}
