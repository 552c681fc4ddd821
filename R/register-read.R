# Reading a register's two tables from CSV or Excel files or data frames into the register's roles, with every refused value and duplicate row counted.

#' Read a register export
#'
#' Reads the two tables of a register, the people and their laboratory
#' measurements, from CSV or Excel files or from data frames, and turns
#' them into the columns [register_subjects()] and [estimate_infections()]
#' expect, as a [register_mapping()] says: columns renamed to their roles,
#' ids trimmed and compared as text, dates parsed with the mapping's
#' formats, levels recoded, marker codes and units converted, laboratory
#' tokens read. Nothing is guessed: CSV files are read with every column as
#' text and each column is then parsed by its role.
#'
#' @section Files: A path ending in `.xlsx` or `.xls` is read with
#'   'readxl' (the sheet from the mapping's `sheets`; cells keep their
#'   type, and a date cell is taken at its calendar date); any other path
#'   is a delimited text file read with 'readr'. The delimiter, the
#'   encoding and the decimal mark are the mapping's, or detected when it
#'   leaves them `null`: the delimiter that splits the first lines into the
#'   same number of fields, UTF-8 when the file is valid UTF-8 and
#'   windows-1252 (a superset of latin1) otherwise, and the decimal mark
#'   of each numeric column (`age`, `value`, `detection_limit`) from all
#'   its values: a text that reads only one way (`"4,5"`, `"0.500"`,
#'   `"1,200,000"`) says which, and one that reads both ways (`"45,000"`:
#'   45000 grouped, or 45) counts for the usual mark of the file (`","` in
#'   a semicolon-separated file, `"."` otherwise), so that grouped
#'   thousands in a comma-separated file stay thousands. When a column's
#'   values disagree, the mark that more of its values read with is taken
#'   (never one value's), a warning of class
#'   `zentrovaKit_mark_conflict_warning` (a `zentrovaKit_register_warning`)
#'   gives the counts and examples of both, and the values of the other
#'   side are refused, their reasons saying why. The choices are in
#'   `$format` and `$marks`. A line with the wrong number of fields is refused
#'   with its row. A file whose quotes break CSV's rules (a quoted field
#'   never closed, a quote inside a field that does not begin with one,
#'   text after a closing quote) or whose bytes are not text in its
#'   encoding is refused whole, with the line and column: such a file
#'   would make the parser under 'readr' crash. Before anything is
#'   opened, a path that is not a regular file (a folder, a FIFO, a
#'   device) is refused, and so is a file of more than 4 GB
#'   (4,294,967,296 bytes).
#'
#' @section What costs what: A value that cannot be read costs its row,
#'   never the person or the call: the row is kept with the value `NA` and
#'   the reason in the column `problem`, and is listed in `$problems`
#'   (table, row, id, column, value and reason). Missing values (empty
#'   cells and the mapping's `missing_values`) are counted in `$counts`.
#'   Rows that repeat another row exactly (every mapped cell the same) are
#'   counted in `$duplicates` and used once. The errors that stop the call
#'   (class `zentrovaKit_register_error`) are those of the whole input: a
#'   file that cannot be read, a required column missing, and a flag
#'   column holding a text the mapping does not name (a `"yes"` silently
#'   read as "not flagged" would move every estimate).
#'
#' @section Rows and dates: `row` is the row of the table, 1 for the first
#'   row below the header (line `row + 1` of a CSV file, row `row + 1` of a
#'   sheet). A `POSIXct` date in a data frame is taken at its calendar date
#'   in its own time zone (`as.Date(x, tz = attr(x, "tzone"))`), so a time
#'   at midnight in Berlin stays that day. A partial arrival or last
#'   negative test gives its first day in `arrival` (`last_negative`) and
#'   its last in `arrival_end` (`last_negative_end`); for full dates the
#'   two are equal.
#'
#' @param people,measurements A data frame or the path of a CSV or Excel
#'   file.
#' @param mapping A [register_mapping()] object or the path of a mapping
#'   file ([read_register_mapping()]).
#' @param x A `register_data` object.
#' @param ... Ignored.
#' @return An object of class `register_data`, a list of
#'   * `people`: a data frame with the columns `id`, `first_positive`,
#'     `birth_date`, `age`, `gender`, `region`, `transmission`, `arrival`,
#'     `arrival_end`, `last_negative`, `last_negative_end`,
#'     `treatment_start`, `infection_date_true` (those whose role was
#'     found), `row`, `problem` and `refused` (the roles whose value was
#'     refused, comma-separated);
#'   * `measurements`: a data frame with `id`, `date`, `marker` (`"cd4"` or
#'     `"vl"`), `value` (cells/uL or copies/mL), `below_limit`,
#'     `detection_limit`, `above_limit`, `row` and `problem`;
#'   * `problems`: every refused value: `table`, `row`, `id`, `column`,
#'     `value`, `reason`;
#'   * `duplicates`: a data frame of `table`, `id` and `rows` (the repeated
#'     rows left out);
#'   * `counts`: a data frame of `table`, `column`, `missing` and
#'     `refused` (numbers of cells);
#'   * `columns`: the roles found, with their column names, per table;
#'   * `ignored`: the rows of the test codes that the mapping's
#'     `markers$ignore` names, left out and not refused: `table`, `id`,
#'     `code`, `rows` (one row per person and code);
#'   * `format`: the delimiter, encoding, decimal and grouping marks used
#'     (of the `age` column for people, of `value` for measurements);
#'   * `marks`: the marks of each numeric column: `table`, `column`,
#'     `role`, `decimal_mark`, `grouping_mark` and `how` (`"mapping"`,
#'     `"values"` or `"usual"`: the file's usual mark, the values not
#'     telling);
#'   * `mapping`: the mapping.
#'
#'   `people` and `measurements` go to [register_subjects()] and
#'   [estimate_infections()] as they are, also as plain data frames or
#'   tibbles with rows filtered, as long as the columns `row`, `problem`
#'   and `refused` (`people`) and `row`, `problem` and `above_limit`
#'   (`measurements`) stay and the dates stay `Date`s: such tables are not
#'   read a second time.
#' @seealso [register_mapping()], [write_mapping_template()].
#' @export
#' @examples
#' dir <- system.file("extdata", "messy_export", package = "zentrovaKit")
#' reg <- read_register(file.path(dir, "cases.csv"),
#'                      file.path(dir, "labs.csv"),
#'                      file.path(dir, "mapping.json"))
#' reg
#' head(reg$problems)
#' # Data frames work the same way:
#' people <- data.frame(id = c(" 7", "8"), first_positive = c("2019-03-14", ""),
#'                      age = c(31, 40))
#' labs <- data.frame(id = c(7, 7, 8), date = c("2019-03-14", "2019-04-01",
#'                                              "2019-05-02"),
#'                    marker = c("cd4", "vl", "vl"),
#'                    value = c("350", "<20", "45,000"))
#' read_register(people, labs)$measurements
read_register <- function(people, measurements, mapping = register_mapping()) {
  if (is.character(mapping) && length(mapping) == 1) {
    mapping <- read_register_mapping(mapping)
  }
  if (!inherits(mapping, "register_mapping")) {
    register_error("mapping must be a register_mapping() object or the ",
                   "path of a mapping file, not ", shape_text(mapping))
  }
  p_raw <- read_table_input(people, "people", mapping, mapping$sheets$people)
  m_raw <- read_table_input(measurements, "measurements", mapping,
                            mapping$sheets$measurements)
  fmt <- list(people = attr(p_raw, "format"),
              measurements = attr(m_raw, "format"))
  p_cols <- role_columns(p_raw, mapping$people_columns, mapping_people_roles,
                         "people", c("id", "first_positive"))
  m_cols <- role_columns(m_raw, mapping$measurement_columns,
                         mapping_measurement_roles, "measurements",
                         c("id", "date", "marker", "value"))
  if (!any(c("birth_date", "age") %in% names(p_cols))) {
    register_error("people has neither a birth_date nor an age column ",
                   "(looked for ", dQuote(column_of(mapping$people_columns,
                                                    "birth_date"), FALSE),
                   " and ", dQuote(column_of(mapping$people_columns, "age"),
                                   FALSE), "): its columns are ",
                   name_list(dQuote(names(p_raw), FALSE)))
  }
  # The marks of each numeric column, from all its values.
  usual <- if (identical(fmt$measurements$delimiter, ";")) "," else "."
  numeric_columns <- rbind(
    c("people", "age"), c("measurements", "value"),
    c("measurements", "detection_limit"))
  marks <- list()
  mark_rows <- list()
  for (k in seq_len(nrow(numeric_columns))) {
    table <- numeric_columns[k, 1]
    role <- numeric_columns[k, 2]
    cols <- if (table == "people") p_cols else m_cols
    raw <- if (table == "people") p_raw else m_raw
    if (!(role %in% names(cols))) next
    mk <- column_marks(mark_texts(raw[[cols[[role]]]]), mapping$decimal_mark,
                       mapping$grouping_mark, usual)
    if (!is.null(mk$conflict)) {
      mark_conflict_warning(table, cols[[role]], mk$conflict)
    }
    marks[[role]] <- mk
    mark_rows[[length(mark_rows) + 1]] <- frame(list(
      table = table, column = cols[[role]], role = role,
      decimal_mark = mk$decimal, grouping_mark = mk$grouping, how = mk$how))
  }
  decimal <- c(people = (marks$age %||% marks$value)$decimal,
               measurements = marks$value$decimal)
  grouping <- c(people = (marks$age %||% marks$value)$grouping,
                measurements = marks$value$grouping)

  # Rows of the tests the mapping ignores are counted and not read; the
  # others keep their row numbers.
  code <- trimws(cell_text(m_raw[[m_cols[["marker"]]]]))
  skip <- !is.na(code) & token_key(code) %in% token_key(mapping$markers$ignore)
  skipped_id <- normalise_ids(m_raw[[m_cols[["id"]]]][skip])
  pair <- paste(skipped_id, code[skip], sep = "\r")
  first <- !duplicated(pair)
  ignored <- frame(list(table = rep("measurements", sum(first)),
                        id = skipped_id[first], code = code[skip][first],
                        rows = as.integer(tabulate(match(pair, pair[first]),
                                                   sum(first)))))
  kept_rows <- which(!skip)
  if (any(skip)) {
    ragged <- attr(m_raw, "ragged")
    format_attr <- attr(m_raw, "format")
    m_raw <- m_raw[kept_rows, , drop = FALSE]
    if (!is.null(ragged)) {
      ragged$row <- match(ragged$row, kept_rows)
      ragged <- ragged[!is.na(ragged$row), , drop = FALSE]
      attr(m_raw, "ragged") <- if (nrow(ragged) > 0) ragged
    }
    attr(m_raw, "format") <- format_attr
  }
  p <- read_people_roles(p_raw, p_cols, mapping, marks)
  m <- read_measurement_roles(m_raw, m_cols, mapping, marks)
  p <- drop_duplicate_rows(p, p_raw, p_cols, "people")
  m <- drop_duplicate_rows(m, m_raw, m_cols, "measurements")
  if (any(skip)) {
    m$table$row <- kept_rows[m$table$row]
    m$problems$row <- kept_rows[m$problems$row]
  }
  problems <- bind_frames(p$problems, m$problems)
  problems <- frame(lapply(as.list(problems), `[`,
                           order(problems$table != "people", problems$row)))
  format <- data.frame(
    table = c("people", "measurements"),
    source = c(fmt$people$source, fmt$measurements$source),
    delimiter = c(fmt$people$delimiter %||% NA_character_,
                  fmt$measurements$delimiter %||% NA_character_),
    encoding = c(fmt$people$encoding %||% NA_character_,
                 fmt$measurements$encoding %||% NA_character_),
    decimal_mark = unname(decimal), grouping_mark = unname(grouping),
    stringsAsFactors = FALSE)
  structure(list(people = p$table, measurements = m$table,
                 problems = problems,
                 duplicates = bind_frames(p$duplicates, m$duplicates),
                 counts = bind_frames(p$counts, m$counts),
                 columns = list(people = p_cols, measurements = m_cols),
                 format = format, marks = do.call(bind_frames, mark_rows),
                 ignored = ignored,
                 mapping = mapping),
            class = "register_data")
}

