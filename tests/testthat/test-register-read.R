# Reading register exports: cell parsers by table, the mapping file, and the
# shipped messy export read with its mapping.

messy_dir <- system.file("extdata", "messy_export", package = "zentrovaKit")

test_that("each laboratory token is read as its kind with its own limit", {
  cases <- list(
    # text, value, below, limit, above, missing
    list("350", 350, FALSE, NA, FALSE, FALSE),
    list("<50", NA, TRUE, 50, FALSE, FALSE),
    list("< 20", NA, TRUE, 20, FALSE, FALSE),
    list("<=40", NA, TRUE, 40, FALSE, FALSE),
    list("TND", NA, TRUE, NA, FALSE, FALSE),
    list("not  detected", NA, TRUE, NA, FALSE, FALSE),
    list("Undetectable", NA, TRUE, NA, FALSE, FALSE),
    list("<LOQ", NA, TRUE, NA, FALSE, FALSE),
    list(">10000000", 1e7, FALSE, NA, TRUE, FALSE),
    list("45,000", 45000, FALSE, NA, FALSE, FALSE),
    list("1,234,567", 1234567, FALSE, NA, FALSE, FALSE),
    list("1e5", 1e5, FALSE, NA, FALSE, FALSE),
    list("n.a.", NA, FALSE, NA, FALSE, TRUE),
    list("NA", NA, FALSE, NA, FALSE, TRUE),
    list("", NA, FALSE, NA, FALSE, TRUE),
    list(NA, NA, FALSE, NA, FALSE, TRUE))
  m <- register_mapping()
  x <- vapply(cases, function(r) as.character(r[[1]]), "")
  got <- zentrovaKit:::parse_lab_values(x, m$below_limit_values,
                                        m$missing_values, ".", ",")
  for (i in seq_along(cases)) {
    r <- cases[[i]]
    label <- paste0("token ", dQuote(r[[1]], FALSE))
    expect_identical(got$value[i], as.double(r[[2]]), label = label)
    expect_identical(got$below[i], r[[3]], label = label)
    expect_identical(got$limit[i], as.double(r[[4]]), label = label)
    expect_identical(got$above[i], r[[5]], label = label)
    expect_identical(got$missing[i], r[[6]], label = label)
    expect_true(is.na(got$problem[i]), label = label)
  }
  bad <- zentrovaKit:::parse_lab_values(c("4,5", "4,5,6", "high", "<"),
                                        m$below_limit_values,
                                        m$missing_values, ".", ",")
  expect_true(all(!is.na(bad$problem)))
  expect_true(all(is.na(bad$value)))
})

test_that("numbers follow the decimal and grouping marks and nothing else", {
  cases <- data.frame(
    text = c("45,000", "45.000", "4,5", "4.5", "1.234,5", "1,234.5", "0,08",
             "12 000", "-3"),
    dot = c(45000, 45, NA, 4.5, NA, 1234.5, NA, NA, -3),
    comma = c(45, 45000, 4.5, NA, 1234.5, NA, 0.08, NA, -3),
    stringsAsFactors = FALSE)
  expect_identical(zentrovaKit:::parse_number_text(cases$text, ".", ","),
                   cases$dot)
  expect_identical(zentrovaKit:::parse_number_text(cases$text, ",", "."),
                   cases$comma)
  expect_identical(zentrovaKit:::parse_number_text("12 000", ".", " "), 12000)
})

test_that("dates are read by their formats, partial ones as intervals, and refused per value", {
  f <- c("%d/%m/%Y", "%Y-%m-%d %H:%M:%S")
  pf <- c("%Y", "%m/%Y")
  x <- c("14/03/2019", "2019-03-14", "2019-03-14 00:00:00", "", "n.a.",
         "2006", "02/2008", "31/02/2010", "14/03/2019x", "3/4/19", NA)
  d <- zentrovaKit:::parse_date_column(x, f, pf, c("", "n.a."),
                                       partial = TRUE)
  expect_identical(format(d$start), c(rep("2019-03-14", 3), NA, NA,
                                      "2006-01-01", "2008-02-01", NA, NA, NA,
                                      NA))
  expect_identical(format(d$end)[6:7], c("2006-12-31", "2008-02-29"))
  expect_identical(d$partial, c(rep(FALSE, 5), TRUE, TRUE, rep(FALSE, 4)))
  expect_identical(!is.na(d$problem), c(rep(FALSE, 7), TRUE, TRUE, TRUE,
                                        FALSE))
  # Not partial for this role: refused, not widened.
  d <- zentrovaKit:::parse_date_column("2006", f, pf, "", partial = FALSE,
                                       column = "first_positive")
  expect_match(d$problem, "partial date .*first_positive needs a full date")
  # Two formats that read one text as two days: refused as ambiguous.
  d <- zentrovaKit:::parse_date_column(c("03/04/2017", "13/04/2017"),
                                       c("%d/%m/%Y", "%m/%d/%Y"), character(0),
                                       "")
  expect_match(d$problem[1], "ambiguous: 2017-04-03 .* but 2017-03-04")
  expect_identical(format(d$start[2]), "2017-04-13")
})

