# The JSON file format of an infection model: versioned, exact, human-readable.

#' Share a fitted infection model as a file
#'
#' `write_infection_model()` writes an [infection_model()] as a JSON file
#' and `read_infection_model()` reads one back; the round trip is exact
#' (every number is written with the 17 significant digits that identify a
#' double). A malformed file is refused with an error that names the field.
#'
#' @section The file format (version 2): One JSON object with the fields
#'
#'   | field | content |
#'   |---|---|
#'   | `format` | the string `"zentrovaKit infection model"` |
#'   | `version` | `2` |
#'   | `description` | free text |
#'   | `scales` | `{"cd4": "sqrt", "vl": "log10"}` |
#'   | `covariates` | `{"gender": ["Female", "Male"], ...}`, reference level first |
#'   | `knots` | `{"age": [25, 35, 45], "calendar": [16, 22]}` |
#'   | `calendar_origin` | `2000` |
#'   | `log_time_offset` | `0.013` |
#'   | `cd4`, `vl` | `{"coefficients": {"(Intercept)": 26, "time": -1.3, ...}, "residual_variance": 4}` |
#'   | `random_effects` | `{"names": ["cd4:(Intercept)", ...], "covariance": [[16, -0.5, ...], ...]}` (rows of the matrix) |
#'   | `survival` | `{"shape": 1.2, "time_base": 0.1, "coefficients": {"(Intercept)": -2.6, ...}}` |
#'   | `draws` | only for a model with draws: `{"parameters": ["survival_shape", ...], "values": [[1.21, ...], ...]}` (one array per draw, in the order of `parameters`) |
#'
#'   Term names and their meaning are those of [infection_model()]. A file
#'   of version 1 (written before models carried draws, and without the
#'   `draws` field) reads as a model without draws. A reader of a later
#'   version refuses a file of a version it does not know.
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
write_infection_model <- function(model, file) {
  model <- as_infection_model(model)
  if (!is.character(file) || length(file) != 1 || is.na(file)) {
    input_error("file must be a single path, not ", shape_text(file))
  }
  named <- function(x) lapply(x, json_numbers)
  doc <- list(
    format = model_file_format,
    version = model_file_version,
    description = model$description,
    scales = as.list(model$scales),
    covariates = model$covariates,
    knots = lapply(model$knots, json_numbers, array = TRUE),
    calendar_origin = json_numbers(model$calendar_origin),
    log_time_offset = json_numbers(model$log_time_offset),
    cd4 = list(coefficients = named(model$cd4),
               residual_variance = json_numbers(model$residual_var[["cd4"]])),
    vl = list(coefficients = named(model$vl),
              residual_variance = json_numbers(model$residual_var[["vl"]])),
    random_effects = list(
      names = colnames(model$random_cov),
      covariance = lapply(seq_len(nrow(model$random_cov)), function(i) {
        json_numbers(unname(model$random_cov[i, ]), array = TRUE)
      })),
    survival = list(shape = json_numbers(model$survival$shape),
                    time_base = json_numbers(model$survival$time_base),
                    coefficients = named(model$survival$coef))
  )
  if (!is.null(model$draws)) {
    d <- unclass(model$draws)
    doc$draws <- list(
      parameters = I(colnames(d)),
      values = lapply(seq_len(nrow(d)), function(k) {
        json_numbers(unname(d[k, ]), array = TRUE)
      }))
  }
  json <- jsonlite::toJSON(doc, auto_unbox = TRUE, pretty = TRUE,
                           json_verbatim = TRUE)
  writeLines(json, file, useBytes = TRUE)
  invisible(file)
}

# Numbers as JSON text with the fewest significant digits (15 to 17) that
# read back as the same double; jsonlite itself writes at most 15.
json_numbers <- function(x, array = FALSE) {
  text <- vapply(as.double(x), function(v) {
    for (d in 15:17) {
      s <- sprintf("%.*g", d, v)
      if (as.double(s) == v) return(s)
    }
    s
  }, character(1))
  if (array || length(text) != 1) {
    text <- paste0("[", paste(text, collapse = ", "), "]")
  }
  structure(text, class = "json")
}

model_file_format <- "zentrovaKit infection model"
model_file_version <- 2L
# Version 1 is version 2 without draws.
model_file_versions <- c(1L, 2L)

