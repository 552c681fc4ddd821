# The two register tables reduced to their standard columns, and the
# measurements of identifiers that are not in people.

default_people_columns <- c(
  id = "id", first_positive = "first_positive", birth_date = "birth_date",
  age = "age", gender = "gender", region = "region",
  transmission = "transmission", arrival = "arrival",
  last_negative = "last_negative", treatment_start = "treatment_start",
  infection_date_true = "infection_date_true")

default_measurement_columns <- c(
  id = "id", date = "date", marker = "marker", value = "value",
  below_limit = "below_limit", detection_limit = "detection_limit")

column_map <- function(given, defaults, name) {
  if (is.null(given)) return(defaults)
  if (!is.character(given) || is.null(names(given)) ||
      any(!(names(given) %in% names(defaults)))) {
    register_error(name, " must be a named character vector with names ",
                   "from ", name_list(names(defaults)), ", not ",
                   if (is.character(given) && !is.null(names(given)))
                     name_list(setdiff(names(given), names(defaults)))
                   else shape_text(given))
  }
  defaults[names(given)] <- given
  defaults
}

# The tables read into their roles (read_register(), with a mapping made
# of the column names and marker codes unless one is given; a
# register_data object as it is), with the measurement rows of people not
# in the register set aside.
register_tables <- function(people, measurements, people_columns,
                            measurement_columns,
                            markers = c(cd4 = "cd4", vl = "vl"),
                            mapping = NULL) {
  pc <- column_map(people_columns, default_people_columns, "people_columns")
  mc <- column_map(measurement_columns, default_measurement_columns,
                   "measurement_columns")
  if (inherits(people, "register_data")) {
    data <- people
  } else if (is.null(mapping) && is.null(people_columns) &&
             is.null(measurement_columns) &&
             identical(unname(markers), c("cd4", "vl")) &&
             is_read_table(people, read_people_columns, people_date_roles) &&
             is_read_table(measurements, read_measurement_columns, "date")) {
    # The reader's own tables passed back as data frames (after
    # as.data.frame() or dplyr): read again, they would lose the ends of
    # partial dates and the reasons of refused values.
    data <- list(people = plain_frame(people),
                 measurements = plain_frame(measurements),
                 duplicates = NULL, problems = NULL)
  } else {
    if (is.null(mapping)) {
      mapping <- columns_mapping(pc, mc, markers)
    } else {
      if (is.character(mapping) && length(mapping) == 1) {
        mapping <- read_register_mapping(mapping)
      }
      if (!inherits(mapping, "register_mapping")) {
        register_error("mapping must be a register_mapping() object or the ",
                       "path of a mapping file, not ", shape_text(mapping))
      }
      if (!is.null(people_columns)) {
        mapping$people_columns[names(people_columns)] <- people_columns
      }
      if (!is.null(measurement_columns)) {
        mapping$measurement_columns[names(measurement_columns)] <-
          measurement_columns
      }
    }
    data <- read_register(people, measurements, mapping)
  }
  people <- data$people
  measurements <- data$measurements
  known <- !is.na(measurements$id) & measurements$id %in% people$id
  if (all(known)) {
    unmatched <- frame(list(id = character(0), rows = integer(0)))
  } else {
    counts <- table(measurements$id[!known], useNA = "ifany")
    unmatched <- data.frame(id = names(counts), rows = as.integer(counts),
                            stringsAsFactors = FALSE)
    measurements <- frame(lapply(as.list(measurements), `[`, known))
  }
  list(people = people, measurements = measurements, unmatched = unmatched,
       duplicates = data$duplicates, problems = data$problems,
       ignored = data$ignored)
}

# The bookkeeping columns read_register() adds to its tables, and the
# date roles it has parsed.
read_people_columns <- c("id", "first_positive", "row", "problem", "refused")
read_measurement_columns <- c("id", "date", "marker", "value", "row",
                              "problem", "above_limit")
people_date_roles <- c("first_positive", "birth_date", "arrival",
                       "arrival_end", "last_negative", "last_negative_end",
                       "treatment_start", "infection_date_true")

# TRUE for a table that read_register() made: its bookkeeping columns
# present and its dates already Date objects.
is_read_table <- function(x, columns, dates) {
  is.data.frame(x) && all(columns %in% names(x)) && is.character(x$id) &&
    (is.null(x$value) || is.numeric(x$value)) &&
    all(vapply(intersect(dates, names(x)),
               function(role) inherits(x[[role]], "Date"), logical(1)))
}

# A data frame, a tibble or a data.table as a plain data frame of its
# columns.
plain_frame <- function(x) {
  columns <- lapply(as.list(x), function(v) {
    attr(v, "names") <- NULL
    v
  })
  frame(columns)
}

# The mapping made of column names and marker codes; the last one made is
# kept, since checking a mapping costs more than reading a small table.
columns_mapping <- function(pc, mc, markers) {
  key <- list(pc, mc, markers)
  if (!identical(mapping_memo$key, key)) {
    mapping_memo$value <- register_mapping(
      people_columns = pc, measurement_columns = mc,
      markers = list(cd4 = markers[["cd4"]], vl = markers[["vl"]]))
    mapping_memo$key <- key
  }
  mapping_memo$value
}
mapping_memo <- new.env(parent = emptyenv())

unmatched_warning <- function(unmatched) {
  warning(warningCondition(sprintf(
    "%d identifiers of measurements are not in people (%d rows left out): %s",
    nrow(unmatched), sum(unmatched$rows),
    name_list(ifelse(is.na(unmatched$id), "(missing)",
                     dQuote(unmatched$id, FALSE)), 10)),
    class = c("zentrovaKit_register_warning", "zentrovaKit_warning"),
    call = NULL))
}

# Dates from Date objects or ISO strings; anything else is NA.
parse_dates <- function(x) {
  if (inherits(x, "Date")) return(x)
  if (inherits(x, "POSIXt")) return(as.Date(x))
  if (is.character(x)) {
    ok <- !is.na(x) & grepl("^[0-9]{4}-[0-9]{2}-[0-9]{2}$", x)
    out <- rep(as.Date(NA), length(x))
    out[ok] <- as.Date(x[ok], format = "%Y-%m-%d")
    return(out)
  }
  if (is.logical(x) && all(is.na(x))) return(rep(as.Date(NA), length(x)))
  rep(as.Date(NA), length(x))
}

duplicated_ids <- function(id) unique(id[duplicated(id) & !is.na(id)])
