# The app's and the command line's intake: an uploaded people or
# measurements file read as the register reader reads it, with messages
# that name the file as the person knows it, and the labels of the roles a
# column can play.

# Reads a CSV (or other delimited text) or Excel file as read_register()
# reads it, every CSV cell as text, for the previews and the choice of
# columns. `name` is the file's name as the person knows it: an upload's
# own path is a temporary name, replaced by it in the messages. An
# unreadable file is an input error that says what was expected.
app_read_table <- function(path, label, name = basename(path),
                           mapping = register_mapping()) {
  what <- sprintf("%s %s", label, dQuote(name, FALSE))
  if (!is.character(path) || length(path) != 1 || !file.exists(path)) {
    input_error("the ", what, " does not exist")
  }
  if (file.info(path)$size == 0) {
    input_error("the ", what, " is empty: expected a CSV or Excel file with ",
                "a header row and one row per record")
  }
  excel <- grepl("\\.xlsx?$", tolower(path))
  if (!excel) {
    head <- readBin(path, "raw", n = 4096)
    if (any(head == as.raw(0)) &&
        !(length(head) >= 2 && (all(head[1:2] == as.raw(c(0xff, 0xfe))) ||
                                all(head[1:2] == as.raw(c(0xfe, 0xff)))))) {
      input_error("the ", what, " is not a text file (is it a picture, or ",
                  "a spreadsheet in another format?): expected CSV or ",
                  "Excel (.xlsx)")
    }
  }
  data <- tryCatch(
    read_table_input(path, label, mapping,
                     if (grepl("^people", label)) mapping$sheets$people else
                       mapping$sheets$measurements),
    error = function(e) {
      input_error("the ", what, " could not be read",
                  if (excel) " as an Excel workbook", ": ",
                  gsub(path, name, conditionMessage(e), fixed = TRUE))
    })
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
  data
}

# read_register() on the app's inputs (paths of uploads or data frames),
# with the uploads' temporary paths replaced by their names in messages.
app_read_register <- function(people, measurements, mapping, names) {
  tryCatch(read_register(people, measurements, mapping), error = function(e) {
    msg <- conditionMessage(e)
    for (k in c("people", "measurements")) {
      src <- list(people = people, measurements = measurements)[[k]]
      if (is.character(src)) {
        msg <- gsub(src, names[[k]], msg, fixed = TRUE)
        msg <- gsub(basename(src), names[[k]], msg, fixed = TRUE)
      }
    }
    zk_error("register", msg)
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
  marker = "Marker (CD4 or viral load)", value = "Result",
  unit = "Unit of the result",
  below_limit = "Below the detection limit (yes/no)",
  detection_limit = "Detection limit (copies/mL)")
app_date_formats <- c("ISO, 2019-03-14" = "%Y-%m-%d",
                      "day/month/year, 14/03/2019" = "%d/%m/%Y",
                      "day.month.year, 14.03.2019" = "%d.%m.%Y",
                      "day-month-year, 14-03-2019" = "%d-%m-%Y",
                      "month/day/year, 03/14/2019" = "%m/%d/%Y",
                      "yyyymmdd, 20190314" = "%Y%m%d",
                      "with a time, 2019-03-14 10:30:00" = "%Y-%m-%d %H:%M:%S")

# Examples of dates written in strptime formats, as a person reads them:
# "%d/%m/%Y" is "14/03/2019".
app_format_example <- function(x) {
  parts <- c(Y = "2019", y = "19", m = "03", d = "14", H = "10", M = "30",
             S = "00", b = "Mar", B = "March", e = "14", j = "073")
  for (k in names(parts)) x <- gsub(paste0("%", k), parts[[k]], x, fixed = TRUE)
  x
}

# What the person still has to choose before the export can be read, as one
# plain prompt ("" when nothing is missing): the columns the reader needs
# and the codes of each marker.
app_missing_choices <- function(people, measurements, cd4_codes, vl_codes) {
  need <- character()
  for (r in setdiff(c("id", "first_positive"), names(people))) {
    need <- c(need, paste(tolower(app_people_roles[[r]]), "(people file)"))
  }
  if (!any(c("birth_date", "age") %in% names(people))) {
    need <- c(need, "birth date or age (people file)")
  }
  for (r in setdiff(c("id", "date", "marker", "value"), names(measurements))) {
    need <- c(need, paste(tolower(app_measurement_roles[[r]]),
                          "(measurements file)"))
  }
  msg <- if (length(need)) paste0("Choose the column of the ",
                                  paste(need, collapse = "; the "), ".")
  if ("marker" %in% names(measurements) && !length(c(cd4_codes, vl_codes))) {
    msg <- paste(c(msg, "Choose the codes of CD4 counts or of viral loads (Laboratory)."),
                 collapse = " ")
  }
  msg %||% character()
}
