# The metadata of a run of estimates: what made them (package, model,
# settings), kept with the estimates in every store and compared on resume.

# The metadata of a run: the package version, the model (its description
# and the MD5 hash of its model file as write_infection_model() writes it),
# the settings that change an estimate (`settings`, a named list of
# scalars), their hash, and the date of the run. `model` may be NULL for
# estimates made from subjects without a model. The record a table of
# estimates carries in memory has no date (`run_date = NULL`), so that two
# runs alike give identical tables; a store adds the date it was written.
run_metadata <- function(model, settings, run_date = Sys.time()) {
  settings <- settings[order(names(settings))]
  # A missing setting is NA of no type, as it reads back from JSON's null.
  settings <- lapply(settings, function(v) {
    if (is.atomic(v) && length(v) == 1 && is.na(v)) NA else v
  })
  out <- list(
    format = estimates_format,
    format_version = estimates_format_version,
    package_version = as.character(utils::packageVersion("zentrovaKit")),
    model_description = if (is.null(model)) NA_character_ else
      model$description,
    model_hash = if (is.null(model)) NA_character_ else model_hash(model),
    settings_hash = text_hash(settings_text(settings)),
    settings = settings,
    run_date = if (is.null(run_date)) NULL else
      format(as.POSIXct(run_date), "%Y-%m-%dT%H:%M:%SZ", tz = "UTC"))
  out[!vapply(out, is.null, logical(1))]
}

estimates_format <- "zentrovaKit estimates"
estimates_format_version <- 2L

# The settings of a register run, as the scalars that decide an estimate:
# the interval, the integration accuracy, the limits policy of w and the
# register rules. `rules` is what register_rule_arguments() returns;
# `weights`, the weights of levels the run uses (register_level_weights()).
register_run_settings <- function(level, interval, rel.tol, rules,
                                  weights = NULL) {
  list(
    level = level, interval = interval, rel_tol = rel.tol,
    lower = 0,
    limits = paste0("each person's own upper limit: min_age or the last ",
                    "negative test", if (!is.null(rules$upper))
                      paste0(", capped at upper = ", format(rules$upper))),
    min_age = rules$min_age,
    upper = if (is.null(rules$upper)) NA_real_ else as.double(rules$upper),
    markers = paste(names(rules$markers), rules$markers, sep = "=",
                    collapse = ","),
    vl_detection_limit = rules$vl_detection_limit,
    vl_below_limit = rules$vl_below_limit,
    earliest_date = format(as.Date(rules$earliest_date)),
    today = format(as.Date(rules$today)),
    people_columns = map_text(rules$people_columns),
    measurement_columns = map_text(rules$measurement_columns),
    window = as.double(rules$window),
    level_weights = if (!is.null(weights)) level_weights_text(weights) else
      if (is.null(rules$level_weights)) "from the people" else
        level_weights_text(rules$level_weights))
}

# The weights of levels as one line of text for a run's settings: their
# source, then each covariate's weights to the last digit.
level_weights_text <- function(weights) {
  if (is.null(weights)) return("register")
  paste0(attr(weights, "source") %||% "given", if (length(weights) > 0)
    paste0(": ", paste(vapply(names(weights), function(k) {
      w <- weights[[k]]
      paste0(k, "=", paste(names(w), sprintf("%.17g", w), sep = ":",
                           collapse = "/"))
    }, character(1)), collapse = ",")))
}

map_text <- function(map) {
  if (is.null(map)) return("default")
  paste(names(map), map, sep = "=", collapse = ",")
}

# The model file's text hashed: two models hash alike exactly when their
# files (which hold every number to the last digit) are the same.
model_hash <- function(model) {
  file <- tempfile(fileext = ".json")
  on.exit(unlink(file))
  write_infection_model(model, file)
  unname(tools::md5sum(file))
}

text_hash <- function(text) {
  file <- tempfile()
  on.exit(unlink(file))
  writeLines(text, file, useBytes = TRUE)
  unname(tools::md5sum(file))
}

# One line per setting, numbers to the last digit, so that the hash does
# not depend on how a number was printed.
settings_text <- function(settings) {
  value <- vapply(settings, function(v) {
    if (is.null(v) || length(v) == 0) return("NULL")
    if (is.double(v)) return(paste(sprintf("%.17g", v), collapse = ","))
    paste(as.character(v), collapse = ",")
  }, character(1))
  paste0(names(settings), ": ", value)
}