#' @rdname read_register
#' @export
print.register_data <- function(x, ...) {
  cat(sprintf("Register export: %d people, %d measurement rows\n",
              nrow(x$people), nrow(x$measurements)))
  f <- x$format
  for (i in seq_len(nrow(f))) {
    cat(sprintf("  %s: %s%s\n", f$table[i], f$source[i],
                if (is.na(f$delimiter[i])) "" else
                  sprintf(" (delimiter \"%s\", %s, decimal mark \"%s\")",
                          gsub("\t", "\\\\t", f$delimiter[i]),
                          f$encoding[i], f$decimal_mark[i])))
  }
  if (nrow(x$duplicates) > 0) {
    for (t in unique(x$duplicates$table)) {
      d <- x$duplicates[x$duplicates$table == t, ]
      cat(sprintf("  %d duplicate %s rows used once (%d people)\n",
                  sum(d$rows), t, nrow(d)))
    }
  }
  ign <- x$ignored
  if (!is.null(ign) && nrow(ign) > 0) {
    per_code <- rowsum(ign$rows, ign$code)
    cat(sprintf("  %d rows of tests the mapping ignores: %s\n", sum(ign$rows),
                paste(sprintf("%s %d", dQuote(rownames(per_code), FALSE),
                              per_code[, 1]), collapse = ", ")))
  }
  miss <- x$counts[x$counts$missing > 0, , drop = FALSE]
  if (nrow(miss) > 0) {
    cat("  missing values: ", paste(sprintf("%s %d", miss$column,
                                            miss$missing), collapse = ", "),
        "\n", sep = "")
  }
  pr <- x$problems
  cat(sprintf("  %d values refused (their rows are kept without them)\n",
              nrow(pr)))
  for (i in utils::head(seq_len(nrow(pr)), 5)) {
    cat(sprintf("    %s row %d, id %s, %s%s: %s\n", pr$table[i], pr$row[i],
                if (is.na(pr$id[i])) "missing" else dQuote(pr$id[i], FALSE),
                pr$column[i], if (is.na(pr$value[i])) "" else
                  paste0(" ", dQuote(pr$value[i], FALSE)), pr$reason[i]))
  }
  if (nrow(pr) > 5) cat(sprintf("    ... and %d more (see $problems)\n",
                                nrow(pr) - 5))
  invisible(x)
}

