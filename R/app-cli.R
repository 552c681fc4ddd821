# The command-line entry for pipelines: two files (or the example register)
# and a model in, the estimates written atomically, and an exit status a
# script can test.

cli_usage <- "Usage: Rscript -e 'zentrovaKit::cli()' --args
    --people FILE --measurements FILE  the register (CSV or Excel), or
    --example                          the bundled example register and model
    --model FILE                       the model file (see read_infection_model())
    --mapping FILE                     optional: which column is which (see ?cli)
    --output FILE                      the estimates (CSV), never an input
    [--report FILE]                    also an HTML report of the run
    [--plot FILE]                      also a PNG of the intervals
    [--problems FILE]                  also a CSV of the values not read
    [--level P]                        probability of the intervals (0.95)
    [--overwrite]                      replace outputs that exist
Exit status: 0 written, 1 nothing written (the message says why), 2 bad arguments."

#' Estimate a register from the command line
#'
#' The same job as [estimate_infections()] for a shell script or a pipeline:
#'
#' ```
#' Rscript -e 'zentrovaKit::cli()' --args --people cases.csv \
#'   --measurements labs.csv --model model.json --output estimates.csv
#' ```
#'
#' reads the two files (CSV with comma, semicolon or tab, or Excel; every
#' cell as text), applies the register rules, estimates every person and
#' writes one row per person to the output, a CSV file as
#' [write_estimates()] writes it (a header on the first line, the columns a
#' reader wants, formula text neutralised), with its sidecar beside it (the
#' output's name with `.json` added: the run's metadata and each person's
#' posterior quantiles, every number exact), which [read_estimates()] reads
#' back with the CSV file. `--example` takes the bundled
#' register and model instead of files. `--report` and `--plot` add an HTML
#' report of the run and a PNG of the intervals; `--problems` a CSV of the
#' values that could not be read, each with its file, row, person, column
#' and reason (they are also listed on standard error, the first 50 of
#' them).
#'
#' Files: an output is never one of the inputs; an output that exists is
#' refused unless `--overwrite` is given, and a folder or device in its
#' place always; every file is written to a temporary file in the same
#' folder and renamed, so that it is there whole or not at all. All outputs
#' are checked before the estimates start.
#'
#' Columns: `--mapping` names a mapping file ([read_register_mapping()],
#' made with [write_mapping_template()] or saved from [run_app()]) that says
#' which column is which, the date formats, level recodes, marker codes
#' and laboratory texts; without it the files need the column names of
#' [register_subjects()] and ISO dates. The files are read with
#' [read_register()]: a value that cannot be read costs its row's value,
#' and their count is reported.
#'
#' @param args The arguments, by default those after `--args`.
#' @param quit Whether to end R with the exit status (the default outside
#'   an interactive session); otherwise the status is returned.
#' @return The exit status, invisibly, when `quit` is `FALSE`: 0 when the
#'   outputs were written, 1 when nothing was written because of the inputs
#'   or the files (the message on standard error says why), 2 for arguments
#'   that cannot be understood.
#' @export
#' @examples
#' out <- tempfile(fileext = ".csv")
#' cli(c("--example", "--output", out), quit = FALSE)
#' head(read_estimates(out)[, c("id", "infection_date", "interval_lower",
#'                             "interval_upper")], 3)
#' cli(c("--example", "--output", out), quit = FALSE)  # 1: out exists
#' unlink(out)
cli <- function(args = commandArgs(trailingOnly = TRUE),
                quit = !interactive()) {
  status <- cli_run(args)
  if (isTRUE(quit)) base::quit(save = "no", status = status)
  invisible(status)
}

cli_run <- function(args) {
  opts <- tryCatch(cli_parse(args), error = function(e) e)
  if (inherits(opts, "error")) {
    message("zentrovaKit: ", conditionMessage(opts), "\n", cli_usage)
    return(2L)
  }
  if (isTRUE(opts$help)) {
    cat(cli_usage, "\n")
    return(0L)
  }
  done <- tryCatch(cli_estimate(opts), error = function(e) e)
  if (inherits(done, "error")) {
    message("zentrovaKit: nothing written: ", conditionMessage(done))
    return(1L)
  }
  0L
}

# The options as a list; an unknown option, a missing value or a missing
# required option is an error that the usage follows.
cli_parse <- function(args) {
  args <- as.character(args)
  # Rscript -e '...' --args a b passes its own --args on as the first one.
  if (length(args) && args[1] == "--args") args <- args[-1]
  valued <- c("people", "measurements", "model", "mapping", "output",
              "report", "plot", "problems", "level")
  flags <- c("overwrite", "example", "help")
  opts <- list()
  i <- 1L
  while (i <= length(args)) {
    a <- args[i]
    name <- sub("^--", "", a)
    if (!startsWith(a, "--") || !(name %in% c(valued, flags))) {
      stop("unknown argument ", dQuote(a, FALSE), call. = FALSE)
    }
    if (!is.null(opts[[name]])) {
      stop(a, " is given twice", call. = FALSE)
    }
    if (name %in% flags) {
      opts[[name]] <- TRUE
      i <- i + 1L
      next
    }
    if (i == length(args) || startsWith(args[i + 1L], "--")) {
      stop(a, " needs a value", call. = FALSE)
    }
    opts[[name]] <- args[i + 1L]
    i <- i + 2L
  }
  if (isTRUE(opts$help)) return(opts)
  if (is.null(opts$output)) stop("--output is required", call. = FALSE)
  if (isTRUE(opts$example)) {
    if (!is.null(opts$people) || !is.null(opts$measurements)) {
      stop("give either --example or --people and --measurements",
           call. = FALSE)
    }
  } else {
    for (need in c("people", "measurements", "model")) {
      if (is.null(opts[[need]])) {
        stop("--", need, " is required (or --example)", call. = FALSE)
      }
    }
  }
  if (!is.null(opts$level)) {
    level <- suppressWarnings(as.numeric(opts$level))
    if (is.na(level) || level <= 0 || level >= 1) {
      stop("--level must be a probability such as 0.95, not ",
           dQuote(opts$level, FALSE), call. = FALSE)
    }
    opts$level <- level
  } else {
    opts$level <- 0.95
  }
  opts
}

