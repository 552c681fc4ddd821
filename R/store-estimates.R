# Estimates on disk and in a database: a CSV file or a DBI table with the
# posterior quantiles as plain columns and the run's metadata beside them,
# read back exactly.

#' Write and read estimates: a CSV file with its sidecar, or a database table
#'
#' `write_estimates()` writes a table of estimates (from
#' [estimate_infections()], [infection_times()] or
#' [estimate_infections_db()]) for people and for the package at once: a
#' CSV file that `read.csv()` and spreadsheet programs open as it is, and
#' beside it a sidecar that holds the rest (the metadata of the run and
#' each person's posterior quantiles of `w`). `read_estimates()` reads the
#' pair back. The round trip is exact: every number is written with the
#' digits that identify it, and the result of `read_estimates()` is
#' `identical()` to what was written, its record of the run included
#' (which gains the date of writing when it had none).
#'
#' @section The CSV file: The header is the first line, then one line per
#'   person: the columns a reader wants (id, the dates, the median and the
#'   interval, with its level and its kind in the column `interval`, the
#'   probabilities, the counts, `status` and `message`). Text is quoted, a
#'   missing value is an unquoted `NA`, dates are ISO dates (`2019-03-14`),
#'   and numbers have up to 17 significant digits. Text that a spreadsheet
#'   would run as a formula (a cell starting with `=`, `+`, `-`, `@`, a tab
#'   or a carriage return) gets a leading `'`, as the guidance against CSV
#'   injection recommends, so that a spreadsheet shows it as text; so does
#'   text that starts with `'` before one of those, and `read_estimates()`
#'   removes exactly that `'`. Only text cells are changed, and not those
#'   that are a plain number (`"-5"`), which a spreadsheet reads as that
#'   number: a negative number in a column of numbers is written as it is. The
#'   command line ([cli()]) and the app's CSV download write this same
#'   file.
#'
#' @section The sidecar: The file `file` with `.json` added
#'   (`estimates.csv.json`), JSON of plain values (numbers, texts, lists of
#'   them) and nothing that runs: a first item `about` that says what it is
#'   and to read it with `read_estimates()`, the metadata (below), the MD5
#'   hash of the CSV file, the columns kept out of the CSV (the integration's
#'   diagnostics and the counts of measurements set aside, hidden also by
#'   `print()`), and the posterior quantiles `w` at 0%, 1%, ..., 100%, one
#'   person a line. `read_estimates()` refuses a CSV file without its
#'   sidecar, and one whose hash is not the sidecar's (edited, or saved
#'   again by a spreadsheet), rather than label its rows wrongly; every
#'   item is checked, and a line that is not what the writer writes, an
#'   item given twice or a number beyond the doubles (`1e400`) is an error
#'   of class `zentrovaKit_store_error` that names the file and the line.
#'   `read_estimates()` takes the path of either file of the pair.
#'
#' @section Written whole: The CSV file goes to a temporary file in the same
#'   folder, the sidecar is written to a temporary file and renamed into
#'   place, then the CSV file is renamed over `file`; a failure before that
#'   leaves an existing pair as it was, and a pair left mismatched by a
#'   failure in between is refused when read. A CSV file or sidecar of more
#'   than 2 GB, or a path that is not a regular file (a folder, a FIFO, a
#'   device), is refused before it is opened.
#'
#' @section Earlier files: Files of the earlier format (one CSV file whose
#'   first lines begin with `#`) are read. Their table of register rules
#'   and level weights were kept as a serialised R object, which is never
#'   read (it could run code): they are read without them, with a warning
#'   of class `zentrovaKit_store_warning`; `write_estimates()` of the result
#'   writes the current pair.
#'
#' @section The database table: `table` gets one row per person with all
#'   the columns, the posterior quantiles as `w_q0`, ..., `w_q100` (dates as
#'   ISO text), and the table named `table` with the suffix `_run` gets the
#'   metadata, one row per key, each value JSON. The two are written in
#'   one transaction. Any DBI driver works; RSQLite (a file) is the one the
#'   package is tested with. SQLite keeps no `NaN`: it reads back as `NA`
#'   (estimates hold `NA`, never `NaN`).
#'
#' @section The metadata: A list in the attribute `"run"` of the estimates,
#'   which [estimate_infections()] and [infection_times()] set:
#'   `package_version`, `model_description` and `model_hash` (the MD5
#'   hash of the model's file as [write_infection_model()] writes it),
#'   `settings` (the level and kind of the interval, the integration
#'   accuracy, the limits policy of `w`, the register rules and the level
#'   weights) with their hash `settings_hash`, and `run_date` (UTC; the
#'   date of writing for a table made in memory). Estimates without it get
#'   the package version, their level and the date of writing, and the
#'   model when `model` is given. The other attributes (the table of
#'   register rules, the level weights) are stored as JSON of plain values;
#'   one that is no plain value is left out, with a warning. Tables made
#'   differently cannot be combined into one: see [combine_estimates].
#'
#' @param x Estimates: an `infection_estimates` object.
#' @param file A path of a CSV file (its sidecar is the path with `.json`
#'   added), or a DBI connection ([DBI::dbConnect()]) to write a table to.
#'   `read_estimates()` also takes the path of the sidecar, the path of an
#'   SQLite file (opened with 'RSQLite') and the result of
#'   [estimate_infections_db()].
#' @param table For a connection: the name of the table.
#' @param overwrite For a connection: whether to replace an existing table
#'   (otherwise an existing one is an error). A file and its sidecar are
#'   always replaced.
#' @param model Optional: the [infection_model()] the estimates came from,
#'   for estimates that do not record one.
#' @param ... Ignored.
#' @return `write_estimates()`: `file`, invisibly. `read_estimates()`: an
#'   `infection_estimates` object with the attribute `"run"`.
#' @seealso [estimate_infections_db()], which writes to a table as it goes.
#' @export
#' @examples
#' people <- example_people[1:4, ]
#' est <- estimate_infections(people, example_measurements[
#'   example_measurements$id %in% people$id, ], example_model)
#' f <- tempfile(fileext = ".csv")
#' write_estimates(est, f)
#' back <- read_estimates(f)
#' all.equal(back$median, est$median)
#' # The CSV file opens in read.csv() and spreadsheets as it is.
#' head(utils::read.csv(f)[, c("id", "infection_date", "status")])
#' readLines(paste0(f, ".json"), n = 2)
#' if (requireNamespace("RSQLite", quietly = TRUE)) {
#'   con <- DBI::dbConnect(RSQLite::SQLite(), tempfile(fileext = ".sqlite"))
#'   write_estimates(est, con, "estimates")
#'   identical(read_estimates(con, "estimates"), back)
#'   DBI::dbDisconnect(con)
#' }
write_estimates <- function(x, file, table = "infection_estimates",
                            overwrite = FALSE, model = NULL, ...) {
  if (!inherits(x, "infection_estimates")) {
    input_error("x must be estimates (an infection_estimates object), not ",
                shape_text(x))
  }
  meta <- estimates_metadata(x, model)
  flat <- flat_estimates(x)
  if (is_connection(file)) {
    table <- check_table_name(table, "table")
    store_write_table(file, table, flat, meta, overwrite)
    return(invisible(file))
  }
  if (!is.character(file) || length(file) != 1 || is.na(file)) {
    input_error("file must be a single path or a DBI connection, not ",
                shape_text(file))
  }
  write_estimates_csv(flat, meta, file)
  invisible(file)
}

