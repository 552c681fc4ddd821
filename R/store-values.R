# Plain values as JSON text and back, exactly: what a store keeps beside
# its estimates (their metadata and attributes) is numbers, texts, logicals,
# dates and named lists or tables of them, written as JSON and read back by
# a parser, never as serialised R objects, which can run code when read.

# JSON text of an R value of plain parts: atomic vectors of type character,
# double, integer or logical (names kept), Dates, data frames of such
# columns, and lists of them. Each vector is tagged with its type, so that
# it reads back identical(): {"type": "double", "values": [...], "names":
# [...]}. Doubles are texts with the digits that identify them ("NA",
# "NaN", "Inf" and "-Inf" as such). Returns NULL for a value of another
# kind (a function, an environment, an object of another class).
plain_json <- function(v) {
  # Attributes beyond the ones a type has (a source noted on a list of
  # weights) travel beside it, when they are plain values; a class does not.
  keep <- c("names", if (is.data.frame(v)) c("row.names", "class"),
            if (identical(class(v), "Date")) "class")
  own <- setdiff(names(attributes(v)), keep)
  if (length(own) > 0) {
    if (any(own %in% c("class", "row.names"))) return(NULL)
    extra <- plain_json(attributes(v)[own])
    for (a in own) attr(v, a) <- NULL
    inner <- plain_json(v)
    if (is.null(extra) || is.null(inner)) return(NULL)
    return(sub("[}]$", paste0(",\"attrs\":", extra, "}"), inner))
  }
  if (is.data.frame(v)) {
    cols <- lapply(v, plain_json)
    if (any(vapply(cols, is.null, logical(1)))) return(NULL)
    # Row names other than 1, 2, ... are kept (an ordered table's).
    rn <- if (.row_names_info(v) < 0) "" else
      paste0(",\"row_names\":", plain_json(attr(v, "row.names")))
    return(paste0("{\"type\":\"data.frame\",\"rows\":", nrow(v), rn,
                  ",\"names\":", json_texts(names(v)), ",\"columns\":[",
                  paste(unlist(cols), collapse = ","), "]}"))
  }
  own <- setdiff(names(attributes(v)), "names")
  if (is.list(v) && length(own) == 0) {
    items <- lapply(v, plain_json)
    if (any(vapply(items, is.null, logical(1)))) return(NULL)
    return(paste0("{\"type\":\"list\"", json_names(v), ",\"values\":[",
                  paste(unlist(items), collapse = ","), "]}"))
  }
  if (inherits(v, "Date") && identical(own, "class") && is.double(v)) {
    text <- format(v, "%Y-%m-%d")
    return(paste0("{\"type\":\"Date\"", json_names(v), ",\"values\":",
                  json_texts(text), "}"))
  }
  if (length(own) > 0 || !is.atomic(v) || is.null(v)) {
    return(if (is.null(v)) "{\"type\":\"NULL\"}" else NULL)
  }
  values <- switch(
    typeof(v),
    character = json_texts(v),
    double = json_texts(exact_number_text(v)),
    integer = paste0("[", paste(ifelse(is.na(v), "null", as.character(v)),
                                collapse = ","), "]"),
    logical = paste0("[", paste(ifelse(is.na(v), "null",
                                       ifelse(v, "true", "false")),
                                collapse = ","), "]"),
    NULL)
  if (is.null(values)) return(NULL)
  paste0("{\"type\":\"", typeof(v), "\"", json_names(v), ",\"values\":",
         values, "}")
}

json_texts <- function(x) {
  paste0("[", paste(json_strings(x), collapse = ","), "]")
}

json_names <- function(v) {
  if (is.null(names(v))) "" else paste0(",\"names\":", json_texts(names(v)))
}