test_that("a POSIXct at midnight east of UTC keeps its calendar date", {
  people <- data.frame(id = "A", age = 30,
                       first_positive = as.POSIXct("2017-03-11",
                                                   tz = "Europe/Berlin"))
  people$birth_date <- as.POSIXlt("1987-01-01 00:30", tz = "Asia/Tokyo")
  labs <- data.frame(id = "A", marker = "cd4", value = 400,
                     date = as.POSIXct("2017-03-11 00:00", tz = "Europe/Berlin"))
  reg <- read_register(people, labs)
  expect_identical(reg$people$first_positive, as.Date("2017-03-11"))
  expect_identical(reg$people$birth_date, as.Date("1987-01-01"))
  expect_identical(reg$measurements$date, as.Date("2017-03-11"))
})

test_that("flags are logical, 0/1 or the mapping's texts; anything else stops naming column and value", {
  flag <- function(x, m = register_mapping()) {
    zentrovaKit:::parse_flag_column(x, m$flag_values, m$missing_values,
                                    "below_lloq")
  }
  expect_identical(flag(c("yes", "No", "", NA, "1", "y")),
                   c(TRUE, FALSE, NA, NA, TRUE, TRUE))
  expect_identical(flag(c(0, 1, NA)), c(FALSE, TRUE, NA))
  expect_error(flag(c("yes", "ja")), class = "zentrovaKit_register_error",
               regexp = "\"below_lloq\" holds \"ja\" .*row 2")
  expect_error(flag(c(0, 2)), class = "zentrovaKit_register_error",
               regexp = "\"below_lloq\" holds 2")
  de <- register_mapping(flag_values = list(true = "ja", false = "nein"))
  expect_identical(flag(c("ja", "nein"), de), c(TRUE, FALSE))
})

test_that("ids are trimmed and compared as text; duplicates and missing values are counted", {
  people <- data.frame(id = c(" 100000 ", "7"), first_positive = "2019-03-14",
                       age = c(31, 40), gender = c("M", "Unknown"),
                       stringsAsFactors = FALSE)
  labs <- data.frame(id = c(1e5, 1e5, 1e5, 7),
                     date = c("2019-03-14", "2019-03-14", "2019-04-01", ""),
                     marker = c("cd4", "cd4", "vl", "vl"),
                     value = c("350", "350", "<20", "n.a."),
                     stringsAsFactors = FALSE)
  m <- register_mapping(levels = list(gender = c(M = "Male")))
  reg <- read_register(people, labs, m)
  expect_identical(reg$people$id, c("100000", "7"))
  expect_identical(reg$people$gender, c("Male", NA))
  expect_identical(reg$measurements$id, c("100000", "100000", "7"))
  expect_identical(reg$duplicates$rows, 1L)
  expect_identical(reg$measurements$detection_limit, c(NA, 20, NA))
  counts <- reg$counts[reg$counts$table == "measurements", ]
  expect_identical(counts$missing[counts$column == "value"], 1L)
  expect_identical(counts$missing[counts$column == "date"], 1L)
})

