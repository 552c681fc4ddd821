# The metadata of a run of estimates: what made them (package, model,
# settings), kept with the estimates in every store and compared on resume.

# The metadata of a run: the package version, the model (its description
# and the MD5 hash of its model file as write_infection_model() writes it),
# the settings that change an estimate (`settings`, a named list of
# scalars), their hash, and the date of the run. `model` may be NULL for
# estimates made from subjects without a model.
run_metadata <- function(model, settings, run_date = Sys.time()) {
  settings <- settings[order(names(settings))]
  list(
    format = estimates_format,
    format_version = estimates_format_version,
    package_version = as.character(utils::packageVersion("zentrovaKit")),
    model_description = if (is.null(model)) NA_character_ else
      model$description,
    model_hash = if (is.null(model)) NA_character_ else model_hash(model),
    settings_hash = text_hash(settings_text(settings)),
    settings = settings,
    run_date = format(as.POSIXct(run_date), "%Y-%m-%dT%H:%M:%SZ",
                      tz = "UTC"))
}

estimates_format <- "zentrovaKit estimates"
estimates_format_version <- 1L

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

# The metadata as JSON text (doubles stay doubles: 0 is written 0.0), and
# the checks of metadata read back from a store.
metadata_json <- function(meta) {
  as.character(jsonlite::toJSON(meta, auto_unbox = TRUE, digits = NA,
                                null = "null", na = "null",
                                always_decimal = TRUE))
}

parse_metadata_json <- function(text) {
  tryCatch(jsonlite::fromJSON(text, simplifyVector = TRUE),
           error = function(e) NULL)
}

check_metadata <- function(meta, where) {
  if (!is.list(meta) || !identical(meta$format, estimates_format)) {
    zk_error("store", where, " has no readable metadata of zentrovaKit ",
             "estimates")
  }
  if (!isTRUE(meta$format_version %in% estimates_format_version)) {
    zk_error("store", where, " holds estimates of format version ",
             format(meta$format_version), ", which this version of ",
             "zentrovaKit cannot read (it reads version ",
             estimates_format_version, ")")
  }
  # JSON null back to NA.
  na <- function(x) {
    x[vapply(x, is.null, logical(1))] <- NA
    x
  }
  meta <- na(meta)
  if (is.list(meta$settings)) meta$settings <- na(meta$settings)
  meta
}
