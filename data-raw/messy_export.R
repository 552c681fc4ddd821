# Makes inst/extdata/messy_export/: cases.csv and labs.csv, a register export
# written the way surveillance systems write them (semicolons, decimal
# commas, windows-1252, day-first dates, codes, text results, duplicates,
# stray spaces), and mapping.json, the mapping that reads it. The people are
# the first 121 of the synthetic example register (no real person's data),
# so the true infection dates are known. Run from the package root, with
# the package installed:
#   Rscript data-raw/messy_export.R
library(zentrovaKit)
set.seed(20261221)

people <- example_people[1:121, ]
labs <- example_measurements[example_measurements$id %in% people$id, ]
labs <- labs[order(labs$id, labs$date), ]
n <- nrow(people)
pick <- function(k, from = seq_len(n)) sort(sample(from, k))

# ---- people ------------------------------------------------------------------
ids <- sprintf("%d", 100000L + seq_len(n) - 1L)  # the first is 100000
id_of <- stats::setNames(ids, people$id)
dmy <- function(d) ifelse(is.na(d), "", format(d, "%d/%m/%Y"))
cases <- data.frame(
  case_id = ids,
  sex = ifelse(people$gender == "Male", "M", "F"),
  dob = dmy(people$birth_date),
  diagnosis_date = dmy(people$first_positive),
  region_of_origin = ifelse(people$region == "Europe", "Western Europe",
                            "Sub-Saharan Africa"),
  transmission_route = ifelse(people$transmission == "MSM", "MSM", "HET"),
  arrival_date = dmy(people$arrival),
  last_neg_test = dmy(people$last_negative),
  art_start = dmy(people$treatment_start),
  sim_infection_date = format(people$infection_date_true),
  stringsAsFactors = FALSE)
# Women coded "W" by one clinic, men "m".
cases$sex[pick(6, which(cases$sex == "F"))] <- "W"
cases$sex[pick(4, which(cases$sex == "M"))] <- "m"
# The region in German with an umlaut (the file is windows-1252).
cases$region_of_origin[pick(5, which(people$region == "Africa"))] <-
  "Afrika s\u00fcdlich der Sahara"
# Unknown region and missing transmission group.
cases$region_of_origin[pick(4)] <- "Unknown"
cases$transmission_route[pick(5)] <- ""
# ISO dates from a second system, and a date of diagnosis with a time.
iso <- pick(10)
cases$diagnosis_date[iso] <- format(people$first_positive[iso])
# Arrivals known to the year or the month, and one impossible date.
has_arrival <- which(!is.na(people$arrival))
year_only <- sample(has_arrival, min(6, length(has_arrival)))
cases$arrival_date[year_only] <- format(people$arrival[year_only], "%Y")
month_only <- sample(setdiff(has_arrival, year_only), 4)
cases$arrival_date[month_only] <- format(people$arrival[month_only], "%m/%Y")
bad_arrival <- sample(setdiff(has_arrival, c(year_only, month_only)), 1)
cases$arrival_date[bad_arrival] <- "31/02/2010"
# A last negative test known only to the year.
has_neg <- which(!is.na(people$last_negative))
if (length(has_neg) > 0) {
  k <- sample(has_neg, min(3, length(has_neg)))
  cases$last_neg_test[k] <- format(people$last_negative[k], "%Y")
}
# Stray spaces around two ids.
cases$case_id[c(7, 30)] <- paste0(" ", cases$case_id[c(7, 30)], "  ")

# ---- laboratory rows ---------------------------------------------------------
lab <- data.frame(
  patient = unname(id_of[labs$id]),
  sample_date = dmy(labs$date),
  test = ifelse(labs$marker == "cd4", "CD4 abs", "HIV-1 RNA"),
  result = sub(".", ",", trimws(formatC(labs$value, format = "fg",
                                        digits = 12)), fixed = TRUE),
  unit = ifelse(labs$marker == "cd4", "cells/\u00b5L", "cp/mL"),
  lloq = ifelse(labs$marker == "vl", "50", ""),
  below_lloq = ifelse(labs$below_limit %in% TRUE, "yes", "no"),
  stringsAsFactors = FALSE)
# The lowest viral loads reported as below the limit, as laboratories with
# a sensitive assay would have.
lowest <- which(labs$marker == "vl" & !(labs$below_limit %in% TRUE))
lowest <- lowest[order(labs$value[lowest])][1:30]
labs$below_limit[lowest] <- TRUE
lab$below_lloq[lowest] <- "yes"
lab$result[labs$below_limit %in% TRUE] <- ""
m <- nrow(lab)
is_vl <- which(labs$marker == "vl")
is_cd4 <- which(labs$marker == "cd4")
below <- which(labs$below_limit %in% TRUE)
# Other marker codes of a second laboratory.
lab$test[sample(is_cd4, 40)] <- "CD4"
lab$test[sample(is_vl, 40)] <- "VL"
# Below-limit results written as text, the flag left empty; one lab's
# limit is 20 and it writes it in the value.
tokens <- c("<50", "TND", "not detected", "undetectable", "<LOQ",
            "< 50")
tb <- sample(below, min(length(below), 30))
lab$result[tb] <- sample(tokens, length(tb), replace = TRUE)
lab$below_lloq[tb] <- ""
lab20 <- sample(setdiff(below, tb), min(8, length(setdiff(below, tb))))
lab$result[lab20] <- sample(c("<20", "< 20"), length(lab20), replace = TRUE)
lab$lloq[lab20] <- "20"
lab$below_lloq[lab20] <- ""
# High loads with thousands separators (the decimal mark is a comma, so
# the separator is a dot), and some above the assay's range.
high <- intersect(is_vl, which(labs$value >= 10000 & !(labs$below_limit %in%
                                                         TRUE)))
