# Cell values of a register export read one column at a time: dates, numbers, laboratory tokens, flags, levels and ids, each refused value with its reason.

# Every parser returns the parsed column and `problem`, a character vector
# with NA where the value was read and the reason where it was refused, so
# that a bad cell costs its row and is reported with it.

# Tokens are compared trimmed, in lower case, with runs of spaces as one.
token_key <- function(x) {
  # On the distinct texts only: a register repeats the same few tokens.
  u <- unique(x)
  tolower(gsub("[[:space:]]+", " ", trimws(u)))[match(x, u)]
}

# Text of a column for the text parsers; NA stays NA. Numbers are written
# in full, never in scientific notation (an id 1e5 is "100000").
cell_text <- function(x) {
  if (is.factor(x)) return(as.character(x))
  if (is.character(x)) return(x)
  if (is.logical(x)) return(ifelse(is.na(x), NA_character_,
                                   ifelse(x, "TRUE", "FALSE")))
  if (is.numeric(x)) {
    out <- rep(NA_character_, length(x))
    ok <- !is.na(x)
    # Whole numbers, most of a register's values, in one call; the others
    # one at a time, each with its own digits.
    whole <- ok & is.finite(x) & x == round(x) & abs(x) < 1e15
    out[whole] <- formatC(x[whole], format = "f", digits = 0)
    rest <- ok & !whole
    out[rest] <- vapply(x[rest], format, "", digits = 15)
    return(out)
  }
  as.character(x)
}

# The calendar date of a date-time in its own time zone: as.Date() of a
# POSIXct uses UTC, which moves local midnight east of UTC a day back.
own_calendar_date <- function(x) {
  if (inherits(x, "POSIXlt")) x <- as.POSIXct(x)
  tz <- attr(x, "tzone")
  tz <- if (is.null(tz) || length(tz) == 0) "" else tz[1]
  as.Date(x, tz = tz)
}

# A date column: Date and POSIXct values as they are (POSIXct at its own
# calendar date), text by the formats. Returns the first and last day of
# each value (equal for a full date; a partial date, allowed with
# `partial`, covers its year or month), `partial` and `problem`.
parse_date_column <- function(x, formats, partial_formats, missing_values,
                              partial = FALSE, column = "date",
                              year_pivot = NULL) {
  n <- length(x)
  problem <- rep(NA_character_, n)
  # class<-, not as.Date(x, origin =): that parses the origin text.
  as_date <- function(days) {
    days <- as.numeric(days)
    class(days) <- "Date"
    days
  }
  if (inherits(x, "Date")) {
    # The common case, without the columns the texts need.
    start <- as_date(x)
    return(list(start = start, end = start, partial = logical(n),
                problem = problem))
  }
  start <- rep(NA_real_, n)
  end <- rep(NA_real_, n)
  is_partial <- rep(FALSE, n)
  done <- function() list(start = as_date(start), end = as_date(end),
                          partial = is_partial, problem = problem)
  if (inherits(x, c("POSIXct", "POSIXlt"))) {
    start <- end <- as.numeric(own_calendar_date(x))
    return(done())
  }
  if (is.numeric(x) && !is.object(x)) {
    # A spreadsheet cell holding a year (2006) or a number pasted as a date.
    x <- cell_text(x)
  }
  if (is.logical(x) && all(is.na(x))) return(done())
  if (!is.character(x) && !is.factor(x)) {
    problem[] <- paste0("a ", class(x)[1], " value, not a date")
    return(done())
  }
  txt <- trimws(as.character(x))
  missing <- is.na(txt) | token_key(txt) %in% token_key(missing_values)
  values <- unique(txt[!missing])
  full <- unique(c("%Y-%m-%d", formats))
  # Unique values only, one format at a time over all of them: a register
  # repeats the same dates many times.
  k <- length(values)
  hits <- matrix(NA_real_, k, length(full))
  for (j in seq_along(full)) {
    fits <- grepl(date_format_regex(full[j]), values)
    hits[fits, j] <- date_days(values[fits], full[j], year_pivot)
  }
  lo <- suppressWarnings(apply(hits, 1, min, na.rm = TRUE))
  hi <- suppressWarnings(apply(hits, 1, max, na.rm = TRUE))
  if (k == 0) lo <- hi <- numeric(0)
  v_start <- ifelse(is.finite(lo) & lo == hi, lo, NA_real_)
  v_end <- v_start
  v_partial <- rep(FALSE, k)
  v_problem <- rep(NA_character_, k)
  ambiguous <- which(is.finite(lo) & lo != hi)
  for (i in ambiguous) {
    used <- which(!is.na(hits[i, ]))
    v_problem[i] <- paste0(
      "ambiguous: ", paste(sprintf("%s under \"%s\"",
                                   format(as.Date(hits[i, used],
                                                  origin = "1970-01-01")),
                                   full[used]), collapse = " but "),
      "; keep only one of these formats in date_formats")
  }
  rest <- which(!is.finite(lo))
  for (f in partial_formats) {
    if (length(rest) == 0) break
    fits <- rest[grepl(date_format_regex(f, partial = TRUE), values[rest])]
    for (i in fits) {
      interval <- partial_interval(values[i], f, year_pivot)
      if (is.null(interval)) next
      if (partial) {
        v_start[i] <- interval[1]
        v_end[i] <- interval[2]
        v_partial[i] <- TRUE
      } else {
        v_problem[i] <- paste0("a partial date (", f, "): ", column,
                               " needs a full date")
      }
    }
    rest <- setdiff(rest, fits[!is.na(v_start[fits]) | !is.na(v_problem[fits])])
  }
  v_problem[rest] <- paste0(
    "fits none of the date formats ", name_list(dQuote(full, FALSE)),
    if (partial && length(partial_formats) > 0)
      paste0(" nor the partial ones ",
             name_list(dQuote(partial_formats, FALSE))))
  at <- match(txt, values)
  start <- v_start[at]
  end <- v_end[at]
  is_partial <- v_partial[at] %in% TRUE
  problem <- v_problem[at]
  done()
}

