# A register in a database estimated chunk by chunk into a results table:
# every finished chunk is committed as it comes, a run resumes where the
# last one stopped, and a failed chunk costs only its own people.

#' Estimate a register held in a database, into a results table
#'
#' Does what [estimate_infections()] does for a register whose two tables
#' live in a database: the people are taken in chunks of `chunk_size`, the
#' rows of each chunk are read with parameterised queries (no process ever
#' reads the whole measurement table), the chunk is estimated on a worker,
#' and its rows are written to the table `results` of the database `store`
#' in one transaction as soon as it is done. The calling process holds the
#' ids of the people and the chunks in flight, nothing else, so its memory
#' does not grow with the register.
#'
#' @section Resume: A results table remembers the run that made it (see
#'   [write_estimates()], section "The metadata"). Given a results table
#'   that already holds estimates, a run skips the people already there and
#'   estimates the others, so a run stopped for any reason is resumed by
#'   calling it again with the same arguments. A results table made with
#'   another model or other settings is refused, with both hashes named.
#'   People whose chunk failed (status `"error: worker"`) are estimated
#'   again.
#'
#' @section Faults: A chunk whose worker dies (the process is killed, runs
#'   out of memory, crashes) or whose evaluation fails is sent once more;
#'   if it fails again, its people get rows with the status
#'   `"error: worker"` and the reason in `message`, and the run goes on.
#'   An interrupt (Ctrl-C, SIGINT) stops the run promptly under every
#'   plan (the chunks in flight on workers are cancelled) and keeps every
#'   chunk already written; so does the end of the calling process, since
#'   every finished chunk is committed at once: a stopped run loses at most
#'   the chunks in flight. The call then ends with an interrupt condition,
#'   of class `zentrovaKit_interrupt`, whose field `partial` is the
#'   `estimate_run` of what was done (`interrupted` TRUE, `not_reached` the
#'   people left): `tryCatch(interrupt = function(e) e$partial)` takes it. A database that is locked by another connection
#'   (at the start, while a chunk is read or while its rows are written)
#'   is tried again for 30 seconds, or as many as
#'   `options(zentrovaKit.store_wait = )` gives; a lock that lasts longer
#'   stops the run with an error of class `zentrovaKit_locked_error` (a
#'   `zentrovaKit_store_error`) that names the table. A broken database
#'   stops it at once with a `zentrovaKit_store_error`. When the rows of a
#'   chunk could not be written, the error's field `unsaved` holds their
#'   estimates.
#'
#' @section Parallel runs and progress: As for [estimate_infections()]:
#'   [future::plan()] decides where the chunks run (at most one chunk per
#'   worker is in flight); progress is signalled through 'progressr', one
#'   step per person, a chunk at a time.
#'
#' @param con A DBI connection ([DBI::dbConnect()]) to the database of the
#'   register, such as `DBI::dbConnect(RSQLite::SQLite(), "register.sqlite")`,
#'   or the path of an SQLite file (opened with 'RSQLite', the embedded
#'   default, and closed at the end).
#' @param model An [infection_model()].
#' @param people,measurements The register's two tables (see
#'   [register_subjects()] for their columns): table names, or queries
#'   (text starting with `SELECT` or `WITH`, or [DBI::SQL()]) such as
#'   `"SELECT * FROM people WHERE region = 'Europe'"`. Dates are ISO text
#'   or `DATE` columns. Each chunk is read by its ids, so both tables need
#'   an index on their id column (a primary key on the people's id, an
#'   index on the measurements' id), as a register's tables have; without
#'   one, every chunk scans the whole table.
#' @param results Name of the results table in `store`.
#' @param store A DBI connection or the path of an SQLite file: the
#'   database that holds the results; by default the register's own.
#' @param level,rel_tol,interval,... As for [estimate_infections()].
#' @param rel.tol The earlier name of `rel_tol`; it still works.
#' @param chunk_size Number of people per chunk: each chunk is one read,
#'   one future and one transaction, so larger chunks cost less per
#'   person: with 4 workers and the example model, 500-person chunks ran
#'   at about 0.8 of the speed of [estimate_infections()] on the same
#'   people, 2,000-person ones at about 0.9. A stopped run loses at most
#'   one chunk per worker.
#' @return An object of class `estimate_run`, which prints as a summary: a
#'   list with `store` and `table` (where the estimates are:
#'   [read_estimates()] on the object reads them) and the numbers of
#'   people `people`, `resumed` (already in the table), `estimated` (this
#'   run), `retried` (in chunks sent twice), `failed` (error rows from
#'   failed chunks), `not_reached` (left after an interrupt), `warned` and
#'   `errors` (rows of this run with a warning or an error), and
#'   `interrupted`.
#' @seealso [estimate_infections()] for data frames, [read_estimates()].
#' @export
#' @examples
#' if (requireNamespace("RSQLite", quietly = TRUE)) {
#'   con <- DBI::dbConnect(RSQLite::SQLite(), tempfile(fileext = ".sqlite"))
#'   people <- example_people[1:12, ]
#'   people[] <- lapply(people, function(v) if (inherits(v, "Date"))
#'     format(v) else v)
#'   m <- example_measurements[example_measurements$id %in% people$id, ]
#'   m$date <- format(m$date)
#'   DBI::dbWriteTable(con, "people", people)
#'   DBI::dbWriteTable(con, "measurements", m)
#'   run <- estimate_infections_db(con, example_model, chunk_size = 5)
#'   run
#'   head(read_estimates(run)[, c("id", "infection_date", "status")])
#'   # A second call finds everyone there and estimates no one.
#'   estimate_infections_db(con, example_model, chunk_size = 5)
#'   DBI::dbDisconnect(con)
#' }
estimate_infections_db <- function(con, model, people = "people",
                                   measurements = "measurements",
                                   results = "infection_estimates",
                                   store = con, level = 0.95,
                                   rel_tol = 1e-8, chunk_size = 2000L,
                                   interval = c("equal-tailed", "hpd"),
                                   ..., rel.tol = NULL) {
  rel_tol <- renamed_argument(rel_tol, rel.tol, missing(rel_tol), "rel_tol",
                              "rel.tol")
  same <- identical(store, con)
  source_db <- open_database(con, "con")
  on.exit(close_database(source_db), add = TRUE)
  store_db <- if (same) source_db else open_database(store, "store")
  if (!same) on.exit(close_database(store_db), add = TRUE)
  con <- source_db$con
  store_name <- store_db$name
  store <- store_db$con
  results <- check_table_name(results, "results")
  rules <- register_rule_arguments(...)
  settings <- rule_settings(model, rules)
  fit_settings <- check_settings(0, 1, level, rel_tol$value, rel_tol$name)
  fit_settings$interval <- match.arg(interval)
  chunk_size <- check_count(chunk_size, "chunk_size", 1)
  # A mapping file is read once here, so that the workers need not (nor
  # see the file); its columns are the tables' columns, as for the data
  # frames, and people_columns or measurement_columns given beside it win.
  if (is.character(rules$mapping) && length(rules$mapping) == 1) {
    rules$mapping <- read_register_mapping(rules$mapping)
  }
  pc <- db_columns(rules$mapping$people_columns, rules$people_columns,
                   default_people_columns, "people_columns")
  mc <- db_columns(rules$mapping$measurement_columns,
                   rules$measurement_columns, default_measurement_columns,
                   "measurement_columns")
  reg <- db_register(con, people, measurements, pc[["id"]], mc[["id"]])
  with_truth <- db_has_column(con, people, pc[["infection_date_true"]])
  # The weights of a covariate's levels for people whose level is unknown
  # (by default from the levels' counts in the whole people table), in the
  # run's settings, so that a resumed run uses the same.
  counts <- if (is.null(rules$level_weights) ||
                identical(rules$level_weights, "register")) {
    db_level_counts(con, people, pc, settings$model,
                    rules$mapping %||% register_mapping())
  }
  settings$level_weights <- register_level_weights(settings$model, counts,
                                                   rules$level_weights)
  # (The people of a level the marker model's data lacked are counted
  # from the same counts; with weights given there are none to count.)
  model_use_warnings(settings$model, if (is.null(counts)) list() else counts)
  rm(counts)
  meta <- run_metadata(settings$model,
                       register_run_settings(fit_settings$level,
                                             fit_settings$interval,
                                             fit_settings$rel.tol, rules,
                                             settings$level_weights))

  prototype <- estimate_frame(
    rows_to_columns(list(empty_row("x", fit_settings$level))),
    fit_settings, with_truth)[0, ]
  prototype <- flat_estimates(prototype)
  stored <- store_prepare(store, results, prototype, meta)

  ids <- unique(reg$ids[!is.na(reg$ids)])
  n_people <- length(reg$ids)
  n_missing_id <- sum(is.na(reg$ids))
  reg$ids <- NULL
  left <- !(ids %in% stored)
  n_resumed <- sum(!left)
  n_todo <- sum(left)
  # The chunks' people and their positions in the register's order (the
  # results table's row numbers): a chunk's ids matched against all the
  # register's would hash every id once per chunk.
  group <- ceiling(seq_len(n_todo) / chunk_size)
  chunks <- unname(split(ids[left], group))
  positions <- unname(split(which(left), group))
  rm(ids, left, group)
  count <- new.env(parent = emptyenv())
  count$estimated <- 0L
  count$failed <- 0L
  count$warned <- 0L
  count$errors <- 0L
  statements <- new.env(parent = emptyenv())
  # People without an id cannot be read by id: their rows say so, once.
  if (n_missing_id > 0 && !any(is.na(stored))) {
    rows <- lapply(seq_len(n_missing_id), function(i) {
      row <- empty_row(NA_character_, fit_settings$level)
      row$status <- "error: register"
      row$message <- "person with a missing id: the id is missing"
      row
    })
    write_rows(store, results,
               estimate_frame(rows_to_columns(rows), fit_settings,
                              with_truth), meta, 0L, count)
  }
  rm(stored)

  use_progress <- requireNamespace("progressr", quietly = TRUE)
  step <- if (use_progress) progressr::progressor(steps = n_todo) else
    function(...) invisible(NULL)
  worker <- db_chunk_worker(settings, fit_settings, with_truth, rules)
  ran <- run_chunks(
    length(chunks),
    fetch = function(k) {
      these <- chunks[[k]]
      rows <- reg$fetch(these)
      rows$people <- rows$people[order(match(
        normalise_ids(rows$people[[pc[["id"]]]]), these)), , drop = FALSE]
      rows
    },
    worker = worker,
    done = function(k, flat) {
      write_flat(store, results, flat,
                 positions[[k]][match(flat$id, chunks[[k]])], count,
                 statements)
      step(amount = length(chunks[[k]]))
    },
    failed = function(k, reason) {
      these <- chunks[[k]]
      rows <- lapply(these, function(id) {
        row <- empty_row(id, fit_settings$level)
        row$status <- worker_failure_status
        row$message <- paste0("the chunk of this person failed twice (",
                              reason, "); a new run estimates it again")
        row
      })
      frame <- estimate_frame(rows_to_columns(rows), fit_settings,
                              with_truth)
      write_rows(store, results, frame, meta, positions[[k]], count,
                 statements)
      count$failed <- count$failed + length(these)
      step(amount = length(these))
    })

  retried <- sum(lengths(chunks[ran$retried]))
  done_people <- count$estimated + count$failed
  out <- structure(list(
    store = store_name, table = results,
    people = n_people, resumed = n_resumed,
    estimated = count$estimated, retried = retried, failed = count$failed,
    not_reached = n_todo - done_people,
    warned = count$warned, errors = count$errors,
    interrupted = ran$interrupted, unmatched = reg$unmatched),
    class = "estimate_run")
  if (nrow(reg$unmatched) > 0) unmatched_warning(reg$unmatched)
  if (ran$interrupted) {
    resignal_interrupt(sprintf(
      "the run was interrupted: %d people are in the results table, %d were not reached; run it again to resume",
      out$resumed + done_people, out$not_reached), partial = out)
  }
  if (count$warned > 0 || count$errors > 0) {
    zk_warning("batch_warning", "batch", sprintf(
      "of %d people estimated in this run, %d failed and %d gave warnings: see the status and message columns of read_estimates(), or summary()",
      done_people, count$errors, count$warned))
  }
  out
}

