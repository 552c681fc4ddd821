# The app's and the command line's intake: an uploaded people or
# measurements file read as text, and the column mapping that turns it into
# the two standard tables of register_subjects().

# Reads a CSV, TSV or Excel file with every cell as text, so that nothing is
# guessed (a leading zero of an id, a "<50") and the mapping decides each
# column's meaning. `label` names the file in messages ("people file
# \"cases.csv\"") since an upload's own path is a temporary name. An
# unreadable file is an input error that says what was expected.
app_read_table <- function(path, label, name = basename(path)) {
  what <- sprintf("%s %s", label, dQuote(name, FALSE))
  if (!is.character(path) || length(path) != 1 || !file.exists(path)) {
    input_error("the ", what, " does not exist")
  }
  if (file.info(path)$size == 0) {
    input_error("the ", what, " is empty: expected a CSV or Excel file with ",
                "a header row and one row per record")
  }
  ext <- tolower(tools::file_ext(name))
  data <- if (ext %in% c("xlsx", "xls")) {
    if (!requireNamespace("readxl", quietly = TRUE)) {
      input_error("the ", what, " is an Excel file and reading it needs ",
                  "the package readxl: install.packages(\"readxl\"), or ",
                  "save the sheet as CSV")
    }
    tryCatch(as.data.frame(readxl::read_excel(path, col_types = "text",
                                              .name_repair = "minimal")),
             error = function(e) {
               input_error("the ", what, " could not be read as an Excel ",
                           "workbook (", conditionMessage(e), ")")
             })
  } else {
    app_read_delimited(path, what)
  }
  names(data) <- trimws(names(data))
  if (ncol(data) < 2 || any(!nzchar(names(data)))) {
    input_error("the ", what, " has ", ncol(data), " column",
                if (ncol(data) == 1) "" else "s", " (",
                name_list(names(data), 6), "): expected a header row with ",
                "one name per column, separated by commas, semicolons or ",
                "tabs")
  }
  if (anyDuplicated(names(data))) {
    input_error("the ", what, " has the column name ",
                dQuote(names(data)[duplicated(names(data))][1], FALSE),
                " twice: every column needs its own name")
  }
  if (nrow(data) == 0) {
    input_error("the ", what, " has a header but no rows")
  }
  data[] <- lapply(data, function(v) {
    v <- trimws(as.character(v))
    v[v %in% c("", "NA")] <- NA_character_
    v
  })
  data
}

# The delimiter is the one of comma, semicolon and tab that the header line
# holds most often; the file is read as UTF-8 text, a byte-order mark
# dropped.
app_read_delimited <- function(path, what) {
  first <- tryCatch(readLines(path, n = 1, warn = FALSE, encoding = "UTF-8"),
                    error = function(e) character())
  if (length(first) == 0) input_error("the ", what, " has no header line")
  if (!validUTF8(first) || grepl("\\x00", first, useBytes = TRUE)) {
    input_error("the ", what, " is not a text file in UTF-8 (is it a ",
                "spreadsheet saved in another format?): expected CSV or ",
                "Excel (.xlsx)")
  }
  counts <- vapply(c(",", ";", "\t"), function(d) {
    lengths(regmatches(first, gregexpr(d, first, fixed = TRUE)))
  }, integer(1))
  sep <- names(counts)[which.max(counts)]
  tryCatch(
    utils::read.table(path, header = TRUE, sep = sep, quote = "\"",
                      colClasses = "character", na.strings = character(),
                      check.names = FALSE, strip.white = TRUE,
                      comment.char = "", fill = FALSE, encoding = "UTF-8",
                      fileEncoding = "UTF-8-BOM", blank.lines.skip = TRUE),
    error = function(e) {
      input_error("the ", what, " could not be read as a table separated ",
                  "by ", c(`,` = "commas", `;` = "semicolons",
                           `\t` = "tabs")[[sep]], ": ",
                  conditionMessage(e))
    },
    warning = function(w) {
      input_error("the ", what, " could not be read as a table separated ",
                  "by ", c(`,` = "commas", `;` = "semicolons",
                           `\t` = "tabs")[[sep]], ": ",
                  conditionMessage(w))
    })
}

# The roles the mapping can give a column, with their labels in the app.
app_people_roles <- c(
  id = "Person id", first_positive = "First positive test (date)",
  birth_date = "Birth date", age = "Age at the first positive test (years)",
  gender = "Gender", region = "Region of origin",
  transmission = "Transmission group", arrival = "Arrival in the country (date)",
  last_negative = "Last negative test (date)",
  treatment_start = "Start of treatment (date)",
  infection_date_true = "True infection date (simulated data only)")
app_measurement_roles <- c(
  id = "Person id", date = "Date of the measurement",
  marker = "Marker (CD4 or viral load)", value = "Value",
  below_limit = "Below the detection limit (TRUE/FALSE)",
  detection_limit = "Detection limit (copies/mL)")
