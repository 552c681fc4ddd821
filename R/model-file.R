# The JSON file format of an infection model: versioned, exact, human-readable.

#' Share a fitted infection model as a file
#'
#' `write_infection_model()` writes an [infection_model()] as a JSON file
#' and `read_infection_model()` reads one back; the round trip is exact
#' (every number is written with the fewest significant digits, 15 to 17,
#' that the reader's own JSON parser turns back into the same double). A
#' malformed file is refused with an error that names the field.
#'
#' @section The file format (version 4): One JSON object with the fields
#'
#'   | field | content |
#'   |---|---|
#'   | `format` | the string `"zentrovaKit infection model"` |
#'   | `version` | `4` |
#'   | `description` | free text |
#'   | `scales` | `{"cd4": "sqrt", "vl": "log10"}` |
#'   | `covariates` | `{"gender": ["Female", "Male"], ...}`, reference level first |
#'   | `knots` | `{"age": [25, 35, 45], "calendar": [16, 22]}` |
#'   | `calendar_origin` | `2000` |
#'   | `log_time_offset` | `0.013` |
#'   | `cd4`, `vl` | `{"coefficients": {"(Intercept)": 26, "time": -1.3, ...}, "residual_variance": 4}` |
#'   | `random_effects` | `{"names": ["cd4:(Intercept)", ...], "covariance": [[16, -0.5, ...], ...]}` (rows of the matrix) |
#'   | `survival` | `{"shape": 1.2, "time_base": 0.1, "coefficients": {"(Intercept)": -2.6, "age": 0.01, "genderMale": 0.1, "transmissionMSM": null, ...}}` |
#'   | `prior` | where the survival factor comes from: `"given"`, `"fitted"` or `"placeholder"` (see [infection_model()]); optional, `"given"` when absent |
#'   | `draws` | only for a model with draws: `{"parameters": ["survival_shape", ...], "values": [[1.21, ...], ...]}` (one array per draw, in the order of `parameters`) |
#'   | `data_range` | only for a model that records the range of the data it was fitted to ([fit_infection_model()]): `{"people": 500, "age": [18.6, 61.9], "calendar": [2.6, 23.9], "time": [0.02, 5.4]}` (see [infection_model()]) |
#'   | `not_estimated` | only for a model fitted to data without some levels: `{"gender": ["Female"]}`, the levels whose terms are held at 0 |
#'
#'   Term names and their meaning are those of [infection_model()]. The
#'   coefficients of `cd4`, `vl` and `survival` list every term that the
#'   covariates give (see [model_terms()]); in `survival`, `null` marks a
#'   term the prior leaves out, so that a coefficient deleted by mistake is
#'   an error rather than a silent 0. Every field is checked: a field that
#'   is missing, has the wrong type, is given twice, or that the declared
#'   version does not have (an unknown or misspelt one) is an error that
#'   names it.
#'
#' @section Earlier versions: The writer always writes the current version
#'   (version 5 for a model with new markers, otherwise version 4, which
#'   is version 5 without them), and the version changes whenever the
#'   format does. Every earlier
#'   version that zentrovaKit wrote is read, its missing fields taking the
#'   defaults below:
#'
#'   | version | differs from the next by | read as |
#'   |---|---|---|
#'   | 1 | no `draws`; `survival` may leave out a term the prior does not use | a model without draws; a term left out is one the prior leaves out (as `null`) |
#'   | 2 | no `data_range`; `survival` may leave out a term the prior does not use (the writer of that release did) | a model without a range of its data; a term left out as in version 1 |
#'   | 3 | no `prior`, no `not_estimated` | a prior `"given"`, every level estimated |
#'   | 4 | no `markers` | a model of CD4 and viral load only |
#'
#'   Version 5 is version 4 with the field `markers`: the new markers of a
#'   [marker_model()] beside CD4 and viral load, written by
#'   [write_marker_model()]. A model without new markers is written as
#'   version 4, which it fits exactly, so that the release before can read
#'   it; `read_infection_model()` reads the CD4 and viral-load model of a
#'   version-5 file and [read_marker_model()] the whole.
#'
#'   A version-1 file that holds draws, or a field that its version does
#'   not have, is refused naming the field and the version that brought
#'   it. A file of a later version than this release knows (written by a
#'   newer zentrovaKit) is refused with the advice to update the package.
#'
#' @section Limits: Only a regular file is read (a folder, a device or a
#'   FIFO is refused before it is opened), of at most 64 MB, with at most
#'   100,000 draws (`model_file_limits` in the package's namespace); the
#'   writer refuses a model whose file would pass either limit, so that
#'   every file it writes can be read. Reading a file at the limit takes a
#'   few seconds.
#'
#' @section Writing: The file is written whole or not at all: the text goes
#'   to a temporary file in the same folder, which replaces `file` only
#'   once it is complete, so a failure (a full disk, a killed process)
#'   leaves an older file as it was and a reader never sees half of one. An
#'   existing `file` that is not a regular file (a folder, a device such as
#'   `/dev/full`, a FIFO) is refused before anything is written. A failure
#'   is an error of class `zentrovaKit_file_error` naming the path.
#'
#' @param model An `infection_model`.
#' @param file Path of the file.
#' @return `write_infection_model()`: `file`, invisibly.
#'   `read_infection_model()`: an `infection_model`.
#' @export
#' @examples
#' f <- tempfile(fileext = ".json")
#' write_infection_model(example_model, f)
#' identical(read_infection_model(f), example_model)
#' # The shipped file of the synthetic model:
#' read_infection_model(system.file("extdata", "example_model.json",
#'                                  package = "zentrovaKit"))
#' # A folder (or a device, or a FIFO) is never replaced:
#' try(write_infection_model(example_model, tempdir()))
write_infection_model <- function(model, file) {
  # Before the model is checked, which takes a while for many draws.
  if (inherits(model, "infection_model") && is.matrix(model$draws) &&
      nrow(model$draws) > model_file_limits[["draws"]]) {
    model_error("the model has ", count_text(nrow(model$draws)), " draws, ",
                "and a model file holds at most ",
                count_text(model_file_limits[["draws"]]))
  }
  model <- as_infection_model(model)
  if (!is.character(file) || length(file) != 1 || is.na(file)) {
    input_error("file must be a single path, not ", shape_text(file))
  }
  if (nchar(model$description, "bytes") > model_file_limits[["bytes"]]) {
    model_error("the description of the model is longer than a model file ",
                "may be (", size_text(model_file_limits[["bytes"]]), ")")
  }
  write_model_json(model_file_text(model), file)
}

