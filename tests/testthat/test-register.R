# Register tables to subjects: the rules, the reasons and the limits of w.

register_awkward <- function(...) {
  r <- awkward_register()
  withCallingHandlers(
    register_subjects(r$people, r$measurements, example_model,
                      today = awkward_today, ...),
    zentrovaKit_register_warning = function(w) invokeRestart("muffleWarning"))
}

test_that("the awkward register gives the subjects built by hand", {
  reg <- register_awkward()
  expect_identical(names(reg$subjects), awkward_register()$people$id)
  day <- 365.25
  years <- function(from, to) as.numeric(as.Date(to) - as.Date(from)) / day
  fp_a <- "2018-03-01"
  a <- hand_subject(example_model, age = years("1980-03-01", fp_a),
                    calendar = years("2000-01-01", fp_a),
                    male = 1, africa = 0, msm = 1,
                    cd4_time = c(0, years(fp_a, "2018-06-01")),
                    cd4_value = c(380, 410),
                    vl_time = c(0, years(fp_a, "2018-06-01")),
                    vl_value = c(25000, 25))
  fp_b <- "2019-05-10"
  b <- hand_subject(example_model, age = years("1990-01-01", fp_b),
                    calendar = years("2000-01-01", fp_b),
                    male = 0, africa = 1, msm = 0,
                    cd4_time = numeric(0), cd4_value = numeric(0),
                    vl_time = c(0, years(fp_b, "2019-08-01")),
                    vl_value = c(120000, 5300))
  b$cd4Model$dm <- matrix(0, 0, 19)
  expect_equal(plain_inputs(reg$subjects$A),
               plain_inputs(do.call(subject_posterior, a)))
  expect_equal(plain_inputs(reg$subjects$B),
               plain_inputs(do.call(subject_posterior, b)))
  expect_identical(attr(reg$subjects$A, "origin"), as.Date(fp_a))
  expect_equal(attr(reg$subjects$A, "limits"),
               c(lower = 0, upper = years("2015-03-01", fp_a)))
  # The same posterior as the hand-built subject.
  expect_equal(do.call(PostW, c(list(w = 1.3), reg$subjects$A)),
               do.call(PostW, c(list(w = 1.3), a)))
})

test_that("each person of the awkward register gets the right counts and reason", {
  reg <- register_awkward()
  r <- reg$report
  expected <- data.frame(
    id = c("A", "B", "C", "D", "E", "F", "G", "H", "I", "I"),
    n_cd4 = c(2, 0, 0, 0, 1, 0, 0, 0, 0, 0),
    n_vl = c(2, 2, 0, 0, 0, 0, 0, 0, 0, 0),
    n_missing = c(1, 0, 0, 0, 0, 0, 0, 0, 0, 0),
    n_after_treatment = c(2, 0, 2, 0, 0, 0, 0, 0, 0, 0),
    n_below_limit = c(1, 0, 0, 0, 0, 0, 0, 0, 0, 0),
    message = c(NA, NA,
                "person \"C\": no usable measurement \\(2 rows in measurements, 2 after treatment start on 2020-01-10\\)",
                "person \"D\": region is \"Asia\", not a level of the model: expected one of \"Europe\", \"Africa\"",
                # E: a CD4 count 31 days before the first positive test is
                # left out, the one on the day kept.
                NA,
                "person \"F\": no usable measurement .*measurement row 15 of 2021-09-09: viral load 4.7 looks log10-transformed",
                "person \"G\": no usable measurement .*measurement row 16 of 2015-01-01: CD4 count 6000: expected 0 to 5000 cells per microlitre",
                "person \"H\": birth_date 1900-01-01 gives the age 119 at the first positive test: expected 0 to 110 years",
                "person \"I\": the id appears more than once", "person \"I\": the id appears more than once"),
    stringsAsFactors = FALSE)
  expect_identical(r$id, expected$id)
  for (i in seq_len(nrow(expected))) {
    for (col in c("n_cd4", "n_vl", "n_missing", "n_after_treatment",
                  "n_below_limit")) {
      if (is.na(expected$message[i]) || expected[[col]][i] > 0) {
        expect_equal(r[[col]][i], expected[[col]][i],
                     info = paste(expected$id[i], col))
      }
    }
    if (is.na(expected$message[i])) {
      expect_identical(r$status[i], "ok", info = expected$id[i])
    } else {
      expect_identical(r$status[i], "error: register", info = expected$id[i])
      expect_match(r$message[i], expected$message[i], info = expected$id[i])
      expect_null(reg$subjects[[i]])
    }
  }
  expect_identical(reg$unmatched, data.frame(id = "Z", rows = 1L))
  r <- awkward_register()
  expect_warning(register_subjects(r$people, r$measurements, example_model,
                                   today = awkward_today),
                 "1 identifiers of measurements are not in people .*Z",
                 class = "zentrovaKit_register_warning")
})