# Stops, naming both hashes and the settings that differ, when the
# metadata `found` of a store is not that of the run `wanted`.
refuse_other_run <- function(found, wanted, where) {
  same_model <- identical(found$model_hash, wanted$model_hash)
  same_settings <- identical(found$settings_hash, wanted$settings_hash)
  if (same_model && same_settings) return(invisible(TRUE))
  differ <- character(0)
  if (!same_settings) {
    keys <- union(names(found$settings), names(wanted$settings))
    for (k in keys) {
      a <- found$settings[[k]]
      b <- wanted$settings[[k]]
      if (!identical(settings_text(list(a)), settings_text(list(b)))) {
        differ <- c(differ, sprintf("%s %s in the store, %s now", k,
                                    shown(a), shown(b)))
      }
    }
  }
  zk_error("store", where, " holds estimates of another ",
           if (!same_model) "model" else "run",
           ": model hash ", found$model_hash, " (",
           found$model_description, ") and settings hash ",
           found$settings_hash, " there, model hash ", wanted$model_hash,
           " and settings hash ", wanted$settings_hash, " now",
           if (length(differ) > 0) paste0(" (", paste(differ,
                                                      collapse = "; "), ")"),
           "; use another results table or the same model and settings")
}

shown <- function(v) {
  if (is.null(v)) return("none")
  paste(format(v, digits = 15), collapse = ",")
}

# The metadata as JSON text (doubles with the digits that identify them,
# a whole number with a point so that it reads back as a double), and
# the checks of metadata read back from a store.
metadata_json <- function(meta) {
  exact_json(meta)
}

# The items of metadata `keys` with their JSON `texts`, found at `at`
# (lines of a file, rows of a table) of `where`: parsed, each key once, no
# number beyond the doubles (jsonlite reads 1e400 as Inf). An error names
# the line. The stored attributes (layout$attributes) and the hidden
# columns (internal) are tagged plain values, read without simplification.
parse_metadata_items <- function(keys, texts, at, where, unit = "line") {
  meta <- list()
  first <- integer(0)
  for (i in seq_along(keys)) {
    key <- keys[i]
    here <- paste0(where, ", ", unit, " ", at[i])
    if (is.na(key) || !grepl("^[a-z_]+$", key)) {
      zk_error("store", here, ": expected an item of metadata (a key of ",
               "small letters and its value in JSON, as write_estimates() ",
               "writes it), found ", dQuote(substr(texts[i], 1, 60), FALSE))
    }
    if (key %in% names(meta)) {
      zk_error("store", here, ": the metadata ", dQuote(key, FALSE),
               " is given twice (first on ", unit, " ", first[[key]], ")")
    }
    value <- parse_metadata_json(texts[i], raw = key == "internal")
    if (inherits(value, "error")) {
      zk_error("store", here, ": the value of ", dQuote(key, FALSE),
               " is not JSON (", strsplit(conditionMessage(value), "\n")[[1]][1],
               ")")
    }
    # (The raw values hold their doubles as texts, checked when read.)
    if (key != "internal" && has_infinite(value)) {
      zk_error("store", here, ": the value of ", dQuote(key, FALSE),
               " holds a number beyond the range of doubles (such as 1e400)")
    }
    meta[key] <- list(value)
    first[key] <- at[i]
  }
  attr(meta, "at") <- first
  meta
}

parse_metadata_json <- function(text, raw = FALSE) {
  tryCatch({
    out <- jsonlite::fromJSON(text, simplifyVector = FALSE)
    if (raw) return(out)
    attributes <- if (is.list(out) && !is.null(names(out)))
      out[["attributes"]]
    out <- simplify_json(out)
    if (!is.null(attributes)) out["attributes"] <- list(attributes)
    out
  }, error = function(e) e)
}

# JSON arrays of scalars as vectors (null as NA), objects as named lists:
# jsonlite's own simplification reads the text "NA" as a missing value.
simplify_json <- function(x) {
  if (!is.list(x)) return(x)
  if (is.null(names(x)) && length(x) > 0 &&
      all(vapply(x, function(e) is.null(e) || (is.atomic(e) &&
                                                 length(e) == 1),
                 logical(1)))) {
    x[vapply(x, is.null, logical(1))] <- NA
    return(unlist(x))
  }
  lapply(x, simplify_json)
}

has_infinite <- function(x) {
  if (is.list(x)) return(any(vapply(x, has_infinite, logical(1))))
  is.numeric(x) && any(is.infinite(x))
}

