# How a register export maps onto the register's roles: columns, codes, formats and tokens, kept in a small JSON file.

#' How a register export is read: the mapping
#'
#' A register exported from a surveillance system names its columns, codes
#' its categories and writes its dates and laboratory results in its own
#' way. A mapping says, once, how to read it: which column is which role,
#' how levels recode, the date formats, the marker codes and units, the
#' laboratory tokens and the text values of flags. [read_register()] reads
#' the two tables with it. A mapping is written to and read from a small
#' JSON file ([write_register_mapping()], [read_register_mapping()]) that a
#' colleague edits once and reuses every quarter; [write_mapping_template()]
#' writes a commented starting point.
#'
#' @section Roles: The roles of `people_columns` are `id`,
#'   `first_positive`, `birth_date`, `age`, `gender`, `region`,
#'   `transmission`, `arrival`, `last_negative`, `treatment_start` and
#'   `infection_date_true`; those of `measurement_columns` are `id`, `date`,
#'   `marker`, `value`, `below_limit`, `detection_limit` and `unit` (see
#'   [register_subjects()] for their meaning). Roles not given keep their
#'   default column names (the role's own name); a column that is not in
#'   the table is simply not used, and [read_register()] reports which
#'   roles it found.
#'
#' @section Dates: Each text date must fit exactly one of `date_formats`
#'   (the format codes of [strptime()]: `%Y`, `%y`, `%m`, `%d`, `%b`, `%B`,
#'   `%H`, `%M`, `%S`; a time of day is allowed and ignored), or the ISO
#'   form `"2019-03-14"`, which is always accepted. A two-digit year (`%y`)
#'   needs `year_pivot`: the first year of the hundred that such years fall
#'   in (with 1930, `"29"` is 2029 and `"30"` is 1930); without it the
#'   mapping is refused, as strptime()'s own cut-off (1969 to 2068) would
#'   put a birth year of `"65"` in 2065. Three named formats read what
#'   strptime() cannot: `"excel1900"` and `"excel1904"`, Excel's serial day
#'   numbers as a CSV export writes them (`"43538"` is 2019-03-14 in the
#'   1900 system, which counts the day 1900-02-29 that never was: the
#'   serial 60 is refused; the 1904 system counts from 1904-01-01; five
#'   digits or more, a fraction of a day ignored), and `"iso8601"`,
#'   timestamps with a UTC offset or `Z` (`"2019-03-14T23:30:00-05:00"`,
#'   `"2019-03-14 08:00Z"`), taken at the date they are written with (the
#'   day where the sample was taken), whatever the offset. A text that fits none is
#'   refused, and so is one that two formats read as different days
#'   (`"03/04/2017"` under both `"%d/%m/%Y"` and `"%m/%d/%Y"`). The
#'   arrival and the last negative test may also be partial, fitting one of
#'   `partial_date_formats` (a year, `"%Y"`, or a year and month, such as
#'   `"%m/%Y"`): they are read as the interval of days they cover.
#'
#' @section Laboratory values: A `value` is a number (with the mapping's
#'   decimal and grouping marks: `"45,000"` is 45000 with the marks `"."`
#'   and `","`), empty or one of `missing_values` (missing, counted), `"<"`
#'   or `"<="` followed by a number (below the detection limit written in
#'   it: `"<20"` has the limit 20), one of `below_limit_values` (below the
#'   limit of the `detection_limit` column, or of the register default
#'   when that is empty) or `">"` followed by a number (above the upper
#'   limit of the assay: kept at that number and flagged). Tokens are
#'   compared without regard to case or repeated spaces.
#'
#' @param people_columns,measurement_columns Named character vectors (or
#'   lists): role = column name, for example `c(id = "PatientID",
#'   first_positive = "HIV_diagnosis")`.
#' @param date_formats Character vector of the formats of full dates.
#' @param partial_date_formats Formats of partial dates (arrival, last
#'   negative test): without a day (`"%m/%Y"`) or without month and day
#'   (`"%Y"`).
#' @param levels A named list with one element per categorical covariate
#'   (`gender`, `region`, `transmission`): a named character vector (or
#'   list) from the export's text to the model's level, such as `c(M =
#'   "Male", F = "Female")`. A text that is already a level of the model
#'   needs no entry.
#' @param unknown_levels Texts of a categorical covariate that mean
#'   "unknown" (read as `NA`).
#' @param markers A list with elements `cd4` and `vl`: the codes of the
#'   `marker` column for CD4 counts and viral loads; optionally
#'   `ignore`: the codes of other tests in the table (such as `"CD4 %"`),
#'   whose rows are not read and are counted apart (`$ignored` of
#'   [read_register()]), not as refused; and, for markers beside CD4 and
#'   viral load, one element per marker named as in the [marker_model()]
#'   (such as `odn = c("LAg", "LAg-Avidity")` or `ambiguity = "AMB"`).
#'   [read_register()] reads their values as it reads the others (see
#'   [register_marker_values()] for the rules that apply to them).
#' @param units A named character vector (or list) from the unit texts of
#'   the export to the units the package knows: `"cells/uL"` and `"10^9/L"`
#'   for CD4 counts, `"copies/mL"` and `"log10 copies/mL"` for viral loads,
#'   `"ODn"`, `"fraction"` and `"percent"` for the markers beside them (those
#'   texts need no entry), for example `c("%" = "percent")`.
#' @param default_units The units of the values where there is no `unit`
#'   column or it is empty: a list with elements `cd4` and `vl`, and one
#'   for each marker beside them that `markers` names: `"ODn"` (a recency
#'   assay's normalised optical density, unitless), `"fraction"` or
#'   `"percent"` (a sequence's ambiguous calls); a marker without one is
#'   read as given (`"ODn"`).
#' @param below_limit_values Texts meaning "below the detection limit"
#'   without a number.
#' @param missing_values Texts meaning a missing value.
#' @param flag_values A list with elements `true` and `false`: the texts of
#'   the `below_limit` column that mean yes and no (besides `TRUE`/`FALSE`
#'   and 1/0).
#' @param delimiter,encoding Of CSV files: the field delimiter (`","`,
#'   `";"`, `"\t"` or `"|"`) and the encoding (such as `"UTF-8"` or
#'   `"latin1"`); `NULL` detects them from the file.
#' @param decimal_mark,grouping_mark The decimal mark (`"."` or `","`) and
#'   the thousands separator of numbers; `NULL` detects the decimal mark of
#'   each numeric column from all its values (see [read_register()]) and
#'   takes the other of `"."` and `","` as the separator.
#' @param sheets For Excel files: a list with elements `people` and
#'   `measurements`, the sheet names or numbers (`NULL`: the first sheet).
#' @param year_pivot The first year of the hundred that two-digit years
#'   (`%y`) fall in, such as 1930; `NULL` (no two-digit years) refuses a
#'   format with `%y`.
#' @param x A `register_mapping` object.
#' @param ... Ignored.
#' @return An object of class `register_mapping`: a list of the settings,
#'   with the field `version`.
#' @seealso [read_register()], [write_register_mapping()].
#' @export
#' @examples
#' m <- register_mapping(
#'   people_columns = c(id = "case_id", first_positive = "diagnosis"),
#'   date_formats = "%d/%m/%Y",
#'   levels = list(gender = c(M = "Male", F = "Female")))
#' m
register_mapping <- function(people_columns = NULL,
                             measurement_columns = NULL,
                             date_formats = "%Y-%m-%d",
                             partial_date_formats = c("%Y", "%Y-%m",
                                                      "%m/%Y"),
                             levels = list(),
                             unknown_levels = c("Unknown", "unk", "?",
                                                "n.a.", "NA", "not known"),
                             markers = list(cd4 = "cd4", vl = "vl"),
                             units = character(0),
                             default_units = list(cd4 = "cells/uL",
                                                  vl = "copies/mL"),
                             below_limit_values = default_below_limit_values,
                             missing_values = c("", "NA", "n.a.", "n/a",
                                                "na", "-", "."),
                             flag_values = list(true = c("yes", "y", "true",
                                                         "1"),
                                                false = c("no", "n", "false",
                                                          "0")),
                             delimiter = NULL, encoding = NULL,
                             decimal_mark = NULL, grouping_mark = NULL,
                             sheets = list(people = NULL,
                                           measurements = NULL),
                             year_pivot = NULL) {
  m <- list(version = mapping_version,
            people_columns = people_columns,
            measurement_columns = measurement_columns,
            date_formats = date_formats,
            partial_date_formats = partial_date_formats, levels = levels,
            unknown_levels = unknown_levels, markers = markers,
            units = units, default_units = default_units,
            below_limit_values = below_limit_values,
            missing_values = missing_values, flag_values = flag_values,
            delimiter = delimiter, encoding = encoding,
            decimal_mark = decimal_mark, grouping_mark = grouping_mark,
            sheets = sheets, year_pivot = year_pivot)
  check_mapping(m, "register_mapping()")
}