# Writes a model file's text whole or not at all, within the size that the
# reader takes.
write_model_json <- function(json, file) {
  bytes <- nchar(json, "bytes") + 1
  if (bytes > model_file_limits[["bytes"]]) {
    model_error("the model file would hold ", size_text(bytes), ", and a ",
                "model file may hold at most ",
                size_text(model_file_limits[["bytes"]]))
  }
  write_atomically(file, function(con) writeLines(json, con, useBytes = TRUE))
}

# The JSON text of a model file; `markers`, the new markers' section of a
# marker model (marker_file_section()), makes it a version-5 file.
model_file_text <- function(model, markers = NULL) {
  named <- function(x) {
    stats::setNames(lapply(json_numbers(x), structure, class = "json"),
                    names(x))
  }
  survival_terms <- c("(Intercept)", "age", model_terms(model)$survival)
  survival <- lapply(survival_terms, function(term) {
    if (term %in% names(model$survival$coef)) {
      structure(json_numbers(model$survival$coef[[term]]), class = "json")
    } else {
      structure("null", class = "json")
    }
  })
  names(survival) <- survival_terms
  survival <- c(survival[names(model$survival$coef)],
                survival[setdiff(survival_terms, names(model$survival$coef))])
  doc <- list(
    format = model_file_format,
    version = if (is.null(markers)) model_file_version else
      model_file_markers_version,
    description = model$description,
    scales = as.list(model$scales),
    covariates = model$covariates,
    knots = lapply(model$knots, json_array),
    calendar_origin = json_array(model$calendar_origin, scalar = TRUE),
    log_time_offset = json_array(model$log_time_offset, scalar = TRUE),
    cd4 = list(coefficients = named(model$cd4),
               residual_variance = json_array(model$residual_var[["cd4"]],
                                              scalar = TRUE)),
    vl = list(coefficients = named(model$vl),
              residual_variance = json_array(model$residual_var[["vl"]],
                                             scalar = TRUE)),
    random_effects = list(
      names = I(colnames(model$random_cov)),
      covariance = json_rows(model$random_cov)),
    survival = list(shape = json_array(model$survival$shape, scalar = TRUE),
                    time_base = json_array(model$survival$time_base,
                                           scalar = TRUE),
                    coefficients = survival),
    prior = model_prior_source(model)
  )
  if (!is.null(model$draws)) {
    doc$draws <- list(parameters = I(colnames(model$draws)),
                      values = json_rows(unclass(model$draws)))
  }
  if (!is.null(model$data_range)) {
    r <- model$data_range
    doc$data_range <- c(
      list(people = json_array(r$people, scalar = TRUE)),
      lapply(r[data_range_parts], json_array))
  }
  if (length(model$not_estimated)) {
    doc$not_estimated <- lapply(model$not_estimated, I)
  }
  if (!is.null(markers)) doc$markers <- markers
  jsonlite::toJSON(doc, auto_unbox = TRUE, pretty = TRUE,
                   json_verbatim = TRUE)
}