sep <- sample(high, min(25, length(high)))
lab$result[sep] <- formatC(round(labs$value[sep]), format = "d",
                           big.mark = ".", decimal.mark = ",")
top <- sample(setdiff(high, sep), min(2, length(setdiff(high, sep))))
lab$result[top] <- ">10000000"
# CD4 counts of one laboratory in 10^9/L with a decimal comma.
giga <- sample(is_cd4, 20)
lab$result[giga] <- sub(".", ",", sprintf("%.3f", labs$value[giga] / 1000),
                        fixed = TRUE)
lab$unit[giga] <- "10^9/L"
# A few viral loads as log10 values.
logs <- sample(setdiff(is_vl, c(below, sep, top)), 6)
lab$result[logs] <- sub(".", ",", sprintf("%.2f", log10(labs$value[logs])),
                        fixed = TRUE)
lab$unit[logs] <- "log10 cp/mL"
# Missing results, in the three ways exports write them.
free <- setdiff(seq_len(m), c(below, sep, top, giga, logs))
miss <- sample(free, 12)
lab$result[miss] <- sample(c("n.a.", "NA", ""), 12, replace = TRUE)
# Typing errors: a result and a date that cannot be read, a limit of 0.
typo <- sample(setdiff(free, miss), 3)
lab$result[typo[1]] <- "4,5,6"
lab$sample_date[typo[2]] <- "12/31/2019"
lab$lloq[typo[3]] <- "0"
lab$unit[typo[3]] <- "cp/mL"
lab$test[typo[3]] <- "HIV-1 RNA"
if (lab$result[typo[3]] == "") lab$result[typo[3]] <- "1200"
# Dates of a second system: ISO, with a time of day.
iso_rows <- sample(setdiff(seq_len(m), typo), 25)
lab$sample_date[iso_rows] <- paste(format(labs$date[iso_rows]), "00:00:00")
# A CD4 count two days before the recorded diagnosis (the first positive
# test was recorded late) and one 60 days before (a mistake).
first_cd4 <- tapply(is_cd4, labs$id[is_cd4], min)
early <- sample(first_cd4, 3)
fp <- people$first_positive[match(labs$id[early], people$id)]
lab$sample_date[early[1:2]] <- dmy(fp[1:2] - 2)
lab$sample_date[early[3]] <- dmy(fp[3] - 60)
# Stray spaces in ids and one id as a spreadsheet writes a large number.
spaced <- sample(seq_len(m), 15)
lab$patient[spaced] <- paste0(lab$patient[spaced], " ")
lab$patient[lab$patient == "100000"] <- "1e+05"
# A laboratory row of a person who is not among the cases.
lab <- rbind(lab, data.frame(patient = "199999", sample_date = "01/02/2019",
                             test = "CD4", result = "410", unit = "cells/\u00b5L",
                             lloq = "", below_lloq = "", stringsAsFactors = FALSE))
# Exact duplicates of rows sent twice.
dup <- sample(seq_len(nrow(lab)), 15)
lab <- rbind(lab, lab[dup, ])
lab <- lab[order(sample(nrow(lab))), ]

# ---- files -------------------------------------------------------------------
dir <- file.path("inst", "extdata", "messy_export")
dir.create(dir, showWarnings = FALSE, recursive = TRUE)
write_csv2 <- function(x, file, extra_line = NULL) {
  con <- file(file, open = "w", encoding = "windows-1252")
  on.exit(close(con))
  utils::write.table(x, con, sep = ";", quote = TRUE, row.names = FALSE,
                     na = "", qmethod = "double")
  if (!is.null(extra_line)) writeLines(extra_line, con)
}
write_csv2(cases, file.path(dir, "cases.csv"))
# A line cut short by the export: too few fields.
write_csv2(lab, file.path(dir, "labs.csv"),
           extra_line = "\"100003\";\"05/05/2015\";\"CD4\"")

mapping <- register_mapping(
  people_columns = c(id = "case_id", gender = "sex", birth_date = "dob",
                     first_positive = "diagnosis_date",
                     region = "region_of_origin",
                     transmission = "transmission_route",
                     arrival = "arrival_date", last_negative = "last_neg_test",
                     treatment_start = "art_start",
                     infection_date_true = "sim_infection_date"),
  measurement_columns = c(id = "patient", date = "sample_date",
                          marker = "test", value = "result", unit = "unit",
                          detection_limit = "lloq",
                          below_limit = "below_lloq"),
  date_formats = c("%d/%m/%Y", "%Y-%m-%d %H:%M:%S"),
  partial_date_formats = c("%Y", "%m/%Y"),
  levels = list(gender = c(M = "Male", F = "Female", W = "Female"),
                region = c("Western Europe" = "Europe",
                           "Sub-Saharan Africa" = "Africa",
                           "Afrika s\u00fcdlich der Sahara" = "Africa"),
                transmission = c(HET = "Heterosexual")),
  markers = list(cd4 = c("CD4", "CD4 abs"), vl = c("VL", "HIV-1 RNA")),
  units = c("cells/\u00b5L" = "cells/uL", "cp/mL" = "copies/mL",
            "log10 cp/mL" = "log10 copies/mL"),
  delimiter = ";", encoding = "windows-1252", decimal_mark = ",",
  grouping_mark = ".")
write_register_mapping(mapping, file.path(dir, "mapping.json"))