# The files of estimates at a path: the people's CSV file and, when
# `sidecar`, its sidecar (the command line and the app write through it).
write_estimates_file <- function(x, file, model = NULL, sidecar = TRUE) {
  write_estimates_csv(flat_estimates(x), estimates_metadata(x, model), file,
                      sidecar = sidecar)
}

#' @rdname write_estimates
#' @export
read_estimates <- function(file, table = "infection_estimates", ...) {
  if (inherits(file, "estimate_run")) {
    db <- open_database(file$store, "the run's store")
    on.exit(close_database(db))
    return(read_estimates(db$con, file$table))
  }
  if (is_connection(file)) {
    table <- check_table_name(table, "table")
    got <- store_read_table(file, table)
  } else {
    if (!is.character(file) || length(file) != 1 || is.na(file)) {
      input_error("file must be a single path or a DBI connection, not ",
                  shape_text(file))
    }
    if (is_sqlite_file(file)) {
      db <- open_database(file, "file")
      on.exit(close_database(db))
      return(read_estimates(db$con, table))
    }
    got <- read_estimates_csv(file)
  }
  unflat_estimates(got$flat, got$meta, got$quantiles)
}

is_connection <- function(x) methods::is(x, "DBIConnection")

# An SQLite database file starts with these 16 bytes.
is_sqlite_file <- function(file) {
  # Only a regular file is opened (a FIFO would block).
  if (file_kind(file) != "regular file") return(FALSE)
  con <- base::file(file, "rb")
  on.exit(close(con))
  magic <- readBin(con, "raw", 16)
  identical(magic, c(charToRaw("SQLite format 3"), as.raw(0)))
}

