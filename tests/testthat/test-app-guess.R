# The Columns step's guesses for a fresh export: column names by their
# usual variants, test codes only where values and units fit the marker,
# date formats from the dates, and R's words put plain.

test_that("columns are found by their usual names; a mapping's missing column is named", {
  roles <- c("id", "first_positive", "birth_date", "gender", "transmission",
             "arrival", "age")
  columns <- c("CaseID", "Date of Birth", "DIAG_DATE", "Sex", "route",
               "patient")
  g <- app_guess_columns(roles, columns)
  expect_identical(g$column, c("CaseID", "DIAG_DATE", "Date of Birth", "Sex",
                               "route", "", ""))
  expect_identical(g$how, c(rep("guess", 5), "", ""))
  # A mapping's column is taken over a guess; one the table lacks is
  # "missing" with its name, and the role is then guessed no more.
  g <- app_guess_columns(roles, columns, c(id = "patient", gender = "GENDER"))
  expect_identical(g$column[1:4], c("patient", "DIAG_DATE", "Date of Birth", ""))
  expect_identical(g$how[c(1, 4)], c("mapping", "missing"))
  expect_identical(g$wanted[4], "GENDER")
})

test_that("a test code is guessed only where its values and units fit the marker", {
  lab <- function(code, values, unit = NA) {
    data.frame(code = code, value = values, unit = unit)
  }
  counts <- lab("CD4ABS", c("350", "410", "<50", "620"))
  cases <- list(
    # code, rows, taken as, note
    list("percentages named as such", rbind(counts, lab("CD4PCT", c("22", "18.5", "30"))),
         list(cd4 = "CD4ABS", vl = character()), "\"CD4PCT\" is not taken as a CD4 count: its name"),
    list("a percentage unit", rbind(counts, lab("CD4", c("22", "25", "31"), "%")),
         list(cd4 = "CD4ABS", vl = character()), "its unit is \"%\""),
    list("percentage-like values", rbind(counts, lab("CD4 rel", c("12.5", "22", "31.2"))),
         list(cd4 = "CD4ABS", vl = character()), "between 0 and 100"),
    list("counts of a sick person", lab("CD4", c("35", "80", "120", "60")),
         list(cd4 = "CD4", vl = character()), NA),
    list("log10 loads without a unit", rbind(counts, lab("VL", c("4.2", "5.1", "3.9"))),
         list(cd4 = "CD4ABS", vl = character()), "log10 copies"),
    list("log10 loads with their unit", rbind(counts, lab("VL", c("4.2", "5.1", "3.9"), "log10 cp/mL")),
         list(cd4 = "CD4ABS", vl = "VL"), NA),
    list("loads and a CD4/CD8 ratio", rbind(counts, lab("HIV-1 RNA", c("14500", "<50", "1,3")),
                                             lab("CD4/CD8", c("0.4", "0.8", "1.1"))),
         list(cd4 = "CD4ABS", vl = "HIV-1 RNA"), NA))
  for (case in cases) {
    d <- case[[2]]
    got <- app_guess_codes(d$code, d$value, d$unit)
    expect_identical(got[c("cd4", "vl")], case[[3]], label = case[[1]])
    if (is.na(case[[4]])) {
      expect_length(got$notes, 0)
    } else {
      expect_match(paste(got$notes, collapse = " "), case[[4]], fixed = TRUE,
                   label = case[[1]])
    }
  }
  # A mapping's codes are taken as they are.
  d <- cases[[1]][[2]]
  expect_identical(app_guess_codes(d$code, d$value, given = list(cd4 = "CD4PCT", vl = "x"))$cd4,
                   "CD4PCT")
})

test_that("date formats are guessed from the dates, day/month told from month/day by a day above 12", {
  cases <- list(
    list(list(c("26/06/2014", "04/08/1966"), "2019-07-11"), c("%Y-%m-%d", "%d/%m/%Y"), 0),
    list(list(c("06/26/2014", "08/04/1966")), "%m/%d/%Y", 0),
    list(list(c("04/08/2019", "01/02/2003")), character(), 1),
    # One stray date of the other order does not outvote the rest.
    list(list(c(sprintf("%02d/03/2019", 13:28), "12/31/2019")), "%d/%m/%Y", 1),
    list(list(c("14.03.2019", "2019", "03/2019")), "%d.%m.%Y", 0))
  for (case in cases) {
    got <- app_guess_date_formats(case[[1]])
    expect_identical(got$formats, case[[2]])
    expect_length(got$notes, case[[3]])
  }
})

test_that("unit texts and level texts are guessed only where one answer fits", {
  expect_identical(app_guess_units(c("cells/\u00b5L", "cp/mL", "log10 cp/mL",
                                     "copies/mL", "%", "IU/mL")),
                   stats::setNames(c("cells/uL", "copies/mL", "log10 copies/mL"),
                                   c("cells/\u00b5L", "cp/mL", "log10 cp/mL")))
  levels <- c("Male", "Female")
  expect_identical(vapply(c("M", "f", "W", "female "), app_guess_level, "",
                          levels = levels),
                   c(M = "Male", f = "Female", W = "", `female ` = "Female"))
  expect_identical(app_guess_level("Western Europe", c("Europe", "Africa")), "Europe")
  expect_identical(app_guess_level("M", c("MSM", "Male")), "")
})

test_that("messages reach the page in plain words", {
  cases <- c(
    "register_mapping(): \"x\" must be" = "\"x\" must be",
    "the file could not be read: read_register(): no rows" = "the file could not be read: no rows",
    "fits none of the date formats \"%d/%m/%Y\"" = "fits none of the date formats \"14/03/2019\"",
    "person \"P7\": first_positive (column \"diag\") refused" = "person \"P7\": first positive test (column \"diag\") refused",
    "a share (see ?infected_after_arrival)." = "a share.",
    "kept (see the status and message columns of $report): \"P1\"" = "kept: \"P1\"",
    "the column \"first_positive\" is kept as named" = "the column \"first_positive\" is kept as named")
  expect_identical(app_plain(names(cases)), unname(cases))
  expect_identical(app_missing_choices(c(id = "a"), c(id = "a", marker = "m"), NULL, NULL),
                   paste("Choose the column of the first positive test (date) (people file);",
                         "the birth date or age (people file); the date of the measurement",
                         "(measurements file); the result (measurements file). Choose the codes",
                         "of CD4 counts or of viral loads (Laboratory)."))
})