test_that("a row is a duplicate only when every mapped cell repeats an earlier row", {
  # Rows that agree on their first columns and differ only in a later one
  # (the value, the flag) are not duplicates; base duplicated() of the
  # cells is the reference.
  set.seed(3)
  n <- 400
  labs <- data.frame(id = sample(c("A", "B"), n, TRUE),
                     date = sample(c("2019-03-14", "2019-04-01"), n, TRUE),
                     marker = sample(c("cd4", "vl"), n, TRUE),
                     value = sample(c("350", "351", "<20", NA), n, TRUE),
                     below_limit = sample(c("0", "1", NA), n, TRUE),
                     stringsAsFactors = FALSE)
  people <- data.frame(id = c("A", "B", "A"), first_positive = "2019-03-14",
                       age = c(30, 40, 30))
  reg <- read_register(people, labs)
  expect_identical(reg$measurements$row, which(!duplicated(labs)))
  d <- reg$duplicates
  expect_identical(sum(d$rows[d$table == "measurements"]),
                   sum(duplicated(labs)))
  expect_identical(d$rows[d$table == "people"], 1L)
  expect_identical(reg$people$row, c(1L, 2L))
})

test_that("the hashed duplicate search gives the sorted search's rows", {
  # Each case: the columns and the rows that repeat an earlier row; the
  # sort-based search is the reference for all of them.
  latin <- iconv("caf\u00e9", "UTF-8", "latin1")
  bytes <- c("a\xff", "a\xff", "b")
  Encoding(bytes) <- "bytes"
  cases <- list(
    "NA, NaN, 0 and -0" = list(list(c(NA, NaN, 0, -0, NA, NaN, Inf, Inf)),
                               c(5L, 6L, 4L, 8L)),
    "NA and \"NA\"" = list(list(c(NA, "NA", NA, "NA")), c(3L, 4L)),
    "integers, logicals" = list(list(c(1L, NA, 1L, NA), c(TRUE, NA, FALSE, NA)),
                                4L),
    "two encodings" = list(list(c(latin, enc2utf8(latin), "cafe")), 2L),
    "texts marked as bytes" = list(list(bytes), 2L),
    "factor, Date, POSIXct" = list(
      list(factor(c("b", "a", "b")), as.Date("2020-01-01") + c(0, 0, 0),
           as.POSIXct("2020-01-01", tz = "UTC") + c(1, 1, 1)), 3L))
  for (name in names(cases)) {
    cols <- cases[[name]][[1]]
    dup <- zentrovaKit:::duplicated_rows(cols)
    expect_identical(which(dup), sort(cases[[name]][[2]]), info = name)
    expect_identical(dup, zentrovaKit:::sorted_duplicated_rows(cols),
                     info = name)
  }
  # Many ties in every column, so that equal hashes and long probes occur.
  set.seed(11)
  n <- 20000
  cols <- list(sample(c("A", "B", NA), n, TRUE), sample(1:3, n, TRUE),
               sample(c(0.5, NA, NaN, -0, 0), n, TRUE), sample(c(TRUE, NA), n, TRUE))
  dup <- zentrovaKit:::duplicated_rows(cols)
  expect_identical(dup, zentrovaKit:::sorted_duplicated_rows(cols))
  expect_identical(sum(!dup), nrow(unique(data.frame(cols))))
})

test_that("complex and raw cells, which a radix sort refuses, are compared as duplicated() does", {
  people <- data.frame(id = c("A", "B", "A"), first_positive = "2019-03-14",
                       age = c(30, 40, 30))
  labs <- data.frame(id = "A", date = "2019-03-14", marker = "cd4",
                     value = "350")
  cells <- list(complex = complex(real = c(1, 2, 1)),
                complex_na = complex(real = c(1, NA, 1)),
                raw = as.raw(c(1, 2, 1)))
  for (kind in names(cells)) {
    p <- people
    p$id <- cells[[kind]]
    reg <- read_register(p, labs)
    expect_identical(reg$people$row, which(!duplicated(p)), info = kind)
    expect_identical(reg$duplicates$rows, 1L, info = kind)
  }
})