check_table_name <- function(x, name) {
  if (!is.character(x) || length(x) != 1 || is.na(x) || !nzchar(x)) {
    input_error(name, " must be a single table name, not ", shape_text(x))
  }
  x
}

# The metadata of estimates: their own, or a new one from what they show;
# a record without a date gets the date of writing.
estimates_metadata <- function(x, model) {
  meta <- attr(x, "run")
  if (!is.null(meta) && is.null(meta$run_date)) {
    meta$run_date <- format(Sys.time(), "%Y-%m-%dT%H:%M:%SZ", tz = "UTC")
  }
  if (is.null(meta)) {
    level <- if (nrow(x) > 0 && !is.null(x$level)) x$level[1] else NA_real_
    meta <- run_metadata(if (is.null(model)) NULL else
      as_infection_model(model),
      list(level = level, interval = attr(x, "interval") %||% "equal-tailed"))
  }
  meta
}

# The estimates as a plain data frame of storable columns: dates as ISO
# text, the quantiles as columns. The columns' types, the probabilities of
# the quantiles and the attributes go into the metadata.
flat_estimates <- function(x) {
  # Attributes other than the table's own and those kept in plain view
  # (the run, the unmatched ids) travel as JSON of plain values (the table
  # of register rules, the level weights, the kind of interval); one that
  # is no plain value is not stored, with a warning.
  own <- c("names", "row.names", "class", "internal_columns", "unmatched",
           "run")
  extra <- attributes(x)[setdiff(names(attributes(x)), own)]
  frame <- x
  for (a in c("internal_columns", "unmatched", "run", names(extra))) {
    attr(frame, a) <- NULL
  }
  class(frame) <- "data.frame"
  q <- frame[["posterior"]]
  frame[["posterior"]] <- NULL
  types <- vapply(frame, column_type, character(1))
  for (col in names(frame)[types == "Date"]) {
    frame[[col]] <- format(frame[[col]])
  }
  if (!is.matrix(q)) q <- matrix(NA_real_, nrow(x), length(posterior_probs))
  quantiles <- as.data.frame(q, optional = TRUE)
  names(quantiles) <- quantile_column_names(posterior_probs)
  out <- cbind(frame, quantiles)
  rownames(out) <- NULL
  unmatched <- attr(x, "unmatched")
  attr(out, "layout") <- list(
    columns = as.list(types), probs = posterior_probs,
    posterior = is.matrix(x[["posterior"]]),
    internal_columns = I(attr(x, "internal_columns") %||% character(0)),
    unmatched = if (is.null(unmatched)) NULL else
      list(id = I(unmatched$id), rows = I(unmatched$rows)),
    attributes = attributes_json(extra))
  out
}