# The columns of the roles of a register table in the database: the
# defaults, then the mapping's, then those given beside it.
db_columns <- function(mapped, given, defaults, name) {
  out <- column_map(given, defaults, name)
  mapped <- mapped[setdiff(names(mapped), names(given))]
  mapped <- mapped[names(mapped) %in% names(defaults)]
  out[names(mapped)] <- vapply(mapped, function(x) as.character(x)[1], "")
  out
}

# Whether a table or query has a column, from a query that returns no row.
db_has_column <- function(con, from, column) {
  label <- source_label(from, "people")
  from <- if (inherits(from, "SQL") ||
              grepl("^\\s*(select|with)\\s", from, ignore.case = TRUE))
    paste0("(", from, ")") else quote_name(con, from)
  cols <- store_call(con, paste("reading the columns of", label), {
    names(DBI::dbGetQuery(con, paste("SELECT * FROM", from,
                                     "AS p WHERE 1 = 0")))
  })
  column %in% cols
}

# The worker of a chunk: the two tables of its people to the flat rows of
# their estimates, ready for the results table.
# A chunk holds every row of its people, so the ids that the reader leaves
# twice (rows that differ; an exact copy of a row is used once) are found
# within it, as in the whole register.
db_chunk_worker <- function(settings, fit_settings, with_truth, rules) {
  force(settings)
  force(fit_settings)
  force(with_truth)
  rules <- rules[c("people_columns", "measurement_columns", "mapping")]
  function(input) {
    tables <- register_tables(input$people, input$measurements,
                              rules$people_columns, rules$measurement_columns,
                              settings$markers, rules$mapping)
    dup <- duplicated_ids(tables$people$id)
    built <- for_each_person(tables$people, tables$measurements, settings,
                             dup, identity)
    flat_estimates(estimate_frame(estimate_chunk(built, fit_settings),
                                  fit_settings, with_truth))
  }
}