# The below-limit texts that carry no number.
default_below_limit_values <- c("TND", "target not detected", "not detected",
                                "undetectable", "<LOQ", "< LOQ",
                                "below LOQ", "<LLOQ", "negative")

mapping_version <- 1L

# Every field of a mapping, in the order of the file.
mapping_fields <- c("version", "people_columns", "measurement_columns",
                    "date_formats", "partial_date_formats", "levels",
                    "unknown_levels", "markers", "units", "default_units",
                    "below_limit_values", "missing_values", "flag_values",
                    "delimiter", "encoding", "decimal_mark", "grouping_mark",
                    "sheets", "year_pivot")

mapping_people_roles <- c("id", "first_positive", "birth_date", "age",
                          "gender", "region", "transmission", "arrival",
                          "last_negative", "treatment_start",
                          "infection_date_true")
mapping_measurement_roles <- c("id", "date", "marker", "value",
                               "below_limit", "detection_limit", "unit")
mapping_level_roles <- c("gender", "region", "transmission")

# The units the package converts from, per marker, to cells/uL and
# copies/mL.
known_units <- list(cd4 = c("cells/uL", "10^9/L"),
                    vl = c("copies/mL", "log10 copies/mL"))

# The units of markers beside CD4 and viral load (a recency assay's ODn,
# a sequence's ambiguity as a fraction or a percentage); the reader keeps
# ODn as it is and gives every ambiguity in percent.
more_marker_units <- c("ODn", "fraction", "percent")