# The extra attributes of estimates as JSON text of class "json" (NULL when
# there are none); those that are no plain value are left out, with a
# warning that names them.
attributes_json <- function(extra) {
  if (length(extra) == 0) return(NULL)
  text <- lapply(extra, plain_json)
  dropped <- vapply(text, is.null, logical(1))
  if (any(dropped)) {
    zk_warning("store_warning", "store", "the attributes ",
               name_list(dQuote(names(extra)[dropped], FALSE)), " of the ",
               "estimates are not plain values (numbers, texts, dates and ",
               "lists or tables of them) and are not stored")
    extra <- extra[!dropped]
    if (length(extra) == 0) return(NULL)
  }
  structure(plain_json(extra), class = "json")
}

quantile_column_names <- function(probs) {
  paste0("w_q", format(100 * probs, trim = TRUE, scientific = FALSE))
}

column_type <- function(v) {
  if (inherits(v, "Date")) return("Date")
  if (is.factor(v)) return("character")
  switch(typeof(v), character = "character", double = "double",
         integer = "integer", logical = "logical",
         input_error("a column of type ", typeof(v), " cannot be stored"))
}

# Back from the flat frame (columns of any storable type) and metadata.
unflat_estimates <- function(flat, meta, quantiles = NULL) {
  attr(meta, "at") <- NULL
  layout <- meta$layout
  types <- unlist(layout$columns)
  qnames <- quantile_column_names(layout$probs)
  missing <- setdiff(c(names(types), if (is.null(quantiles)) qnames),
                     names(flat))
  if (length(missing) > 0) {
    zk_error("store", "the stored estimates lack the columns ",
             name_list(missing, 10))
  }
  out <- lapply(names(types), function(col) {
    as_column_type(flat[[col]], types[[col]], col)
  })
  names(out) <- names(types)
  frame <- as.data.frame(out, stringsAsFactors = FALSE, optional = TRUE)
  q <- if (!is.null(quantiles)) quantiles else
    matrix(unlist(lapply(qnames, function(col) {
      stored_doubles(flat[[col]], col)
    }), use.names = FALSE), nrow(flat), length(qnames))
  if (!isTRUE(layout$posterior)) q <- NULL
  internal <- as.character(unlist(layout$internal_columns))
  est <- new_infection_estimates(frame, internal, q)
  if (!is.null(layout$unmatched)) {
    attr(est, "unmatched") <- data.frame(
      id = as.character(unlist(layout$unmatched$id)),
      rows = as.integer(unlist(layout$unmatched$rows)),
      stringsAsFactors = FALSE)
  }
  if (is.character(layout$attributes)) {
    # Estimates stored by zentrovaKit before 0.x kept these as a
    # serialised R object, which is never read: it could run code.
    zk_warning("store_warning", "store", "these estimates were stored by an ",
               "earlier version of zentrovaKit, which kept their table of ",
               "register rules and level weights in a form that is not read ",
               "any more (it could run code): they are read without them; ",
               "write_estimates() of what read_estimates() returns stores ",
               "them in the current form")
  } else if (is.list(layout$attributes)) {
    extra <- plain_value(layout$attributes, "the stored attributes")
    for (a in names(extra)) attr(est, a) <- extra[[a]]
  }
  meta$layout <- NULL
  attr(est, "run") <- meta
  if (is.null(attr(est, "interval")) && is.character(meta$settings$interval)) {
    attr(est, "interval") <- meta$settings$interval
  }
  est
}

as_column_type <- function(v, type, col) {
  if (type == "Date") {
    v <- as.character(v)
    d <- as.Date(v, format = "%Y-%m-%d")
    bad <- which(is.na(d) & !is.na(v))
    if (length(bad) > 0) {
      zk_error("store", "column ", col, " must hold ISO dates, but row ",
               bad[1], " holds ", dQuote(v[bad[1]], FALSE))
    }
    return(d)
  }
  if (type == "logical" && is.character(v)) {
    return(as.logical(v))
  }
  switch(type, character = as.character(v),
         double = stored_doubles(v, col),
         integer = as.integer(v), logical = as.logical(v))
}