json_array <- function(x, scalar = FALSE) {
  text <- json_numbers(x)
  if (!scalar || length(text) != 1) {
    text <- paste0("[", paste(text, collapse = ", "), "]")
  }
  structure(text, class = "json")
}

# The rows of a numeric matrix as one JSON array of arrays, laid out as
# jsonlite lays out a field at `indent` spaces.
json_rows <- function(m, indent = 4) {
  text <- matrix(json_numbers(m), nrow(m), ncol(m))
  rows <- if (ncol(m) == 1) text[, 1] else
    do.call(paste, c(lapply(seq_len(ncol(m)), function(j) text[, j]),
                     sep = ", "))
  inner <- strrep(" ", indent + 2)
  structure(paste0("[\n", paste0(inner, "[", rows, "]", collapse = ",\n"),
                   "\n", strrep(" ", indent), "]"),
            class = "json")
}

# "67,108,864 bytes (64 MB)"
size_text <- function(bytes) {
  paste0(count_text(bytes), " bytes",
         if (bytes >= 2^20) sprintf(" (%s MB)", format(bytes / 2^20, digits = 3)))
}

count_text <- function(n) format(n, big.mark = ",", scientific = FALSE)

model_file_format <- "zentrovaKit infection model"
# What each version differs by is in the help's table ("Earlier
# versions"); the writer writes model_file_version only.
model_file_version <- 4L
# A file with new markers beside CD4 and viral load (write_marker_model()).
model_file_markers_version <- 5L
model_file_versions <- 1:5
# Up to this version a file may leave out survival terms the prior does not
# use (the writer of version 2 did), instead of marking them null.
model_file_survival_omits <- 2L
# What a reader takes: the size of the file in bytes and the number of
# draws (the time to read grows with both; at the limits it is seconds).
model_file_limits <- c(bytes = 64 * 2^20, draws = 1e5)
# The deepest a model file nests arrays and objects is 4 (the numbers of a
# draw); a little room for hand-written files.
model_file_max_depth <- 8

# The fields of each object of a model file ("." is the whole file), and the
# version that brought a field that not every version has.
model_file_fields <- function() list(
  "." = c("format", "version", "description", "scales", "covariates",
         "knots", "calendar_origin", "log_time_offset", "cd4", "vl",
         "random_effects", "survival", "prior", "draws", "data_range",
         "not_estimated", "markers"),
  scales = c("cd4", "vl"),
  covariates = categorical_roles,
  knots = c("age", "calendar"),
  cd4 = c("coefficients", "residual_variance"),
  vl = c("coefficients", "residual_variance"),
  random_effects = c("names", "covariance"),
  survival = c("shape", "time_base", "coefficients"),
  draws = c("parameters", "values"),
  data_range = c("people", data_range_parts),
  not_estimated = categorical_roles,
  markers = c("specs", "random_effects", "draws"))