test_that("units convert and a unit or code the mapping does not know costs its row", {
  labs <- data.frame(id = "A", date = "2019-03-14",
                     marker = c("CD4", "CD4", "VL", "VL", "VL", "HB"),
                     value = c("0.35", "350", "4.7", "<1.7", "12", "9"),
                     unit = c("10^9/L", "cells/mm3", "log10 copies/mL",
                              "log10 copies/mL", "copies/mL", ""))
  m <- register_mapping(markers = list(cd4 = "CD4", vl = "VL"))
  reg <- read_register(data.frame(id = "A", first_positive = "2019-03-14",
                                  age = 30), labs, m)
  v <- reg$measurements
  expect_equal(v$value[c(1, 3, 5)], c(350, 10^4.7, 12))
  expect_equal(v$detection_limit[4], 10^1.7)
  expect_true(v$below_limit[4])
  expect_match(v$problem[2], "cells/mm3.*not a unit")
  expect_match(v$problem[6], "\"HB\" refused: not a marker code")
  expect_true(all(is.na(v$value[c(2, 6)])))
  m2 <- register_mapping(markers = list(cd4 = "CD4", vl = "VL"),
                         units = c("cells/mm3" = "cells/uL"))
  expect_equal(read_register(data.frame(id = "A", first_positive = "2019-03-14",
                                        age = 30), labs, m2)$measurements$value[2],
               350)
})

test_that("a detection limit of zero or below costs its row with the column named", {
  labs <- data.frame(id = "A", date = c("2019-03-14", "2019-04-14"),
                     marker = "vl", value = c("<50", "1200"),
                     detection_limit = c("0", "-1"))
  reg <- read_register(data.frame(id = "A", first_positive = "2019-03-14",
                                  age = 30), labs)
  expect_identical(reg$problems$column, c("detection_limit",
                                          "detection_limit"))
  expect_match(reg$problems$reason[2], "limit of -1: expected a positive")
  expect_true(all(is.na(reg$measurements$value)))
})

test_that("a mapping file round-trips and a wrong one is refused by field", {
  f <- tempfile(fileext = ".json")
  m <- register_mapping(people_columns = c(id = "PID"),
                        date_formats = c("%d.%m.%Y"),
                        levels = list(region = c("Westeuropa" = "Europe")),
                        delimiter = ";")
  write_register_mapping(m, f)
  expect_identical(read_register_mapping(f), m)
  bad <- function(text) {
    writeLines(text, f)
    expect_error(read_register_mapping(f), class = "zentrovaKit_mapping_error")
  }
  bad('{"version": 2}')
  bad('{"version": 1, "version": 1}')
  bad('{"version": 1, "date_format": ["%d.%m.%Y"]}')
  bad('{"version": 1, "people_columns": {"idd": "PID"}}')
  bad('{"version": 1, "date_formats": ["%d.%m"]}')
  bad('{"version": 1, "delimiter": "x"}')
  bad('{"version": 1, "flag_values": {"true": ["y"], "false": ["y"]}}')
  bad('[1, 2]')
  expect_error(read_register_mapping(tempdir()),
               class = "zentrovaKit_mapping_error")
  # A latin1 mapping: the message names the line with the bytes escaped,
  # and is valid UTF-8 itself.
  writeBin(c(charToRaw('{"version": 1,\n "people_columns": {"id": "r'),
             as.raw(0xe9), charToRaw('sultat"}}')), f)
  err <- expect_error(read_register_mapping(f), class = "zentrovaKit_mapping_error")
  expect_true(validUTF8(conditionMessage(err)))
  expect_match(conditionMessage(err), paste0(
    "the file is not UTF-8 text: line 2 holds bytes that are not ",
    "(\"people_columns\": {\"id\": \"r<e9>sultat\"}}); save the mapping as UTF-8"),
    fixed = TRUE)
  t <- tempfile(fileext = ".json")
  write_mapping_template(t, people = data.frame(ID = 1, Gender = "M",
                                                first_positive = "x"))
  tm <- read_register_mapping(t)
  expect_identical(tm$people_columns[["gender"]], "Gender")
  expect_identical(tm$levels$gender, c(M = "M"))
})

test_that("CSV files: delimiter, encoding and decimal mark are detected", {
  dir <- tempfile()
  dir.create(dir)
  p <- file.path(dir, "p.csv")
  m <- file.path(dir, "m.csv")
  con <- file(p, open = "w", encoding = "latin1")
  writeLines(c("id;first_positive;age;region", "1;2019-03-14;30,5;S\u00fcd"),
             con)
  close(con)
  writeLines(c("id;date;marker;value", "1;2019-03-14;vl;1.200",
               "1;2019-04-14;vl;4,5", "1;2019-05-14;cd4;350"), m)
  reg <- read_register(p, m)
  expect_identical(reg$format$delimiter, c(";", ";"))
  expect_identical(reg$format$encoding, c("windows-1252", "UTF-8"))
  expect_identical(reg$format$decimal_mark, c(",", ","))
  expect_identical(reg$people$age, 30.5)
  expect_identical(reg$people$region, "S\u00fcd")
  expect_identical(reg$measurements$value, c(1200, 4.5, 350))
})