# The day numbers of date texts that fit the format `f` (NA where the
# text names no day): a strptime() format, its two-digit years moved into
# the hundred from `year_pivot`, or a named format (date_format_tokens).
date_days <- function(v, f, year_pivot = NULL) {
  if (f %in% c("excel1900", "excel1904")) {
    serial <- floor(as.numeric(v))
    if (f == "excel1904") {
      # Serial 0 is 1904-01-01.
      return(ifelse(serial <= 2957003, serial - 24107, NA_real_))
    }
    # Serial 1 is 1900-01-01; 60 is the 1900-02-29 that the 1900 system
    # counts and no calendar has, so later serials are a day ahead.
    return(ifelse(serial == 60 | serial > 2958465, NA_real_,
                  serial - 25568 - (serial > 60)))
  }
  if (f == "iso8601") {
    clock <- as.integer(substr(v, 12, 13)) < 24 &
      as.integer(substr(v, 15, 16)) < 60
    offset <- sub("^.*[0-9]([+-][0-9:]+|Z)$", "\\1", v)
    # "Z", "+01", "+0530" or "+05:30".
    digits <- gsub(":", "", offset, fixed = TRUE)
    zulu <- offset == "Z"
    hours <- rep(0L, length(v))
    hours[!zulu] <- as.integer(substr(digits[!zulu], 2, 3))
    minutes <- rep(0L, length(v))
    long <- !zulu & nchar(digits) == 5
    minutes[long] <- as.integer(substr(digits[long], 4, 5))
    ok <- clock & hours <= 14 & minutes < 60
    days <- as.numeric(as.Date(substr(v, 1, 10), format = "%Y-%m-%d"))
    return(ifelse(ok, days, NA_real_))
  }
  d <- as.Date(v, format = f)
  if (is.null(year_pivot) || !grepl("%y", f, fixed = TRUE)) {
    return(as.numeric(d))
  }
  lt <- as.POSIXlt(d)
  yy <- (lt$year + 1900) %% 100
  year <- year_pivot + (yy - year_pivot %% 100) %% 100
  # Built again, so that a 29 February moved to a year without one is NA.
  as.numeric(as.Date(sprintf("%04d-%02d-%02d", year, lt$mon + 1, lt$mday),
                     format = "%Y-%m-%d"))
}