# A column of doubles as stored: doubles from a database, text from a CSV
# file (read correctly rounded, so exactly what was written).
stored_doubles <- function(v, col) {
  if (!is.character(v)) return(as.double(v))
  out <- parse_exact_numbers(v)
  # A number beyond the doubles (1e400) is refused, not read as Inf.
  bad <- sort(c(attr(out, "bad"),
                which(is.infinite(out) & !(trimws(v) %in% c("Inf", "+Inf",
                                                             "-Inf")))))
  if (length(bad) > 0) {
    zk_error("store", "column ", col, " must hold numbers, but row ",
             bad[1], " holds ", dQuote(v[bad[1]], FALSE))
  }
  attr(out, "bad") <- NULL
  out
}

# Files --------------------------------------------------------------------

# The sidecar of an estimates CSV file: its path with ".json" added.
sidecar_path <- function(file) paste0(file, ".json")

# The most an estimates CSV file or its sidecar may hold (2 GB, the most R
# keeps in one string): larger ones are refused before they are read.
estimates_file_limit <- 2^31 - 1

# The columns of the people's CSV file: the stored columns other than
# those kept out of sight (in the sidecar), with the kind of interval
# after the level.
shown_columns <- function(layout) {
  types <- unlist(layout$columns)
  setdiff(names(types), as.character(unlist(layout$internal_columns)))
}

people_frame <- function(flat, layout, kind) {
  frame <- as.data.frame(flat[shown_columns(layout)], optional = TRUE,
                         stringsAsFactors = FALSE)
  at <- match("level", names(frame))
  if (!is.na(at)) {
    frame <- cbind(frame[seq_len(at)],
                   data.frame(interval = rep(kind, nrow(frame)),
                              stringsAsFactors = FALSE),
                   frame[-seq_len(at)])
  }
  frame
}