model_file_field_since <- c(draws = 2L, data_range = 3L, prior = 4L,
                            not_estimated = 4L, markers = 5L)

#' @rdname write_infection_model
#' @export
read_infection_model <- function(file) {
  if (is.character(file) && length(file) == 1 && !is.na(file)) {
    check_path_length(file, function(...) input_error("file ", ...))
  }
  if (!is.character(file) || length(file) != 1 || is.na(file) ||
      file_kind(file) == "missing") {
    input_error("file must be the path of an existing model file, not ",
                if (is.character(file) && length(file) == 1)
                  dQuote(file, FALSE) else shape_text(file))
  }
  tryCatch(read_model_document(file),
           zentrovaKit_model_error = function(e) {
             if (inherits(e, "zentrovaKit_model_file_error")) stop(e)
             model_file_error(file, conditionMessage(e))
           })
}

# The text of a model file: a regular file of bounded size in UTF-8.
read_model_file_text <- function(file) {
  kind <- file_kind(file)
  if (kind != "regular file") {
    model_file_error(file, "it is ", kind_text(kind), ", not a regular file")
  }
  size <- file.size(file)
  if (is.na(size)) model_file_error(file, "its size cannot be read")
  if (size > model_file_limits[["bytes"]]) {
    model_file_error(file, "it holds ", count_text(size), " bytes; a model ",
                     "file may hold at most ",
                     size_text(model_file_limits[["bytes"]]))
  }
  # Read whole and parsed from memory: jsonlite's reader of connections
  # takes time that grows with the square of a long line.
  bytes <- tryCatch(readBin(file, "raw", n = size + 1),
                    error = function(e) {
                      model_file_error(file, "it cannot be read (",
                                       os_reason(conditionMessage(e)), ")")
                    })
  if (length(bytes) > model_file_limits[["bytes"]]) {
    model_file_error(file, "it holds more than ",
                     size_text(model_file_limits[["bytes"]]),
                     ", the most a model file may hold")
  }
  if (!length(bytes)) model_file_error(file, "it is empty")
  if (any(bytes == as.raw(0))) {
    model_file_error(file, "it holds a NUL byte at byte ",
                     which(bytes == as.raw(0))[1], "; it is not JSON text")
  }
  # A byte-order mark is not JSON, but editors write one.
  if (length(bytes) >= 3 && identical(bytes[1:3], as.raw(c(0xef, 0xbb, 0xbf)))) {
    bytes <- bytes[-(1:3)]
  }
  text <- rawToChar(bytes)
  Encoding(text) <- "UTF-8"
  if (!validUTF8(text)) model_file_error(file, "it is not UTF-8 text")
  text
}