test_that("an Excel sheet is read with its cells' types", {
  skip_if_not_installed("writexl")
  f <- tempfile(fileext = ".xlsx")
  writexl::write_xlsx(list(
    people = data.frame(id = c(1e5, 7), first_positive =
                          as.Date(c("2017-03-11", "2018-01-02")),
                        age = c(30, 41), arrival = c("2006", "")),
    labs = data.frame(id = c("100000", "7 "), date =
                        as.Date(c("2017-03-11", "2018-01-02")),
                      marker = "cd4", value = c(350, 420))), f)
  m <- register_mapping(sheets = list(people = "people",
                                      measurements = "labs"))
  reg <- read_register(f, f, m)
  expect_identical(reg$people$id, c("100000", "7"))
  expect_identical(reg$people$first_positive,
                   as.Date(c("2017-03-11", "2018-01-02")))
  expect_identical(format(reg$people$arrival_end[1]), "2006-12-31")
  expect_identical(reg$measurements$id, c("100000", "7"))
  expect_identical(reg$measurements$value, c(350, 420))
})

test_that("the messy export is read with its mapping file alone", {
  reg <- read_register(file.path(messy_dir, "cases.csv"),
                       file.path(messy_dir, "labs.csv"),
                       file.path(messy_dir, "mapping.json"))
  expect_identical(nrow(reg$people), 121L)
  expect_identical(sum(reg$duplicates$rows), 15L)
  # The refused values are the typing errors the export was made with.
  expect_setequal(reg$problems$value[!is.na(reg$problems$value)],
                  c("31/02/2010", "4,5,6", "0", "12/31/2019"))
  expect_true("line" %in% reg$problems$column)
  expect_true(all(reg$people$gender %in% c("Male", "Female")))
  expect_true(all(reg$people$region %in% c("Europe", "Africa", NA)))
  expect_identical(sum(is.na(reg$people$region)), 4L)
  expect_true(all(reg$measurements$marker %in% c("cd4", "vl", NA)))
  ok <- is.na(reg$measurements$problem)
  expect_true(all(reg$measurements$date[ok] > as.Date("1990-01-01") |
                    is.na(reg$measurements$date[ok])))
})

test_that("every person of the messy export whose data allow it gets an estimate", {
  reg <- read_register(file.path(messy_dir, "cases.csv"),
                       file.path(messy_dir, "labs.csv"),
                       file.path(messy_dir, "mapping.json"))
  est <- suppressWarnings(estimate_infections(reg, model = example_model,
                                              today = as.Date("2026-12-21")))
  expect_identical(est$status, rep("ok", 121))
  # The refused rows cost only themselves: each is named in its person's
  # problems.
  refused <- reg$problems[reg$problems$table == "measurements", ]
  for (i in seq_len(nrow(refused))) {
    p <- est$problems[est$id == refused$id[i]]
    expect_match(p, paste0("measurement row ", refused$row[i], "\\b"),
                 label = refused$id[i])
  }
  # The arrival that cannot be read costs only its probability.
  bad <- reg$problems$id[reg$problems$column == "arrival_date"]
  expect_true(is.na(est$prob_before_arrival[est$id == bad]))
  covered <- est$infection_earliest <= est$infection_date_true &
    est$infection_date_true <= est$infection_latest
  expect_gt(mean(covered), 0.85)
})