#' @rdname write_infection_model
#' @export
read_infection_model <- function(file) {
  if (!is.character(file) || length(file) != 1 || is.na(file) ||
      !file.exists(file)) {
    input_error("file must be the path of an existing model file, not ",
                if (is.character(file) && length(file) == 1)
                  dQuote(file, FALSE) else shape_text(file))
  }
  doc <- tryCatch(jsonlite::fromJSON(file, simplifyVector = FALSE),
                  error = function(e) {
                    model_file_error(file, "it is not valid JSON (",
                                     conditionMessage(e), ")")
                  })
  if (!is.list(doc) || is.null(names(doc))) {
    model_file_error(file, "it must hold one JSON object")
  }
  if (!identical(doc$format, model_file_format)) {
    model_file_error(file, "field \"format\" must be \"", model_file_format,
                     "\"")
  }
  if (!is.numeric(doc$version) || length(doc$version) != 1 ||
      !(doc$version %in% model_file_versions)) {
    model_file_error(file, "field \"version\" is ",
                     if (is.null(doc$version)) "missing" else
                       format(doc$version),
                     "; this version of zentrovaKit reads versions ",
                     name_list(model_file_versions))
  }
  field <- function(path) {
    x <- doc
    for (p in as.list(path)) {
      if (!is.list(x) || is.null(x[[p]])) {
        model_file_error(file, "field \"", paste(path, collapse = "."),
                         "\" is missing")
      }
      x <- x[[p]]
    }
    x
  }
  numbers <- function(path, named = FALSE) {
    x <- field(path)
    ok <- is.list(x) && length(x) > 0 &&
      all(vapply(x, function(v) is.numeric(v) && length(v) == 1,
                 logical(1))) &&
      (!named || (!is.null(names(x)) && all(names(x) != "")))
    if (!is.numeric(x) && !ok) {
      model_file_error(file, "field \"", paste(path, collapse = "."),
                       "\" must be ", if (named) "an object of numbers" else
                         "a number or an array of numbers")
    }
    if (is.list(x)) stats::setNames(as.double(unlist(x)), names(x)) else
      as.double(x)
  }
  strings <- function(path) {
    x <- field(path)
    if (is.list(x)) {
      ok <- all(vapply(x, function(v) is.character(v) && length(v) == 1,
                       logical(1)))
      x <- if (ok) stats::setNames(unlist(x), names(x)) else NULL
    }
    if (!is.character(x)) {
      model_file_error(file, "field \"", paste(path, collapse = "."),
                       "\" must be a string or an array of strings")
    }
    x
  }
  re_names <- strings(c("random_effects", "names"))
  rows <- field(c("random_effects", "covariance"))
  if (!is.list(rows) || length(rows) != length(re_names)) {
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
  if (!is.list(covariates)) {
    model_file_error(file, "field \"covariates\" must be an object")
  }
  covariates <- lapply(names(covariates),
                       function(n) unname(strings(c("covariates", n))))
  names(covariates) <- names(field("covariates"))
  description <- if (is.null(doc$description)) "" else
    strings("description")
  offset <- if (is.null(doc$log_time_offset)) native_log_time_offset else
    numbers("log_time_offset")
  if (length(offset) != 1 || offset != native_log_time_offset) {
    model_file_error(file, "field \"log_time_offset\" must be ",
                     native_log_time_offset, ", the constant the native ",
                     "library adds to the time inside the logarithm")
  }
  draws <- if (doc$version >= 2 && !is.null(doc$draws)) {
    file_draws(doc$draws, file)
  }
  withCallingHandlers(
    infection_model(
      cd4 = numbers(c("cd4", "coefficients"), named = TRUE),
      vl = numbers(c("vl", "coefficients"), named = TRUE),
      random_cov = cov,
      residual_var = c(cd4 = numbers(c("cd4", "residual_variance")),
                       vl = numbers(c("vl", "residual_variance"))),
      survival_coef = numbers(c("survival", "coefficients"), named = TRUE),
      survival_shape = numbers(c("survival", "shape")),
      survival_time_base = numbers(c("survival", "time_base")),
      covariates = covariates,
      scales = strings("scales"),
      knots = list(age = numbers(c("knots", "age")),
                   calendar = numbers(c("knots", "calendar"))),
      calendar_origin = numbers("calendar_origin"),
      description = description, draws = draws),
    zentrovaKit_model_error = function(e) {
      model_file_error(file, conditionMessage(e))
    })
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
  p <- x$parameters
  if (!is.list(p) || length(p) == 0 ||
      !all(vapply(p, function(v) is.character(v) && length(v) == 1,
                  logical(1)))) {
    bad("\"draws.parameters\" is not an array of names")
  }
  p <- unlist(p)
  v <- x$values
  if (!is.list(v) || length(v) == 0) bad("\"draws.values\" holds no draw")
  rows <- lapply(seq_along(v), function(k) {
    r <- v[[k]]
    ok <- is.list(r) && length(r) == length(p) &&
      all(vapply(r, function(e) is.numeric(e) && length(e) == 1, logical(1)))
    if (!ok) bad(sprintf("draw %d does not hold %d numbers", k, length(p)))
    as.double(unlist(r))
  })
  matrix(unlist(rows), length(rows), length(p), byrow = TRUE,
         dimnames = list(NULL, p))
}

model_file_error <- function(file, ...) {
  zk_error("model", "model file ", dQuote(basename(file), FALSE), ": ", ...)
}