# The first and last day covered by a partial date, or NULL.
partial_interval <- function(v, f, year_pivot = NULL) {
  has_month <- grepl("%[mbB]", f)
  first <- if (has_month) {
    date_days(paste0(v, "|01"), paste0(f, "|%d"), year_pivot)
  } else {
    date_days(paste0(v, "|01|01"), paste0(f, "|%m|%d"), year_pivot)
  }
  first <- as.Date(first, origin = "1970-01-01")
  if (is.na(first)) return(NULL)
  lt <- as.POSIXlt(first)
  if (has_month) lt$mon <- lt$mon + 1 else lt$year <- lt$year + 1
  c(as.numeric(first), as.numeric(as.Date(lt)) - 1)
}

# Numbers written with the given decimal and grouping marks: "45,000" with
# the marks "." and "," is 45000, "4,5" is refused (a group has three
# digits), "1e5" is 100000. Returns the numbers, NA where not a number.
parse_number_text <- function(txt, decimal_mark = ".", grouping_mark = ",") {
  esc <- function(ch) gsub("([.|()\\^{}+$*?])", "\\\\\\1", ch)
  d <- esc(decimal_mark)
  plain <- paste0("^[+-]?([0-9]+(", d, "[0-9]*)?|", d, "[0-9]+)",
                  "([eE][+-]?[0-9]+)?$")
  ok_plain <- grepl(plain, txt)
  out <- rep(NA_real_, length(txt))
  norm <- txt
  if (!is.null(grouping_mark) && nzchar(grouping_mark)) {
    g <- esc(grouping_mark)
    grouped <- paste0("^[+-]?[0-9]{1,3}(", g, "[0-9]{3})+(", d, "[0-9]+)?$")
    ok_grouped <- !ok_plain & grepl(grouped, txt)
    norm[ok_grouped] <- gsub(g, "", txt[ok_grouped])
  } else {
    ok_grouped <- rep(FALSE, length(txt))
  }
  ok <- ok_plain | ok_grouped
  if (decimal_mark != ".") norm[ok] <- sub(d, ".", norm[ok])
  out[ok] <- as.numeric(norm[ok])
  out
}

# A numeric column: numbers as they are, text by the marks. `what` says
# what was expected, for the reason.
parse_number_column <- function(x, missing_values, decimal_mark,
                                grouping_mark, what = "a number") {
  n <- length(x)
  problem <- rep(NA_character_, n)
  if (is.numeric(x) && !is.object(x)) {
    v <- as.double(x)
    # NaN becomes NA; only an infinite number is refused.
    odd <- which(!is.finite(v))
    if (length(odd) > 0) {
      problem[odd[!is.na(v[odd])]] <- paste0("not finite: expected ", what)
      v[odd] <- NA_real_
    }
    return(list(value = v, missing = is.na(x), problem = problem))
  }
  if (is.logical(x) && all(is.na(x))) {
    return(list(value = rep(NA_real_, n), missing = rep(TRUE, n),
                problem = problem))
  }
  txt <- trimws(cell_text(x))
  missing <- is.na(txt) | token_key(txt) %in% token_key(missing_values)
  v <- parse_number_text(txt, decimal_mark, grouping_mark)
  bad <- !missing & is.na(v)
  problem[bad] <- paste0("not ", what, " (decimal mark \"", decimal_mark,
                         "\"", if (!is.null(grouping_mark) &&
                                   nzchar(grouping_mark))
                           paste0(", thousands separator \"", grouping_mark,
                                  "\""), ")")
  v[missing] <- NA_real_
  list(value = v, missing = missing, problem = problem)
}