# Writes the people's CSV file `file` and, when `sidecar`, its sidecar:
# the CSV goes to a temporary file beside it, the sidecar (which records
# the CSV's MD5 hash) is written whole and renamed into place, then the
# CSV is renamed over `file`. A failure before the last step leaves the
# old pair as it was; a reader refuses a CSV whose hash is not its
# sidecar's, so that a pair can never be read mismatched.
write_estimates_csv <- function(flat, meta, file, sidecar = TRUE) {
  layout <- attr(flat, "layout")
  kind <- meta$settings$interval %||% "equal-tailed"
  people <- people_frame(flat, layout, kind)
  lines <- csv_table_lines(people)
  if (!sidecar) return(write_text_file(lines, file))
  target <- path.expand(file)
  check_path_length(file, file_write_error)
  target_kind <- file_kind(target)
  if (!(target_kind %in% c("missing", "regular file"))) {
    file_write_error(file, "it is ", kind_text(target_kind), ", not a ",
                     "regular file, and only a regular file is replaced")
  }
  if (target_kind == "regular file" && nzchar(Sys.readlink(target))) {
    target <- normalizePath(target)
  }
  folder_kind <- file_kind(dirname(target))
  if (folder_kind != "folder") {
    file_write_error(file, "its folder ", dQuote(dirname(target), FALSE),
                     if (folder_kind == "missing") " does not exist" else
                       paste0(" is ", kind_text(folder_kind)))
  }
  pending <- tempfile(paste0(".", basename(target), "."),
                      tmpdir = dirname(target), fileext = ".pending")
  on.exit(unlink(pending))
  write_text_file(lines, pending)
  # Text that a CSV reader gives back otherwise (a text "NA" reads as
  # missing, a carriage return as a newline) is kept exactly in the
  # sidecar as well.
  literal <- list()
  for (col in names(people)) {
    v <- people[[col]]
    if (!is.character(v)) next
    rows <- which(v %in% "NA" | grepl("\r", v, fixed = TRUE))
    if (length(rows) > 0) {
      literal[[col]] <- list(rows = I(rows), values = I(v[rows]))
    }
  }
  internal <- setdiff(names(unlist(layout$columns)), shown_columns(layout))
  qnames <- quantile_column_names(layout$probs)
  q <- if (isTRUE(layout$posterior)) as.matrix(flat[qnames]) else
    matrix(0, 0, length(qnames))
  if (any(is.infinite(q) | is.nan(q))) {
    zk_error("store", "the posterior quantiles hold a value that is not ",
             "finite (row ", which(rowSums(!is.finite(q) & !is.na(q)) >
                                     0)[1], ")")
  }
  head <- c(
    about = exact_json(paste0(
      "zentrovaKit estimates: the metadata of the run and each person's ",
      "posterior quantiles, beside the people's columns in ",
      basename(file), "; read both with zentrovaKit::read_estimates(\"",
      basename(file), "\")")),
    format = exact_json(meta$format),
    format_version = exact_json(estimates_format_version),
    csv = exact_json(list(file = basename(file),
                          md5 = unname(tools::md5sum(pending)),
                          rows = nrow(people), columns = I(names(people)))),
    vapply(meta[setdiff(names(meta), c("format", "format_version",
                                       "layout"))],
           metadata_json, character(1)),
    layout = metadata_json(layout),
    literal_text = metadata_json(if (length(literal)) literal),
    internal = plain_json(as.data.frame(flat[internal], optional = TRUE,
                                        stringsAsFactors = FALSE)))
  rows <- if (nrow(q) > 0) {
    text <- matrix(exact_number_text(q), nrow(q))
    text[is.na(q)] <- "null"
    paste0("[", do.call(paste, c(lapply(seq_len(ncol(text)), function(j)
      text[, j]), sep = ",")), "]", c(rep(",", nrow(q) - 1), ""))
  }
  side <- c("{", paste0(json_strings(names(head)), ": ", head, ","),
            "\"posterior\": [", rows, "]", "}")
  write_text_file(side, sidecar_path(file))
  reason <- NULL
  moved <- withCallingHandlers(file.rename(pending, target),
                               warning = function(w) {
                                 reason <<- conditionMessage(w)
                                 invokeRestart("muffleWarning")
                               })
  if (!moved) {
    file_write_error(file, "the finished file could not replace it",
                     if (!is.null(reason)) paste0(" (", os_reason(reason), ")"),
                     "; its new sidecar does not match it, and ",
                     "read_estimates() refuses the pair: write it again")
  }
  invisible(file)
}

# The lines written to a temporary file beside `file`, then renamed over
# it, so that a reader never sees half a file and a failure keeps the old
# (write_atomically() refuses a target that is not a regular file).
write_text_file <- function(lines, file) {
  write_atomically(file, function(con) {
    writeLines(enc2utf8(lines), con, useBytes = TRUE)
  })
}

store_file_error <- function(...) zk_error("store", ...)

