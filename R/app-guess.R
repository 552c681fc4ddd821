# The Columns step's first choices for an export it has not seen: which
# column plays which role, from the usual ways of naming it, and which
# test codes are CD4 counts and viral loads, from what their values and
# units look like. Every guess is shown as a guess; a code is guessed only
# where its values fit the marker, so that a CD4 percentage is never read
# as a count.

# The names a column of each role usually has in an export, compared
# without case, spaces, dots, dashes or underscores.
app_role_synonyms <- list(
  id = c("id", "caseid", "case", "caseno", "casenumber", "patientid",
         "patient", "patientno", "personid", "person", "pid", "subjectid",
         "subject", "studyid", "participantid", "clientid"),
  first_positive = c("firstpositive", "firstpositivetest", "firstpos",
                     "diagnosisdate", "diagdate", "dateofdiagnosis",
                     "datediagnosis", "diagnosis", "hivdiagnosis",
                     "hivdiagnosisdate", "dxdate", "datefirstpositive"),
  birth_date = c("birthdate", "dob", "dateofbirth", "birth", "birthday",
                 "datebirth"),
  age = c("age", "ageatdiagnosis", "agediagnosis", "agediag", "ageyears",
          "ageatdiag"),
  gender = c("gender", "sex"),
  region = c("region", "regionoforigin", "origin", "regionorigin",
             "countryoforigin", "regionofbirth", "birthregion"),
  transmission = c("transmission", "transmissionroute", "route",
                   "transmissiongroup", "transmissioncategory", "risk",
                   "riskgroup", "exposure", "modeoftransmission"),
  arrival = c("arrival", "arrivaldate", "arrived", "dateofarrival",
              "arrivalincountry", "migrationdate", "immigrationdate"),
  last_negative = c("lastnegative", "lastnegativetest", "lastneg",
                    "lastnegtest", "lastnegativedate", "datelastnegative",
                    "lastnegdate"),
  treatment_start = c("treatmentstart", "artstart", "artstartdate",
                      "startart", "treatmentstartdate", "artdate",
                      "datestartart", "arvstart"),
  infection_date_true = c("infectiondatetrue", "trueinfectiondate",
                          "siminfectiondate", "simulatedinfectiondate"),
  date = c("date", "sampledate", "testdate", "measurementdate",
           "resultdate", "collectiondate", "specimendate", "labdate",
           "dateofsample", "datesample"),
  marker = c("marker", "test", "testcode", "testname", "analyte",
             "parameter", "labtest", "assay", "code", "type"),
  value = c("value", "result", "resultvalue", "testresult",
            "numericresult", "measurement"),
  unit = c("unit", "units", "resultunit", "unitofmeasure"),
  below_limit = c("belowlimit", "belowlloq", "belowloq", "belowdetection",
                  "belowdetectionlimit", "undetectable", "censored",
                  "belowdl"),
  detection_limit = c("detectionlimit", "lloq", "loq", "lod",
                      "detectlimit", "lowerlimit", "limitofdetection"))

app_name_key <- function(x) gsub("[^a-z0-9]", "", tolower(x))

# The column for each of `roles` (their names) among `columns`: the one
# `given` names (a loaded mapping) when the table has it, else the first
# column whose name is a usual name of the role. Returns a data frame of
# role, column ("" when none) and how it was found ("mapping", "guess",
# "missing": the mapping names a column the table does not have, or "").
# A column is guessed for one role only.
app_guess_columns <- function(roles, columns, given = character()) {
  keys <- app_name_key(columns)
  out <- data.frame(role = roles, column = "", how = "", wanted = "",
                    stringsAsFactors = FALSE)
  taken <- character()
  for (i in seq_along(roles)) {
    r <- roles[i]
    g <- if (r %in% names(given)) given[[r]] else NA_character_
    if (!is.na(g) && g %in% columns) {
      out$column[i] <- g
      out$how[i] <- "mapping"
      taken <- c(taken, g)
    } else if (!is.na(g) && nzchar(g)) {
      out$how[i] <- "missing"
      out$wanted[i] <- g
    }
  }
  for (i in which(out$how == "")) {
    syn <- app_role_synonyms[[roles[i]]]
    hit <- columns[keys %in% syn & !(columns %in% taken)]
    if (length(hit)) {
      # The first usual name that is there, not the first column.
      hit <- hit[order(match(app_name_key(hit), syn))][1]
      out$column[i] <- hit
      out$how[i] <- "guess"
      taken <- c(taken, hit)
    }
  }
  out
}