# Laboratory results: a number; "<20" or "<= 20" (below the limit 20); a
# below-limit word ("TND", "not detected", ...; below the limit of the
# limit column or the default); ">10000000" (above the assay's range: kept
# at that number, flagged); a missing token. Returns value (NA where below
# a limit), below, limit (the limit written in the value, else NA), above,
# missing and problem.
parse_lab_values <- function(x, below_words, missing_values, decimal_mark,
                             grouping_mark) {
  n <- length(x)
  below <- rep(FALSE, n)
  above <- rep(FALSE, n)
  limit <- rep(NA_real_, n)
  if (is.numeric(x) && !is.object(x)) {
    num <- parse_number_column(x, missing_values, decimal_mark,
                               grouping_mark)
    return(list(value = num$value, below = below, limit = limit,
                above = above, missing = num$missing,
                problem = num$problem))
  }
  txt <- trimws(cell_text(x))
  u <- unique(txt)
  if (length(u) < length(txt)) {
    # The distinct texts once, then spread over the rows.
    one <- parse_lab_values(u, below_words, missing_values, decimal_mark,
                            grouping_mark)
    at <- match(txt, u)
    return(lapply(one, `[`, at))
  }
  key <- token_key(txt)
  missing <- is.na(txt) | key %in% token_key(missing_values)
  word <- !missing & key %in% token_key(below_words)
  lt <- !missing & !word & grepl("^(<|<=|\u2264)", txt)
  gt <- !missing & !word & grepl("^(>|>=|\u2265)", txt)
  body <- txt
  body[lt | gt] <- trimws(sub("^(<=|>=|<|>|\u2264|\u2265)", "", txt[lt | gt]))
  num <- parse_number_text(body, decimal_mark, grouping_mark)
  value <- ifelse(missing | word | lt, NA_real_, num)
  below <- word | (lt & !is.na(num))
  limit[lt] <- num[lt]
  above <- gt & !is.na(num)
  problem <- rep(NA_character_, n)
  bad <- !missing & !word & is.na(num)
  problem[bad] <- paste0(
    "not a number, a below-limit value (\"<50\", ",
    name_list(dQuote(utils::head(below_words, 4), FALSE)), ") or an ",
    "above-limit value (\">10000000\") (decimal mark \"", decimal_mark, "\")")
  list(value = value, below = below, limit = limit, above = above,
       missing = missing, problem = problem)
}

# A flag column (below_limit): logical, 0/1 or the mapping's texts. Any
# other value is not a row's fault but the mapping's, so it stops the read
# with the column and the value named (a "yes" silently read as FALSE
# would drop every flagged viral load).
parse_flag_column <- function(x, flag_values, missing_values, column,
                              fail = register_error) {
  if (is.logical(x)) return(x)
  if (is.numeric(x) && !is.object(x)) {
    bad <- which(!is.na(x) & !(x %in% c(0, 1)))
    if (length(bad) > 0) {
      fail("the flag column ", dQuote(column, FALSE), " holds ",
           format(x[bad[1]]), " (row ", bad[1], "): expected TRUE/FALSE, ",
           "1/0 or the texts of the mapping's flag_values")
    }
    return(x == 1)
  }
  txt <- cell_text(x)
  key <- token_key(txt)
  out <- rep(NA, length(x))
  out[key %in% token_key(c("TRUE", flag_values$true))] <- TRUE
  out[key %in% token_key(c("FALSE", flag_values$false))] <- FALSE
  missing <- is.na(txt) | key %in% token_key(missing_values)
  bad <- which(is.na(out) & !missing)
  if (length(bad) > 0) {
    values <- unique(txt[bad])
    fail("the flag column ", dQuote(column, FALSE), " holds ",
         name_list(dQuote(utils::head(values, 5), FALSE)), " (",
         length(bad), " row", if (length(bad) > 1) "s", ", the first row ",
         bad[1], "): expected TRUE/FALSE, 1/0 or one of ",
         name_list(dQuote(c(flag_values$true, flag_values$false), FALSE)),
         "; name the texts in the mapping's flag_values")
  }
  out
}