column_of <- function(map, role) if (role %in% names(map)) map[[role]] else
  role

# A table as a data frame of its own columns: a data frame as it is, a CSV
# file all as text, an Excel sheet with the cells' own types. The attribute
# "format" says how it was read.
read_table_input <- function(x, table, mapping, sheet) {
  if (is.data.frame(x)) {
    out <- as.data.frame(x, stringsAsFactors = FALSE, optional = TRUE)
    # A POSIXlt column is a list underneath.
    for (j in which(vapply(out, inherits, logical(1), "POSIXlt"))) {
      out[[j]] <- as.POSIXct(out[[j]])
    }
    attr(out, "format") <- list(source = "data frame")
    return(out)
  }
  if (!is.character(x) || length(x) != 1 || is.na(x)) {
    register_error(table, " must be a data frame or the path of a CSV or ",
                   "Excel file, not ", shape_text(x))
  }
  # Before anything is opened: a FIFO would block, a device fill memory.
  check_input_file(x, paste0(table, ": the file"), register_file_limit,
                   fail = register_error)
  if (grepl("\\.xlsx?$", tolower(x))) {
    return(read_excel_table(x, table, sheet))
  }
  read_csv_table(x, table, mapping)
}

read_excel_table <- function(path, table, sheet) {
  cells <- tryCatch(
    readxl::read_excel(path, sheet = sheet %||% 1L, col_types = "list",
                       .name_repair = "minimal"),
    error = function(e) register_error(table, ": the Excel file ",
                                       dQuote(path, FALSE),
                                       " cannot be read: ",
                                       conditionMessage(e)))
  if (ncol(cells) == 0) {
    which <- if (is.null(sheet)) "its first sheet" else
      paste("the sheet", dQuote(sheet, FALSE))
    register_error(table, ": the Excel file ", dQuote(path, FALSE), " has ",
                   "nothing in ", which, ": expected a header row and one ",
                   "row per record there (or name the sheet in the ",
                   "mapping's \"sheets\")")
  }
  # Each column to one type: dates where every cell is a date, otherwise
  # text (a date cell written as its ISO date, which every mapping reads).
  cols <- lapply(cells, function(col) {
    is_date <- vapply(col, function(v) inherits(v, "POSIXct"), logical(1))
    empty <- vapply(col, function(v) length(v) == 0 || all(is.na(v)),
                    logical(1))
    if (all(is_date | empty) && any(is_date)) {
      d <- rep(as.Date(NA), length(col))
      d[is_date] <- as.Date(vapply(col[is_date], function(v)
        as.numeric(own_calendar_date(v)), 0), origin = "1970-01-01")
      return(d)
    }
    vapply(col, function(v) {
      if (length(v) == 0 || all(is.na(v))) return(NA_character_)
      if (inherits(v, "POSIXct")) return(format(own_calendar_date(v)))
      cell_text(v)
    }, "")
  })
  out <- frame(stats::setNames(cols, names(cells)))
  attr(out, "format") <- list(source = paste0("Excel file ",
                                              dQuote(basename(path), FALSE)))
  out
}

