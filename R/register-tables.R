# The two register tables reduced to their standard columns, and the
# measurements of identifiers that are not in people.

register_error <- function(...) zk_error("register", ...)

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

# The tables reduced to their standard columns, with the measurement rows
# of people not in the register set aside.
register_tables <- function(people, measurements, people_columns,
                            measurement_columns) {
  pc <- column_map(people_columns, default_people_columns, "people_columns")
  mc <- column_map(measurement_columns, default_measurement_columns,
                   "measurement_columns")
  take <- function(data, map, table, required) {
    if (!is.data.frame(data)) {
      register_error(table, " must be a data frame, not ", shape_text(data))
    }
    missing <- setdiff(required, names(map)[map %in% names(data)])
    if (length(missing) > 0) {
      register_error(table, " has no column \"", map[[missing[1]]],
                     "\" (", missing[1], "): its columns are ",
                     name_list(names(data)), "; name the right one with ",
                     table, "_columns = c(", missing[1], " = \"...\")")
    }
    present <- names(map)[map %in% names(data)]
    out <- lapply(present, function(role) {
      v <- data[[map[[role]]]]
      if (is.factor(v)) v <- as.character(v)
      # Only plain vectors: a column holding a list or a call would be
      # evaluated or mangled by the data frame code below.
      if (!is.atomic(v) || !is.null(dim(v)) || length(v) != nrow(data)) {
        register_error(table, " column \"", map[[role]], "\" (", role,
                       ") must be a vector with one value per row, not ",
                       shape_text(v))
      }
      v
    })
    names(out) <- present
    frame(out)
  }
  p_required <- c("id", "first_positive")
  people <- take(people, pc, "people", p_required)
  if (!any(c("birth_date", "age") %in% names(people))) {
    register_error("people has neither a column \"", pc[["birth_date"]],
                   "\" (birth_date) nor \"", pc[["age"]], "\" (age): one ",
                   "of them is needed for the age at the first positive ",
                   "test")
  }
  measurements <- take(measurements, mc, "measurements",
                       c("id", "date", "marker", "value"))
  people$id <- as.character(people$id)
  measurements$id <- as.character(measurements$id)
  known <- measurements$id %in% people$id
  if (all(known)) {
    unmatched <- data.frame(id = character(0), rows = integer(0))
  } else {
    counts <- table(measurements$id[!known], useNA = "ifany")
    unmatched <- data.frame(id = names(counts), rows = as.integer(counts),
                            stringsAsFactors = FALSE)
    measurements <- measurements[known, , drop = FALSE]
  }
  list(people = people, measurements = measurements, unmatched = unmatched,
       columns = list(people = pc, measurements = mc))
}

unmatched_warning <- function(unmatched) {
  warning(warningCondition(sprintf(
    "%d identifiers of measurements are not in people (%d rows left out): %s",
    nrow(unmatched), sum(unmatched$rows), name_list(unmatched$id, 10)),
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