# Back from what jsonlite::fromJSON(simplifyVector = FALSE) made of
# plain_json()'s text; anything else is refused with a classed error that
# names `where`.
plain_value <- function(x, where) {
  bad <- function(what) {
    zk_error("store", where, " holds ", what, " where a tagged plain value ",
             "(a type and its values) was expected")
  }
  if (!is.list(x) || !is.character(x$type) || length(x$type) != 1) {
    bad("something else")
  }
  allowed <- c("type", "names", "values", "rows", "columns", "row_names",
               "attrs")
  if (length(setdiff(names(x), allowed)) > 0) {
    bad(paste0("the fields ", name_list(setdiff(names(x), allowed))))
  }
  # Element by element with primitives only: a table's column may hold
  # hundreds of thousands of values.
  texts <- function(v, what) {
    if (!is.list(v)) bad(paste0(what, " that are not texts"))
    empty <- vapply(v, is.null, NA)
    if (!all(empty | (vapply(v, is.character, NA) & lengths(v) == 1))) {
      bad(paste0(what, " that are not texts"))
    }
    out <- rep(NA_character_, length(v))
    out[!empty] <- unlist(v[!empty], use.names = FALSE)
    out
  }
  scalars <- function(v, test, what) {
    if (!is.list(v)) bad(paste0("values of type ", what, " that are not ", what))
    empty <- vapply(v, is.null, NA)
    if (!all(empty | (vapply(v, test, NA) & lengths(v) == 1))) {
      bad(paste0("values of type ", what, " that are not ", what))
    }
    v[empty] <- NA
    if (length(v) == 0) return(NULL)
    unlist(v, use.names = FALSE)
  }
  named <- function(out) {
    if (!is.null(x$names)) {
      nm <- texts(x$names, "names")
      if (length(nm) != length(out)) bad("names of another length")
      names(out) <- nm
    }
    out
  }
  if (!is.null(x$attrs)) {
    extra <- plain_value(x$attrs, where)
    if (!is.list(extra) || is.null(names(extra)) ||
        any(names(extra) %in% c("class", "row.names", "names", ""))) {
      bad("attributes that are not plain")
    }
    x$attrs <- NULL
    out <- plain_value(x, where)
    for (a in names(extra)) attr(out, a) <- extra[[a]]
    return(out)
  }
  switch(
    x$type,
    "NULL" = NULL,
    character = named(texts(x$values, "values")),
    Date = {
      text <- texts(x$values, "dates")
      d <- as.Date(text, format = "%Y-%m-%d")
      if (any(is.na(d) & !is.na(text))) bad("dates that are not ISO dates")
      named(d)
    },
    double = {
      text <- texts(x$values, "numbers")
      out <- parse_exact_numbers(text)
      if (length(attr(out, "bad")) > 0) bad("numbers that are not numbers")
      if (any(is.infinite(out) & !(text %in% c("Inf", "-Inf")))) {
        bad("a number beyond the range of doubles (such as 1e400)")
      }
      attr(out, "bad") <- NULL
      named(as.double(out))
    },
    integer = {
      v <- scalars(x$values, is.numeric, "integer")
      if (!is.null(v) && any(!is.na(v) & (v != round(v) |
                                          abs(v) >= .Machine$integer.max))) {
        bad("values of type integer that are not integers")
      }
      named(as.integer(if (is.null(v)) integer(0) else v))
    },
    logical = {
      v <- scalars(x$values, is.logical, "logical")
      named(as.logical(if (is.null(v)) logical(0) else v))
    },
    list = {
      if (!is.list(x$values)) bad("a list without values")
      named(lapply(x$values, plain_value, where = where))
    },
    data.frame = {
      nm <- texts(x$names, "column names")
      if (!is.list(x$columns) || length(x$columns) != length(nm) ||
          !is.numeric(x$rows) || length(x$rows) != 1 || x$rows < 0) {
        bad("a table of another shape")
      }
      cols <- lapply(x$columns, plain_value, where = where)
      if (!all(lengths(cols) == x$rows)) bad("a table of uneven columns")
      names(cols) <- nm
      rn <- if (is.null(x$row_names)) .set_row_names(as.integer(x$rows)) else
        plain_value(x$row_names, where)
      if (length(rn) != x$rows && !(length(rn) == 2 && is.na(rn[1])) ||
          !(is.integer(rn) || is.character(rn)) || anyNA(rn[-1])) {
        bad("a table whose row names do not fit")
      }
      structure(cols, class = "data.frame", row.names = rn)
    },
    bad(paste0("the type ", dQuote(x$type, FALSE))))
}

# JSON text of metadata: named lists become objects, other lists arrays,
# vectors of length 1 scalars unless wrapped in I(), a missing or
# non-finite value null, text of class "json" as it is. Doubles get the
# digits that identify them (jsonlite's writer keeps 15, which is not
# always the same double).
exact_json <- function(x) {
  if (is.null(x)) return("null")
  if (inherits(x, "json")) return(as.character(x))
  if (is.list(x)) {
    items <- vapply(x, exact_json, character(1), USE.NAMES = FALSE)
    if (!is.null(names(x))) {
      return(paste0("{", paste0(json_strings(names(x)), ":",
                                items, collapse = ","), "}"))
    }
    return(paste0("[", paste(items, collapse = ","), "]"))
  }
  text <- switch(
    typeof(x),
    character = json_strings(x),
    double = {
      out <- rep("null", length(x))
      ok <- is.finite(x)
      # A whole number keeps a point, so that it reads back as a double.
      text <- json_numbers(x[ok])
      whole <- !grepl("[.eE]", text)
      text[whole] <- paste0(text[whole], ".0")
      out[ok] <- text
      out
    },
    integer = ifelse(is.na(x), "null", as.character(x)),
    logical = ifelse(is.na(x), "null", ifelse(x, "true", "false")),
    zk_error("store", "metadata of type ", typeof(x), " cannot be stored"))
  if (length(x) == 1 && !inherits(x, "AsIs")) return(text)
  paste0("[", paste(text, collapse = ","), "]")
}

# Each text as a JSON string (NA as null), escaped as JSON asks.
json_strings <- function(x) {
  if (length(x) == 0) return(character(0))
  x <- enc2utf8(as.character(x))
  out <- gsub("\\", "\\\\", x, fixed = TRUE)
  out <- gsub("\"", "\\\"", out, fixed = TRUE)
  out <- gsub("\n", "\\n", out, fixed = TRUE)
  out <- gsub("\r", "\\r", out, fixed = TRUE)
  out <- gsub("\t", "\\t", out, fixed = TRUE)
  control <- grepl("[\\x01-\\x1f]", out, perl = TRUE)
  if (any(control)) {
    out[control] <- vapply(out[control], function(s) {
      cp <- utf8ToInt(s)
      low <- cp < 32
      paste(ifelse(low, sprintf("\\u%04x", cp), vapply(cp, intToUtf8, "")),
            collapse = "")
    }, character(1), USE.NAMES = FALSE)
  }
  out <- paste0("\"", out, "\"")
  out[is.na(x)] <- "null"
  out
}