# The markers a mapping names beside cd4 and vl (a recency assay, sequence
# ambiguity, ...), each by the name a marker model gives it.
extra_mapping_markers <- function(markers, where) {
  extra <- setdiff(names(markers), c("cd4", "vl", "ignore"))
  bad <- extra[!grepl("^[A-Za-z][A-Za-z0-9_.]*$", extra)]
  if (length(bad)) {
    mapping_error(where, "\"markers\" names the marker ",
                  dQuote(bad[1], FALSE), "; a marker's name is letters, ",
                  "digits, '_' or '.', starting with a letter")
  }
  extra
}

mapping_error <- function(where, ...) {
  zk_error("mapping", escape_invalid_utf8(paste0(where, ": ", ...)))
}

# Checks every field and returns the mapping in canonical form: named
# character vectors for maps, character vectors for lists of texts, NULL
# for "detect".
check_mapping <- function(m, where) {
  if (!is.list(m) || is.null(names(m)) && length(m) > 0) {
    mapping_error(where, "a mapping must be a named list, not ",
                  shape_text(m))
  }
  dup <- unique(names(m)[duplicated(names(m))])
  if (length(dup) > 0) {
    mapping_error(where, "the field \"", dup[1], "\" is given twice")
  }
  unknown <- setdiff(names(m), mapping_fields)
  if (length(unknown) > 0) {
    mapping_error(where, "unknown field", if (length(unknown) > 1) "s", " ",
                  name_list(dQuote(unknown, FALSE)), ": the fields are ",
                  name_list(mapping_fields))
  }
  version <- m$version
  if (!is.numeric(version) || length(version) != 1 || is.na(version) ||
      version != mapping_version) {
    mapping_error(where, "\"version\" must be ", mapping_version, ", not ",
                  if (is.null(version)) "missing" else
                    format(unlist(version)))
  }
  defaults <- mapping_defaults()
  for (f in setdiff(mapping_fields, names(m))) {
    # A field left out keeps its default; NULL fields stay NULL ("detect").
    if (!is.null(defaults[[f]])) m[f] <- list(defaults[[f]])
  }
  texts <- function(x, field, empty_ok = TRUE) {
    if (is.list(x) && all(vapply(x, function(v) is.character(v) &&
                                 length(v) == 1, logical(1)))) {
      x <- unlist(x, use.names = FALSE)
    }
    if (is.null(x) && empty_ok) return(character(0))
    if (!is.character(x) || anyNA(x) || (!empty_ok && length(x) == 0)) {
      mapping_error(where, "\"", field, "\" must be ",
                    if (empty_ok) "a list of texts" else
                      "one or more texts", ", not ", shape_text(x))
    }
    unname(x)
  }
  map <- function(x, field, allowed_names = NULL) {
    if (is.null(x) || length(x) == 0) return(stats::setNames(character(0),
                                                             character(0)))
    if (is.list(x) && !is.null(names(x)) &&
        all(vapply(x, function(v) is.character(v) && length(v) == 1,
                   logical(1)))) {
      x <- unlist(x)
    }
    if (!is.character(x) || is.null(names(x)) || anyNA(x) ||
        any(names(x) == "") || anyDuplicated(names(x))) {
      mapping_error(where, "\"", field, "\" must map names to texts, each ",
                    "name once (", if (is.null(allowed_names))
                      "\"from\": \"to\"" else "role: column", "), not ",
                    shape_text(x))
    }
    if (!is.null(allowed_names)) {
      bad <- setdiff(names(x), allowed_names)
      if (length(bad) > 0) {
        mapping_error(where, "\"", field, "\" names unknown roles ",
                      name_list(dQuote(bad, FALSE)), ": the roles are ",
                      name_list(allowed_names))
      }
    }
    x
  }
  one_of <- function(x, field, choices) {
    if (is.null(x)) return(NULL)
    if (is.list(x) && length(x) == 1) x <- x[[1]]
    if (!is.character(x) || length(x) != 1 || !(x %in% choices)) {
      mapping_error(where, "\"", field, "\" must be null (detect) or one of ",
                    name_list(dQuote(choices, FALSE)), ", not ",
                    if (is.character(x) && length(x) == 1)
                      dQuote(x, FALSE) else shape_text(x))
    }
    x
  }
  pair <- function(x, field, names, check = NULL) {
    if (!is.list(x) || !setequal(names(x), names) ||
        anyDuplicated(names(x))) {
      mapping_error(where, "\"", field, "\" must have the elements ",
                    name_list(dQuote(names, FALSE)), ", not ",
                    if (is.list(x)) name_list(dQuote(names(x), FALSE)) else
                      shape_text(x))
    }
    out <- lapply(names, function(n) texts(x[[n]], paste0(field, ".", n),
                                           empty_ok = FALSE))
    names(out) <- names
    out
  }
  m$people_columns <- map(m$people_columns, "people_columns",
                          mapping_people_roles)
  m$measurement_columns <- map(m$measurement_columns, "measurement_columns",
                               mapping_measurement_roles)
  m$date_formats <- texts(m$date_formats, "date_formats")
  m$partial_date_formats <- texts(m$partial_date_formats,
                                  "partial_date_formats")
  for (f in m$date_formats) date_format_regex(f, where, partial = FALSE)
  m["year_pivot"] <- list(if (!is.null(m$year_pivot)) {
    y <- m$year_pivot
    if (!is.numeric(y) || length(y) != 1 || is.na(y) || y != round(y) ||
        y < 1000 || y > 9900) {
      mapping_error(where, "year_pivot must be a single year, such as 1930 ",
                    "(two-digit years then fall in 1930 to 2029), not ",
                    shape_text(y))
    }
    as.integer(y)
  })
  two_digit <- grep("%y", c(m$date_formats, m$partial_date_formats),
                    fixed = TRUE, value = TRUE)
  if (length(two_digit) > 0 && is.null(m$year_pivot)) {
    mapping_error(where, "the date format ", dQuote(two_digit[1], FALSE),
                  " has a two-digit year (%y), which could be in either ",
                  "of two centuries: give year_pivot, the first year of ",
                  "the hundred that two-digit years fall in (1930: \"29\" ",
                  "is 2029, \"30\" is 1930), or use %Y")
  }
  for (f in m$partial_date_formats) date_format_regex(f, where,
                                                      partial = TRUE)
  if (!is.list(m$levels) && !is.character(m$levels)) {
    mapping_error(where, "\"levels\" must be a list with elements among ",
                  name_list(mapping_level_roles), ", not ",
                  shape_text(m$levels))
  }
  lv <- as.list(m$levels)
  bad <- setdiff(names(lv), mapping_level_roles)
  if (length(lv) > 0 && (is.null(names(lv)) || length(bad) > 0)) {
    mapping_error(where, "\"levels\" must have elements among ",
                  name_list(mapping_level_roles), ", not ",
                  name_list(dQuote(if (is.null(names(lv))) "(unnamed)" else
                    bad, FALSE)))
  }
  m$levels <- lapply(stats::setNames(names(lv), names(lv)), function(r) {
    map(lv[[r]], paste0("levels.", r))
  })
  m$unknown_levels <- texts(m$unknown_levels, "unknown_levels")
  # "ignore": test codes of other tests (CD4 %), whose rows are counted
  # apart and not read.
  ignore <- if (is.list(m$markers)) m$markers$ignore
  if (is.list(m$markers)) m$markers["ignore"] <- NULL
  extra <- extra_mapping_markers(m$markers, where)
  m$markers <- pair(m$markers, "markers", c("cd4", "vl", extra))
  m$markers$ignore <- texts(ignore, "markers.ignore")
  codes <- unlist(lapply(names(m$markers), function(k)
    stats::setNames(tolower(m$markers[[k]]), rep(k, length(m$markers[[k]])))))
  clash <- codes[duplicated(codes)]
  if (length(clash) > 0) {
    mapping_error(where, "the marker code ", dQuote(clash[1], FALSE),
                  " is given for both ",
                  paste(unique(names(codes)[codes == clash[1]]),
                        collapse = " and "))
  }
  m$units <- map(m$units, "units")
  bad <- setdiff(m$units, c(unlist(known_units), more_marker_units))
  if (length(bad) > 0) {
    mapping_error(where, "\"units\" maps to ", dQuote(bad[1], FALSE),
                  ", not a unit the package converts: ",
                  name_list(dQuote(c(unlist(known_units), more_marker_units),
                                   FALSE)))
  }
  unit_extra <- setdiff(names(m$default_units), c("cd4", "vl"))
  if (length(setdiff(unit_extra, extra))) {
    mapping_error(where, "\"default_units\" names ",
                  name_list(dQuote(setdiff(unit_extra, extra), FALSE)),
                  ", which \"markers\" does not")
  }
  m$default_units <- pair(m$default_units, "default_units",
                          c("cd4", "vl", unit_extra))
  for (k in unit_extra) {
    u <- m$default_units[[k]]
    if (length(u) != 1 || !(u %in% more_marker_units)) {
      mapping_error(where, "\"default_units.", k, "\" must be one of ",
                    name_list(dQuote(more_marker_units, FALSE)), ", not ",
                    name_list(dQuote(u, FALSE)))
    }
  }
  for (k in c("cd4", "vl")) {
    u <- m$default_units[[k]]
    if (length(u) != 1 || !(u %in% known_units[[k]])) {
      mapping_error(where, "\"default_units.", k, "\" must be one of ",
                    name_list(dQuote(known_units[[k]], FALSE)), ", not ",
                    name_list(dQuote(u, FALSE)))
    }
  }
  m$below_limit_values <- texts(m$below_limit_values, "below_limit_values")
  m$missing_values <- texts(m$missing_values, "missing_values")
  m$flag_values <- pair(m$flag_values, "flag_values", c("true", "false"))
  both <- intersect(tolower(m$flag_values$true), tolower(m$flag_values$false))
  if (length(both) > 0) {
    mapping_error(where, "the flag text ", dQuote(both[1], FALSE), " is ",
                  "given as both true and false")
  }
  # Single brackets: assigning NULL with $ would drop the field.
  m["delimiter"] <- list(one_of(m$delimiter, "delimiter",
                                c(",", ";", "\t", "|")))
  m["encoding"] <- list(if (is.null(m$encoding)) NULL else
    texts(m$encoding, "encoding", empty_ok = FALSE)[1])
  m["decimal_mark"] <- list(one_of(m$decimal_mark, "decimal_mark",
                                   c(".", ",")))
  m["grouping_mark"] <- list(one_of(m$grouping_mark, "grouping_mark",
                                    c(",", ".", " ", "'", "")))
  if (!is.null(m$decimal_mark) && !is.null(m$grouping_mark) &&
      m$decimal_mark == m$grouping_mark) {
    mapping_error(where, "decimal_mark and grouping_mark are both ",
                  dQuote(m$decimal_mark, FALSE))
  }
  sheets <- m$sheets
  if (is.null(sheets)) sheets <- list()
  if (!is.list(sheets) || length(setdiff(names(sheets),
                                         c("people", "measurements"))) > 0) {
    mapping_error(where, "\"sheets\" must be a list with elements people ",
                  "and measurements (sheet names or numbers), not ",
                  shape_text(sheets))
  }
  for (s in names(sheets)) {
    v <- sheets[[s]]
    if (!is.null(v) && !((is.character(v) || is.numeric(v)) &&
                         length(v) == 1 && !is.na(v))) {
      mapping_error(where, "\"sheets.", s, "\" must be a sheet name or ",
                    "number, not ", shape_text(v))
    }
  }
  m$sheets <- list(people = sheets$people, measurements = sheets$measurements)
  m$version <- mapping_version
  out <- stats::setNames(vector("list", length(mapping_fields)),
                         mapping_fields)
  for (f in intersect(mapping_fields, names(m))) out[f] <- list(m[[f]])
  structure(out, class = "register_mapping")
}