test_that("the reader's tables passed back as plain data frames give the same estimates", {
  reg <- read_register(file.path(messy_dir, "cases.csv"),
                       file.path(messy_dir, "labs.csv"),
                       file.path(messy_dir, "mapping.json"))
  today <- as.Date("2026-12-21")
  direct <- suppressWarnings(estimate_infections(reg, model = example_model,
                                                 today = today))
  # The people with partial arrival dates and refused values are the ones
  # a second reading would change.
  partial <- which(reg$people$arrival != reg$people$arrival_end)
  expect_gt(length(partial), 0)
  plain <- suppressWarnings(estimate_infections(
    as.data.frame(reg$people), as.data.frame(reg$measurements),
    model = example_model, today = today))
  columns <- c("id", "median", "prob_before_arrival",
               "prob_before_arrival_min", "prob_before_arrival_max",
               "n_cd4", "n_vl", "n_missing", "n_refused", "n_below_limit",
               "problems", "status")
  expect_identical(plain[columns], direct[columns])
  # Rows filtered as dplyr would, with the reader's columns kept (and the
  # whole register's weights of unknown levels).
  some <- reg$people[reg$people$id %in% reg$people$id[partial], ]
  rownames(some) <- NULL
  filtered <- suppressWarnings(estimate_infections(
    some, reg$measurements[reg$measurements$id %in% some$id, ],
    model = example_model, today = today,
    level_weights = attr(direct, "level_weights")))
  expect_identical(filtered[columns],
                   direct[match(some$id, direct$id), columns],
                   ignore_attr = TRUE)
})

test_that("decimal marks are read per column from all its values, and a conflict is told, never settled by one value", {
  dir <- temp_dir()
  people <- file.path(dir, "people.csv")
  # A semicolon file whose ages have decimal commas: the measurements'
  # marks are their own.
  writeLines(c("id;first_positive;age", "7;2019-03-14;30,5"), people)
  labs <- function(values, delimiter = ",") {
    f <- tempfile(fileext = ".csv", tmpdir = dir)
    writeLines(c(paste("id", "date", "marker", "value", sep = delimiter),
                 sprintf("7%s2019-%02d-01%svl%s\"%s\"", delimiter,
                         seq_along(values) + 3, delimiter, delimiter,
                         values)), f)
    f
  }
  cases <- list(
    # The values, the file's delimiter, the values read, the number of
    # values on the losing side of a conflict (NA: none).
    list(c("45,000", "1,200", "12,500", "4,5"), ",", c(45000, 1200, 12500, NA), 1),
    list(c("45,000", "1,200,000"), ",", c(45000, 1200000), NA),
    list(c("4,5", "0,8", "12,25", "1,200,000"), ";", c(4.5, 0.8, 12.25, NA), 1),
    list(c("4,5", "1.200"), ";", c(4.5, 1200), NA),
    # As many each way: the usual mark of a comma-separated file.
    list(c("4.5", "4,5"), ",", c(4.5, NA), 1))
  for (case in cases) {
    label <- paste(case[[1]], collapse = " ")
    f <- labs(case[[1]], case[[2]])
    if (is.na(case[[4]])) {
      reg <- expect_no_warning(read_register(people, f))
    } else {
      w <- NULL
      reg <- withCallingHandlers(read_register(people, f),
        zentrovaKit_mark_conflict_warning = function(cnd) {
          w <<- cnd
          invokeRestart("muffleWarning")
        })
      expect_s3_class(w, "zentrovaKit_register_warning")
      expect_match(conditionMessage(w), paste0(
        "measurements column \"value\": its numbers disagree on the decimal ",
        "mark: .* ", case[[4]], " value with \""), label = label)
      bad <- which(is.na(case[[3]]))
      expect_match(reg$measurements$problem[bad],
                   "but the column's numbers disagree", label = label)
    }
    expect_identical(reg$measurements$value, case[[3]], label = label)
    expect_identical(reg$people$age, 30.5, label = label)
  }
  w <- expect_warning(read_register(people, labs(cases[[1]][[1]])),
                      class = "zentrovaKit_mark_conflict_warning")
  expect_match(conditionMessage(w), paste0(
    "3 values read with \".\" (\"45,000\", \"1,200\", \"12,500\"), 1 ",
    "value with \",\" (\"4,5\"); read with \".\" (more values)"), fixed = TRUE)
  reg <- read_register(people, labs(cases[[1]][[1]]),
                       register_mapping(decimal_mark = ","))
  expect_identical(reg$measurements$value, c(45, 1.2, 12.5, 4.5))
  expect_identical(reg$marks$decimal_mark, c(",", ","))
  expect_identical(reg$marks$how, rep("mapping", 2))
})

