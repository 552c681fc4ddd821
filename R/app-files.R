# Files the app and the command line write: whole or not at all, never
# over an input, never over an existing file unless asked.

# Writes `target` through `writer(con)`, a function writing everything to
# the connection it gets, with write_atomically(): a temporary file in the
# same folder renamed over the target, so that a failure leaves any old file
# as it was and a reader never sees half a file. `inputs` are files the
# target must not be; an existing target is refused unless `overwrite`, and
# one that is not a regular file (a folder, a device) always.
app_write_file <- function(target, writer, overwrite = FALSE,
                           inputs = character()) {
  app_check_output(target, overwrite, inputs)
  write_atomically(target, writer)
}

# Refuses an output that cannot or must not be written, before anything is.
app_check_output <- function(target, overwrite = FALSE, inputs = character()) {
  if (!is.character(target) || length(target) != 1 || is.na(target) ||
      !nzchar(target)) {
    input_error("the output must be one file name, not ", shape_text(target))
  }
  folder <- dirname(target)
  if (!dir.exists(folder)) {
    input_error("the folder of the output ", dQuote(target, FALSE),
                " does not exist")
  }
  inputs <- as.character(unlist(inputs))
  inputs <- inputs[!is.na(inputs) & file.exists(inputs)]
  same <- normalizePath(target, mustWork = FALSE) %in%
    normalizePath(inputs, mustWork = FALSE)
  if (same) {
    input_error("the output ", dQuote(target, FALSE), " is one of the ",
                "input files: give another output name, an input is ",
                "never written over")
  }
  if (file.exists(target)) {
    info <- file.info(target, extra_cols = FALSE)
    if (isTRUE(info$isdir) || !app_regular_file(target)) {
      input_error("the output ", dQuote(target, FALSE), " exists and is ",
                  "not a regular file (a folder or a device): give a file ",
                  "name")
    }
    if (!overwrite) {
      input_error("the output ", dQuote(target, FALSE), " exists: give ",
                  "another name, or --overwrite to replace it")
    }
  }
  # A trial file, not file.access(): as root, or on a read-only mount,
  # the permission bits do not say whether a file can be made there.
  probe <- tempfile(".zentrovaKit-probe-", tmpdir = folder)
  made <- suppressWarnings(tryCatch(file.create(probe), error = function(e) FALSE))
  unlink(probe)
  if (file.access(folder, 2) != 0 || !isTRUE(made)) {
    input_error("the folder of the output ", dQuote(target, FALSE),
                " is not writable: give a file in a folder you can write to")
  }
  invisible(target)
}

# Whether a path is a regular file (not a FIFO, socket or device): R's
# file.info() has no file type, `test -f` does.
app_regular_file <- function(path) {
  if (.Platform$OS.type != "unix") return(!dir.exists(path))
  system2("test", c("-f", shQuote(path))) == 0
}

# The estimates as the package's files (see write_estimates()): the
# people's CSV file, formula text neutralised, and beside it (when
# `sidecar`) the sidecar with the run's metadata and each person's
# posterior quantiles, every number exact, so read_estimates() gives back
# what was estimated. The app's download is the CSV file alone. The
# outputs are checked as app_check_output() does, then written whole.
app_write_estimates <- function(est, target, model, level, interval,
                                overwrite = FALSE, inputs = character(),
                                sidecar = TRUE) {
  app_check_output(target, overwrite, inputs)
  if (sidecar) app_check_output(sidecar_path(target), overwrite, inputs)
  if (is.null(attr(est, "run"))) {
    attr(est, "run") <- run_metadata(model, list(level = level,
                                                 interval = interval))
  }
  write_estimates_file(est, target, sidecar = sidecar)
}

# A table as a CSV file a spreadsheet opens safely, by the package's one
# CSV writer (csv_table_lines(): text a spreadsheet would take for a
# formula gets a leading apostrophe), missing values as empty cells;
# written whole or not at all.
app_write_csv <- function(frame, target) {
  lines <- csv_table_lines(as.data.frame(frame), na = "")
  write_atomically(target, function(con) {
    writeLines(enc2utf8(lines), con, useBytes = TRUE)
  })
}
