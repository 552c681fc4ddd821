# Doubles as decimal text and back, exactly on any machine: the text is
# chosen and read by a correctly rounding parser (jsonlite's, which reads
# model files), never by R's own, which rounds some 15- and 16-digit texts
# to a neighbour of the double they denote and may read them otherwise on
# another platform.

# Numbers as text with the fewest significant digits (15 to 17) that a
# correctly rounding parser turns back into the same double; 17 digits
# identify every double. Past `shortest` distinct values (draws by the ten
# thousand, a large table), all get 17 digits, since finding the fewest
# costs a parse per candidate. `x` holds finite numbers.
json_numbers <- function(x, shortest = 2e5) {
  x <- as.double(x)
  values <- unique(x)
  if (length(values) > shortest) return(sprintf("%.17g", x))
  text <- sprintf("%.17g", values)
  todo <- seq_along(values)
  for (digits in 15:16) {
    if (!length(todo)) break
    candidate <- sprintf(paste0("%.", digits, "g"), values[todo])
    back <- json_parse_numbers(candidate)
    same <- !is.na(back) & back == values[todo]
    text[todo[same]] <- candidate[same]
    todo <- todo[!same]
  }
  text[match(x, values)]
}

json_parse_numbers <- function(text) {
  if (length(text) == 0) return(double())
  parsed <- jsonlite::parse_json(paste0("[", paste(text, collapse = ","), "]"))
  as.double(unlist(parsed))
}

# A column of doubles as text for a table file: json_numbers() for the
# finite ones, and NA, NaN, Inf and -Inf as R writes them.
exact_number_text <- function(v) {
  out <- sprintf("%.17g", v)
  out[is.na(v) & !is.nan(v)] <- "NA"
  finite <- which(is.finite(v))
  out[finite] <- json_numbers(v[finite])
  out
}

# Text of numbers (as exact_number_text() writes them, or as a person or
# a spreadsheet program might: "+1", ".5", "5.", "007", spaces around) to
# doubles, read correctly rounded. Returns the doubles, with the attribute
# "bad" holding the positions of texts that are no number.
parse_exact_numbers <- function(text) {
  text <- trimws(as.character(text))
  out <- rep(NA_real_, length(text))
  out[text %in% "NaN"] <- NaN
  out[text %in% c("Inf", "+Inf")] <- Inf
  out[text %in% "-Inf"] <- -Inf
  special <- is.na(text) | text %in% c("NA", "", "NaN", "Inf", "+Inf", "-Inf")
  number <- grepl("^[+-]?([0-9]+[.]?[0-9]*|[.][0-9]+)([eE][+-]?[0-9]+)?$",
                  text) & !special
  json <- text[number]
  # Into JSON's grammar: no "+", a digit on both sides of the point, no
  # leading zeros.
  json <- sub("^[+]", "", json)
  json <- sub("^(-?)[.]", "\\10.", json)
  json <- sub("[.]($|[eE])", "\\1", json)
  json <- sub("^(-?)0+([0-9])", "\\1\\2", json)
  json <- sub("([eE][+-]?)0+([0-9])", "\\1\\2", json)
  # In pieces, so that a large table is not one string of its own size.
  at <- which(number)
  piece <- 1e6
  for (p in seq_len(ceiling(length(json) / piece))) {
    k <- ((p - 1) * piece + 1):min(length(json), p * piece)
    out[at[k]] <- json_parse_numbers(json[k])
  }
  # JSON's parser reads "-0" as the integer 0.
  out[which(number)[out[number] == 0 & startsWith(json, "-")]] <- -0
  attr(out, "bad") <- which(!special & !number)
  out
}