# The people table's values of the model's categorical covariates, as
# register_level_weights() counts them: one GROUP BY query per covariate
# over the distinct rows (the reader uses an exact copy of a row once),
# its texts recoded by the mapping as the reader recodes them.
db_level_counts <- function(con, from, pc, model, mapping) {
  label <- source_label(from, "people")
  from <- if (inherits(from, "SQL") ||
              grepl("^\\s*(select|with)\\s", from, ignore.case = TRUE))
    paste0("(", from, ")") else quote_name(con, from)
  present <- store_call(con, paste("reading the columns of", label), {
    names(DBI::dbGetQuery(con, paste("SELECT * FROM", from,
                                     "AS p WHERE 1 = 0")))
  })
  out <- list()
  for (role in names(model$covariates)) {
    col <- pc[[role]]
    if (!(col %in% present)) next
    counts <- store_call(con, paste0("counting the levels of ", col), {
      DBI::dbGetQuery(con, paste0("SELECT ", quote_name(con, col),
                                  " AS v, COUNT(*) AS n FROM ",
                                  "(SELECT DISTINCT * FROM ", from,
                                  " AS d) AS p GROUP BY ",
                                  quote_name(con, col)))
    })
    v <- recode_levels(as.character(counts$v),
                       mapping$levels[[role]] %||% character(0),
                       mapping$unknown_levels, mapping$missing_values)
    out[[role]] <- rep(v, counts$n)
  }
  out
}

