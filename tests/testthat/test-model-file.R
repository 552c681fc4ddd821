# The model file: an exact round trip, and every malformed or oversized
# file refused with its field named once.

model_json <- function(model = example_model) {
  f <- tempfile(fileext = ".json")
  on.exit(unlink(f))
  write_infection_model(model, f)
  paste(readLines(f, encoding = "UTF-8"), collapse = "\n")
}

# Two draws of six parameters.
example_model_with_draws <- function() {
  names <- c("survival_shape", "survival:age", "cd4:(Intercept)", "vl:time",
             "random_cov[vl:(Intercept),vl:(Intercept)]", "residual_var[vl]")
  p <- zentrovaKit:::model_parameters(example_model)[names]
  m <- example_model
  m$draws <- parameter_draws(rbind(p, p * 1.01))
  m
}

read_text <- function(text) {
  f <- tempfile(fileext = ".json")
  on.exit(unlink(f))
  writeLines(text, f, useBytes = TRUE)
  read_infection_model(f)
}

# The same edit of the text of a model file, exactly once.
# Each case a file's text and the message (a pattern) that refuses it.
expect_file_refused <- function(cases) {
  for (case in cases) {
    err <- tryCatch(read_text(case[[1]]), error = identity)
    expect_s3_class(err, "zentrovaKit_model_file_error")
    expect_match(conditionMessage(err), case[[2]])
  }
}

edit_once <- function(text, from, to) {
  hits <- gregexpr(from, text, fixed = TRUE)[[1]]
  stopifnot(length(hits) == 1, hits > 0)
  sub(from, to, text, fixed = TRUE)
}

test_that("doubles come back bit for bit, those R's parser misreads included", {
  m <- example_model
  # jsonlite reads its 16-digit text one ulp above what R's parser reads.
  m$cd4[["(Intercept)"]] <- 26.336711180859808
  expect_false(identical(jsonlite::parse_json("26.33671118085981"),
                         m$cd4[["(Intercept)"]]))
  f <- tempfile(fileext = ".json")
  on.exit(unlink(f))
  write_infection_model(m, f)
  expect_identical(read_infection_model(f), m)

  # 5,000 draws of varied doubles (on today's main every model with this
  # many draws failed the round trip).
  set.seed(7)
  p <- zentrovaKit:::model_parameters(example_model)
  keep <- grepl("^(cd4|vl):", names(p))
  d <- matrix(rep(p[keep], each = 5000), 5000,
              dimnames = list(NULL, names(p)[keep]))
  d[] <- d + stats::rnorm(length(d)) * 10^stats::runif(length(d), -12, 2)
  md <- m
  md$draws <- parameter_draws(d)
  write_infection_model(md, f)
  back <- read_infection_model(f)
  expect_identical(back, md)
  # ... and a reader that rounds correctly, other than jsonlite, agrees.
  values <- jsonlite::fromJSON(f)$draws$values
  expect_identical(unname(values), unname(unclass(md$draws)))
})

test_that("a file with a duplicated key, a field of another version or an unknown field is refused by name", {
  text <- model_json()
  drawn <- model_json(example_model_with_draws())
  v1 <- edit_once(drawn, "\"version\": 4,", "\"version\": 1,")
  cases <- list(
    list(edit_once(text, "\"version\": 4,", "\"version\": 4, \"version\": 3,"),
         "the file has the key \"version\" more than once"),
    list(edit_once(text, "\"age\": 0.01", "\"age\": 0.01, \"age\": 0.02"),
         "field \"survival.coefficients\" has the key \"age\" more than once"),
    list(v1, "field \"draws\" is not part of a version-1 model file \\(it came with version 2\\)"),
    list(edit_once(drawn, "\"draws\":", "\"draw\":"),
         "field \"draw\" is unknown: a model file of version 4 has the fields .*\"draws\""),
    list(edit_once(text, "\"shape\":", "\"shapes\":"),
         "field \"survival.shapes\" is unknown: field \"survival\" of version 4 has the fields \"shape\", \"time_base\", \"coefficients\""),
    list(edit_once(text, "\"knots\": {", "\"knots\": {\"weight\": [1],"),
         "field \"knots.weight\" is unknown"),
    list(edit_once(text, "\"covariates\": {", "\"covariates\": {\"ethnicity\": [\"a\", \"b\"],"),
         "field \"covariates.ethnicity\" is unknown"))
  expect_file_refused(cases)
})

test_that("every survival term must be in the file, null for one the prior leaves out", {
  text <- model_json()
  expect_match(text, "\"transmissionMSM\": null")
  expect_identical(read_text(text), example_model)
  err <- tryCatch(read_text(edit_once(text, "\"regionAfrica\": 0.3,\n      ", "")),
                  error = identity)
  expect_s3_class(err, "zentrovaKit_model_file_error")
  expect_match(conditionMessage(err),
               "field \"survival.coefficients\" lacks \"regionAfrica\": a model file of version 3 or later gives every survival term")
  err <- tryCatch(read_text(edit_once(text, "\"transmissionMSM\": null", "\"transmissionMSM\": \"0\"")),
                  error = identity)
  expect_match(conditionMessage(err),
               "field \"survival.coefficients.transmissionMSM\" must be a number or null")
  # An explicit 0 is a term of the prior at 0: the same posterior.
  zero <- read_text(edit_once(text, "\"transmissionMSM\": null", "\"transmissionMSM\": 0"))
  expect_identical(zero$survival$coef[["transmissionMSM"]], 0)
})