mapping_defaults <- function() {
  f <- formals(register_mapping)
  out <- lapply(f, eval, envir = environment(register_mapping))
  out$version <- mapping_version
  out
}

# A regular expression that a text must match whole to be read with a date
# format: strptime() itself accepts trailing text and short years.
date_format_regex <- function(format, where = "a date format",
                              partial = FALSE) {
  if (format %in% names(date_format_tokens)) {
    if (partial) {
      mapping_error(where, "the date format ", dQuote(format, FALSE),
                    " gives full dates: it goes in date_formats")
    }
    return(date_format_tokens[[format]])
  }
  codes <- c(Y = "[0-9]{4}", y = "[0-9]{2}", m = "[0-9]{1,2}",
             d = "[0-9]{1,2}", b = "[A-Za-z]{3,4}\\.?", B = "[A-Za-z]+",
             H = "[0-9]{1,2}", M = "[0-9]{2}", S = "[0-9]{2}(\\.[0-9]+)?")
  parts <- regmatches(format, gregexpr("%.|[^%]+", format))[[1]]
  if (!identical(paste(parts, collapse = ""), format) || length(parts) == 0) {
    mapping_error(where, "the date format ", dQuote(format, FALSE),
                  " is not a format of strptime()")
  }
  used <- character(0)
  out <- vapply(parts, function(p) {
    if (startsWith(p, "%")) {
      code <- substring(p, 2)
      if (!(code %in% names(codes))) {
        mapping_error(where, "the date format ", dQuote(format, FALSE),
                      " uses ", p, ": the codes allowed are ",
                      name_list(paste0("%", names(codes))))
      }
      used <<- c(used, code)
      codes[[code]]
    } else {
      gsub("([][{}()+*^$|\\\\?.])", "\\\\\\1", p)
    }
  }, "")
  has_year <- any(c("Y", "y") %in% used)
  has_month <- any(c("m", "b", "B") %in% used)
  has_day <- "d" %in% used
  if (!has_year || (partial && has_day) || (!partial && !(has_month &&
                                                            has_day))) {
    mapping_error(where, "the date format ", dQuote(format, FALSE),
                  if (partial) " must give a year, or a year and month, and no day"
                  else " must give a year, a month and a day (partial dates go in partial_date_formats)")
  }
  paste0("^", paste(out, collapse = ""), "$")
}