# The encoding of a text file: UTF-8 when its bytes are valid UTF-8,
# windows-1252 otherwise (the usual encoding of an export that is not),
# or latin1 when it has a byte that windows-1252 leaves undefined.
detect_encoding <- function(path) {
  bytes <- readBin(path, "raw", n = min(file.size(path), 5e7))
  if (length(bytes) >= 2 && all(bytes[1:2] == as.raw(c(0xff, 0xfe)))) {
    return("UTF-16LE")
  }
  if (length(bytes) >= 2 && all(bytes[1:2] == as.raw(c(0xfe, 0xff)))) {
    return("UTF-16BE")
  }
  if (!any(bytes > as.raw(0x7f))) return("UTF-8")
  if (!any(bytes == as.raw(0)) && validUTF8(rawToChar(bytes))) return("UTF-8")
  # Five bytes are no character of windows-1252; latin1 has them all.
  if (any(bytes %in% as.raw(c(0x81, 0x8d, 0x8f, 0x90, 0x9d)))) "latin1" else
    "windows-1252"
}

# The delimiter that splits the first lines into the same number of fields
# (more than one), the most fields winning; quoted fields are skipped.
detect_delimiter <- function(lines) {
  lines <- lines[nzchar(trimws(lines))]
  lines <- gsub("\"[^\"]*\"", "\"\"", utils::head(lines, 30))
  best <- NULL
  best_fields <- 1
  for (d in c(",", ";", "\t", "|")) {
    fields <- lengths(regmatches(lines, gregexpr(d, lines, fixed = TRUE))) + 1
    if (length(fields) == 0) next
    common <- as.integer(names(which.max(table(fields))))
    if (common > best_fields && mean(fields == common) >= 0.9) {
      best <- d
      best_fields <- common
    }
  }
  best
}