read_estimates_csv <- function(file) {
  check_input_file(file, "the estimates file", estimates_file_limit,
                   store_file_error)
  first <- readLines(file, n = 1, encoding = "UTF-8", warn = FALSE)
  if (length(first) && startsWith(first, "# ")) {
    return(read_estimates_csv_v1(file))
  }
  if (identical(first, "{") && grepl("[.]json$", file)) {
    # The sidecar given: its CSV file is beside it.
    file <- sub("[.]json$", "", file)
    check_input_file(file, "the estimates file", estimates_file_limit,
                     store_file_error)
  }
  side <- sidecar_path(file)
  if (file_kind(side) == "missing") {
    zk_error("store", "the estimates file ", dQuote(file, FALSE), " has no ",
             "sidecar ", dQuote(side, FALSE), " beside it: the sidecar ",
             "holds the run's metadata and each person's posterior ",
             "quantiles, which read_estimates() needs to give the ",
             "estimates back exactly; keep the two files together ",
             "(utils::read.csv() reads the people's columns without it)")
  }
  check_input_file(side, "the sidecar", estimates_file_limit,
                   store_file_error)
  got <- read_sidecar(side)
  meta <- got$meta
  where <- paste0("the estimates file ", dQuote(file, FALSE))
  if (!identical(unname(tools::md5sum(file)), meta$csv$md5)) {
    zk_error("store", where, " is not the file its sidecar ",
             dQuote(side, FALSE), " was written with (its MD5 hash differs: ",
             "it was edited or saved again, by a spreadsheet for example, ",
             "or the pair was not copied together): read_estimates() ",
             "refuses it rather than label it wrongly; utils::read.csv() ",
             "reads what it holds now")
  }
  flat <- read_csv_text(file, where)
  columns <- as.character(unlist(meta$csv$columns))
  if (!identical(names(flat), columns) || nrow(flat) != meta$csv$rows) {
    zk_error("store", where, " does not hold the columns and rows its ",
             "sidecar records")
  }
  kind <- meta$settings$interval
  if ("interval" %in% names(flat) && "level" %in% columns) {
    flat$interval <- NULL
  }
  for (col in names(flat)) flat[[col]] <- csv_text_back(flat[[col]])
  for (col in names(meta$literal_text)) {
    if (!(col %in% names(flat))) next
    cell <- meta$literal_text[[col]]
    flat[[col]][as.integer(unlist(cell$rows))] <-
      as.character(unlist(cell$values))
  }
  internal <- got$internal
  if (nrow(internal) != nrow(flat) && ncol(internal) > 0) {
    zk_error("store", "the sidecar ", dQuote(side, FALSE), " holds ",
             nrow(internal), " rows of hidden columns for ", nrow(flat),
             " people")
  }
  if (ncol(internal) > 0) flat <- cbind(flat, internal)
  q <- got$posterior
  if (isTRUE(meta$layout$posterior) && nrow(q) != nrow(flat)) {
    zk_error("store", "the sidecar ", dQuote(side, FALSE), " holds the ",
             "posterior quantiles of ", nrow(q), " people, and ",
             dQuote(file, FALSE), " has ", nrow(flat))
  }
  meta$csv <- NULL
  meta$about <- NULL
  meta$literal_text <- NULL
  list(flat = flat, meta = meta, quantiles = q)
}

# A CSV file read as text, every warning of the reader (a quote that does
# not end, lines of uneven length) an error that names the file.
read_csv_text <- function(file, where) {
  withCallingHandlers(
    tryCatch(
      utils::read.csv(file, colClasses = "character", na.strings = "NA",
                      check.names = FALSE, encoding = "UTF-8",
                      strip.white = FALSE),
      error = function(e) {
        zk_error("store", where, " cannot be read as CSV: ",
                 conditionMessage(e))
      }),
    warning = function(w) {
      zk_error("store", where, " cannot be read as CSV: ",
               conditionMessage(w))
    })
}

# Files of the first format (format version 1): the metadata as lines
# "# key: JSON" above the header, the posterior quantiles as columns.
read_estimates_csv_v1 <- function(file) {
  head <- readLines(file, n = 200, encoding = "UTF-8", warn = FALSE)
  k <- 0L
  while (k < length(head) && startsWith(head[k + 1L], "# ")) k <- k + 1L
  item <- regmatches(head[seq_len(k)],
                     regexec("^# ([^:]+): (.*)$", head[seq_len(k)]))
  where <- paste0("the estimates file ", dQuote(file, FALSE))
  meta <- parse_metadata_items(
    vapply(item, function(m) if (length(m) == 3) m[2] else NA_character_, ""),
    vapply(item, function(m) if (length(m) == 3) m[3] else "", ""),
    seq_len(k), where)
  meta <- check_metadata(meta, where, version = 1L)
  flat <- read_csv_text_skip(file, where, k)
  for (col in names(meta$literal_na)) {
    flat[[col]][as.integer(meta$literal_na[[col]])] <- "NA"
  }
  meta$literal_na <- NULL
  list(flat = flat, meta = meta)
}

read_csv_text_skip <- function(file, where, skip) {
  tryCatch(
    utils::read.csv(file, skip = skip, colClasses = "character",
                    na.strings = "NA", check.names = FALSE,
                    encoding = "UTF-8", strip.white = FALSE),
    error = function(e) {
      zk_error("store", where, " cannot be read as CSV: ",
               conditionMessage(e))
    })
}