test_that("Excel serial days, ISO timestamps with offsets and two-digit years read as documented", {
  d <- function(x, formats, pivot = NULL) {
    zentrovaKit:::parse_date_column(x, formats, character(0), "",
                                    year_pivot = pivot)
  }
  # Reference: the days Excel shows for these serials (the 1900 system
  # counts a 1900-02-29; the 1904 system is 1,462 days behind).
  cases <- list(
    list("excel1900", c("43538", "43538.75", "10000", "4353"),
         c("2019-03-14", "2019-03-14", "1927-05-18", NA)),
    list("excel1904", c("42076", "42076.5", "10000"),
         c("2019-03-14", "2019-03-14", "1931-05-19")),
    list("iso8601", c("2019-03-14T23:30:00-05:00", "2019-03-14 08:00Z",
                      "2019-03-14T00:15:00+0530", "2019-03-14T10:00:00.250+01",
                      "2019-03-14T24:00:00Z", "2019-03-14T10:00:00+15:00",
                      "2019-02-30T10:00:00Z", "2019-03-14T10:00:00"),
         c(rep("2019-03-14", 4), NA, NA, NA, NA)),
    # Two-digit years in the hundred from the pivot, 29 February only
    # where the year has one.
    list("%d/%m/%y", c("14/03/19", "14/03/30", "14/03/29", "29/02/00"),
         c("2019-03-14", "1930-03-14", "2029-03-14", "2000-02-29"), 1930),
    list("%d/%m/%y", c("14/03/19", "29/02/00", "29/02/04"),
         c("1919-03-14", NA, "1904-02-29"), 1900))
  for (case in cases) {
    got <- d(case[[2]], case[[1]], if (length(case) > 3) case[[4]])
    expect_identical(format(got$start), case[[3]], label = case[[1]])
    expect_identical(!is.na(got$problem), is.na(case[[3]]), label = case[[1]])
  }
  expect_identical(format(d("14/03/30", "%d/%m/%y", 1931)$start), "2030-03-14")
  # One-digit days and months, in either order of the formats.
  expect_identical(format(d(c("5/3/2019", "05/03/2019", "15/3/2019"),
                            "%d/%m/%Y")$start),
                   c("2019-03-05", "2019-03-05", "2019-03-15"))
  expect_identical(format(d("5/3/2019", "%m/%d/%Y")$start), "2019-05-03")
  # Without a pivot a two-digit year is refused by the mapping, not read
  # by strptime's cut-off.
  expect_error(register_mapping(date_formats = "%d/%m/%y"),
               "has a two-digit year \\(%y\\).*give year_pivot",
               class = "zentrovaKit_mapping_error")
  expect_error(register_mapping(partial_date_formats = "%m/%y"), "year_pivot",
               class = "zentrovaKit_mapping_error")
  expect_error(register_mapping(date_formats = "%d/%m/%y", year_pivot = 19.5),
               "year_pivot must be a single year", class = "zentrovaKit_mapping_error")
  expect_error(register_mapping(partial_date_formats = "excel1900"),
               "gives full dates", class = "zentrovaKit_mapping_error")
  # Through read_register() and a mapping file.
  m <- register_mapping(date_formats = c("excel1900", "iso8601", "%d/%m/%y"),
                        partial_date_formats = "%m/%y", year_pivot = 1925,
                        levels = list(gender = c(M = "Male")))
  f <- tempfile(fileext = ".json")
  write_register_mapping(m, f)
  expect_identical(read_register_mapping(f), m)
  people <- data.frame(id = c("a", "b"), first_positive = c("43538", "14/03/19"),
                       birth_date = c("01/01/24", "2019-03-14"),
                       arrival = c("03/18", "02/26"), age = c(NA, NA))
  labs <- data.frame(id = "a", date = "2019-03-14T23:30:00-05:00",
                     marker = "cd4", value = 350)
  reg <- read_register(people, labs, m)
  expect_identical(format(reg$people$first_positive), c("2019-03-14", "2019-03-14"))
  expect_identical(format(reg$people$birth_date), c("2024-01-01", "2019-03-14"))
  expect_identical(format(c(reg$people$arrival, reg$people$arrival_end)),
                   c("2018-03-01", "1926-02-01", "2018-03-31", "1926-02-28"))
  expect_identical(format(reg$measurements$date), "2019-03-14")
})