test_that("a model file's errors name the file and the field once", {
  text <- model_json()
  cases <- list(
    list(edit_once(text, "\"scales\":", "\"scale\":"), "field \"scale\" is unknown"),
    list(sub(",\n  \"scales\": \\{[^}]*\\}", "", text), "field \"scales\" is missing"),
    list(edit_once(text, "\"version\": 4", "\"version\": \"4\""), "field \"version\" is a character vector"),
    list(edit_once(text, "\"calendar_origin\": 2000", "\"calendar_origin\": 1850"), "calendar_origin must be a whole year"),
    list(edit_once(text, "\"residual_variance\": 4", "\"residual_variance\": [4, 5]"), "residual_var must be"),
    list(edit_once(text, "\"cd4\": \"sqrt\"", "\"cd4\": \"cube\""), "scales\\[\"cd4\"\\] is \"cube\""),
    list(sub("\"description\": \"[^\"]*\"", "\"description\": [\"a\", \"b\"]", text), "field \"description\" must be a string"),
    list(sub("\"description\": \"[^\"]*\"", paste0("\"description\": ", strrep("[", 2e4), strrep("]", 2e4)), text),
         "field \"description(\\[1\\]){7}\" nests arrays or objects deeper than a model file does"),
    list(substr(text, 1, nchar(text) %/% 2), "it is not valid JSON"),
    list("", "it is not valid JSON"),
    list("[1, 2]", "it must hold one JSON object"))
  for (case in cases) {
    err <- tryCatch(read_text(case[[1]]), error = identity)
    expect_s3_class(err, "zentrovaKit_model_error")
    msg <- conditionMessage(err)
    expect_match(msg, case[[2]])
    expect_identical(lengths(regmatches(msg, gregexpr("model file \"", msg))), 1L,
                     info = msg)
  }
})

test_that("only a regular file of bounded size is read", {
  f <- tempfile(fileext = ".json")
  on.exit(unlink(f))
  bad_bytes <- list(
    list(raw(0), "it is empty"),
    list(as.raw(c(0x7b, 0x00, 0x7d)), "it holds a NUL byte at byte 2"),
    list(as.raw(c(0x7b, 0x22, 0xff, 0x22, 0x7d)), "it is not UTF-8 text"))
  for (case in bad_bytes) {
    writeBin(case[[1]], f)
    expect_error(read_infection_model(f), case[[2]],
                 class = "zentrovaKit_model_file_error")
  }
  # A byte-order mark, as some editors write, is no reason to refuse.
  writeBin(c(as.raw(c(0xef, 0xbb, 0xbf)), charToRaw(model_json())), f)
  expect_identical(read_infection_model(f), example_model)
  # Past 64 MB the file is refused before it is read (a sparse file here).
  con <- file(f, "wb")
  seek(con, 64 * 2^20, rw = "write")
  writeBin(as.raw(0x20), con)
  close(con)
  expect_error(read_infection_model(f), "it holds 67,108,865 bytes; a model file may hold at most 67,108,864 bytes \\(64 MB\\)",
               class = "zentrovaKit_model_file_error")
  # More draws than a model file holds.
  many <- edit_once(model_json(example_model_with_draws()), "\"values\": [",
                    paste0("\"values\": [", strrep("[1.2, 0.01, 26, -1.3, 0.5, 0.3],\n", 1e5)))
  expect_error(read_text(many), "field \"draws.values\" holds 100,002 draws; a model file may hold at most 100,000",
               class = "zentrovaKit_model_file_error")
  # A folder and a device are refused, and a FIFO without a writer does not
  # block the reader.
  expect_error(read_infection_model(tempdir()), "it is a folder, not a regular file",
               class = "zentrovaKit_model_file_error")
  skip_on_os("windows")
  if (file.exists("/dev/zero")) {
    expect_error(read_infection_model("/dev/zero"), "it is a character device",
                 class = "zentrovaKit_model_file_error")
  }
  fifo <- tempfile()
  skip_if(system2("mkfifo", fifo) != 0, "mkfifo is not available")
  on.exit(unlink(fifo), add = TRUE)
  expect_error(read_infection_model(fifo), "it is a FIFO, not a regular file",
               class = "zentrovaKit_model_file_error")
})