cli_estimate <- function(opts) {
  inputs <- unlist(opts[c("people", "measurements", "model", "mapping")])
  outputs <- unlist(c(opts[c("output", "report", "plot", "problems")],
                      if (!is.null(opts$output)) sidecar_path(opts$output)))
  if (anyDuplicated(normalizePath(outputs, mustWork = FALSE))) {
    input_error("the outputs must be different files")
  }
  # Every output is checked before the long part starts.
  overwrite <- isTRUE(opts$overwrite)
  for (o in outputs) app_check_output(o, overwrite, inputs)
  if (isTRUE(opts$example)) {
    people <- zentrovaKit::example_people
    measurements <- zentrovaKit::example_measurements
    model_file <- opts$model %||% system.file("extdata", "example_model.json",
                                              package = "zentrovaKit")
    names <- c(people = "example_people", measurements = "example_measurements")
  } else {
    # Read first with the front-line checks, for messages that say what
    # the file is; the reader then parses the roles.
    app_read_table(opts$people, "people file")
    app_read_table(opts$measurements, "measurements file")
    people <- opts$people
    measurements <- opts$measurements
    model_file <- opts$model
    names <- c(people = basename(opts$people),
               measurements = basename(opts$measurements))
  }
  mapping <- if (is.null(opts$mapping)) register_mapping() else
    read_register_mapping(opts$mapping)
  model <- read_infection_model(model_file)
  reg <- read_register(people, measurements, mapping)
  cli_problems(reg, names, opts$problems, overwrite, inputs)
  check <- withCallingHandlers(
    check_register(reg, NULL, model),
    warning = function(w) {
      message("zentrovaKit: ", conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  started <- Sys.time()
  est <- withCallingHandlers(
    estimate_infections(reg, NULL, model, level = opts$level),
    warning = function(w) invokeRestart("muffleWarning"))
  seconds <- as.numeric(difftime(Sys.time(), started, units = "secs"))
  app_write_estimates(est, opts$output, model, opts$level, "equal-tailed",
                      overwrite = overwrite, inputs = inputs)
  if (!is.null(opts$report)) {
    html <- app_report_html(
      list(estimates = est, people = reg$people, done = nrow(est),
           total = nrow(est), cancelled = FALSE, level = opts$level,
           seconds = seconds),
      app_mapping_settings(mapping, names),
      list(model = model, name = basename(model_file),
           hash = app_model_hash(model)),
      check$rules,
      group = if ("transmission" %in% names(reg$people)) "transmission")
    app_write_file(opts$report, function(con) {
      writeLines(enc2utf8(html), con, useBytes = TRUE)
    }, overwrite = overwrite, inputs = inputs)
  }
  if (!is.null(opts$plot)) {
    # The device writes a file of its own; its bytes then go through the
    # atomic writer.
    png_file <- tempfile(fileext = ".png")
    on.exit(unlink(png_file), add = TRUE)
    grDevices::png(png_file, width = 1000, height = 800, res = 110)
    tryCatch({
      g <- reg$people$transmission
      app_plot_dates(est, utils::head(which(!is.na(est$median)), 300), g)
    }, finally = grDevices::dev.off())
    app_write_file(opts$plot, function(con) {
      writeBin(readBin(png_file, "raw", file.size(png_file)), con)
    }, overwrite = overwrite, inputs = inputs)
  }
  counts <- status_counts(est$status)
  cat(sprintf("%d people: %d estimated, %d with a warning, %d without an estimate; written to %s\n",
              nrow(est), counts[["ok"]], counts[["warning"]],
              counts[["error"]], paste(outputs, collapse = ", ")))
  invisible(est)
}

# The values the reader could not read: each on standard error (the first
# 50, and how many more), and all of them in the file `target` when given.
cli_problems <- function(reg, names, target = NULL, overwrite = FALSE,
                         inputs = character()) {
  p <- app_unread_values(reg, names)
  if (!is.null(target)) {
    app_check_output(target, overwrite, inputs)
    app_write_csv(p, target)
  }
  if (nrow(p) == 0) return(invisible(p))
  shown <- utils::head(p, 50)
  lines <- sprintf("  %s row %d%s, column %s, value \"%s\": %s", shown$file,
                   shown$row,
                   ifelse(is.na(shown$id), "", paste0(" (person ", shown$id, ")")),
                   shown$column, shown$value, shown$reason)
  more <- nrow(p) - nrow(shown)
  message(sprintf("zentrovaKit: %d value%s could not be read (their rows are kept without them):\n",
                  nrow(p), if (nrow(p) == 1) "" else "s"),
          paste(lines, collapse = "\n"),
          if (more > 0) sprintf("\n  ... and %d more%s", more,
                                if (is.null(target)) " (--problems FILE writes them all)"
                                else paste0(", all in ", target)))
  invisible(p)
}
