# Argument checks and the texts that say what was given instead, shared by
# every layer.

check_limit <- function(x, name) {
  if (!is.numeric(x) || length(x) != 1 || is.na(x) || !is.finite(x)) {
    input_error(name, " must be a single finite number of years (the ",
                "posterior is normalised over [lower, upper]), not ",
                if (is.numeric(x) && length(x) == 1) format(x) else
                  shape_text(x))
  }
  as.double(x)
}

check_probability <- function(x, name) {
  if (!is.numeric(x) || length(x) != 1 || is.na(x) || x <= 0 || x >= 1) {
    input_error(name, " must be a single probability strictly between 0 ",
                "and 1, not ", if (is.numeric(x) && length(x) == 1)
                  format(x) else shape_text(x))
  }
  as.double(x)
}

check_count <- function(x, name, minimum) {
  if (!is.numeric(x) || length(x) != 1 || is.na(x) || x < minimum ||
      x > 1e9) {
    input_error(name, " must be a single number of at least ", minimum,
                ", not ", if (is.numeric(x) && length(x) == 1) format(x) else
                  shape_text(x))
  }
  as.double(floor(x))
}

# "a, b, c" with at most `max` items shown.
name_list <- function(x, max = 30) {
  x <- as.character(x)
  if (length(x) > max) {
    return(paste0(paste(x[seq_len(max)], collapse = ", "), ", ... (",
                  length(x), " in all)"))
  }
  paste(x, collapse = ", ")
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# "3 x 4", "a double vector of length 5", "a data frame of 2 x 3", "a Date",
# "an environment", ...: what was given, by its class where it has one.
# Texts with each byte that is not valid UTF-8 written as "<xx>", so that
# a message quoting a file's bytes is valid UTF-8 (a terminal, a log or a
# JSON report would otherwise choke on it or drop it).
escape_invalid_utf8 <- function(x) {
  bad <- !is.na(x) & !validUTF8(x)
  if (any(bad)) {
    x[bad] <- iconv(x[bad], "UTF-8", "UTF-8", sub = "byte")
    Encoding(x[bad]) <- "UTF-8"
  }
  x
}

shape_text <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.data.frame(x)) return(sprintf("a data frame of %d x %d", nrow(x),
                                       ncol(x)))
  if (is.environment(x)) return("an environment")
  if (is.function(x)) return("a function")
  if (isS4(x) || is.object(x) && !is.list(x) && !is.matrix(x)) {
    return(sprintf("an object of class \"%s\"", class(x)[1]))
  }
  if (is.list(x)) return(sprintf("a list of length %d", length(x)))
  if (!is.null(dim(x))) return(paste(dim(x), collapse = " x "))
  if (!is.atomic(x)) return(sprintf("an object of type %s", typeof(x)))
  sprintf("a %s vector of length %d", typeof(x), length(x))
}

# The shortest decimal text that reads back as x (2.0000000000000004 is not
# shown as "2").
exact_text <- function(x) {
  for (digits in 7:17) {
    text <- format(x, digits = digits)
    if (!is.finite(x) || as.numeric(text) == x) return(text)
  }
  text
}

# What to do with a column of dates or factors given where numbers are
# expected.
conversion_hint <- function(x) {
  if (inherits(x, c("Date", "POSIXt"))) {
    return(paste0("; give years as numbers, for example ",
                  "as.numeric(date - origin) / 365.25"))
  }
  if (is.factor(x)) {
    return("; convert it with as.numeric(as.character(x))")
  }
  if (is.object(x) && is.numeric(x)) {
    return("; convert it with as.numeric()")
  }
  ""
}

is_number_type <- function(x) {
  (is.double(x) || is.integer(x)) && !is.object(x)
}

check_finite <- function(x, name) {
  # One pass without a copy for the common case: the sum is finite when
  # every element is (a sum that overflows takes the exact path below).
  if (is.finite(sum(x))) return(invisible(x))
  bad <- which(!is.finite(x))
  if (length(bad) > 0) {
    input_error(name, " must hold finite numbers, but element ", bad[1],
                " is ", format(x[bad[1]]),
                if (length(bad) > 1) sprintf(" (and %d more are not finite)",
                                             length(bad) - 1))
  }
  invisible(x)
}

check_scalar <- function(x, name, what) {
  if (!is_number_type(x) || length(x) != 1 || !is.null(dim(x)) &&
      length(dim(x)) != 2) {
    input_error(name, " must be a single number (", what, "), not ",
                shape_text(x))
  }
  x <- as.double(x)
  if (!is.finite(x)) input_error(name, " must be a finite number (", what,
                                 "), not ", format(x))
  x
}

# A numeric matrix (or vector, read as a row or a column) stored as double.
as_numeric_matrix <- function(x, name, vector_as = c("column", "row", "none"),
                              what = "") {
  vector_as <- match.arg(vector_as)
  if (!is_number_type(x) && !(is.matrix(x) && is.numeric(x))) {
    input_error(name, " must be a numeric matrix", what, ", not ",
                if (is.data.frame(x)) "a data frame" else
                  if (is.atomic(x) && !is.object(x))
                    paste0(shape_text(x), " of type ", typeof(x)) else
                      shape_text(x),
                conversion_hint(x))
  }
  if (is.null(dim(x))) {
    x <- switch(vector_as,
                column = matrix(as.double(x), ncol = 1),
                row = matrix(as.double(x), nrow = 1),
                none = if (length(x) == 1) matrix(as.double(x), 1, 1) else
                  input_error(name, " must be a numeric matrix", what,
                              ", not ", shape_text(x)))
  } else if (length(dim(x)) != 2) {
    input_error(name, " must be a matrix", what, ", not an array of ",
                shape_text(x))
  }
  storage.mode(x) <- "double"
  x
}

check_dims <- function(x, rows, cols, name, why) {
  if (nrow(x) != rows || ncol(x) != cols) {
    input_error(name, " must be ", rows, " x ", cols, " ", why, ", not ",
                nrow(x), " x ", ncol(x))
  }
  invisible(x)
}

check_symmetric <- function(x, name) {
  scale <- max(1, abs(x))
  if (any(abs(x - t(x)) > 1e-8 * scale)) {
    input_error(name, " must be symmetric (it is a covariance matrix)")
  }
  invisible(x)
}

# An argument renamed to snake_case whose dotted name (`rel.tol`) still
# works: the value given under either name, and that name, for messages.
# Giving both is an error.
renamed_argument <- function(value, dotted, value_missing, name,
                             dotted_name) {
  if (is.null(dotted)) return(list(value = value, name = name))
  if (!value_missing) {
    input_error("give ", name, " or its old name ", dotted_name,
                ", not both")
  }
  list(value = dotted, name = dotted_name)
}