test_that("test codes mapped to ignore are counted apart, not refused, and keep the other rows' numbers", {
  people <- data.frame(id = "A", first_positive = "2019-03-14", age = 30)
  labs <- data.frame(id = "A",
                     date = c("2019-03-14", "2019-03-20", "2019-04-01", "2019-05-01"),
                     marker = c("CD4", "CD4 %", "VL", "cd4 %"),
                     value = c("350", "21%", "4,5,6", "19%"))
  m <- register_mapping(markers = list(cd4 = "CD4", vl = "VL", ignore = "CD4 %"))
  reg <- read_register(people, labs, m)
  expect_identical(reg$measurements$row, c(1L, 3L))
  expect_identical(reg$measurements$value, c(350, NA))
  # Only the unreadable viral load is refused, with its own row.
  expect_identical(reg$problems$row, 3L)
  expect_identical(sort(reg$ignored$code), sort(c("CD4 %", "cd4 %")))
  expect_identical(reg$ignored$rows, c(1L, 1L))
  expect_identical(reg$ignored$id, c("A", "A"))
  expect_output(print(reg), "2 rows of tests the mapping ignores")
  # The summary of a check counts them apart from the refused rows.
  check <- check_register(cbind(people, gender = "Male", region = "Europe",
                                transmission = "MSM"), labs, example_model,
                          mapping = m)
  rules <- check$rules
  expect_identical(rules$rows[rules$rule == "test the mapping ignores (left out)"], 2L)
  expect_identical(check$report$n_refused, 1L)
  # Without the ignore entry they are refused codes.
  plain <- read_register(people, labs, register_mapping(markers = list(cd4 = "CD4", vl = "VL")))
  expect_identical(unique(sort(plain$problems$row)), c(2L, 3L, 4L))
  expect_match(plain$problems$reason[plain$problems$row == 2 &
                                       plain$problems$column == "marker"],
               "the code of another test goes in markers\\$ignore")
  expect_error(register_mapping(markers = list(cd4 = "CD4", vl = "VL", ignore = "cd4")),
               "given for both cd4 and ignore", class = "zentrovaKit_mapping_error")
  f <- tempfile(fileext = ".json")
  write_register_mapping(m, f)
  expect_identical(read_register_mapping(f)$markers, m$markers)
})

test_that("the mapping template lists each mapped column's values and marks those nothing reads", {
  dir <- system.file("extdata", "messy_export", package = "zentrovaKit")
  f <- tempfile(fileext = ".json")
  write_mapping_template(f, file.path(dir, "cases.csv"), file.path(dir, "labs.csv"),
                         model = example_model, max_values = 3)
  raw <- jsonlite::fromJSON(f, simplifyVector = FALSE)
  m <- read_register_mapping(f)
  # The export's own column names are found.
  expect_identical(m$people_columns[c("id", "birth_date", "gender", "first_positive")],
                   c(id = "case_id", birth_date = "dob", gender = "sex",
                     first_positive = "diagnosis_date"))
  expect_identical(unname(m$measurement_columns[c("id", "date", "marker", "value",
                                                  "detection_limit")]),
                   c("patient", "sample_date", "test", "result", "lloq"))
  expect_setequal(m$markers$cd4, c("CD4 abs", "CD4"))
  expect_setequal(m$markers$vl, c("HIV-1 RNA", "VL"))
  # The values with their counts, the most frequent first, up to the limit.
  cases <- utils::read.csv2(file.path(dir, "cases.csv"), fileEncoding = "latin1",
                            colClasses = "character")
  sex <- sort(table(cases$sex[nzchar(cases$sex)]), decreasing = TRUE)
  found <- raw$values_found$gender
  expect_identical(found$column, "sex")
  expect_identical(unlist(found$values), stats::setNames(as.integer(utils::head(sex, 3)),
                                                         names(utils::head(sex, 3))))
  expect_identical(found$more, length(sex) - 3L)
  # The model knows "Male" and "Female", not the export's codes; unknown
  # texts are not listed as such.
  expect_setequal(unlist(found$not_known),
                  setdiff(names(sex), c("Unknown", "unk", "?", "n.a.", "NA", "not known")))
  units <- unlist(raw$values_found$unit$not_known)
  expect_true("cells/\u00b5L" %in% units)
  expect_false("copies/mL" %in% units)
})