test_that("the limits of w come from min_age, the last negative test and the cap", {
  r <- awkward_register()
  p <- r$people[1:2, ]
  m <- r$measurements[r$measurements$id %in% p$id, ]
  age_b <- as.numeric(as.Date("2019-05-10") - as.Date("1990-01-01")) / 365.25
  ln_a <- as.numeric(as.Date("2018-03-01") - as.Date("2015-03-01")) / 365.25
  cases <- list(
    list(args = list(), upper = c(ln_a, age_b - 12),
         reason = c("last_negative", "min_age")),
    list(args = list(min_age = 15), upper = c(ln_a, age_b - 15),
         reason = c("last_negative", "min_age")),
    list(args = list(upper = 2), upper = c(2, 2),
         reason = c("upper", "upper")),
    list(args = list(upper = 10), upper = c(ln_a, 10),
         reason = c("last_negative", "upper")))
  for (case in cases) {
    reg <- do.call(register_subjects,
                   c(list(p, m, example_model, today = awkward_today),
                     case$args))
    expect_equal(reg$report$upper_limit, case$upper,
                 info = deparse(case$args))
    expect_identical(reg$report$upper_limit_reason, case$reason)
  }
  young <- p[2, ]
  young$birth_date <- as.Date("2009-01-01")
  m <- m[m$id == "B", ]
  reg <- register_subjects(young, m, example_model, today = awkward_today)
  expect_match(reg$report$message, "age at the first positive test, 10.35, is below min_age = 12")
  # Estimated, and the row names the doubt.
  reg <- suppressWarnings(register_subjects(young, m, example_model, min_age = 0,
                                            today = awkward_today))
  expect_identical(reg$report$status, "warning: implausible age")
  expect_match(reg$report$message, "^person \"B\": Age is 10.35")
  expect_false(is.null(reg$subjects[[1]]))
})

test_that("column names, ISO strings, factor levels and text values below the limit are read", {
  r <- awkward_register()
  p <- r$people[1:2, ]
  m <- r$measurements[r$measurements$id %in% p$id, ]
  ref <- register_subjects(p, m, example_model, today = awkward_today)
  p2 <- p
  names(p2)[1:2] <- c("patient", "diagnosis")
  p2$diagnosis <- format(p2$diagnosis)
  p2$gender <- factor(p2$gender)
  m2 <- m
  names(m2)[names(m2) == "id"] <- "patient"
  m2$date <- format(m2$date)
  m2$value <- ifelse(m2$below_limit, "<50", as.character(m2$value))
  m2$below_limit <- NULL
  got <- register_subjects(p2, m2, example_model,
                           people_columns = c(id = "patient",
                                              first_positive = "diagnosis"),
                           measurement_columns = c(id = "patient"),
                           today = awkward_today)
  expect_equal(lapply(got$subjects, plain_inputs),
               lapply(ref$subjects, plain_inputs))
  expect_identical(got$report$n_below_limit, ref$report$n_below_limit)
  # Age in years instead of a birth date.
  p3 <- p
  p3$age <- as.numeric(p3$first_positive - p3$birth_date) / 365.25
  p3$birth_date <- NULL
  got <- register_subjects(p3, m, example_model, today = awkward_today)
  expect_equal(lapply(got$subjects, plain_inputs),
               lapply(ref$subjects, plain_inputs))
})