test_that("the writer refuses a model whose file the reader would refuse", {
  m <- example_model
  m$description <- strrep("x", 64 * 2^20 + 1)
  expect_error(write_infection_model(m, tempfile()), "description of the model is longer",
               class = "zentrovaKit_model_error")
  d <- zentrovaKit:::model_parameters(example_model)[c("survival_shape", "survival:age")]
  big <- structure(matrix(d, 100001, 2, byrow = TRUE,
                          dimnames = list(NULL, names(d))),
                   class = c("parameter_draws", "matrix", "array"))
  m <- example_model
  m$draws <- big
  f <- tempfile()
  expect_error(write_infection_model(m, f), "the model has 100,001 draws, and a model file holds at most 100,000",
               class = "zentrovaKit_model_error")
  expect_false(file.exists(f))
})

test_that("the range of a model's data is kept; a file without it reads as before", {
  range <- list(people = 500, age = c(18.6, 61.9), calendar = c(2.55, 23.9),
                time = c(0.02, 5.43))
  m <- infection_model(example_model$cd4, example_model$vl,
                       example_model$random_cov, example_model$residual_var,
                       example_model$survival$coef,
                       example_model$survival$shape,
                       example_model$survival$time_base,
                       example_model$covariates, data_range = range)
  text <- model_json(m)
  back <- read_text(text)
  expect_identical(back$data_range, range)
  expect_identical(back, m)
  expect_null(read_text(model_json())$data_range)
  cases <- list(
    list(edit_once(text, "\"version\": 4,", "\"version\": 2,"),
         "field \"data_range\" is not part of a version-2 model file \\(it came with version 3\\)"),
    list(edit_once(text, "\"people\": 500", "\"persons\": 500"),
         "field \"data_range.persons\" is unknown"),
    list(edit_once(text, "[18.6, 61.9]", "[61.9, 18.6]"),
         "data_range\\$age must be two finite numbers, the least and the greatest, not 61.9, 18.6"),
    list(edit_once(text, "\"people\": 500", "\"people\": 0.5"),
         "data_range\\$people must be a whole number of at least 1, not 0.5"))
  expect_file_refused(cases)
})

test_that("a file of every version the package wrote is read, with the documented defaults", {
  dir <- test_path("fixtures", "model-files")
  source(file.path(dir, "fixture-model.R"), local = TRUE)
  for (v in 1:4) {
    f <- file.path(dir, sprintf("model-v%d.json", v))
    expect_identical(jsonlite::fromJSON(f)$version, v)
    m <- read_infection_model(f)
    expect_identical(m, fixture_model(v), info = v)
  }
  # Version 5 is a marker model's file: its infection model is version 4's.
  v5 <- file.path(dir, "model-v5.json")
  expect_identical(jsonlite::fromJSON(v5)$version, 5L)
  expect_identical(read_infection_model(v5), fixture_model(4))
  expect_identical(read_marker_model(v5), fixture_marker_model())
  # Versions 1 and 2 leave out a survival term the prior does not use
  # (as the earlier release wrote them); it reads as one left out.
  v2 <- paste(readLines(file.path(dir, "model-v2.json")), collapse = "\n")
  expect_false(grepl("\"transmissionMSM\": null", v2, fixed = TRUE))
  expect_identical(names(read_text(v2)$survival$coef),
                   c("(Intercept)", "genderMale", "age"))
  # From version 3 on, leaving one out is a deleted coefficient.
  v3 <- paste(readLines(file.path(dir, "model-v3.json")), collapse = "\n")
  v4 <- paste(readLines(file.path(dir, "model-v4.json")), collapse = "\n")
  # Before version 4 a prior is "given" and every level estimated.
  m3 <- read_text(v3)
  expect_identical(zentrovaKit:::model_prior_source(m3), "given")
  expect_null(m3$not_estimated)
  m4 <- read_text(v4)
  expect_identical(m4$prior, "placeholder")
  expect_identical(m4$not_estimated, list(transmission = "MSM"))
  # Today's writer writes version 4 and gives the same file back.
  f <- tempfile(fileext = ".json")
  on.exit(unlink(f))
  write_infection_model(m4, f)
  expect_identical(readLines(f), readLines(file.path(dir, "model-v4.json")))
  write_infection_model(m3, f)
  expect_identical(jsonlite::fromJSON(f)$version, 4L)
  cases <- list(
    list(edit_once(v3, ",\n      \"transmissionMSM\": null", ""),
         "lacks \"transmissionMSM\": a model file of version 3 or later"),
    list(edit_once(v4, "\"version\": 4,", "\"version\": 3,"),
         "field \"prior\" is not part of a version-3 model file \\(it came with version 4\\)"),
    list(edit_once(v4, "\"version\": 4,", "\"version\": 6,"),
         "field \"version\" is 6; this version of zentrovaKit reads versions 1, 2, 3, 4, 5: the file was written by a newer zentrovaKit; update the package to read it"),
    list(edit_once(v4, "\"placeholder\"", "\"guessed\""),
         "prior must be one of \"given\", \"fitted\", \"placeholder\", not \"guessed\""),
    list(edit_once(v4, "[\"MSM\"]", "[\"IDU\"]"),
         "not_estimated\\$transmission must list some, not all, of the levels"),
    list(edit_once(v4, "\"transmission\": [\"MSM\"]", "\"route\": [\"MSM\"]"),
         "field \"not_estimated.route\" is unknown"))
  expect_file_refused(cases)
})
