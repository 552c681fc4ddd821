# Estimates in a database through DBI alone: a results table with its
# metadata table, written a chunk at a time in transactions, and a
# register's two tables read by chunks of ids with parameterised queries.

# The metadata table beside a results table.
run_table_name <- function(table) paste0(table, "_run")

# Evaluates `expr`, again and again while the database is locked by
# another connection (for store_wait() seconds in all), and makes a failure
# a classed error that names what was being done: a lock that outlasts the
# wait one of class "zentrovaKit_locked_error". `expr` is evaluated anew
# at each try, so a transaction in it is begun again.
store_call <- function(con, what, expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  wait <- store_wait()
  deadline <- Sys.time() + wait
  repeat {
    out <- tryCatch(list(value = eval(expr, env)), error = function(e) e)
    if (!inherits(out, "error")) return(out$value)
    if (inherits(out, "zentrovaKit_error")) stop(out)
    if (!is_locked(out)) {
      zk_error("store", "the database ", store_label(con), " failed while ",
               what, ": ", conditionMessage(out))
    }
    if (Sys.time() >= deadline) {
      stop(errorCondition(paste0(
        "the database ", store_label(con), " is locked by another ",
        "connection: ", what, " still failed after ", format(wait),
        " s of retries (", conditionMessage(out), "); run again when the ",
        "other writer is done, or wait longer with ",
        "options(zentrovaKit.store_wait = seconds)"), kind = "store",
        call = NULL, class = c("zentrovaKit_locked_error",
                               "zentrovaKit_store_error",
                               "zentrovaKit_error")))
    }
    Sys.sleep(min(0.1, max(0, as.numeric(deadline - Sys.time(),
                                          units = "secs"))))
  }
}

# How long a locked database is tried again, in seconds: the option
# zentrovaKit.store_wait, 30 by default (?estimate_infections_db).
store_wait <- function() {
  wait <- getOption("zentrovaKit.store_wait", 30)
  if (!is.numeric(wait) || length(wait) != 1 || is.na(wait) || wait < 0) {
    input_error("options(zentrovaKit.store_wait = ) must be a number of ",
                "seconds >= 0, not ", shape_text(wait))
  }
  wait
}

# A failure because another connection holds a lock (SQLite's "database
# is locked" and "database table is locked", SQLITE_BUSY).
is_locked <- function(e) {
  grepl("locked|busy", conditionMessage(e), ignore.case = TRUE)
}

# `code` in a transaction that is rolled back whenever it does not commit
# (an error, a COMMIT that fails, an interrupt), the condition going on to
# the caller: DBI's dbWithTransaction() rolls back at an interrupt and
# returns, so that a run would not see it.
store_transaction <- function(con, code) {
  DBI::dbBegin(con)
  committed <- FALSE
  on.exit(if (!committed) try(DBI::dbRollback(con), silent = TRUE))
  value <- code
  DBI::dbCommit(con)
  committed <- TRUE
  value
}

store_label <- function(con) {
  info <- tryCatch(DBI::dbGetInfo(con), error = function(e) list())
  name <- info$dbname %||% ""
  if (is.character(name) && length(name) == 1 && nzchar(name)) {
    dQuote(name, FALSE)
  } else {
    paste0("(", class(con)[1], ")")
  }
}

quote_name <- function(con, name) {
  as.character(DBI::dbQuoteIdentifier(con, name))
}

# Writes the metadata rows of a results table (inside the caller's
# transaction).
store_write_metadata <- function(con, table, meta) {
  run <- run_table_name(table)
  if (DBI::dbExistsTable(con, run)) DBI::dbRemoveTable(con, run)
  rows <- data.frame(key = names(meta),
                     value = vapply(meta, metadata_json, character(1)),
                     stringsAsFactors = FALSE)
  DBI::dbCreateTable(con, run, rows[0, ])
  DBI::dbAppendTable(con, run, rows)
}

store_read_metadata <- function(con, table) {
  run <- run_table_name(table)
  where <- paste0("table ", dQuote(table, FALSE), " of ", store_label(con))
  if (!DBI::dbExistsTable(con, run)) {
    zk_error("store", where, " has no metadata table ",
             dQuote(run, FALSE), ": it was not written by zentrovaKit")
  }
  rows <- DBI::dbGetQuery(con, paste("SELECT key, value FROM",
                                     quote_name(con, run)))
  meta <- parse_metadata_items(as.character(rows$key),
                               as.character(rows$value), seq_len(nrow(rows)),
                               paste0(where, ", its metadata table ",
                                      dQuote(run, FALSE)), unit = "row")
  meta <- check_metadata(meta, where)
  attr(meta, "at") <- NULL
  meta
}

