# The general marker model: the present two markers as one case of it, the
# new markers' density against a pure-R version, censored values, the
# mixture over draws, and the refusals of bad values and bad inputs.

test_that("the two-marker model is one case of the general model: same density and same estimates", {
  x <- marker_model(example_model)
  ws <- c(0.05, 0.5, 2, 7.5, 15)
  for (s in list(example_subject, tiny_subject())) {
    person <- zentrovaKit:::subject_marker_person(s)
    expect_equal(.Call(zentrovaKit:::`_zentrovaKit_LogMarkerPostW`, ws,
                       person),
                 zentrovaKit:::log_posterior(s, ws), tolerance = 1e-12)
  }
  old <- infection_time(example_subject, upper = 20)
  new <- marker_infection_time(x, example_subject, upper = 20)
  expect_equal(new[c("median", "mean", "interval", "log_constant")],
               old[c("median", "mean", "interval", "log_constant")],
               tolerance = 1e-10)
})

test_that("the new markers' density agrees with the pure-R version, censored values included", {
  x <- tiny_marker_model()
  s <- example_subject
  ws <- c(0.1, 1, 3, 9)
  cases <- list(
    observed = data.frame(marker = c("odn", "ambiguity", "ambiguity"),
                          time = c(0, 0, 0.8), value = c(2.1, 0.4, 0.6)),
    one_below = data.frame(marker = c("odn", "ambiguity"), time = 0,
                           value = c(1.2, 0)),
    one_above = data.frame(marker = "odn", time = 0, value = 6),
    only_censored = data.frame(marker = "ambiguity", time = 0, value = 0),
    no_cd4_vl_rows = data.frame(marker = "ambiguity", time = 0.5,
                                value = 0.25))
  for (name in names(cases)) {
    v <- cases[[name]]
    subject <- s
    if (name == "no_cd4_vl_rows") {
      subject$cd4Model$dm <- subject$cd4Model$dm[0, , drop = FALSE]
      subject$cd4Data <- subject$cd4Data[0, ]
      subject$vlModel$dm <- subject$vlModel$dm[0, , drop = FALSE]
      subject$vlData <- subject$vlData[0, ]
      subject$randEffModel$dm <- subject$randEffModel$dm[0, , drop = FALSE]
      subject$randEffData <- subject$randEffData[0, ]
      subject$y <- numeric(0)
      subject$residualCov <- matrix(0, 0, 0)
    }
    want <- vapply(ws, ref_marker_log_post, double(1), x = x, s = subject,
                   values = v)
    expect_equal(marker_log_post(x, subject, v, ws), want,
                 tolerance = 1e-9, info = name)
  }
})

test_that("two censored values of a person: the approximation is close to the exact probability", {
  x <- tiny_marker_model()
  v <- data.frame(marker = c("odn", "ambiguity"), time = 0, value = c(0, 0))
  ws <- c(0.05, 0.5, 2)
  want <- vapply(ws, ref_marker_log_post, double(1), x = x,
                 s = example_subject, values = v)
  expect_equal(marker_log_post(x, example_subject, v, ws), want,
               tolerance = 1e-3)
})

test_that("an ambiguity of 0 is evidence for a recent infection, an ODn on its plateau against it", {
  x <- tiny_marker_model()
  fit <- function(v) marker_infection_time(x, example_subject, v,
                                           upper = 20)$median
  none <- fit(NULL)
  expect_lt(fit(data.frame(marker = "ambiguity", time = 0, value = 0)), none)
  expect_gt(fit(data.frame(marker = "ambiguity", time = 0, value = 1.5)),
            none)
  expect_lt(fit(data.frame(marker = "odn", time = 0, value = 0.4)), none)
})

test_that("the mixture over one draw at the model's own values is the plain posterior", {
  x <- tiny_marker_model()
  v <- data.frame(marker = c("odn", "ambiguity"), time = 0,
                  value = c(1.8, 0.3))
  plain <- marker_infection_time(x, example_subject, v, upper = 20)
  theta <- marker_parameters(x)
  x$draws <- rbind(theta, theta)
  mixed <- marker_infection_time(x, example_subject, v, upper = 20)
  expect_equal(mixed[c("median", "interval")], plain[c("median", "interval")],
               tolerance = 1e-7)
  # Draws that differ widen the interval.
  theta2 <- theta
  theta2["ambiguity:slope1"] <- 0.1
  x$draws <- rbind(theta, theta2)
  wider <- marker_infection_time(x, example_subject, v, upper = 20)
  expect_gt(diff(wider$interval), diff(plain$interval))
})

