# Estimates on disk and in a database: a CSV file or a DBI table with the
# posterior quantiles as plain columns and the run's metadata beside them,
# read back exactly.

#' Write and read estimates: a CSV file or a database table
#'
#' `write_estimates()` writes a table of estimates (from
#' [estimate_infections()], [infection_times()] or
#' [estimate_infections_db()]) with each person's posterior quantiles of
#' `w` as plain columns, and the metadata of the run that made them;
#' `read_estimates()` reads them back. The round trip is exact: every
#' number is written with the digits that identify it, and the result of
#' `read_estimates()` is `identical()` to what was written.
#'
#' @section The CSV file: The file starts with lines beginning with `#`,
#'   one per item of metadata (`# key: value`, the value in JSON), then a
#'   header line and one line per person. Text is quoted, a missing value
#'   is an unquoted `NA`, dates are ISO dates (`2019-03-14`), and numbers
#'   have up to 17 significant digits. The posterior quantiles of `w` are
#'   the columns `w_q0`, `w_q1`, ..., `w_q100` (the quantiles at 0%, 1%,
#'   ..., 100%). Spreadsheet programs and `read.csv(file, comment.char =
#'   "#")` read it as it is. The file is written to a temporary file in
#'   the same folder and then renamed over `file`, so a failed write leaves
#'   an existing file as it was.
#'
#' @section The database table: `table` gets one row per person with the
#'   same columns (dates as ISO text), and the table named `table` with the
#'   suffix `_run` gets the metadata, one row per key. The two are written
#'   in one transaction. Any DBI driver works; RSQLite (a file) is the one
#'   the package is tested with. SQLite keeps no `NaN`: it reads back as
#'   `NA` (estimates hold `NA`, never `NaN`).
#'
#' @section The metadata: A list in the attribute `"run"` of the estimates:
#'   `package_version`, `model_description` and `model_hash` (the MD5
#'   hash of the model's file as [write_infection_model()] writes it),
#'   `settings` (the level and kind of the interval, the integration
#'   accuracy, the limits policy of `w` and the register rules) with their
#'   hash `settings_hash`, and `run_date` (UTC). Estimates without it get
#'   the package version, their level and the date of writing, and the
#'   model when `model` is given.
#'
#' @param x Estimates: an `infection_estimates` object.
#' @param file A path of a CSV file, or a DBI connection
#'   ([DBI::dbConnect()]) to write a table to. `read_estimates()` also
#'   takes the path of an SQLite file (opened with 'RSQLite') and the
#'   result of [estimate_infections_db()].
#' @param table For a connection: the name of the table.
#' @param overwrite For a connection: whether to replace an existing table
#'   (otherwise an existing one is an error). A file is always replaced.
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
#' readLines(f, n = 3)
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
  unflat_estimates(got$flat, got$meta)
}

is_connection <- function(x) methods::is(x, "DBIConnection")

# An SQLite database file starts with these 16 bytes.
is_sqlite_file <- function(file) {
  if (!file.exists(file) || dir.exists(file)) return(FALSE)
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

# The metadata of estimates: their own, or a new one from what they show.
estimates_metadata <- function(x, model) {
  meta <- attr(x, "run")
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
unflat_estimates <- function(flat, meta) {
  layout <- meta$layout
  types <- unlist(layout$columns)
  qnames <- quantile_column_names(layout$probs)
  missing <- setdiff(c(names(types), qnames), names(flat))
  if (length(missing) > 0) {
    zk_error("store", "the stored estimates lack the columns ",
             name_list(missing, 10))
  }
  out <- lapply(names(types), function(col) {
    as_column_type(flat[[col]], types[[col]], col)
  })
  names(out) <- names(types)
  frame <- as.data.frame(out, stringsAsFactors = FALSE, optional = TRUE)
  q <- matrix(unlist(lapply(qnames, function(col) {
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
  bad <- attr(out, "bad")
  if (length(bad) > 0) {
    zk_error("store", "column ", col, " must hold numbers, but row ",
             bad[1], " holds ", dQuote(v[bad[1]], FALSE))
  }
  attr(out, "bad") <- NULL
  out
}

# CSV ----------------------------------------------------------------------

write_estimates_csv <- function(flat, meta, file) {
  meta$layout <- attr(flat, "layout")
  # Text equal to "NA" would read back as missing: its rows are listed.
  literal_na <- list()
  fields <- lapply(names(flat), function(col) {
    v <- flat[[col]]
    if (is.character(v)) {
      rows <- which(v %in% "NA")
      if (length(rows) > 0) literal_na[[col]] <<- I(rows)
      out <- paste0("\"", gsub("\"", "\"\"", v, fixed = TRUE), "\"")
      out[is.na(v)] <- "NA"
      out
    } else if (is.double(v)) {
      exact_number_text(v)
    } else {
      out <- as.character(v)
      out[is.na(v)] <- "NA"
      out
    }
  })
  meta$literal_na <- if (length(literal_na) > 0) literal_na else NULL
  header <- vapply(names(meta), function(k) {
    paste0("# ", k, ": ", metadata_json(meta[[k]]))
  }, character(1))
  lines <- c(header,
             paste(paste0("\"", names(flat), "\""), collapse = ","),
             if (nrow(flat) > 0) do.call(paste, c(fields, sep = ",")))
  write_text_file(lines, file)
}

# The lines written to a temporary file beside `file`, then renamed over
# it, so that a reader never sees half a file and a failure keeps the old
# (write_atomically() refuses a target that is not a regular file).
write_text_file <- function(lines, file) {
  write_atomically(file, function(con) {
    writeLines(enc2utf8(lines), con, useBytes = TRUE)
  })
}

read_estimates_csv <- function(file) {
  if (!file.exists(file) || dir.exists(file)) {
    input_error("file ", file, " does not exist")
  }
  head <- readLines(file, n = 200, encoding = "UTF-8", warn = FALSE)
  k <- 0L
  while (k < length(head) && startsWith(head[k + 1L], "# ")) k <- k + 1L
  meta <- list()
  for (line in head[seq_len(k)]) {
    key <- sub("^# ([^:]+): .*$", "\\1", line)
    value <- parse_metadata_json(sub("^# [^:]+: ", "", line))
    meta[key] <- list(value)
  }
  where <- paste0("file ", file)
  meta <- check_metadata(meta, where)
  flat <- tryCatch(
    utils::read.csv(file, skip = k, colClasses = "character",
                    na.strings = "NA", check.names = FALSE,
                    encoding = "UTF-8", strip.white = FALSE),
    error = function(e) {
      zk_error("store", where, " cannot be read as CSV: ",
               conditionMessage(e))
    })
  for (col in names(meta$literal_na)) {
    flat[[col]][as.integer(meta$literal_na[[col]])] <- "NA"
  }
  meta$literal_na <- NULL
  list(flat = flat, meta = meta)
}