# The named date formats that strptime() has no codes for: Excel's serial
# day numbers (five digits or more: from 1927-05-18 on in the 1900 system)
# and ISO 8601 timestamps with a UTC offset or "Z".
date_format_tokens <- c(
  excel1900 = "^[0-9]{5,7}(\\.[0-9]+)?$",
  excel1904 = "^[0-9]{5,7}(\\.[0-9]+)?$",
  iso8601 = paste0("^[0-9]{4}-[0-9]{2}-[0-9]{2}[T ][0-9]{2}:[0-9]{2}",
                   "(:[0-9]{2}(\\.[0-9]+)?)?(Z|[+-][0-9]{2}(:?[0-9]{2})?)$"))

#' @rdname register_mapping
#' @export
print.register_mapping <- function(x, ...) {
  cat("Register mapping (version ", x$version, ")\n", sep = "")
  cols <- function(v) if (length(v) == 0) "the default names" else
    paste(sprintf("%s = \"%s\"", names(v), v), collapse = ", ")
  cat("  people columns: ", cols(x$people_columns), "\n", sep = "")
  cat("  measurement columns: ", cols(x$measurement_columns), "\n", sep = "")
  cat("  date formats: ", paste(x$date_formats, collapse = ", "),
      "; partial: ", paste(x$partial_date_formats, collapse = ", "), "\n",
      sep = "")
  for (r in names(x$levels)) {
    cat("  ", r, ": ", cols(x$levels[[r]]), "\n", sep = "")
  }
  cat("  markers: cd4 = ", paste(dQuote(x$markers$cd4, FALSE),
                                 collapse = ", "),
      "; vl = ", paste(dQuote(x$markers$vl, FALSE), collapse = ", "), "\n",
      sep = "")
  detect <- function(v) if (is.null(v)) "detected" else dQuote(v, FALSE)
  cat("  CSV: delimiter ", detect(x$delimiter), ", encoding ",
      detect(x$encoding), ", decimal mark ", detect(x$decimal_mark), "\n",
      sep = "")
  invisible(x)
}