# The storable columns of estimates in a table: a leading row number
# (a table has no order of its own), dates as text.
store_frame <- function(flat, row_number) {
  out <- cbind(data.frame(row_number = as.integer(row_number)), flat)
  attr(out, "layout") <- NULL
  out
}

store_write_table <- function(con, table, flat, meta, overwrite) {
  meta$layout <- attr(flat, "layout")
  rows <- store_frame(flat, seq_len(nrow(flat)))
  store_call(con, paste0("writing the table ", dQuote(table, FALSE)), {
    store_transaction(con, {
      if (DBI::dbExistsTable(con, table)) {
        if (!isTRUE(overwrite)) {
          zk_error("store", "the table ", dQuote(table, FALSE), " exists ",
                   "in ", store_label(con), ": give overwrite = TRUE to ",
                   "replace it, or another name")
        }
        DBI::dbRemoveTable(con, table)
      }
      DBI::dbCreateTable(con, table, rows[0, , drop = FALSE])
      DBI::dbAppendTable(con, table, rows)
      store_write_metadata(con, table, meta)
    })
  })
  invisible(TRUE)
}

store_read_table <- function(con, table) {
  store_call(con, paste0("reading the table ", dQuote(table, FALSE)), {
    if (!DBI::dbExistsTable(con, table)) {
      zk_error("store", "there is no table ", dQuote(table, FALSE), " in ",
               store_label(con))
    }
    meta <- store_read_metadata(con, table)
    flat <- DBI::dbGetQuery(con, paste("SELECT * FROM",
                                       quote_name(con, table),
                                       "ORDER BY row_number"))
    flat$row_number <- NULL
    list(flat = flat, meta = meta)
  })
}

# The results table of a run: created with its metadata when missing;
# when present, refused unless it holds the same model and settings.
# Rows of chunks that failed (status "error: worker") are removed, so that
# a resumed run estimates those people again. Returns the ids it holds.
store_prepare <- function(con, table, prototype, meta) {
  store_call(con, paste0("preparing the results table ",
                         dQuote(table, FALSE)), {
    store_transaction(con, {
      if (DBI::dbExistsTable(con, table)) {
        found <- store_read_metadata(con, table)
        refuse_other_run(found, meta, paste0("the results table ",
                                             dQuote(table, FALSE), " of ",
                                             store_label(con)))
        DBI::dbExecute(con, paste("DELETE FROM", quote_name(con, table),
                                  "WHERE status = ?"),
                       params = list(worker_failure_status))
      } else {
        meta$layout <- attr(prototype, "layout")
        DBI::dbCreateTable(con, table, store_frame(prototype, integer(0)))
        store_write_metadata(con, table, meta)
      }
    })
    DBI::dbGetQuery(con, paste("SELECT", quote_name(con, "id"), "FROM",
                               quote_name(con, table)))$id
  })
}

worker_failure_status <- "error: worker"

# Appends the rows of one chunk in a transaction, tried again while the
# database is locked (store_call()). Returns TRUE once the rows are
# committed; an interrupt rolls them back. `statements`, an environment
# kept over a run, holds the INSERT statement of the table's columns.
store_append <- function(con, table, rows, statements = NULL) {
  store_call(con, paste0("writing to the results table ",
                         dQuote(table, FALSE)),
             store_transaction(con, store_insert(con, table, rows,
                                                 statements)))
  TRUE
}

# DBI's dbAppendTable() builds its INSERT statement (a template of
# quoted names and placeholders) at every call, which costs more than
# inserting a chunk's rows. For a connection whose dbAppendTable() is that
# template and dbExecute() (DBI's own method, and RSQLite's, which adds a
# savepoint inside our transaction), the template is built once per run.
store_insert <- function(con, table, rows, statements) {
  if (!is.null(statements) && is.null(statements$default)) {
    statements$default <- default_append(con)
  }
  if (is.null(statements) || !statements$default) {
    return(DBI::dbAppendTable(con, table, rows))
  }
  key <- paste(c(table, names(rows)), collapse = "\r")
  if (!identical(statements$key, key)) {
    statements$sql <- DBI::sqlAppendTableTemplate(
      con, table, rows, row.names = FALSE, prefix = "?", pattern = "")
    statements$key <- key
  }
  DBI::dbExecute(con, statements$sql, params = unname(as.list(rows)))
}

default_append <- function(con) {
  inherits(con, "SQLiteConnection") || isTRUE(tryCatch(identical(
    methods::selectMethod(DBI::dbAppendTable, class(con)),
    methods::getMethod(DBI::dbAppendTable, "DBIConnection")),
    error = function(e) FALSE))
}