# The infection model of a file; with_document, also the parsed document
# (for the markers of a version-5 file).
read_model_document <- function(file, with_document = FALSE) {
  text <- read_model_file_text(file)
  doc <- tryCatch(jsonlite::parse_json(text, simplifyVector = FALSE),
                  error = function(e) {
                    model_file_error(file, "it is not valid JSON (",
                                     substr(conditionMessage(e), 1, 300), ")")
                  })
  if (!is.list(doc) || is.null(names(doc))) {
    model_file_error(file, "it must hold one JSON object")
  }
  check_unique_keys(doc, file)
  if (!identical(doc[["format"]], model_file_format)) {
    model_file_error(file, "field \"format\" must be \"", model_file_format,
                     "\"")
  }
  version <- doc[["version"]]
  if (!is.numeric(version) || length(version) != 1 ||
      !(version %in% model_file_versions)) {
    model_file_error(file, "field \"version\" is ",
                     if (is.null(version)) "missing" else
                       if (is.numeric(version) && length(version) == 1)
                         format(version) else shape_text(version),
                     "; this version of zentrovaKit reads versions ",
                     name_list(model_file_versions),
                     if (is.numeric(version) && length(version) == 1 &&
                         isTRUE(version > max(model_file_versions)))
                       paste0(": the file was written by a newer ",
                              "zentrovaKit; update the package to read it"))
  }
  check_model_file_fields(doc, version, file)
  at <- function(path) paste(path, collapse = ".")
  field <- function(path) {
    x <- doc
    for (p in as.list(path)) {
      if (!is.list(x) || is.null(x[[p]])) {
        model_file_error(file, "field \"", at(path), "\" is missing")
      }
      x <- x[[p]]
    }
    x
  }
  is_number <- function(v) is.numeric(v) && length(v) == 1
  numbers <- function(path, named = FALSE) {
    x <- field(path)
    ok <- is.list(x) && length(x) > 0 &&
      all(vapply(x, is_number, logical(1))) &&
      (!named || (!is.null(names(x)) && all(names(x) != "")))
    if (!(is_number(x) && !named) && !ok) {
      model_file_error(file, "field \"", at(path), "\" must be ",
                       if (named) "an object of numbers" else
                         "a number or an array of numbers")
    }
    if (is.list(x)) stats::setNames(as.double(unlist(x)), names(x)) else
      as.double(x)
  }
  strings <- function(path, one = FALSE) {
    x <- field(path)
    is_string <- function(v) is.character(v) && length(v) == 1
    ok <- if (one) is_string(x) else
      is.list(x) && all(vapply(x, is_string, logical(1)))
    if (!ok) {
      model_file_error(file, "field \"", at(path), "\" must be ",
                       if (one) "a string" else "an array of strings")
    }
    if (one) x else stats::setNames(as.character(unlist(x)), names(x))
  }
  re_names <- strings(c("random_effects", "names"))
  rows <- field(c("random_effects", "covariance"))
  if (!is.list(rows) || !is.null(names(rows)) ||
      length(rows) != length(re_names)) {
    model_file_error(file, "field \"random_effects.covariance\" must be an ",
                     "array of ", length(re_names), " rows, one per name")
  }
  cov <- do.call(rbind, lapply(seq_along(rows), function(i) {
    r <- numbers(list("random_effects", "covariance", i))
    if (length(r) != length(re_names)) {
      model_file_error(file, "row ", i, " of field ",
                       "\"random_effects.covariance\" must hold ",
                       length(re_names), " numbers")
    }
    r
  }))
  dimnames(cov) <- list(re_names, re_names)
  covariates <- field("covariates")
  if (!is.list(covariates) || (length(covariates) && is.null(names(covariates)))) {
    model_file_error(file, "field \"covariates\" must be an object")
  }
  covariates <- lapply(names(covariates),
                       function(n) unname(strings(c("covariates", n))))
  names(covariates) <- names(field("covariates"))
  scales <- field("scales")
  if (!is.list(scales) || is.null(names(scales))) {
    model_file_error(file, "field \"scales\" must be an object of strings")
  }
  scales <- vapply(names(scales), function(n) strings(c("scales", n), TRUE),
                   character(1))
  description <- if (is.null(doc[["description"]])) "" else
    strings("description", one = TRUE)
  offset <- if (is.null(doc[["log_time_offset"]])) native_log_time_offset else
    numbers("log_time_offset")
  if (length(offset) != 1 || offset != native_log_time_offset) {
    model_file_error(file, "field \"log_time_offset\" must be ",
                     native_log_time_offset, ", the constant the native ",
                     "library adds to the time inside the logarithm")
  }
  survival_coef <- file_survival_coefficients(field(c("survival",
                                                      "coefficients")),
                                              covariates, file, version)
  prior <- if (is.null(doc[["prior"]])) "given" else
    strings("prior", one = TRUE)
  not_estimated <- doc[["not_estimated"]]
  if (!is.null(not_estimated)) {
    if (!is.list(not_estimated) || is.null(names(not_estimated))) {
      model_file_error(file, "field \"not_estimated\" must be an object ",
                       "of arrays of levels")
    }
    not_estimated <- stats::setNames(
      lapply(names(not_estimated),
             function(n) unname(strings(c("not_estimated", n)))),
      names(not_estimated))
  }
  parts <- list(
    cd4 = numbers(c("cd4", "coefficients"), named = TRUE),
    vl = numbers(c("vl", "coefficients"), named = TRUE),
    random_cov = cov,
    residual_var = c(cd4 = numbers(c("cd4", "residual_variance")),
                     vl = numbers(c("vl", "residual_variance"))),
    survival_coef = survival_coef,
    survival_shape = numbers(c("survival", "shape")),
    survival_time_base = numbers(c("survival", "time_base")),
    covariates = covariates,
    scales = scales,
    knots = list(age = numbers(c("knots", "age")),
                 calendar = numbers(c("knots", "calendar"))),
    calendar_origin = numbers("calendar_origin"),
    description = description,
    draws = if (!is.null(doc[["draws"]])) file_draws(doc[["draws"]], file),
    data_range = if (!is.null(doc[["data_range"]])) {
      parts <- c("people", data_range_parts)
      stats::setNames(lapply(parts, function(k) numbers(c("data_range", k))),
                      parts)
    },
    prior = prior, not_estimated = not_estimated)
  model <- do.call(infection_model, parts)
  if (with_document) list(model = model, doc = doc) else model
}