#' Write and read a register mapping file
#'
#' `write_register_mapping()` writes a [register_mapping()] as a small JSON
#' file (whole or not at all: to a temporary file in the same folder, then
#' renamed); `read_register_mapping()` reads one back and checks it as
#' [register_mapping()] does: an unknown or repeated field, a wrong type or
#' a version other than 1 is an error of class
#' `zentrovaKit_mapping_error` that names the file and the field. Fields
#' left out of a file keep their defaults; `null` means "detect" for the
#' CSV settings. `write_mapping_template()` writes a mapping to start from:
#' given the two tables (or files), it fills the column names that match a
#' role (the role's name or a name exports use for it: `"patient"`,
#' `"dob"`, `"sex"`, `"sample_date"`, `"test"`, `"result"`, `"lloq"`,
#' ...), maps each distinct text of the categorical columns to itself,
#' sorts the marker codes into `cd4`, `vl` and `ignore` (percentages and
#' ratios of CD4), and lists in the field `values_found`, for each mapped
#' column of levels, marker codes and units, its distinct values with
#' their counts (the `max_values` most frequent, and how many more) and,
#' in `not_known`, those that the mapping as written (and the `model`, for
#' levels) cannot read: the texts to edit. [read_register_mapping()]
#' leaves `values_found` out.
#'
#' @param mapping A [register_mapping()] object.
#' @param file Path of the JSON file.
#' @param people,measurements Optional: the two tables, as data frames or
#'   file paths, whose columns and codes the template lists.
#' @param model Optional: the [infection_model()] whose covariate levels
#'   the template marks as known.
#' @param max_values The number of distinct values listed per column.
#' @return `write_register_mapping()` and `write_mapping_template()`: the
#'   path, invisibly. `read_register_mapping()`: a `register_mapping`
#'   object.
#' @seealso [read_register()].
#' @export
#' @examples
#' f <- tempfile(fileext = ".json")
#' write_register_mapping(register_mapping(date_formats = "%d.%m.%Y"), f)
#' read_register_mapping(f)
#' # The mapping of the messy export shipped with the package:
#' read_register_mapping(system.file("extdata", "messy_export",
#'                                   "mapping.json", package = "zentrovaKit"))
write_register_mapping <- function(mapping, file) {
  if (!inherits(mapping, "register_mapping")) {
    mapping_error("write_register_mapping()", "mapping must be a ",
                  "register_mapping() object, not ", shape_text(mapping))
  }
  write_mapping_json(check_mapping(unclass(mapping),
                                   "write_register_mapping()"), file)
}

