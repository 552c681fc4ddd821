# Chunk size of a store run: estimate_infections_db() with chunks of
# 500, 1,000 and 2,000 people against estimate_infections() on the same
# people as data frames, side by side in one process on one plan.
#
#   Rscript bench/store-chunks.R [people, default 50000] [workers, default 4]
#
# Uses the 100,000-person register that bench/store.R makes
# (bench/data/store-register-100000.sqlite; run `Rscript bench/store.R
# 100000` first) and its first `people` people.
suppressPackageStartupMessages(library(zentrovaKit))
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1) as.integer(args[1]) else 50000L
workers <- if (length(args) >= 2) as.integer(args[2]) else 4L
register <- file.path("bench", "data", "store-register-100000.sqlite")
stopifnot(file.exists(register), n <= 100000L)
today <- as.Date("2026-06-30")
future::plan(future::multisession, workers = workers)
# Workers started and the package loaded before anything is timed.
invisible(future::value(lapply(seq_len(workers), function(i) {
  future::future(requireNamespace("zentrovaKit"))
})))
people_sql <- sprintf("SELECT * FROM people WHERE rowid <= %d", n)
con <- DBI::dbConnect(RSQLite::SQLite(), register)
people <- DBI::dbGetQuery(con, people_sql)
meas <- DBI::dbGetQuery(con, sprintf(
  "SELECT m.* FROM measurements m JOIN (SELECT id FROM people WHERE rowid <= %d) p USING (id)",
  n))
DBI::dbDisconnect(con)
in_memory <- function() {
  system.time(suppressWarnings(estimate_infections(
    people, meas, example_model, today = today)))[["elapsed"]]
}
store <- function(chunk) {
  file <- tempfile(fileext = ".sqlite")
  on.exit(unlink(file))
  system.time(suppressWarnings(estimate_infections_db(
    register, example_model, people = people_sql, store = file,
    today = today, chunk_size = chunk)))[["elapsed"]]
}
# The in-memory run first and last, so that a change of load shows.
mem <- c(in_memory(), NA)
chunks <- c(500L, 1000L, 2000L)
t <- vapply(chunks, store, 0)
mem[2] <- in_memory()
cat(sprintf("in memory: %.1f s and %.1f s (%.0f people/s on average)\n",
            mem[1], mem[2], n / mean(mem)))
for (i in seq_along(chunks)) {
  cat(sprintf("store, chunks of %d: %.1f s, %.0f people/s, %.2f of the in-memory speed\n",
              chunks[i], t[i], n / t[i], mean(mem) / t[i]))
}
