# The new markers of a marker model in its model file (version 5): the
# section the writer adds beside the CD4 and viral-load model, and its
# reader, which checks every field and names the one that is wrong.

#' Share a general marker model as a file
#'
#' `write_marker_model()` writes a [marker_model()] as a model file of
#' version 5: the file of its infection model (see
#' [write_infection_model()]) with the field `markers`, and
#' `read_marker_model()` reads one back; the round trip is exact. A file of
#' an earlier version (an infection model alone) reads as a marker model
#' without new markers.
#'
#' @section The field `markers`: An object of
#'
#'   | field | content |
#'   |---|---|
#'   | `specs` | an array of markers, each `{"name": "odn", "unit": "ODn", "scale": "identity", "range": [0, 6], "censor": "both", "mean": [{"name": "(Intercept)", "kind": "intercept"}, {"name": "rise", "kind": "log_time_spline", "knots": [2.4], "scale": 0.15}], "coefficients": {"(Intercept)": 0.05, "rise1": 1.3, "rise2": 0}, "residual_variance": 0.04, "random": ["rise1"]}` (see [marker_spec()]) |
#'   | `random_effects` | `{"names": [...], "covariance": [[...], ...]}`: all random effects, the infection model's first |
#'   | `draws` | optional: `{"parameters": [...], "values": [[...], ...]}` as [marker_parameters()] names them |
#'
#' @param x A [marker_model()].
#' @param file Path of the file.
#' @return `write_marker_model()`: `file`, invisibly. `read_marker_model()`:
#'   a [marker_model()].
#' @export
#' @examples
#' amb <- marker_spec("ambiguity",
#'   mean = list("(Intercept)" = "intercept", slope = "time"),
#'   coefs = c("(Intercept)" = 0, slope = 0.2), residual_var = 0.01,
#'   random = "slope", unit = "percent", range = c(0, 100), censor = "below")
#' x <- marker_model(example_model, amb,
#'                   random_var = c("ambiguity:slope" = 0.005))
#' f <- tempfile(fileext = ".json")
#' write_marker_model(x, f)
#' identical(read_marker_model(f), x)
write_marker_model <- function(x, file) {
  if (!inherits(x, "marker_model")) {
    model_error("x must be a marker_model(), not ", shape_text(x))
  }
  if (!is.character(file) || length(file) != 1 || is.na(file)) {
    input_error("file must be a single path, not ", shape_text(file))
  }
  model <- as_infection_model(x$base)
  write_model_json(model_file_text(model, if (length(x$markers))
    marker_file_section(x)), file)
}

# The markers field of a model file.
marker_file_section <- function(x) {
  specs <- lapply(unname(x$markers), function(m) {
    mean <- lapply(m$terms, function(term) {
      out <- list(name = term$name, kind = term$kind)
      if (term$kind %in% c("time_spline", "log_time_spline")) {
        out$knots <- json_array(term$knots)
      }
      if (term$kind == "log_time_spline") {
        out$scale <- json_array(term$scale, scalar = TRUE)
      }
      out
    })
    list(name = m$name, unit = m$unit, scale = m$scale,
         range = json_array(m$range), censor = m$censor, mean = mean,
         coefficients = stats::setNames(
           lapply(json_numbers(m$coefs), structure, class = "json"),
           m$columns),
         residual_variance = json_array(m$residual_var, scalar = TRUE),
         random = I(m$random))
  })
  out <- list(specs = specs,
              random_effects = list(names = I(rownames(x$random_cov)),
                                    covariance = json_rows(x$random_cov, 6)))
  if (!is.null(x$draws)) {
    out$draws <- list(parameters = I(colnames(x$draws)),
                      values = json_rows(unclass(x$draws), 6))
  }
  out
}

#' @rdname write_marker_model
#' @export
read_marker_model <- function(file) {
  if (!is.character(file) || length(file) != 1 || is.na(file) ||
      file_kind(file) == "missing") {
    input_error("file must be the path of an existing model file, not ",
                if (is.character(file) && length(file) == 1)
                  dQuote(file, FALSE) else shape_text(file))
  }
  tryCatch({
    read <- read_model_document(file, with_document = TRUE)
    section <- read$doc[["markers"]]
    if (is.null(section)) return(marker_model(read$model))
    file_marker_model(read$model, section, file)
  }, zentrovaKit_model_error = function(e) {
    if (inherits(e, "zentrovaKit_model_file_error")) stop(e)
    model_file_error(file, conditionMessage(e))
  })
}