# Levels of a categorical covariate recoded by the mapping; the unknown
# texts and missing cells are NA (an unknown level).
recode_levels <- function(x, recode, unknown, missing_values) {
  txt <- cell_text(x)
  # A covariate has few levels: each distinct text is recoded once.
  u <- unique(txt)
  if (length(u) < length(txt)) {
    return(recode_levels(u, recode, unknown, missing_values)[match(txt, u)])
  }
  txt <- trimws(txt)
  key <- token_key(txt)
  out <- txt
  if (length(recode) > 0) {
    at <- match(txt, names(recode))
    loose <- is.na(at)
    at[loose] <- match(key[loose], token_key(names(recode)))
    out[!is.na(at)] <- unname(recode[at[!is.na(at)]])
  }
  out[is.na(txt) | key %in% token_key(c(unknown, missing_values))] <-
    NA_character_
  out
}

# Identifiers compared as text: trimmed (also of non-breaking spaces),
# numbers in full ("1e+05" and 1e5 are "100000"), empty as NA.
normalise_ids <- function(x) {
  txt <- cell_text(x)
  u <- unique(txt)
  if (length(u) < length(txt)) return(normalise_ids(u)[match(txt, u)])
  # Most identifiers begin and end with a letter or digit and need no
  # trimming; the quick test only passes those by.
  edged <- !is.na(txt) & grepl("^[[:alnum:]](.*[[:alnum:]])?$", txt,
                               perl = TRUE)
  txt[!edged] <- gsub("^[[:space:]\u00a0]+|[[:space:]\u00a0]+$", "",
                      txt[!edged])
  sci <- !is.na(txt) & grepl("^[0-9]+(\\.[0-9]+)?[eE][+]?[0-9]+$", txt,
                             perl = TRUE)
  if (any(sci)) {
    v <- as.numeric(txt[sci])
    whole <- v == round(v) & v < 1e15
    txt[sci][whole] <- formatC(v[whole], format = "f", digits = 0)
  }
  txt[!is.na(txt) & txt == ""] <- NA_character_
  txt
}

# The texts of a column that can show a decimal mark: of a numeric column
# only its distinct values that are not whole, since whole numbers are
# written without one (each is formatted on its own, and a register repeats
# its values); other columns as their cell texts.
mark_texts <- function(x) {
  if (!is.numeric(x) || is.factor(x)) return(cell_text(x))
  whole <- !is.na(x) & is.finite(x) & x == round(x) & abs(x) < 1e15
  rest <- unique(x[!is.na(x) & !whole])
  # R writes every number with the same decimal mark and no grouping mark,
  # so the first text that shows a "." decides as all of them would: the
  # others are not formatted (one at a time, that cost more than the rest
  # of reading a register with distinct decimal values).
  for (k in seq_along(rest)) {
    txt <- cell_text(rest[k])
    if (grepl(".", txt, fixed = TRUE)) return(txt)
  }
  cell_text(rest)
}

# The decimal and grouping marks of one numeric column, from all its
# number texts (`txt`, as mark_texts() gives them): the mapping's when it
# names them (`decimal`, `grouping`, NULL otherwise), else what the values
# say. A text says "." when it reads only with it ("4.5", "0.500",
# "1,200,000", "1,234.5") and "," likewise ("4,5", "1.200.000"); a text
# such as "45,000" or "1.200" reads both ways, as a grouped number or as a
# decimal, and counts for the usual mark of the file (`usual`: "," in a
# semicolon-separated file, "." otherwise). When the values disagree, the
# mark that more rows read with is taken (the usual one on a tie), never
# one value's, and `conflict` holds the counts and examples of both sides
# for the warning; the rows of the other side are refused.
# Returns list(decimal, grouping, how, conflict).
column_marks <- function(txt, decimal = NULL, grouping = NULL, usual = ".") {
  other <- function(mark) if (mark == ".") "," else "."
  out <- function(d, how, conflict = NULL) {
    list(decimal = d, grouping = grouping %||% other(d), how = how,
         conflict = conflict)
  }
  if (!is.null(decimal)) return(out(decimal, "mapping"))
  if (!is.null(grouping) && grouping %in% c(".", ",")) {
    return(out(other(grouping), "mapping"))
  }
  side <- mark_side(txt)
  dot <- side == "."
  comma <- side == ","
  both <- side == "both"
  n_dot <- sum(dot) + if (usual == ".") sum(both) else 0
  n_comma <- sum(comma) + if (usual == ",") sum(both) else 0
  if (n_dot == 0 && n_comma == 0) return(out(usual, "usual"))
  if (n_comma == 0) return(out(".", "values"))
  if (n_dot == 0) return(out(",", "values"))
  chosen <- if (n_dot > n_comma || (n_dot == n_comma && usual == ".")) "." else
    ","
  examples <- function(keep) {
    unique(txt[keep])
  }
  usual_side <- if (usual == ".") dot | both else comma | both
  sides <- list(. = if (usual == ".") usual_side else dot,
                `,` = if (usual == ",") usual_side else comma)
  conflict <- list(
    chosen = chosen, other = other(chosen),
    n_chosen = if (chosen == ".") n_dot else n_comma,
    n_other = if (chosen == ".") n_comma else n_dot,
    chosen_examples = examples(sides[[chosen]]),
    other_examples = examples(sides[[other(chosen)]]),
    # Texts that read differently under the two marks.
    other_texts = unique(txt[sides[[other(chosen)]]]),
    usual = usual)
  out(chosen, "values", conflict)
}