test_that("register inputs that cannot be read stop with the column named", {
  r <- awkward_register()
  p <- r$people[1:2, ]
  m <- r$measurements[r$measurements$id %in% p$id, ]
  expect_error(register_subjects(p[, -2], m, example_model),
               "people has no column \"first_positive\" \\(first_positive\\)",
               class = "zentrovaKit_register_error")
  expect_error(register_subjects(p, m[, -4], example_model),
               "measurements has no column \"value\"",
               class = "zentrovaKit_register_error")
  expect_error(register_subjects(p, m, example_model,
                                 people_columns = c(idd = "x")),
               "people_columns must be a named character vector .*idd")
  expect_error(register_subjects(p, m, list()),
               "model must be an infection_model",
               class = "zentrovaKit_model_error")
  bad <- p
  bad$first_positive <- c("2018-03-01", "03/01/2019")
  bad$last_negative <- as.Date(c("2018-03-01", NA))
  reg <- register_subjects(bad, m, example_model, today = awkward_today)
  expect_match(reg$report$message[1], "last_negative is 2018-03-01, not before the first positive test")
  expect_match(reg$report$message[2], "first_positive \"03/01/2019\" refused: fits none of the date formats")
  future <- m
  future$date[1] <- as.Date("2030-01-01")
  reg <- register_subjects(p, future, example_model, today = awkward_today)
  expect_identical(reg$report$status[1], "ok")
  expect_match(reg$report$problems[1], "measurement row 1 of 2030-01-01: expected a date from 1980-01-01 to 2024-06-30")
})

test_that("infection_time() on a register person uses its limits, prints dates and keeps the limit policy", {
  p <- example_people[1, ]
  m <- example_measurements[example_measurements$id == p$id, ]
  # A last negative test 100 days before: a natural bound the mass piles at.
  p$last_negative <- p$first_positive - 100
  reg <- register_subjects(p, m, example_model)
  fit <- expect_silent(infection_time(reg$subjects[[1]]))
  expect_equal(fit$limits, c(lower = 0, upper = 100 / 365.25))
  fp <- p$first_positive
  expect_output(print(fit), paste0(
    "first positive test ", format(fp), ": infection on ",
    format(fp - round(fit$median * 365.25)), " \\(median\\), 95% interval ",
    format(fp - round(fit$interval[["upper"]] * 365.25)), " to ",
    format(fp - round(fit$interval[["lower"]] * 365.25))))
  # The same bound as a cap is a choice, and its cut is flagged.
  capped <- register_subjects(example_people[1, ], m, example_model,
                              upper = 100 / 365.25)
  expect_warning(infection_time(capped$subjects[[1]]), "piled at the upper limit",
                 class = "zentrovaKit_limit_warning")
})

test_that("a table column or a rule argument holding a call is refused, never evaluated", {
  r <- awkward_register()
  p <- r$people[1:2, ]
  m <- r$measurements[r$measurements$id %in% p$id, ]
  hit <- new.env()
  trap <- bquote(assign("evaluated", TRUE, envir = .(hit)))
  bad <- unclass(p)
  bad$arrival <- trap
  bad <- structure(bad, class = "data.frame", row.names = c(NA, -2L))
  expect_error(register_subjects(bad, m, example_model),
               "people column \"arrival\" \\(arrival\\) must be a vector with one value per row",
               class = "zentrovaKit_register_error")
  expect_error(estimate_infections(p, m, example_model, today = trap),
               "today must be a single date, not .*language",
               class = "zentrovaKit_register_error")
  expect_false(exists("evaluated", envir = hit))
})

test_that("a person with more measurements than an estimate takes is refused for the data, not for memory", {
  p <- example_people[1, ]
  n <- zentrovaKit:::max_person_measurements + 1L
  m <- data.frame(id = p$id, date = p$first_positive + (seq_len(n) - 1) %/% 8,
                  marker = rep(c("cd4", "vl"), length.out = n),
                  value = rep(c(400, 20000), length.out = n) + seq_len(n) %% 97)
  expect_warning(est <- estimate_infections(p, m, example_model),
                 class = "zentrovaKit_batch_warning")
  expect_identical(est$status, "error: register")
  expect_match(est$message, sprintf(paste0(
    "%d usable measurements (5001 CD4 counts, 5000 viral loads) over 3.42 ",
    "years, one every 3 hours: far more than any person's monitoring"), n),
    fixed = TRUE)
})