write_rows <- function(store, table, frame, meta, position, count,
                       statements = NULL) {
  write_flat(store, table, flat_estimates(frame), position, count,
             statements)
}

# Commits one chunk's rows; a failure stops the run with the rows kept in
# the error.
write_flat <- function(store, table, flat, position, count,
                       statements = NULL) {
  rows <- store_frame(flat, position)
  tryCatch(store_append(store, table, rows, statements = statements), error = function(e) {
    unsaved <- unflat_estimates(flat, list(layout = attr(flat, "layout")))
    attr(unsaved, "run") <- NULL
    stop(errorCondition(paste0(
      "the results table ", dQuote(table, FALSE), " of ",
      store_label(store), " could not be written (",
      conditionMessage(e), "): the run stops; the chunks written before ",
      "are kept in the table, the ", nrow(flat), " estimates of this ",
      "chunk are in the field `unsaved` of this error, and a new run ",
      "resumes from the table"), kind = "store", unsaved = unsaved,
      call = NULL, class = c(if (inherits(e, "zentrovaKit_locked_error"))
        "zentrovaKit_locked_error", "zentrovaKit_store_error",
        "zentrovaKit_error")))
  })
  status <- flat$status
  worker <- status == worker_failure_status
  count$estimated <- count$estimated + sum(!worker)
  count$warned <- count$warned + sum(startsWith(status, "warning"))
  count$errors <- count$errors + sum(startsWith(status, "error") & !worker)
  invisible(TRUE)
}