read_csv_table <- function(path, table, mapping) {
  encoding <- mapping$encoding %||% detect_encoding(path)
  # The parser under readr ends R on some files: those never reach it. A
  # file in another encoding is read from its UTF-8 copy, also for its
  # delimiter.
  input <- csv_utf8_input(path, encoding)
  if (input$temporary) on.exit(unlink(input$file), add = TRUE)
  if (!is.null(input$problem)) {
    register_error(table, ": the file ", dQuote(path, FALSE),
                   " cannot be read: ", input$problem)
  }
  delimiter <- mapping$delimiter
  if (is.null(delimiter)) {
    con <- file(input$file, encoding = "UTF-8")
    lines <- tryCatch(suppressWarnings(readLines(con, n = 30)),
                      error = function(e) character(0),
                      finally = close(con))
    delimiter <- detect_delimiter(lines)
    if (is.null(delimiter)) {
      register_error(table, ": the delimiter of ", dQuote(path, FALSE),
                     " cannot be told from its first lines (none of \",\", ",
                     "\";\", tab and \"|\" splits them evenly): give it in ",
                     "the mapping's delimiter")
    }
  }
  unclosed <- csv_quote_problem(input$file, delimiter)
  if (!is.null(unclosed)) {
    register_error(table, ": the file ", dQuote(path, FALSE),
                   " cannot be read: ", unclosed)
  }
  data <- tryCatch(
    withCallingHandlers(
      readr::read_delim(input$file, delim = delimiter,
                        col_types = readr::cols(.default = readr::col_character()),
                        locale = readr::locale(encoding = input$encoding),
                        na = character(0), trim_ws = FALSE, quote = "\"",
                        progress = FALSE, show_col_types = FALSE,
                        name_repair = "minimal", lazy = FALSE),
      # Ragged rows are reported below, row by row, from problems().
      warning = function(w) invokeRestart("muffleWarning")),
    error = function(e) register_error(table, ": the file ",
                                       dQuote(path, FALSE),
                                       " cannot be read: ",
                                       conditionMessage(e)))
  issues <- readr::problems(data)
  data <- as.data.frame(data, stringsAsFactors = FALSE, optional = TRUE)
  attr(data, "ragged") <- if (nrow(issues) > 0) {
    # readr counts the header as row 1.
    data.frame(row = as.integer(issues$row) - 1L,
               reason = paste0("the line has another number of fields than ",
                               "the header (", issues$expected, ", found ",
                               issues$actual, ")"),
               stringsAsFactors = FALSE)
  }
  attr(data, "format") <- list(source = paste0("CSV file ",
                                               dQuote(basename(path), FALSE)),
                               delimiter = delimiter, encoding = encoding)
  data
}

# The roles found in a table, as role = column name; a required role
# whose column is missing stops the read.
role_columns <- function(data, map, roles, table, required) {
  cols <- stats::setNames(roles, roles)
  cols[names(map)] <- map
  present <- cols[cols %in% names(data)]
  missing <- setdiff(required, names(present))
  if (length(missing) > 0) {
    register_error(table, " has no column ", dQuote(cols[[missing[1]]], FALSE),
                   " (", missing[1], "): its columns are ",
                   name_list(dQuote(names(data), FALSE)), "; name the right ",
                   "one in the mapping's ", sub("s$", "", table),
                   "_columns, for example ", missing[1], " = \"...\"")
  }
  for (role in names(present)) {
    v <- data[[present[[role]]]]
    if (!is.atomic(v) || !is.null(dim(v)) || length(v) != nrow(data)) {
      register_error(table, " column ", dQuote(present[[role]], FALSE),
                     " (", role, ") must be a vector with one value per ",
                     "row, not ", shape_text(v))
    }
  }
  present
}

# Collects the problems of a table: add() takes the NA-or-reason vector of
# one column (NULL when the column refuses nothing, which spares a column
# of NAs per role); the result has one "; "-joined text per row.
problem_log <- function(table, ids, raw) {
  n <- length(ids)
  per_row <- rep(NA_character_, n)
  roles <- rep(NA_character_, n)
  rows <- list()
  # The counts as vectors, made a data frame once at the end: a data frame
  # per column costs more than reading a small table.
  count_column <- character(0)
  count_missing <- integer(0)
  count_refused <- integer(0)
  list(
    add = function(column, reason, value_text = NULL, missing = NULL,
                   role = column) {
      bad <- if (is.null(reason)) integer(0) else which(!is.na(reason))
      if (!is.null(missing) || length(bad) > 0) {
        count_column <<- c(count_column, column)
        count_missing <<- c(count_missing,
                            if (is.null(missing)) 0L else sum(missing))
        count_refused <<- c(count_refused, length(bad))
      }
      if (length(bad) == 0) return(invisible(NULL))
      vt <- if (is.null(value_text)) rep(NA_character_, n) else value_text
      rows[[length(rows) + 1]] <<- frame(list(
        table = rep(table, length(bad)), row = bad, id = ids[bad],
        column = rep(column, length(bad)), value = vt[bad],
        reason = reason[bad]))
      label <- if (identical(role, column)) column else
        paste0(role, " (column ", dQuote(column, FALSE), ")")
      text <- paste0(label, " ", ifelse(is.na(vt[bad]), "",
                                         paste0(dQuote(vt[bad], FALSE), " ")),
                     "refused: ", reason[bad])
      per_row[bad] <<- ifelse(is.na(per_row[bad]), text,
                              paste(per_row[bad], text, sep = "; "))
      roles[bad] <<- ifelse(is.na(roles[bad]), role,
                            paste(roles[bad], role, sep = ","))
      invisible(NULL)
    },
    per_row = function() per_row,
    roles = function() roles,
    problems = function() {
      if (length(rows) == 0) {
        return(frame(list(table = character(0), row = integer(0),
                          id = character(0), column = character(0),
                          value = character(0), reason = character(0))))
      }
      do.call(bind_frames, rows)
    },
    counts = function() {
      frame(list(table = rep(table, length(count_column)),
                 column = count_column, missing = count_missing,
                 refused = count_refused))
    })
}