# Numbers of a results column as a person would read them: "<50" as 50,
# a decimal comma as a point; what is not a number is NA.
app_rough_numbers <- function(x) {
  x <- trimws(as.character(x))
  x <- sub("^[<>]=?\\s*", "", x)
  x <- ifelse(grepl("^[0-9]+,[0-9]+$", x), sub(",", ".", x), x)
  suppressWarnings(as.numeric(x))
}

# Which test codes are CD4 counts and which viral loads. `codes`, `values`
# and `units` are the marker, result and unit columns (units NULL when the
# export has none); `given` the mapping's codes (list(cd4, vl)), taken as
# they are. A code is guessed from its name, and only when its values and
# units fit: a CD4 count in cells/uL or 10^9/L and not a percentage (no
# "%" unit, a name without "%", "pct" or "percent", and not every value
# between 0 and 100 with decimals or below 50 at the median), a viral load
# in copies or log10 copies. Returns list(cd4, vl, notes): `notes` says,
# for each code that looks like a marker but was not guessed, why.
app_guess_codes <- function(codes, values, units = NULL,
                            given = list(cd4 = character(),
                                         vl = character())) {
  codes <- trimws(as.character(codes))
  seen <- sort(unique(codes[!is.na(codes) & nzchar(codes)]))
  out <- list(cd4 = intersect(given$cd4, seen), vl = intersect(given$vl, seen),
              notes = character())
  if (length(out$cd4) || length(out$vl)) return(out)
  for (code in seen) {
    rows <- which(codes == code)
    v <- app_rough_numbers(values[rows])
    v <- v[!is.na(v)]
    u <- if (is.null(units)) character() else
      unique(trimws(as.character(units[rows])))
    u <- u[!is.na(u) & nzchar(u)]
    name <- tolower(code)
    q <- dQuote(code, FALSE)
    if (grepl("cd4", name) && !grepl("cd8|ratio|/", name)) {
      why <- if (grepl("%|pct|perc", name)) {
        "its name says a percentage, and the model needs CD4 counts (cells per microlitre)"
      } else if (any(grepl("%", u))) {
        sprintf("its unit is %s, a percentage; the model needs CD4 counts (cells per microlitre)",
                dQuote(u[grepl("%", u)][1], FALSE))
      } else if (length(v) >= 3 && all(v >= 0 & v <= 100) &&
                 (any(v != round(v)) || stats::median(v) < 50)) {
        sprintf("all its %d values are between 0 and 100 (median %s), as percentages are; if they are counts, choose the code yourself",
                length(v), format(signif(stats::median(v), 3)))
      } else if (length(v) == 0) {
        "none of its values is a number"
      }
      if (is.null(why)) out$cd4 <- c(out$cd4, code) else
        out$notes <- c(out$notes, paste0(q, " is not taken as a CD4 count: ", why, "."))
    } else if (grepl("^vl|viral|rna|load", name)) {
      why <- if (any(grepl("%|cells", u))) {
        sprintf("its unit is %s, not copies per millilitre",
                dQuote(u[grepl("%|cells", u)][1], FALSE))
      } else if (length(v) == 0) {
        "none of its values is a number"
      } else if (!any(grepl("log", c(name, tolower(u)))) &&
                 length(v) >= 3 && all(v <= 10)) {
        "all its values are 10 or less, as log10 copies are, and no unit says so: choose the code and the unit column yourself"
      }
      if (is.null(why)) out$vl <- c(out$vl, code) else
        out$notes <- c(out$notes, paste0(q, " is not taken as a viral load: ", why, "."))
    }
  }
  out
}