# Which decimal mark each number text reads with: ".", ",", "both" (a
# grouped number or a decimal: "45,000", "1.200") or "" (either alike: no
# mark, or not a number).
mark_side <- function(txt) {
  u <- unique(txt[!is.na(txt)])
  body <- sub("^(<=|>=|<|>|\u2264|\u2265)\\s*", "", trimws(u))
  body <- sub("^[+-]", "", body)
  decimal_only <- function(m) {
    e <- if (m == ".") "\\." else ","
    g <- if (m == ".") "," else "\\."
    grepl(paste0("^[0-9]*", e, "([0-9]{1,2}|[0-9]{4,})$"), body) |
      grepl(paste0("^0", e, "[0-9]+$"), body) |
      grepl(paste0("^[1-9][0-9]{0,2}(", g, "[0-9]{3}){2,}$"), body) |
      grepl(paste0("^[1-9][0-9]{0,2}(", g, "[0-9]{3})+", e, "[0-9]+$"), body)
  }
  dot <- decimal_only(".")
  comma <- decimal_only(",")
  both <- !dot & !comma & grepl("^[1-9][0-9]{0,2}[.,][0-9]{3}$", body)
  side <- ifelse(dot & !comma, ".", ifelse(comma & !dot, ",",
                                            ifelse(both, "both", "")))
  out <- side[match(txt, u)]
  out[is.na(out)] <- ""
  out
}

# The reasons of a column's refused values, those of the losing side of a
# conflict of marks told so.
mark_refusal_note <- function(problem, x, marks) {
  conflict <- marks$conflict
  if (is.null(conflict)) return(problem)
  hit <- !is.na(problem) & cell_text(x) %in% conflict$other_texts
  problem[hit] <- paste0(problem[hit], "; it reads only with the decimal ",
                         "mark \"", conflict$other, "\", but the column's ",
                         "numbers disagree and are read with \"",
                         conflict$chosen, "\"")
  problem
}

# The warning of a column whose numbers disagree on the decimal mark.
mark_conflict_warning <- function(table, column, conflict) {
  shown <- function(x) name_list(dQuote(utils::head(x, 3), FALSE))
  rows <- function(n) paste0(n, " value", if (n != 1) "s")
  warning(warningCondition(paste0(
    table, " column ", dQuote(column, FALSE), ": its numbers disagree on ",
    "the decimal mark: ", rows(conflict$n_chosen), " read with \"",
    conflict$chosen, "\" (", shown(conflict$chosen_examples), "), ",
    rows(conflict$n_other), " with \"", conflict$other, "\" (",
    shown(conflict$other_examples), "); read with \"", conflict$chosen,
    "\" (", if (conflict$n_chosen > conflict$n_other) "more values" else
      paste0("as many values, the usual mark of this file"),
    "), the values that read only with \"", conflict$other, "\" refused; ",
    "give decimal_mark in the mapping to decide"),
    class = c("zentrovaKit_mark_conflict_warning",
              "zentrovaKit_register_warning", "zentrovaKit_warning"),
    call = NULL))
}