# The marker model of a file's markers field; marker_spec() and
# marker_model() check the values, this the shapes, naming the field.
file_marker_model <- function(model, section, file) {
  bad <- function(path, what) {
    model_file_error(file, "field \"markers.", path, "\" must be ", what)
  }
  string <- function(x, path) {
    if (!is.character(x) || length(x) != 1) bad(path, "a string")
    x
  }
  numbers <- function(x, path) {
    if (is.numeric(x) && length(x) == 1) return(as.double(x))
    if (!is.list(x) || !length(x) ||
        !all(vapply(x, function(v) is.numeric(v) && length(v) == 1,
                    logical(1)))) {
      bad(path, "a number or an array of numbers")
    }
    as.double(unlist(x))
  }
  strings <- function(x, path) {
    if (!is.list(x) || !all(vapply(x, function(v) is.character(v) &&
                                     length(v) == 1, logical(1)))) {
      bad(path, "an array of strings")
    }
    as.character(unlist(x))
  }
  if (!is.list(section) || is.null(names(section))) {
    model_file_error(file, "field \"markers\" must be an object")
  }
  unknown <- setdiff(names(section), c("specs", "random_effects", "draws"))
  if (length(unknown)) {
    model_file_error(file, "field \"markers.", unknown[1], "\" is unknown: ",
                     "field \"markers\" has the fields \"specs\", ",
                     "\"random_effects\", \"draws\"")
  }
  specs <- section[["specs"]]
  if (!is.list(specs) || !length(specs) || !is.null(names(specs))) {
    bad("specs", "an array of markers")
  }
  fields <- c("name", "unit", "scale", "range", "censor", "mean",
              "coefficients", "residual_variance", "random")
  markers <- lapply(seq_along(specs), function(i) {
    s <- specs[[i]]
    at <- function(f) sprintf("specs[%d].%s", i, f)
    if (!is.list(s) || is.null(names(s))) bad(sprintf("specs[%d]", i),
                                              "an object")
    missing <- setdiff(setdiff(fields, "random"), names(s))
    if (length(missing)) {
      model_file_error(file, "field \"markers.", at(missing[1]),
                       "\" is missing")
    }
    unknown <- setdiff(names(s), fields)
    if (length(unknown)) {
      model_file_error(file, "field \"markers.", at(unknown[1]),
                       "\" is unknown: a marker has the fields ",
                       name_list(dQuote(fields, FALSE)))
    }
    if (!is.list(s$mean) || !length(s$mean)) bad(at("mean"), "an array of terms")
    mean <- lapply(seq_along(s$mean), function(j) {
      t <- s$mean[[j]]
      tj <- sprintf("%s[%d]", at("mean"), j)
      if (!is.list(t) || is.null(names(t))) bad(tj, "an object")
      kind <- string(t$kind, paste0(tj, ".kind"))
      if (kind %in% c("time_spline", "log_time_spline")) {
        c(list(kind), list(knots = numbers(t$knots, paste0(tj, ".knots"))),
          if (kind == "log_time_spline")
            list(scale = numbers(t$scale, paste0(tj, ".scale"))))
      } else kind
    })
    names(mean) <- vapply(seq_along(s$mean), function(j)
      string(s$mean[[j]]$name, sprintf("%s[%d].name", at("mean"), j)),
      character(1))
    co <- s$coefficients
    if (!is.list(co) || is.null(names(co))) bad(at("coefficients"),
                                                "an object of numbers")
    coefs <- stats::setNames(numbers(co, at("coefficients")), names(co))
    marker_spec(string(s$name, at("name")), mean = mean, coefs = coefs,
                residual_var = numbers(s$residual_variance,
                                       at("residual_variance")),
                random = if (is.null(s$random) || !length(s$random))
                  character(0) else strings(s$random, at("random")),
                scale = string(s$scale, at("scale")),
                unit = string(s$unit, at("unit")),
                range = numbers(s$range, at("range")),
                censor = string(s$censor, at("censor")))
  })
  re <- section[["random_effects"]]
  if (!is.list(re) || !all(c("names", "covariance") %in% names(re))) {
    bad("random_effects", "an object of \"names\" and \"covariance\"")
  }
  nm <- strings(re$names, "random_effects.names")
  rows <- re$covariance
  if (!is.list(rows) || length(rows) != length(nm)) {
    bad("random_effects.covariance", paste0("an array of ", length(nm),
                                            " rows, one per name"))
  }
  cov <- do.call(rbind, lapply(seq_along(rows), function(i) {
    r <- numbers(rows[[i]], sprintf("random_effects.covariance[%d]", i))
    if (length(r) != length(nm)) {
      bad(sprintf("random_effects.covariance[%d]", i),
          paste0(length(nm), " numbers"))
    }
    r
  }))
  dimnames(cov) <- list(nm, nm)
  draws <- NULL
  if (!is.null(section[["draws"]])) {
    draws <- file_draws(section[["draws"]], file)
  }
  marker_model(model, markers, random_cov = cov, draws = draws)
}