read_people_roles <- function(raw, cols, mapping, marks) {
  col <- function(role) raw[[cols[[role]]]]
  ids <- normalise_ids(col("id"))
  log <- problem_log("people", ids, raw)
  ragged <- attr(raw, "ragged")
  if (!is.null(ragged)) {
    reason <- rep(NA_character_, nrow(raw))
    reason[ragged$row] <- ragged$reason
    log$add("line", reason)
  }
  log$add("id", NULL, missing = is.na(ids))
  out <- list(id = ids)
  partial_roles <- c("arrival", "last_negative")
  for (role in c("first_positive", "birth_date", "arrival", "last_negative",
                 "treatment_start", "infection_date_true")) {
    if (!(role %in% names(cols))) next
    x <- col(role)
    d <- parse_date_column(x, mapping$date_formats,
                           mapping$partial_date_formats,
                           mapping$missing_values,
                           partial = role %in% partial_roles, column = role,
                           year_pivot = mapping$year_pivot)
    log$add(cols[[role]], d$problem, cell_text(x),
            missing = is.na(d$start) & is.na(d$problem), role = role)
    out[[role]] <- d$start
    if (role %in% partial_roles) out[[paste0(role, "_end")]] <- d$end
  }
  if ("age" %in% names(cols)) {
    a <- parse_number_column(col("age"), mapping$missing_values,
                             marks$age$decimal, marks$age$grouping,
                             what = "a number of years")
    a$problem <- mark_refusal_note(a$problem, col("age"), marks$age)
    log$add(cols[["age"]], a$problem, cell_text(col("age")),
            missing = a$missing, role = "age")
    out$age <- a$value
  }
  for (role in intersect(mapping_level_roles, names(cols))) {
    v <- recode_levels(col(role), mapping$levels[[role]] %||% character(0),
                       mapping$unknown_levels, mapping$missing_values)
    log$add(cols[[role]], NULL, missing = is.na(v))
    out[[role]] <- v
  }
  order <- c("id", "first_positive", "birth_date", "age", "gender", "region",
             "transmission", "arrival", "arrival_end", "last_negative",
             "last_negative_end", "treatment_start", "infection_date_true")
  out <- out[intersect(order, names(out))]
  out$row <- seq_len(nrow(raw))
  out$problem <- log$per_row()
  out$refused <- log$roles()
  list(table = frame(out), problems = log$problems(), counts = log$counts())
}

