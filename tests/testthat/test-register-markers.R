# A register with markers beside CD4 and viral load: the mapping that
# names their codes and units, the reader's unit checks, their rules row by
# row, and the estimates that use them.

marker_register <- function(extra, mapping) {
  people <- example_people[1:3, ]
  people$treatment_start[2] <- people$first_positive[2] + 10
  labs <- example_measurements[example_measurements$id %in% people$id, ]
  labs <- rbind(labs, extra)
  read_register(people, labs, mapping)
}

marker_mapping <- function(ambiguity_unit = "percent") {
  register_mapping(
    markers = list(cd4 = "cd4", vl = "vl", odn = c("LAg", "LAg ODn"),
                   ambiguity = "AMB"),
    default_units = list(cd4 = "cells/uL", vl = "copies/mL",
                         ambiguity = ambiguity_unit),
    units = c("%" = "percent"))
}

lab_rows <- function(id, days, marker, value, unit = NA) {
  fp <- example_people$first_positive[match(id, example_people$id)]
  data.frame(id = id, date = fp + days, marker = marker, value = value,
             below_limit = FALSE, detection_limit = NA_real_)
}

test_that("a mapping names the new markers' codes and units; a wrong one is refused naming the field", {
  m <- marker_mapping()
  expect_identical(m$markers$odn, c("LAg", "LAg ODn"))
  expect_identical(m$default_units$ambiguity, "percent")
  cases <- list(
    list(list(markers = list(cd4 = "cd4", vl = "vl", odn = "CD4"),
              default_units = list(cd4 = "cells/uL", vl = "copies/mL")),
         "the marker code \"cd4\" is given for both cd4 and odn"),
    list(list(markers = list(cd4 = "cd4", vl = "vl", odn = "LAg"),
              default_units = list(cd4 = "cells/uL", vl = "copies/mL",
                                   amb = "percent")),
         "\"default_units\" names \"amb\", which \"markers\" does not"),
    list(list(markers = list(cd4 = "cd4", vl = "vl", ambiguity = "AMB"),
              default_units = list(cd4 = "cells/uL", vl = "copies/mL",
                                   ambiguity = "permille")),
         "\"default_units.ambiguity\" must be one of \"ODn\", \"fraction\", \"percent\""))
  cases <- c(cases, list(list(
    list(markers = list(cd4 = "cd4", vl = "vl", odn = "LAg",
                        ignore = c("CD4 %", "lag")),
         default_units = list(cd4 = "cells/uL", vl = "copies/mL")),
    "the marker code \"lag\" is given for both odn and ignore")))
  both <- register_mapping(markers = list(cd4 = "cd4", vl = "vl",
                                          odn = "LAg", ignore = "CD4 %"))
  expect_identical(both$markers$ignore, "CD4 %")
  expect_identical(both$markers$odn, "LAg")
  for (case in cases) {
    expect_error(do.call(register_mapping, case[[1]]), case[[2]],
                 class = "zentrovaKit_mapping_error", fixed = FALSE)
  }
})

test_that("the reader keeps ambiguity in percent and refuses a value of the other unit, naming the marker and the value", {
  extra <- rbind(lab_rows("P00001", 0, "AMB", 0.004),
                 lab_rows("P00001", 2, "AMB", 0.4),
                 lab_rows("P00003", 0, "LAg", 1.7))
  frac <- marker_register(extra, marker_mapping("fraction"))$measurements
  amb <- frac[frac$marker %in% "ambiguity", ]
  expect_equal(amb$value[1], 0.4)
  expect_match(amb$problem[2], "ambiguity value 0.4 is declared a fraction but is above 0.1")
  pct <- marker_register(extra, marker_mapping("percent"))$measurements
  amb <- pct[pct$marker %in% "ambiguity", ]
  expect_match(amb$problem[1], "ambiguity value 0.004 is declared a percentage but is below one ambiguous call in 3000")
  expect_equal(amb$value[2], 0.4)
  expect_equal(pct$value[pct$marker %in% "odn"], 1.7)
})

test_that("the new markers' rules leave out rows one by one, with the marker, the value and why", {
  x <- tiny_marker_model()
  extra <- rbind(lab_rows("P00001", 0, "AMB", 0.5),
                 lab_rows("P00001", -60, "LAg", 2),
                 lab_rows("P00001", 5, "LAg", 7.5),
                 lab_rows("P00002", 0, "LAg", 1.1),
                 lab_rows("P00002", 30, "LAg", 0.6),
                 lab_rows("P00003", 3, "AMB", 0))
  reg <- marker_register(extra, marker_mapping())
  v <- register_marker_values(reg, x, window = 30)
  expect_identical(nrow(v), 6L)
  why <- v$reason
  expect_true(is.na(why[1]))
  expect_match(why[2], "odn value taken 60 days before the first positive test \\(more than the window of 30 days\\)")
  expect_match(why[3], "odn: value 7.5 is outside the assay's range 0 to 6")
  expect_true(is.na(why[4]))
  expect_match(why[5], "odn value taken after treatment start on")
  expect_true(is.na(why[6]))
  expect_equal(v$time[6], 3 / 365.25)
})

test_that("a register's estimates use each person's new markers, and a high ambiguity moves the infection back", {
  x <- tiny_marker_model()
  reg0 <- marker_register(lab_rows("P00003", 0, "AMB", 0)[0, ],
                          marker_mapping())
  base <- estimate_marker_infections(reg0, x, today = as.Date("2026-12-21"))
  high <- estimate_marker_infections(
    marker_register(lab_rows("P00003", 0, "AMB", 1), marker_mapping()),
    x, today = as.Date("2026-12-21"))
  expect_identical(high$n_new, c(0L, 0L, 1L))
  expect_identical(high$markers[3], "cd4, vl, ambiguity")
  expect_equal(high$median[1:2], base$median[1:2])
  expect_gt(high$median[3], base$median[3] + 0.5)
  expect_true(high$infection_date[3] < base$infection_date[3])
  # The same as the person's estimate by hand.
  s <- register_subjects(reg0, NULL, example_model,
                         today = as.Date("2026-12-21"))$subjects[[3]]
  # Its upper limit (from min_age) cuts the posterior: the row says so.
  expect_identical(high$status[3], "warning")
  expect_warning(by_hand <- marker_infection_time(x, s, data.frame(
    marker = "ambiguity", time = 0, value = 1),
    lower = attr(s, "limits")[["lower"]], upper = attr(s, "limits")[["upper"]]),
    "piled at the upper limit", class = "zentrovaKit_warning")
  expect_equal(high$median[3], by_hand$median)
})