test_that("bad values of the new markers are per-row reasons naming the marker and the value", {
  x <- tiny_marker_model()
  frac <- x
  frac$markers$ambiguity$unit <- "fraction"
  cases <- list(
    list(x, "ambiguity", 0.004, "below one ambiguous call in 3000.*is it a fraction"),
    list(frac, "ambiguity", 0.4, "value 0.4 is above 0.1.*is it in percent"),
    list(x, "odn", 7.5, "odn: value 7.5 is outside the assay's range 0 to 6 \\(ODn\\)"),
    list(x, "odn", -0.2, "outside the assay's range"),
    list(x, "lag", 1, "marker \"lag\" is not in the model, whose markers are cd4, vl, odn, ambiguity"),
    list(x, "odn", NA, "odn: value NA is not a number"))
  for (case in cases) {
    got <- check_marker_values(case[[1]], data.frame(
      marker = c(case[[2]], "odn"), time = 0, value = c(case[[3]], 2)))
    expect_match(got$reason[1], case[[4]], info = case[[4]])
    expect_true(is.na(got$reason[2]))
  }
  expect_true(all(is.na(check_marker_values(x, data.frame(
    marker = c("ambiguity", "ambiguity"), time = 0,
    value = c(0, 1 / 12)))$reason)))
  expect_error(marker_infection_time(x, example_subject, data.frame(
    marker = "odn", time = 0, value = 9)),
    class = "zentrovaKit_input_error", regexp = "odn: value 9")
})

test_that("the native routines refuse a malformed person with a message naming the element", {
  x <- tiny_marker_model()
  good <- zentrovaKit:::marker_person(x, example_subject, data.frame(
    marker = "odn", time = 0, value = 1))
  edit <- function(f) { p <- good; f(p) }
  cases <- list(
    list(edit(function(p) { p$markers <- NULL; p }), "person has no element \"markers\""),
    list(edit(function(p) { p$markers$odn$y <- "a"; p }), "odn.*y.*Not compatible|odn.*\\$y"),
    list(edit(function(p) { p$markers$odn$dtime <- c(0, 1); p }), "dtime must hold 1 value, not 2"),
    list(edit(function(p) { p$markers$odn$censor <- 2; p }), "censor must hold -1"),
    list(edit(function(p) { p$markers$odn$terms[[1]]$kind <- 9; p }), "kind must be a whole number from 1 to 6"),
    list(edit(function(p) { p$markers$odn$terms[[1]]$cols <- 7; p }), "position 7 is not one of the 3 columns"),
    list(edit(function(p) { p$markers$odn$residualVar <- 0; p }), "residual variance of marker 3 must be positive"),
    list(edit(function(p) { p$randEffCov <- diag(3); p }), "\\(vl\\)\\$zm must be 3 x 3, not 3 x 8"),
    list(edit(function(p) { p$survCoefs <- 1; p }), "survCoefs must hold 4 values"))
  for (case in cases) {
    expect_error(.Call(zentrovaKit:::`_zentrovaKit_LogMarkerPostW`, 1,
                       case[[1]]), case[[2]], info = case[[2]])
  }
})

test_that("a marker model's file (version 5) reads back exactly; earlier files read as a model without new markers", {
  x <- tiny_marker_model()
  theta <- marker_parameters(x)
  x$draws <- rbind(theta, theta * 1.01)
  rownames(x$draws) <- NULL
  f <- tempfile(fileext = ".json")
  on.exit(unlink(f))
  write_marker_model(x, f)
  expect_identical(jsonlite::fromJSON(f)$version, 5L)
  expect_identical(read_marker_model(f), x)
  expect_identical(read_infection_model(f), example_model)
  v4 <- test_path("fixtures", "model-files", "model-v4.json")
  expect_identical(read_marker_model(v4),
                   marker_model(read_infection_model(v4)))
  text <- paste(readLines(f), collapse = "\n")
  cases <- list(
    list(sub("\"version\": 5,", "\"version\": 4,", text, fixed = TRUE),
         "field \"markers\" is not part of a version-4 model file \\(it came with version 5\\)"),
    list(sub("\"residual_variance\": 0.04,", "\"residual_varianc\": 0.04,",
             text, fixed = TRUE),
         "field \"markers.specs\\[1\\].residual_variance\" is missing"),
    list(sub("\"censor\": \"both\"", "\"censor\": \"sometimes\"", text,
             fixed = TRUE), "marker odn: censor must be one of none, below, above, both"),
    list(sub("\"knots\": [8]", "\"knots\": \"8\"", text, fixed = TRUE),
         "markers.specs\\[2\\].mean\\[2\\].knots\" must be a number"))
  for (case in cases) {
    g <- tempfile(fileext = ".json")
    writeLines(case[[1]], g)
    expect_error(read_marker_model(g), case[[2]],
                 class = "zentrovaKit_model_file_error")
    unlink(g)
  }
})