# The sidecar: "{", one line per item of metadata ("key": JSON,), the
# posterior quantiles one person a line, "]" and "}". Every line is
# checked, and an error names the line.
read_sidecar <- function(side) {
  lines <- readLines(side, encoding = "UTF-8", warn = FALSE)
  where <- paste0("the sidecar ", dQuote(side, FALSE))
  n <- length(lines)
  open_at <- which(lines == "\"posterior\": [")
  if (n < 4 || lines[1] != "{" || lines[n] != "}" || length(open_at) != 1 ||
      lines[n - 1] != "]") {
    zk_error("store", where, " is not the sidecar of estimates that ",
             "write_estimates() writes (a line \"{\", lines of metadata, ",
             "the posterior quantiles between \"posterior\": [ and ], ",
             "and a line \"}\")")
  }
  at <- seq_len(open_at - 2) + 1L
  item <- regmatches(lines[at], regexec("^\"([^\"]*)\": (.*),$", lines[at]))
  meta <- parse_metadata_items(
    vapply(item, function(m) if (length(m) == 3) m[2] else NA_character_, ""),
    vapply(item, function(m) if (length(m) == 3) m[3] else "", ""),
    at, where)
  meta <- check_metadata(meta, where, version = 2L)
  internal <- if (is.null(meta$internal)) data.frame() else
    plain_value(meta$internal, paste0(where, ", line ",
                                      attr(meta, "at")[["internal"]]))
  if (!is.data.frame(internal)) {
    zk_error("store", where, ", line ", attr(meta, "at")[["internal"]],
             ": the hidden columns must be a table")
  }
  meta$internal <- NULL
  rows <- seq.int(open_at + 1L, length.out = max(0L, n - 2L - open_at))
  probs <- meta$layout$probs
  q <- sidecar_quantiles(lines[rows], rows, length(probs), where)
  list(meta = meta, internal = internal, posterior = q)
}

# The quantile lines ([q0,...,q100], null for a missing one) as a matrix;
# a line that is none, a row of another length or a number beyond the
# doubles (1e400) is refused, naming its line.
sidecar_quantiles <- function(text, at, k, where) {
  if (length(text) == 0) return(matrix(NA_real_, 0, k))
  values <- tryCatch(
    jsonlite::fromJSON(paste0("[", paste(text, collapse = ""), "]")),
    error = function(e) NULL)
  fits <- is.matrix(values) && identical(dim(values), c(length(text), k)) &&
    (is.numeric(values) || all(is.na(values)))
  if (!fits) {
    # Which line is at fault, only when there is one.
    number <- "(null|-?[0-9]+([.][0-9]+)?([eE][-+]?[0-9]+)?)"
    body <- sub(",$", "", text)
    ok <- grepl(paste0("^\\[", number, "(,", number, ")*\\]$"), body) &
      c(endsWith(text[-length(text)], ","), TRUE)
    if (!all(ok)) {
      i <- which(!ok)[1]
      zk_error("store", where, ", line ", at[i], ": expected a person's ",
               "posterior quantiles, [", k, " numbers or null], found ",
               dQuote(substr(text[i], 1, 60), FALSE))
    }
    counts <- nchar(gsub("[^,]", "", body)) + 1L
    if (any(counts != k)) {
      i <- which(counts != k)[1]
      zk_error("store", where, ", line ", at[i], ": a person's posterior ",
               "quantiles are ", k, " numbers, and this line holds ",
               counts[i])
    }
    zk_error("store", where, ": the posterior quantiles are not a table ",
             "of ", k, " per person")
  }
  q <- matrix(as.double(values), length(text), k)
  big <- which(rowSums(is.infinite(q)) > 0)
  if (length(big) > 0) {
    zk_error("store", where, ", line ", at[big[1]], ": a posterior ",
             "quantile beyond the range of doubles (such as 1e400)")
  }
  q
}