app_date_roles <- c("first_positive", "birth_date", "arrival",
                    "last_negative", "treatment_start",
                    "infection_date_true", "date")
app_date_formats <- c("ISO, 2019-03-14" = "%Y-%m-%d",
                      "day/month/year, 14/03/2019" = "%d/%m/%Y",
                      "day.month.year, 14.03.2019" = "%d.%m.%Y",
                      "month/day/year, 03/14/2019" = "%m/%d/%Y",
                      "yyyymmdd, 20190314" = "%Y%m%d")

# A mapping: which column plays each role, the date format of each table,
# how the levels of the categorical columns recode to the model's levels,
# the codes of the two markers and the laboratory tokens that mean "below
# the detection limit". app_default_mapping() guesses the columns by name.
app_default_mapping <- function(people, measurements) {
  guess <- function(roles, columns) {
    low <- tolower(columns)
    out <- vapply(names(roles), function(r) {
      hit <- columns[low == r]
      if (length(hit)) hit[1] else NA_character_
    }, character(1))
    out[!is.na(out)]
  }
  markers <- unique(stats::na.omit(measurements[[guess(
    app_measurement_roles, names(measurements))["marker"]]]))
  list(people_columns = guess(app_people_roles, names(people)),
       measurement_columns = guess(app_measurement_roles, names(measurements)),
       people_date_format = "%Y-%m-%d",
       measurement_date_format = "%Y-%m-%d",
       levels = list(),
       markers = c(cd4 = "cd4", vl = "vl"),
       below_limit_tokens = c("TND", "not detected", "undetectable"),
       vl_detection_limit = 50)
}

# The two standard tables (the roles as column names) from the tables as
# read and a mapping. Dates that fit the table's format become Dates; one
# that does not is kept as its text, so that the register rules refuse that
# person naming the value rather than treating it as missing. Levels are
# recoded; a value matching a below-limit token becomes "<limit".
app_apply_mapping <- function(people, measurements, mapping) {
  take <- function(data, columns, roles, fmt, table) {
    columns <- columns[!is.na(columns) & nzchar(columns)]
    absent <- setdiff(columns, names(data))
    if (length(absent)) {
      register_error("the ", table, " table has no column ",
                     dQuote(absent[1], FALSE), " (mapped to ",
                     names(columns)[match(absent[1], columns)], "): its ",
                     "columns are ", name_list(names(data), 12))
    }
    out <- lapply(names(columns), function(role) {
      v <- data[[columns[[role]]]]
      if (role %in% app_date_roles) v <- app_parse_dates(v, fmt)
      if (role == "age" || role == "detection_limit") {
        v <- app_numbers(v)
      }
      if (role == "below_limit" && is.character(v)) {
        low <- tolower(trimws(v))
        v <- ifelse(low %in% c("true", "t", "yes", "y", "1"), TRUE,
                    ifelse(low %in% c("false", "f", "no", "n", "0"), FALSE,
                           NA))
      }
      v
    })
    names(out) <- names(columns)
    as.data.frame(out, stringsAsFactors = FALSE, optional = TRUE)
  }
  p <- take(people, mapping$people_columns, app_people_roles,
            mapping$people_date_format, "people")
  m <- take(measurements, mapping$measurement_columns, app_measurement_roles,
            mapping$measurement_date_format, "measurements")
  for (role in names(mapping$levels)) {
    rec <- mapping$levels[[role]]
    if (!role %in% names(p) || length(rec) == 0) next
    v <- as.character(p[[role]])
    hit <- v %in% names(rec)
    v[hit] <- unname(rec[v[hit]])
    p[[role]] <- v
  }
  tokens <- tolower(trimws(mapping$below_limit_tokens))
  tokens <- tokens[nzchar(tokens)]
  if ("value" %in% names(m) && length(tokens) && is.character(m$value)) {
    hit <- tolower(m$value) %in% tokens
    m$value[hit] <- paste0("<", format(mapping$vl_detection_limit))
  }
  list(people = p, measurements = m)
}

# Dates in the given format as Dates; text that does not fit stays text
# (the register then names it), and a column that is already a Date is
# left alone.
app_parse_dates <- function(x, fmt) {
  if (inherits(x, "Date") || all(is.na(x))) return(x)
  if (inherits(x, "POSIXt")) return(as.Date(format(x, "%Y-%m-%d")))
  txt <- as.character(x)
  d <- as.Date(txt, format = fmt, optional = TRUE)
  if (all(is.na(d) == is.na(txt))) return(d)
  out <- format(d, "%Y-%m-%d")
  out[is.na(d)] <- txt[is.na(d)]
  out
}

# Numbers from text; a value that is not one stays text for the register
# to name.
app_numbers <- function(x) {
  if (is.numeric(x)) return(x)
  v <- suppressWarnings(as.numeric(x))
  if (all(is.na(v) == is.na(x))) v else x
}