# Writes a checked mapping as its JSON file; `values_found`, a template's
# list of the values of the mapped columns, goes in a field of its own that
# read_register_mapping() leaves out.
write_mapping_json <- function(m, file, values_found = NULL) {
  m <- unclass(m)
  # Named vectors become JSON objects, texts arrays; NULL is null.
  obj <- function(x) lapply(as.list(x), jsonlite::unbox)
  out <- m
  out$people_columns <- obj(m$people_columns)
  out$measurement_columns <- obj(m$measurement_columns)
  out$levels <- lapply(m$levels, obj)
  out$units <- obj(m$units)
  out$default_units <- lapply(m$default_units, jsonlite::unbox)
  out$version <- jsonlite::unbox(m$version)
  for (f in c("delimiter", "encoding", "decimal_mark", "grouping_mark",
              "year_pivot")) {
    out[f] <- list(if (is.null(m[[f]])) NULL else jsonlite::unbox(m[[f]]))
  }
  out$sheets <- lapply(m$sheets, function(s) if (is.null(s)) NULL else
    jsonlite::unbox(s))
  if (length(values_found) > 0) out$values_found <- values_found
  json <- jsonlite::toJSON(out, pretty = TRUE, null = "null",
                           auto_unbox = FALSE)
  # Empty maps must stay objects, not arrays.
  json <- gsub("\"(people_columns|measurement_columns|units)\": \\[\\]",
               "\"\\1\": {}", json)
  json <- gsub("\"levels\": \\[\\]", "\"levels\": {}", json)
  write_atomically(file, function(con) {
    writeLines(enc2utf8(json), con, useBytes = TRUE)
  })
  invisible(file)
}

#' @rdname write_register_mapping
#' @export
read_register_mapping <- function(file) {
  where <- paste0("mapping file ", dQuote(file, FALSE))
  text <- read_small_text(file, where, max_bytes = 1e6)
  if (!validUTF8(text)) {
    lines <- strsplit(text, "\n", fixed = TRUE, useBytes = TRUE)[[1]]
    at <- which(!validUTF8(lines))[1]
    mapping_error(where, "the file is not UTF-8 text: line ", at, " holds ",
                  "bytes that are not (", trimws(lines[at]), "); save the ",
                  "mapping as UTF-8")
  }
  parsed <- tryCatch(jsonlite::parse_json(text, simplifyVector = FALSE),
                     error = function(e) {
                       mapping_error(where, "not valid JSON: ",
                                     conditionMessage(e))
                     })
  if (!is.list(parsed) || is.null(names(parsed))) {
    mapping_error(where, "the file must hold one JSON object")
  }
  check_duplicate_keys(parsed, where)
  # What a template found in the tables: for the person, not the reader.
  parsed["values_found"] <- NULL
  m <- parsed
  simple <- function(x) if (is.list(x) && length(x) > 0 &&
                            is.null(names(x))) unlist(x) else x
  for (f in c("date_formats", "partial_date_formats", "unknown_levels",
              "below_limit_values", "missing_values")) {
    if (!is.null(m[[f]])) m[[f]] <- simple(m[[f]])
  }
  for (f in c("markers", "flag_values", "default_units")) {
    if (is.list(m[[f]])) m[[f]] <- lapply(m[[f]], simple)
  }
  check_mapping(m, where)
}

# Repeated keys at any depth: JSON parsers keep one of them silently.
check_duplicate_keys <- function(x, where, path = "") {
  if (!is.list(x)) return(invisible(NULL))
  nm <- names(x)
  if (!is.null(nm)) {
    dup <- unique(nm[duplicated(nm)])
    if (length(dup) > 0) {
      mapping_error(where, "the key \"", paste0(path, dup[1]),
                    "\" appears more than once")
    }
  }
  for (i in seq_along(x)) {
    check_duplicate_keys(x[[i]], where,
                         paste0(path, if (!is.null(nm)) nm[i] else i, "."))
  }
  invisible(NULL)
}