# The date formats of the export's date columns (`values`, a list of
# columns): each format of `formats` that reads every full date of some
# column, where no other format reads them as other days. Day/month and
# month/day are told apart only by a day above 12; when nothing tells them
# apart neither is guessed, and the note says so. Returns list(formats,
# notes).
app_guess_date_formats <- function(values, formats = app_date_formats) {
  x <- unique(trimws(unlist(lapply(values, as.character), use.names = FALSE)))
  x <- x[!is.na(x) & nzchar(x)]
  # Only full dates: a year or a month and year are partial dates.
  x <- x[nchar(x) >= 8]
  reads <- vapply(formats, function(f) {
    d <- as.Date(x, format = f)
    ok <- !is.na(d) & format(d, f) == x
    if (grepl("%H", f)) ok <- !is.na(as.POSIXct(x, format = f, tz = "UTC"))
    sum(ok)
  }, numeric(1))
  found <- formats[reads > 0]
  notes <- character()
  dm <- "%d/%m/%Y"
  md <- "%m/%d/%Y"
  if (all(c(dm, md) %in% found)) {
    slashed <- x[grepl("^[0-9]{1,2}/[0-9]{1,2}/[0-9]{4}$", x)]
    first <- as.integer(sub("/.*", "", slashed))
    second <- as.integer(sub("^[0-9]+/([0-9]+)/.*", "\\1", slashed))
    # A stray date of the other order (an export's typing error) does not
    # outvote the rest: it is refused with its row, and the note says so.
    nf <- sum(first > 12)
    ns <- sum(second > 12)
    stray <- function(k, order) if (k > 0) sprintf(
      "%d date%s such as \"%s\" fit%s only %s and will be refused with %s row%s.",
      k, if (k == 1) "" else "s", slashed[if (order == "month/day") second > 12 else first > 12][1],
      if (k == 1) "s" else "", order, if (k == 1) "its" else "their",
      if (k == 1) "" else "s")
    if (nf > 0 && ns <= nf / 10) {
      found <- setdiff(found, md)
      notes <- stray(ns, "month/day")
    } else if (ns > 0 && nf <= ns / 10) {
      found <- setdiff(found, dm)
      notes <- stray(nf, "day/month")
    } else {
      found <- setdiff(found, c(dm, md))
      notes <- "Dates such as 04/08/2019 could be day/month or month/day, and the dates do not tell: choose how they are written."
    }
  }
  notes <- notes[nzchar(notes)]
  list(formats = unname(found), notes = notes)
}

# The package's unit of each unit text of the export that is not one
# already (`known`, the mapping's units and the package's own names):
# "cells/µL" is cells/uL, "cp/mL" copies/mL, "log10 cp/mL" log10 copies/mL.
# A text that fits none (a percentage, IU/mL) is left out, and its rows
# are refused by the reader with the unit named.
app_guess_units <- function(units, known = character()) {
  u <- unique(trimws(as.character(units)))
  u <- u[!is.na(u) & nzchar(u) & !(u %in% c(known, unlist(known_units)))]
  key <- gsub("[^a-z0-9^/]", "", tolower(gsub("\u00b5|\u03bc", "u", u)))
  to <- ifelse(grepl("^log", key) & grepl("(cp|copies|c)/ml$", key),
               "log10 copies/mL",
        ifelse(grepl("^(cp|copies|c|copy)/ml$", key), "copies/mL",
        ifelse(grepl("^(cells)?/(ul|mm3)$|^cells/(ul|mm3)$", key), "cells/uL",
        ifelse(key %in% c("10^9/l", "109/l", "g/l", "x10^9/l", "x109/l"),
               "10^9/L", NA_character_))))
  stats::setNames(to[!is.na(to)], u[!is.na(to)])
}

# The model level a text of the export stands for, where exactly one level
# fits it: the text starts the level's name ("M" for "Male", "HET" for
# "Heterosexual") or holds it as a word ("Western Europe" for "Europe").
# "" where none or several fit.
app_guess_level <- function(text, levels) {
  t <- tolower(trimws(text))
  l <- tolower(levels)
  fits <- startsWith(l, t) |
    vapply(l, function(x) grepl(paste0("\\b", gsub("([^a-z0-9])", "\\\\\\1", x), "\\b"), t),
           logical(1))
  if (sum(fits) == 1) levels[fits] else ""
}
