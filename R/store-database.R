# Estimates in a database through DBI alone: a results table with its
# metadata table, written a chunk at a time in transactions, and a
# register's two tables read by chunks of ids with parameterised queries.

# The metadata table beside a results table.
run_table_name <- function(table) paste0(table, "_run")

# A database failure as a classed error that names what was being done.
store_call <- function(con, what, expr) {
  tryCatch(expr, error = function(e) {
    if (inherits(e, "zentrovaKit_error")) stop(e)
    zk_error("store", "the database ", store_label(con), " failed while ",
             what, ": ", conditionMessage(e))
  })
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
    DBI::dbWithTransaction(con, {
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
    DBI::dbWithTransaction(con, {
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

# Appends the rows of one chunk in a transaction. A locked database is
# tried again for `wait` seconds in all; then the failure is an error.
# Returns TRUE once the rows are committed. `statements`, an environment
# kept over a run, holds the INSERT statement of the table's columns.
store_append <- function(con, table, rows,
                         wait = getOption("zentrovaKit.store_wait", 30),
                         statements = NULL) {
  deadline <- Sys.time() + wait
  repeat {
    out <- tryCatch({
      committed <- DBI::dbWithTransaction(con, {
        store_insert(con, table, rows, statements)
        TRUE
      })
      # dbWithTransaction() rolls back on an interrupt and returns NULL:
      # the interrupt goes on to the run.
      if (!isTRUE(committed)) {
        signalCondition(structure(class = c("interrupt", "condition"),
                                  list(message = "", call = NULL)))
      }
      NULL
    }, error = function(e) e)
    if (is.null(out)) return(TRUE)
    if (!grepl("locked|busy", conditionMessage(out), ignore.case = TRUE) ||
        Sys.time() > deadline) {
      stop(out)
    }
    Sys.sleep(0.2)
  }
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

# A register's two tables in a database. `people` and `measurements` are
# table names or queries (DBI::SQL() or text starting with SELECT or
# WITH); `id_column` are their id columns. Only the ids are read whole;
# the rows of a chunk come from queries with one parameter per id.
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
    if (!DBI::dbExistsTable(con, x)) {
      register_error("the database ", store_label(con), " has no table ",
                     dQuote(x, FALSE), " (", name, ")")
    }
    quote_name(con, x)
  }
  p_from <- source_sql(people, "people")
  m_from <- source_sql(measurements, "measurements")
  p_id <- quote_name(con, people_id)
  m_id <- quote_name(con, measurement_id)
  ids <- store_call(con, "reading the ids of people", {
    as.character(DBI::dbGetQuery(con, paste("SELECT", p_id, "AS id FROM",
                                            p_from, "AS p"))$id)
  })
  unmatched <- store_call(con, "counting measurements of unknown people", {
    # NOT IN over the people's ids, which the database evaluates once
    # (a correlated NOT EXISTS would scan people for every measurement
    # where people's ids have no index).
    DBI::dbGetQuery(con, paste(
      "SELECT m.", m_id, " AS id, COUNT(*) AS n_rows FROM ", m_from,
      " AS m WHERE m.", m_id, " NOT IN (SELECT p.", p_id, " FROM ", p_from,
      " AS p WHERE p.", p_id, " IS NOT NULL) GROUP BY m.", m_id, sep = ""))
  })
  unmatched <- data.frame(id = as.character(unmatched$id),
                          rows = as.integer(unmatched$n_rows),
                          stringsAsFactors = FALSE)
  # Rows of the given ids, in pieces of at most 500 parameters (SQLite
  # and others limit the number of parameters of one statement).
  fetch_rows <- function(from, id_col, these) {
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
      store_call(con, "reading a chunk of people and measurements", {
        list(people = fetch_rows(p_from, p_id, these),
             measurements = fetch_rows(m_from, m_id, these))
      })
    })
  # fetch() keeps this frame: not the ids, which the caller may drop.
  rm(ids, unmatched)
  out
}
