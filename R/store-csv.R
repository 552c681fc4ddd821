# The CSV file for people: a header on the first line and one line per
# row, which read.csv() and spreadsheet programs open as they are, with the
# text cells a spreadsheet would run as a formula neutralised. The one
# writer of every table of estimates the package, the command line and the
# app give a person.

# A spreadsheet program takes a cell that starts with =, +, -, @, a tab or
# a carriage return for a formula, and may run it. As the CSV-injection
# guidance recommends, such a text cell gets a leading ' (spreadsheets then
# show it as text) and is quoted; a text that is a plain number ("-5",
# "+1.5e3") is left as it is, since a spreadsheet reads it as that number
# and runs nothing. A text that starts with ' before one of those
# characters gets one more ', so that removing one leading ' from the cells
# that match `csv_escaped` gives every text back exactly.
csv_formula_start <- "^'*[-=+@\t\r]"
csv_escaped <- "^'+[-=+@\t\r]"
csv_plain_number <- "^[-+]?[0-9]+([.][0-9]*)?([eE][-+]?[0-9]+)?$"

csv_safe_text <- function(v) {
  hit <- !is.na(v) & grepl(csv_formula_start, v, perl = TRUE) &
    !grepl(csv_plain_number, v, perl = TRUE)
  v[hit] <- paste0("'", v[hit])
  v
}

csv_text_back <- function(v) {
  hit <- !is.na(v) & grepl(csv_escaped, v, perl = TRUE)
  v[hit] <- substring(v[hit], 2)
  v
}

# The lines of a table as CSV: the header, then one line per row. Text is
# quoted (doubled quotes inside) and neutralised as above; a missing value
# is `na` unquoted (NA, or an empty cell for tables read only by people);
# numbers have the digits that identify them (a
# negative number in a column of numbers is a number, never formula text,
# and is written as it is); dates are ISO dates; logicals TRUE or FALSE.
csv_table_lines <- function(frame, na = "NA") {
  quote <- function(v) paste0("\"", gsub("\"", "\"\"", v, fixed = TRUE), "\"")
  fields <- lapply(frame, function(v) {
    if (is.factor(v)) v <- as.character(v)
    if (inherits(v, "Date")) v <- format(v, "%Y-%m-%d")
    if (is.character(v)) {
      out <- quote(csv_safe_text(enc2utf8(v)))
    } else if (is.double(v)) {
      out <- exact_number_text(v)
      out[is.na(v) & !is.nan(v)] <- na
      return(out)
    } else {
      out <- as.character(v)
    }
    out[is.na(v)] <- na
    out
  })
  c(paste(quote(csv_safe_text(names(frame))), collapse = ","),
    if (nrow(frame) > 0) do.call(paste, c(unname(fields), sep = ",")))
}