# Every object of the file names each key once (a reader that kept the
# first or the last of two would read another model than a second reader),
# and nothing nests deeper than a model file does. Level by level rather
# than by recursion, so that a file of thousands of nested arrays ends in
# this error, not in R's limit on nested calls.
check_unique_keys <- function(doc, file) {
  nodes <- list(doc)
  paths <- ""
  depth <- 0
  while (length(nodes)) {
    depth <- depth + 1
    if (depth > model_file_max_depth) {
      model_file_error(file, "field \"", paths[1], "\" nests arrays or ",
                       "objects deeper than a model file does (at most ",
                       model_file_max_depth, " levels)")
    }
    kids <- vector("list", length(nodes))
    kid_paths <- vector("list", length(nodes))
    for (k in seq_along(nodes)) {
      x <- nodes[[k]]
      keys <- names(x)
      if (!is.null(keys) && anyDuplicated(keys)) {
        model_file_error(file, if (nzchar(paths[k])) paste0(
          "field \"", paths[k], "\" has ") else "the file has ",
          "the key \"", keys[anyDuplicated(keys)], "\" more than once")
      }
      inner <- which(vapply(x, is.list, logical(1)))
      if (!length(inner)) next
      kids[[k]] <- unclass(x)[inner]
      step <- if (is.null(keys)) paste0("[", inner, "]") else keys[inner]
      kid_paths[[k]] <- if (!nzchar(paths[k])) step else
        paste0(paths[k], if (!is.null(keys)) ".", step)
    }
    nodes <- unlist(kids, recursive = FALSE, use.names = FALSE)
    paths <- unlist(kid_paths, use.names = FALSE)
  }
}

# Only the fields that the declared version has, in the objects whose keys
# the format fixes (the keys of coefficients are terms, which
# infection_model() checks).
check_model_file_fields <- function(doc, version, file) {
  fields <- model_file_fields()
  for (object in names(fields)) {
    x <- if (object == ".") doc else doc[[object]]
    if (!is.list(x) || is.null(names(x))) next
    allowed <- fields[[object]]
    if (object == ".") {
      since <- model_file_field_since[intersect(names(model_file_field_since),
                                                names(x))]
      late <- names(since)[since > version]
      if (length(late)) {
        model_file_error(file, "field \"", late[1], "\" is not part of a ",
                         "version-", version, " model file (it came with ",
                         "version ", since[[late[1]]], ")")
      }
    }
    unknown <- setdiff(names(x), allowed)
    if (length(unknown)) {
      newer <- names(model_file_field_since)[model_file_field_since > version]
      inside <- if (object == ".") "a model file" else
        paste0("field \"", object, "\"")
      model_file_error(file, "field \"",
                       if (object != ".") paste0(object, "."), unknown[1],
                       "\" is unknown: ", inside, " of version ", version,
                       " has the fields ",
                       name_list(dQuote(setdiff(allowed, newer), FALSE)))
    }
  }
}