#' @rdname write_register_mapping
#' @export
write_mapping_template <- function(file, people = NULL, measurements = NULL,
                                   model = NULL, max_values = 30) {
  if (!is.null(model)) model <- as_infection_model(model)
  max_values <- check_count(max_values, "max_values", 1)
  m <- unclass(register_mapping())
  read <- function(data) {
    if (is.null(data)) return(NULL)
    read_table_input(data, "template", register_mapping(), NULL)
  }
  p <- read(people)
  l <- read(measurements)
  m$people_columns <- template_columns(names(p), mapping_people_roles)
  m$measurement_columns <- template_columns(names(l),
                                            mapping_measurement_roles)
  found <- list()
  values_of <- function(data, role, cols) {
    if (is.null(data) || !(role %in% names(cols))) return(NULL)
    v <- trimws(cell_text(data[[cols[[role]]]]))
    v <- v[!is.na(v) & !(token_key(v) %in% token_key(m$missing_values))]
    counts <- sort(table(v), decreasing = TRUE)
    list(column = cols[[role]], values = counts)
  }
  note <- function(role, got, unknown) {
    shown <- utils::head(got$values, max_values)
    found[[role]] <<- list(
      column = jsonlite::unbox(got$column),
      values = lapply(stats::setNames(as.list(as.integer(shown)),
                                      names(shown)), jsonlite::unbox),
      more = jsonlite::unbox(length(got$values) - length(shown)),
      not_known = intersect(names(got$values), unknown))
  }
  for (role in mapping_level_roles) {
    got <- values_of(p, role, m$people_columns)
    if (is.null(got) || length(got$values) == 0) next
    texts <- names(got$values)
    unknown <- texts[token_key(texts) %in% token_key(m$unknown_levels)]
    known <- if (!is.null(model)) model$covariates[[role]]
    if (length(texts) <= max_values) m$levels[[role]] <- stats::setNames(texts, texts)
    note(role, got, if (is.null(model)) character(0) else
      setdiff(texts, c(known, unknown)))
  }
  got <- values_of(l, "marker", m$measurement_columns)
  if (!is.null(got) && length(got$values) > 0) {
    codes <- names(got$values)
    key <- tolower(codes)
    other_test <- grepl("%|percent|pct|ratio|cd8|/", key)
    cd4 <- grepl("cd4", key) & !other_test
    vl <- !cd4 & !other_test & grepl("vl|rna|load|viral", key)
    ignore <- grepl("cd4", key) & other_test
    m$markers <- list(cd4 = if (any(cd4)) codes[cd4] else "cd4",
                      vl = if (any(vl)) codes[vl] else "vl",
                      ignore = codes[ignore])
    note("marker", got, codes[!cd4 & !vl & !ignore])
  }
  got <- values_of(l, "unit", m$measurement_columns)
  if (!is.null(got) && length(got$values) > 0) {
    note("unit", got, setdiff(names(got$values), unlist(known_units)))
  }
  m <- check_mapping(m, "write_mapping_template()")
  write_mapping_json(m, file, values_found = found)
}

# Column names that look like each role: the role's own name, or one of
# the names exports use for it, compared in lower case without spaces,
# underscores or dots; each column for one role at most.
template_columns <- function(names_of, roles) {
  if (length(names_of) == 0) return(NULL)
  low <- gsub("[^a-z0-9]", "", tolower(names_of))
  out <- character(0)
  for (r in roles) {
    candidates <- c(gsub("_", "", r), template_synonyms[[r]])
    hit <- which(low %in% candidates & !(names_of %in% out))
    if (length(hit) > 0) out[[r]] <- names_of[hit[1]]
  }
  out
}

template_synonyms <- list(
  id = c("patient", "patientid", "caseid", "pid", "personid", "subject",
         "subjectid", "idnr"),
  first_positive = c("diagnosisdate", "diagnosis", "diagdate", "hivdiagnosis",
                     "dateofdiagnosis", "firstpositivetest", "hivdiag"),
  birth_date = c("dob", "birthdate", "dateofbirth", "birth"),
  age = c("ageatdiagnosis", "agediag"),
  gender = c("sex"),
  region = c("regionoforigin", "origin", "countryoforigin", "birthregion"),
  transmission = c("transmissionroute", "route", "risk", "riskgroup",
                   "exposure"),
  arrival = c("arrivaldate", "dateofarrival", "migration", "immigration"),
  last_negative = c("lastnegtest", "lastnegative", "lastneg",
                    "lastnegativetest", "lastnegativedate"),
  treatment_start = c("artstart", "art", "artdate", "treatmentdate",
                      "startart"),
  infection_date_true = c("siminfectiondate", "infectiondate"),
  date = c("sampledate", "testdate", "collectiondate", "resultdate",
           "labdate"),
  marker = c("test", "testcode", "analyte", "parameter", "assay"),
  value = c("result", "resultvalue", "labvalue"),
  below_limit = c("belowlloq", "belowlimit", "belowlod", "censored",
                  "undetectable"),
  detection_limit = c("lloq", "lod", "limit", "detectionlimit", "loq"),
  unit = c("units", "resultunit"))