read_measurement_roles <- function(raw, cols, mapping, marks) {
  col <- function(role) raw[[cols[[role]]]]
  n <- nrow(raw)
  ids <- normalise_ids(col("id"))
  log <- problem_log("measurements", ids, raw)
  ragged <- attr(raw, "ragged")
  if (!is.null(ragged)) {
    reason <- rep(NA_character_, n)
    reason[ragged$row] <- ragged$reason
    log$add("line", reason)
  }
  log$add("id", NULL, missing = is.na(ids))
  d <- parse_date_column(col("date"), mapping$date_formats, character(0),
                         mapping$missing_values, column = "date",
                         year_pivot = mapping$year_pivot)
  log$add(cols[["date"]], d$problem, cell_text(col("date")),
          missing = is.na(d$start) & is.na(d$problem))

  # A register has few marker codes: each distinct one is trimmed and
  # looked up once, and the rows take their code's answer.
  code <- cell_text(col("marker"))
  codes <- unique(code)
  at <- match(code, codes)
  codes <- trimws(codes)
  key <- token_key(codes)
  code_marker <- rep(NA_character_, length(codes))
  code_marker[key %in% token_key(mapping$markers$cd4)] <- "cd4"
  code_marker[key %in% token_key(mapping$markers$vl)] <- "vl"
  more <- setdiff(names(mapping$markers), c("cd4", "vl", "ignore"))
  for (mk in more) code_marker[key %in% token_key(mapping$markers[[mk]])] <- mk
  code_missing <- is.na(codes) | key %in% token_key(mapping$missing_values)
  code <- codes[at]
  marker <- code_marker[at]
  code_missing <- code_missing[at]
  reason <- rep(NA_character_, n)
  reason[is.na(marker) & !code_missing] <- paste0(
    "not a marker code of the mapping (",
    paste(vapply(setdiff(names(mapping$markers), "ignore"), function(k)
      paste0(k, ": ", name_list(dQuote(mapping$markers[[k]], FALSE))),
      character(1)), collapse = "; "), "); the code of another ",
    "test goes in markers$ignore")
  log$add(cols[["marker"]], reason, code, missing = code_missing)

  lab <- parse_lab_values(col("value"), mapping$below_limit_values,
                          mapping$missing_values, marks$value$decimal,
                          marks$value$grouping)
  lab$problem <- mark_refusal_note(lab$problem, col("value"), marks$value)
  log$add(cols[["value"]], lab$problem, cell_text(col("value")),
          missing = lab$missing)
  # A limit written in the value ("<1.7" of log10 copies/mL) is in the
  # row's unit; the limit column is in copies/mL.
  limit <- lab$limit
  written_limit <- !is.na(limit)
  if ("detection_limit" %in% names(cols)) {
    dl <- parse_number_column(col("detection_limit"), mapping$missing_values,
                              marks$detection_limit$decimal,
                              marks$detection_limit$grouping,
                              what = "a detection limit (copies/mL)")
    dl$problem <- mark_refusal_note(dl$problem, col("detection_limit"),
                                    marks$detection_limit)
    dl_bad <- !is.na(dl$value) & !(dl$value > 0)
    dl$problem[dl_bad] <- paste0("a detection limit of ",
                                 format(dl$value[dl_bad]),
                                 ": expected a positive number of copies/mL")
    log$add(cols[["detection_limit"]], dl$problem,
            cell_text(col("detection_limit")), missing = dl$missing)
    dl$value[dl_bad] <- NA_real_
    # The limit written in the value ("<20") is the one that applies.
    limit[is.na(limit)] <- dl$value[is.na(limit)]
  }
  below <- lab$below
  if ("below_limit" %in% names(cols)) {
    flag <- parse_flag_column(col("below_limit"), mapping$flag_values,
                              mapping$missing_values, cols[["below_limit"]])
    below <- below | flag %in% TRUE
  }

  # Units: each row's own, or the mapping's default for its marker.
  unit <- c(mapping$default_units$cd4,
            mapping$default_units$vl)[match(marker, c("cd4", "vl"))]
  for (mk in more) {
    unit[which(marker == mk)] <- mapping$default_units[[mk]] %||% "ODn"
  }
  if ("unit" %in% names(cols)) {
    utxt <- trimws(cell_text(col("unit")))
    given <- !is.na(utxt) & !(token_key(utxt) %in%
                                token_key(mapping$missing_values))
    known <- c(stats::setNames(unlist(known_units), unlist(known_units)),
               stats::setNames(more_marker_units, more_marker_units),
               mapping$units)
    at <- match(token_key(utxt), token_key(names(known)))
    std <- unname(known[at])
    reason <- rep(NA_character_, n)
    reason[given & is.na(std)] <- paste0(
      "not a unit of the mapping (", name_list(dQuote(names(known), FALSE)),
      ")")
    fits <- logical(n)
    for (mk in names(known_units)) {
      of <- which(marker == mk)
      fits[of] <- std[of] %in% known_units[[mk]]
    }
    of_more <- which(marker %in% more)
    fits[of_more] <- std[of_more] %in% more_marker_units
    wrong <- given & !is.na(std) & !is.na(marker) & !fits
    reason[wrong] <- ifelse(
      marker[wrong] %in% more,
      paste0("a unit of CD4 counts or viral loads, but the marker is ",
             marker[wrong]),
      paste0(ifelse(std[wrong] %in% more_marker_units,
                    "a unit of another marker",
                    paste("a unit of", ifelse(marker[wrong] == "cd4",
                                              "viral loads", "CD4 counts"))),
             ", but the marker is ",
             ifelse(marker[wrong] == "cd4", "a CD4 count", "a viral load")))
    log$add(cols[["unit"]], reason, utxt)
    unit[given & !is.na(std)] <- std[given & !is.na(std)]
    unit[!is.na(reason)] <- NA_character_
  }
  value <- lab$value
  # Only the rows in another unit are touched; a row without a unit has
  # no value.
  convert <- function(v, u) {
    at <- which(u == "10^9/L")
    v[at] <- v[at] * 1000
    at <- which(u == "log10 copies/mL")
    v[at] <- 10^v[at]
    v[is.na(u)] <- NA_real_
    v
  }
  # An ambiguity is kept in percent: one declared as a fraction whose value
  # only a percentage can have (or the reverse) is refused, naming both.
  more_reason <- more_marker_unit_reasons(value, unit, marker)
  if (any(!is.na(more_reason))) {
    log$add(cols[["value"]], more_reason, cell_text(col("value")))
  }
  value[which(unit == "fraction")] <- 100 * value[which(unit == "fraction")]
  value <- convert(value, unit)
  limit[written_limit] <- convert(limit[written_limit], unit[written_limit])
  # "<0" in a value: a limit no assay has.
  bad_limit <- !is.na(limit) & !(limit > 0)
  reason <- rep(NA_character_, n)
  reason[bad_limit] <- paste0("a detection limit of ", format(limit[bad_limit]),
                              ": expected a positive number of copies/mL")
  if (any(bad_limit)) log$add(cols[["value"]], reason, cell_text(col("value")))
  # A refused cell makes the row unusable: its value goes, its reason stays.
  problem <- log$per_row()
  refused <- !is.na(problem)
  value[refused] <- NA_real_
  limit[bad_limit] <- NA_real_
  out <- list(id = ids, date = d$start, marker = marker, value = value,
              below_limit = below & !refused,
              detection_limit = limit,
              above_limit = lab$above & !refused, row = seq_len(n),
              problem = problem)
  list(table = frame(out), problems = log$problems(), counts = log$counts())
}