#' @rdname estimate_infections_db
#' @param x An `estimate_run` object.
#' @export
print.estimate_run <- function(x, ...) {
  cat(sprintf("Estimates of %d people in the table \"%s\" of %s%s\n",
              x$people, x$table, if (is_connection(x$store))
                store_label(x$store) else dQuote(x$store, FALSE),
              if (x$interrupted) " (interrupted)" else ""))
  cat(sprintf("  resumed: %d already there; estimated now: %d (%d with a warning, %d with an error)\n",
              x$resumed, x$estimated, x$warned, x$errors))
  cat(sprintf("  retried: %d in chunks sent twice; failed: %d in chunks that failed twice\n",
              x$retried, x$failed))
  if (x$not_reached > 0) {
    cat(sprintf("  not reached: %d; run again to resume\n", x$not_reached))
  }
  cat("  read them with read_estimates()\n")
  invisible(x)
}

# A DBI connection as it is, or an SQLite file opened with RSQLite, which
# close_database() then closes: list(con, opened, name), `name` being what
# a later call can open again (the connection, or the file's path).
open_database <- function(x, name) {
  if (is_connection(x)) return(list(con = x, opened = FALSE, name = x))
  if (!is.character(x) || length(x) != 1 || is.na(x) || !nzchar(x)) {
    input_error(name, " must be a DBI connection or the path of an SQLite ",
                "file, not ", shape_text(x))
  }
  if (!requireNamespace("RSQLite", quietly = TRUE)) {
    input_error(name, " is a path, which needs the package RSQLite: ",
                "install.packages(\"RSQLite\"), or give a DBI connection")
  }
  path <- normalizePath(x, mustWork = FALSE)
  # A file locked by another connection at this moment keeps SQLite's
  # own synchronous mode, which is the safer one: RSQLite's warning that it
  # could not set its own is not the user's concern.
  con <- tryCatch(withCallingHandlers(
    DBI::dbConnect(RSQLite::SQLite(), path),
    warning = function(w) {
      if (grepl("synchronous mode", conditionMessage(w))) {
        invokeRestart("muffleWarning")
      }
    }), error = function(e) {
      zk_error("store", "cannot open the SQLite file ", x, " (", name,
               "): ", conditionMessage(e))
    })
  list(con = con, opened = TRUE, name = path)
}

close_database <- function(db) {
  if (isTRUE(db$opened)) try(DBI::dbDisconnect(db$con), silent = TRUE)
}