# The checks of metadata read back, field by field: each known key holds a
# value of its kind, an unknown key is refused; JSON null is NA again.
check_metadata <- function(meta, where, version = NULL) {
  at <- attr(meta, "at")
  if (!is.list(meta) || !identical(meta$format, estimates_format)) {
    zk_error("store", where, " has no readable metadata of zentrovaKit ",
             "estimates")
  }
  if (!isTRUE(meta$format_version %in% c(1L, estimates_format_version)) ||
      (!is.null(version) && !identical(as.integer(meta$format_version),
                                       version))) {
    zk_error("store", where, " holds estimates of format version ",
             format(meta$format_version), ", which this version of ",
             "zentrovaKit cannot read (it reads versions 1 to ",
             estimates_format_version, ")")
  }
  field <- function(key, ok, expected) {
    if (!(key %in% names(meta))) return(invisible())
    if (!isTRUE(ok(meta[[key]]))) {
      zk_error("store", where, if (!is.null(at[key]) && !is.na(at[key]))
        paste0(", line ", at[[key]]), ": ", dQuote(key, FALSE), " must be ",
        expected, ", not ", shape_text(meta[[key]]))
    }
  }
  text1 <- function(v) is.character(v) && length(v) == 1
  text_or_na <- function(v) is.null(v) || (length(v) == 1 &&
                                             (is.character(v) || is.na(v)))
  hash <- function(v) is.null(v) || (length(v) == 1 && (is.na(v) ||
    (is.character(v) && grepl("^[0-9a-f]{32}$", v))))
  scalar <- function(v) is.null(v) || (is.atomic(v) && length(v) == 1)
  known <- c("about", "format", "format_version", "csv", "package_version",
             "model_description", "model_hash", "settings_hash", "settings",
             "run_date", "layout", "literal_na", "literal_text", "internal")
  unknown <- setdiff(names(meta), known)
  if (length(unknown) > 0) {
    zk_error("store", where, if (!is.na(at[unknown[1]]))
      paste0(", line ", at[[unknown[1]]]), ": unknown metadata ",
      dQuote(unknown[1], FALSE), " (it holds ", name_list(known), ")")
  }
  field("about", text1, "a text")
  field("package_version", text1, "a version as text")
  field("model_description", text_or_na, "a text or null")
  field("model_hash", hash, "an MD5 hash (32 hexadecimal digits) or null")
  field("settings_hash", hash, "an MD5 hash (32 hexadecimal digits)")
  field("run_date", function(v) text1(v) &&
          grepl("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z$", v),
        "a UTC time such as 2030-01-01T12:00:00Z")
  field("settings", function(v) is.list(v) && length(v) > 0 &&
          !is.null(names(v)) && all(vapply(v, scalar, logical(1))),
        "a named list of single numbers, texts or null")
  field("csv", function(v) is.list(v) && text1(v$file) && hash(v$md5) &&
          text1(v$md5) && is.numeric(v$rows) && length(v$rows) == 1 &&
          v$rows >= 0 && is.character(unlist(v$columns)),
        "the file, MD5 hash, rows and columns of the CSV file")
  types <- c("character", "double", "integer", "logical", "Date")
  field("layout", function(v) {
    is.list(v) && is.list(v$columns) && !is.null(names(v$columns)) &&
      all(vapply(v$columns, function(t) text1(t) && t %in% types,
                 logical(1))) &&
      is.numeric(v$probs) && length(v$probs) > 0 &&
      all(v$probs >= 0 & v$probs <= 1) && !is.unsorted(v$probs) &&
      is.logical(v$posterior) && length(v$posterior) == 1 &&
      !is.na(v$posterior) &&
      (length(v$internal_columns) == 0 ||
         is.character(unlist(v$internal_columns))) &&
      (is.null(v$unmatched) || (is.list(v$unmatched) &&
                                  length(unlist(v$unmatched$id)) ==
                                  length(unlist(v$unmatched$rows)))) &&
      (is.null(v$attributes) || is.list(v$attributes) ||
         (identical(meta$format_version, 1L) && text1(v$attributes)))
  }, paste0("the layout of the stored columns (their types, of ",
            name_list(types), "; the probabilities of the quantiles; ",
            "the hidden columns)"))
  field("literal_na", function(v) is.null(v) || (is.list(v) &&
          !is.null(names(v)) && all(vapply(v, function(r) is.numeric(r) &&
                                             all(r >= 1 & r == round(r)),
                                           logical(1)))),
        "the rows of literal \"NA\" texts by column")
  field("literal_text", function(v) is.null(v) || (is.list(v) &&
          !is.null(names(v)) && all(vapply(v, function(cell) {
            rows <- unlist(cell$rows)
            is.list(cell) && is.numeric(rows) && all(rows >= 1) &&
              all(rows == round(rows)) &&
              length(unlist(cell$values)) == length(rows) &&
              is.character(unlist(cell$values))
          }, logical(1)))),
        "the rows and texts of the cells kept exactly, by column")
  field("internal", is.list, "a table of the hidden columns")
  # JSON null back to NA.
  na <- function(x) {
    x[vapply(x, is.null, logical(1))] <- NA
    x
  }
  keep <- setdiff(names(meta), c("layout", "literal_na", "literal_text",
                                 "internal", "csv"))
  meta[keep] <- na(meta[keep])
  if (is.list(meta$settings)) meta$settings <- na(meta$settings)
  meta
}