# A register table given as a name or a query, for messages.
source_label <- function(x, name) {
  if (inherits(x, "SQL") ||
      grepl("^\\s*(select|with)\\s", x, ignore.case = TRUE)) {
    paste0("the ", name, " query")
  } else {
    paste0("the table ", dQuote(x, FALSE), " (", name, ")")
  }
}

# A register's two tables in a database. `people` and `measurements` are
# table names or queries (DBI::SQL() or text starting with SELECT or
# WITH); `id_column` are their id columns. Only the ids are read whole
# (of the measurements, their distinct ids); the rows of a chunk come from
# queries with one parameter per id. `ids` are the people's ids as the
# reader reads them, and fetch() takes those.
db_register <- function(con, people, measurements, people_id,
                        measurement_id) {
  source_sql <- function(x, name) {
    if (!is.character(x) || length(x) != 1 || is.na(x) || !nzchar(x)) {
      input_error(name, " must be a table name or a query, not ",
                  shape_text(x))
    }
    if (inherits(x, "SQL") ||
        grepl("^\\s*(select|with)\\s", x, ignore.case = TRUE)) {
      return(paste0("(", x, ")"))
    }
    exists <- store_call(con, paste("looking for", source_label(x, name)),
                         DBI::dbExistsTable(con, x))
    if (!exists) {
      register_error("the database ", store_label(con), " has no table ",
                     dQuote(x, FALSE), " (", name, ")")
    }
    quote_name(con, x)
  }
  p_from <- source_sql(people, "people")
  m_from <- source_sql(measurements, "measurements")
  p_label <- source_label(people, "people")
  m_label <- source_label(measurements, "measurements")
  p_id <- quote_name(con, people_id)
  m_id <- quote_name(con, measurement_id)
  # The ids as the reader reads them (normalise_ids(): trimmed, numbers in
  # full), each with the ids as the tables hold them, which the queries
  # of a chunk ask for.
  raw_ids <- store_call(con, paste("reading the ids of", p_label), {
    DBI::dbGetQuery(con, paste("SELECT", p_id, "AS id FROM", p_from,
                               "AS p"))$id
  })
  ids <- normalise_ids(raw_ids)
  p_keys <- unique(raw_ids[!is.na(ids)])
  p_groups <- split(p_keys, normalise_ids(p_keys))
  rm(raw_ids, p_keys)
  m_counts <- store_call(con, paste("counting the rows of", m_label), {
    DBI::dbGetQuery(con, paste0("SELECT m.", m_id, " AS id, COUNT(*) AS ",
                                "n_rows FROM ", m_from, " AS m GROUP BY m.",
                                m_id))
  })
  m_ids <- normalise_ids(m_counts$id)
  known <- !is.na(m_ids) & m_ids %in% names(p_groups)
  m_groups <- split(m_counts$id[known], m_ids[known])
  if (all(known)) {
    unmatched <- data.frame(id = character(0), rows = integer(0),
                            stringsAsFactors = FALSE)
  } else {
    rows <- tapply(as.integer(m_counts$n_rows[!known]),
                   factor(m_ids[!known], exclude = NULL), sum)
    unmatched <- data.frame(id = names(rows), rows = as.integer(rows),
                            stringsAsFactors = FALSE)
    unmatched$id[is.na(unmatched$id)] <- NA_character_
  }
  rm(m_counts, m_ids, known)
  # Rows of the given ids, in pieces of at most 500 parameters (SQLite
  # and others limit the number of parameters of one statement).
  fetch_rows <- function(from, id_col, these) {
    if (length(these) == 0) {
      return(DBI::dbGetQuery(con, paste("SELECT * FROM", from,
                                        "AS t WHERE 1 = 0")))
    }
    pieces <- split(these, ceiling(seq_along(these) / 500))
    parts <- lapply(pieces, function(p) {
      sql <- paste0("SELECT * FROM ", from, " AS t WHERE t.", id_col,
                    " IN (", paste(rep("?", length(p)), collapse = ", "),
                    ")")
      DBI::dbGetQuery(con, sql, params = as.list(p))
    })
    do.call(rbind, unname(parts))
  }
  out <- list(
    ids = ids, unmatched = unmatched,
    fetch = function(these) {
      store_call(con, paste("reading a chunk of", p_label, "and",
                              m_label), {
        list(people = fetch_rows(p_from, p_id,
                                 unlist(p_groups[these], use.names = FALSE)),
             measurements = fetch_rows(
               m_from, m_id, unlist(m_groups[intersect(these,
                                                       names(m_groups))],
                                    use.names = FALSE)))
      })
    })
  # fetch() keeps this frame: not the ids, which the caller may drop.
  rm(ids, unmatched)
  out
}