# The survival coefficients of a file: every term the covariates give is
# there, a number or null (a term the prior leaves out); a file of an early
# version may leave such a term out instead.
file_survival_coefficients <- function(x, covariates, file, version) {
  if (!is.list(x) || length(x) == 0 || is.null(names(x))) {
    model_file_error(file, "field \"survival.coefficients\" must be an ",
                     "object of numbers")
  }
  terms <- c("(Intercept)", "age",
             model_terms(covariates)$survival)
  missing <- setdiff(terms, names(x))
  if (length(missing) && version > model_file_survival_omits) {
    model_file_error(file, "field \"survival.coefficients\" lacks ",
                     name_list(dQuote(missing, FALSE)), ": a model file of ",
                     "version ", model_file_survival_omits + 1, " or later ",
                     "gives every survival term of its covariates, null for ",
                     "a term the prior leaves out")
  }
  used <- x[!vapply(x, is.null, logical(1))]
  ok <- vapply(used, function(v) is.numeric(v) && length(v) == 1, logical(1))
  if (!all(ok)) {
    model_file_error(file, "field \"survival.coefficients.",
                     names(used)[!ok][1], "\" must be a number or null")
  }
  stats::setNames(as.double(unlist(used)), names(used))
}

# The draws field of a model file as a matrix, one row per draw.
file_draws <- function(x, file) {
  bad <- function(what) {
    model_file_error(file, "field \"draws\" must be an object of ",
                     "\"parameters\" (an array of names) and \"values\" ",
                     "(an array of draws, each an array of one number per ",
                     "name), but ", what)
  }
  if (!is.list(x) || is.null(names(x))) bad("it is not an object")
  p <- x[["parameters"]]
  if (!is.list(p) || length(p) == 0 ||
      !all(vapply(p, function(v) is.character(v) && length(v) == 1,
                  logical(1)))) {
    bad("\"draws.parameters\" is not an array of names")
  }
  p <- unlist(p)
  v <- x[["values"]]
  if (!is.list(v) || length(v) == 0) bad("\"draws.values\" holds no draw")
  if (length(v) > model_file_limits[["draws"]]) {
    model_file_error(file, "field \"draws.values\" holds ",
                     count_text(length(v)), " draws; a model file may hold ",
                     "at most ", count_text(model_file_limits[["draws"]]))
  }
  # One pass over all numbers; the first bad draw is looked for only when
  # there is one.
  shape_ok <- vapply(v, is.list, logical(1)) & lengths(v) == length(p)
  flat <- if (all(shape_ok)) unlist(v, recursive = FALSE) else list()
  if (all(shape_ok) && all(lengths(flat) == 1L) &&
      all(vapply(flat, is.numeric, logical(1)))) {
    return(matrix(as.double(unlist(flat)), length(v), length(p),
                  byrow = TRUE, dimnames = list(NULL, p)))
  }
  for (k in seq_along(v)) {
    r <- v[[k]]
    ok <- is.list(r) && length(r) == length(p) &&
      all(vapply(r, function(e) is.numeric(e) && length(e) == 1, logical(1)))
    if (!ok) bad(sprintf("draw %d does not hold %d numbers", k, length(p)))
  }
  bad("its values are not all numbers")
}

# An error about a model file, of class "zentrovaKit_model_file_error" (a
# "zentrovaKit_model_error"), with the file named once.
model_file_error <- function(file, ...) {
  stop(errorCondition(
    paste0("model file ", dQuote(basename(file), FALSE), ": ", ...),
    kind = "model", call = NULL,
    class = c("zentrovaKit_model_file_error", "zentrovaKit_model_error",
              "zentrovaKit_error")))
}