# The reason a value of a marker beside CD4 and viral load does not fit its
# declared unit: a fraction above 0.1 (no sequence has a tenth of its calls
# ambiguous: it is a percentage), a positive percentage below one call in
# 3,000 nucleotides (it is a fraction), a negative value; NA otherwise.
more_marker_unit_reasons <- function(value, unit, marker) {
  reason <- rep(NA_character_, length(value))
  yes <- function(x) x %in% TRUE
  frac <- yes(unit == "fraction" & value > 0.1)
  reason[frac] <- sprintf(paste0(
    "%s value %s is declared a fraction but is above 0.1 (10%% of the calls ",
    "ambiguous), as only a percentage is; is the unit percent?"),
    marker[frac], format(value[frac]))
  pct <- yes(unit == "percent" & value > 0 & value < 100 / 3000)
  reason[pct] <- sprintf(paste0(
    "%s value %s is declared a percentage but is below one ambiguous call ",
    "in 3000 nucleotides (0.033%%), as only a fraction is; is the unit ",
    "fraction?"), marker[pct], format(value[pct]))
  neg <- yes(unit %in% more_marker_units & value < 0 &
               unit != "ODn")
  reason[neg] <- sprintf("%s value %s is negative; an ambiguity is at least 0",
                         marker[neg], format(value[neg]))
  reason
}

# Rows whose mapped cells repeat an earlier row exactly are dropped and
# counted per id.
drop_duplicate_rows <- function(parsed, raw, cols, table) {
  dup <- duplicated_rows(lapply(unname(cols), function(c) raw[[c]]))
  tab <- parsed$table
  if (!any(dup)) {
    parsed$duplicates <- frame(list(table = character(0), id = character(0),
                                    rows = integer(0)))
    return(parsed)
  }
  counts <- table(tab$id[dup], useNA = "ifany")
  parsed$duplicates <- data.frame(table = table, id = names(counts),
                                  rows = as.integer(counts),
                                  stringsAsFactors = FALSE)
  parsed$table <- frame(lapply(as.list(tab), `[`, !dup))
  parsed$problems <- parsed$problems[!(parsed$problems$row %in% which(dup)), ,
                                     drop = FALSE]
  parsed
}

# TRUE for each row whose cells all repeat an earlier row's, as
# duplicated() of a data frame (which pastes row by row) would say, with
# NA, NaN and "NA" told apart. The rows are hashed in native code
# (_zentrovaKit_DuplicateRows); sorted_duplicated_rows() is the same
# answer by a sort, for texts marked as bytes (which have no UTF-8 form to
# compare) and as the reference in the tests.
duplicated_rows <- function(columns) {
  columns <- lapply(unname(columns), plain_cells)
  n <- if (length(columns) > 0) length(columns[[1]]) else 0L
  if (n < 2) return(logical(n))
  out <- native_duplicate_rows(columns)
  if (is.null(out)) sorted_duplicated_rows(columns) else out
}

# A column's cells as the duplicate search compares them.
plain_cells <- function(x) {
  if (inherits(x, "POSIXlt")) x <- as.POSIXct(x)
  if (is.factor(x)) x <- as.integer(x)
  # The radix sort takes no complex or raw vectors: their texts compare
  # as duplicated() compares them.
  if (!is.atomic(x) || is.complex(x) || is.raw(x)) x <- cell_text(x)
  # The same text in two encodings is the same cell (and, in UTF-8, the
  # same string).
  if (is.character(x)) x <- enc2utf8(x)
  unclass(x)
}

# The rows are ordered by all the columns at once (a stable radix sort, so
# equal rows stay in their order), and a row repeats an earlier one when
# it equals the row before it in that order in every column; after each
# column only the rows still equal go on.
sorted_duplicated_rows <- function(columns) {
  columns <- lapply(unname(columns), plain_cells)
  # NaN and NA sort together: a column of both gets a second key.
  nan <- lapply(columns, function(x) {
    if (is.double(x) && anyNA(x) && any(is.nan(x))) is.nan(x)
  })
  columns <- c(columns, nan[!vapply(nan, is.null, logical(1))])
  n <- if (length(columns) > 0) length(columns[[1]]) else 0L
  if (n < 2) return(logical(n))
  o <- do.call(order, c(columns, list(method = "radix")))
  # at: positions in the order whose row equals the row before, so far.
  at <- seq.int(2L, n)
  for (x in columns) {
    if (length(at) == 0) break
    x <- x[o]
    a <- x[at]
    b <- x[at - 1L]
    na_a <- is.na(a)
    na_b <- is.na(b)
    at <- at[(!na_a & !na_b & a == b) | (na_a & na_b)]
  }
  out <- logical(n)
  out[o[at]] <- TRUE
  out
}

# Data frames of the same columns, one below the other (rbind() of data
# frames costs more than reading a small table).
bind_frames <- function(...) {
  frames <- list(...)
  columns <- names(frames[[1]])
  frame(stats::setNames(lapply(columns, function(col) {
    unlist(lapply(frames, `[[`, col), use.names = FALSE)
  }), columns))
}

# The most a register's CSV or Excel file may hold.
register_file_limit <- 2^32

# Reads a small text file whole, refusing what is not a regular file (a
# FIFO would block for ever) or is larger than max_bytes.
read_small_text <- function(file, where, max_bytes) {
  if (!is.character(file) || length(file) != 1 || is.na(file)) {
    zk_error("mapping", "file must be a single path, not ", shape_text(file))
  }
  check_input_file(file, "the mapping file", max_bytes,
                   fail = function(...) zk_error("mapping", ...))
  paste(readLines(file, warn = FALSE, encoding = "UTF-8"), collapse = "\n")
}

