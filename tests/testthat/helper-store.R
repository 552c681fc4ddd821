# Registers in real SQLite files for the store tests.

# The two tables written to a new SQLite file (dates as ISO text, as an
# export would hold them), with an index on the measurements' ids.
sqlite_register <- function(people, measurements, file = tempfile(fileext = ".sqlite")) {
  iso <- function(d) {
    d[] <- lapply(d, function(v) if (inherits(v, "Date")) format(v) else v)
    d
  }
  con <- DBI::dbConnect(RSQLite::SQLite(), file)
  DBI::dbWriteTable(con, "people", iso(people))
  DBI::dbWriteTable(con, "measurements", iso(measurements))
  DBI::dbExecute(con, "CREATE INDEX people_id ON people (id)")
  DBI::dbExecute(con, "CREATE INDEX measurements_id ON measurements (id)")
  DBI::dbDisconnect(con)
  file
}

# A slower model (30 draws of its parameters), so that chunks are in
# flight long enough to be interrupted.
slow_model <- function() {
  m <- example_model
  est <- c(m$cd4[c("(Intercept)", "time")], m$vl[c("(Intercept)", "time")],
           m$residual_var, m$survival$shape)
  names(est) <- c("cd4:(Intercept)", "cd4:time", "vl:(Intercept)",
                  "vl:time", "residual_var[cd4]", "residual_var[vl]",
                  "survival_shape")
  cov <- diag(pmax(0.05 * abs(est), 0.01)^2)
  dimnames(cov) <- list(names(est), names(est))
  infection_model(m$cd4, m$vl, m$random_cov, m$residual_var,
                  m$survival$coef, m$survival$shape, m$survival$time_base,
                  m$covariates, description = "example model with 30 draws",
                  draws = list(mean = est, cov = cov, n = 30, seed = 1))
}

# Estimates without the run's metadata and what a results table does not
# keep (the unmatched ids, the table of rules, the level weights), for
# comparing two runs.
without_run <- function(x) {
  for (a in c("run", "unmatched", "rules", "level_weights", "interval")) {
    attr(x, a) <- NULL
  }
  x
}

# The same without the texts that name a measurement by its row, which in
# a database is the row within the chunk read.
without_rows <- function(x) {
  x <- without_run(x)
  for (col in c("message", "problems")) {
    if (!is.null(x[[col]])) x[[col]] <- gsub("row [0-9]+ ", "row ", x[[col]])
  }
  x
}

# The process ids of the multisession workers of the R process `pid`.
worker_pids <- function(pid) {
  out <- suppressWarnings(system2("ps", c("-eo", "pid,args"), stdout = TRUE))
  hits <- grep(sprintf("parallelly.parent=%d[.]", pid), out, value = TRUE)
  as.integer(sub("^\\s*([0-9]+).*$", "\\1", hits))
}

stored_rows <- function(file, table = "infection_estimates") {
  con <- DBI::dbConnect(RSQLite::SQLite(), file)
  on.exit(DBI::dbDisconnect(con))
  if (!DBI::dbExistsTable(con, table)) return(0L)
  DBI::dbGetQuery(con, paste("SELECT COUNT(*) AS n FROM", table))$n
}

# The sidecar of an edited estimates CSV file given the file's new hash, so
# that the reader checks what the edit holds.
rehash_sidecar <- function(csv) {
  side <- paste0(csv, ".json")
  lines <- readLines(side)
  at <- grep('^"csv": ', lines)
  lines[at] <- sub('"md5":"[0-9a-f]{32}"',
                   paste0('"md5":"', unname(tools::md5sum(csv)), '"'),
                   lines[at])
  writeLines(lines, side)
}

# Estimates in a file of the earlier format (the metadata as "# key: JSON"
# lines above the header, the quantiles as columns), with `attributes` as
# the layout's attributes (the serialised object that format held).
write_v1_estimates <- function(est, file, attributes) {
  flat <- zentrovaKit:::flat_estimates(est)
  meta <- attr(est, "run")
  meta$format_version <- 1L
  meta$run_date <- "2030-01-01T00:00:00Z"
  layout <- attr(flat, "layout")
  layout$attributes <- attributes
  meta$layout <- layout
  head <- vapply(names(meta), function(k) {
    paste0("# ", k, ": ", jsonlite::toJSON(meta[[k]], auto_unbox = TRUE,
                                           digits = NA, null = "null",
                                           na = "null"))
  }, character(1))
  attr(flat, "layout") <- NULL
  body <- utils::capture.output(utils::write.csv(flat, row.names = FALSE,
                                                 na = "NA"))
  writeLines(c(head, body), file)
}

# Waits until `condition()` is TRUE (an error counts as FALSE).
wait_until <- function(condition, timeout = 60) {
  deadline <- Sys.time() + timeout
  while (!isTRUE(tryCatch(condition(), error = function(e) FALSE))) {
    if (Sys.time() > deadline) stop("timed out waiting")
    Sys.sleep(0.05)
  }
}
