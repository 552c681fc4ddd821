# Store benchmark: a seeded synthetic register in an SQLite file,
# estimated with estimate_infections_db() on 4 workers into a results
# table, against the in-memory path (estimate_infections() on data frames)
# on the same 100,000 people; the controller's peak memory at 100,000 and
# at the full size; a worker killed with SIGKILL half-way, and in another
# run the controller killed half-way and the run resumed, each compared
# with the uninterrupted run.
#
#   Rscript bench/store.R [people, default 1000000] [workers, default 4]
#                         [people of the large run, default all]
#
# The register: 20,000 people simulated from example_model by
# data-raw/register_simulator.R (seeded, four streams), repeated under new
# ids up to the size asked for. The runs on 100,000 people use a register
# of just these people (the first 100,000 of the large one, made the same
# way), so that both paths get the same two tables; the large run uses the
# register of everyone. The files are made once, in bench/data/. Every run
# is a fresh R process (callr), so each peak is
# that run's own: VmHWM of /proc/<pid>/status of the controller, the
# process that calls estimate_infections_db(). Needs callr, future,
# RSQLite and the package installed.
suppressPackageStartupMessages(library(zentrovaKit))
stopifnot(requireNamespace("callr", quietly = TRUE),
          requireNamespace("RSQLite", quietly = TRUE),
          requireNamespace("future", quietly = TRUE))
args <- commandArgs(trailingOnly = TRUE)
n_all <- if (length(args) >= 1) as.integer(args[1]) else 1000000L
workers <- if (length(args) >= 2) as.integer(args[2]) else 4L
n_half <- min(100000L, n_all)
n_large <- if (length(args) >= 3) as.integer(args[3]) else n_all
base_n <- 20000L
watch_s <- as.numeric(Sys.getenv("STORE_BENCH_WATCH", "60"))
today <- as.Date("2026-06-30")
dir.create(file.path("bench", "data"), showWarnings = FALSE)

# (0) The register files: `n_all` people as table "people" with their
# measurements, built from one simulated register of `base_n`.
make_register <- function(n_all) {
  register <- file.path("bench", "data", sprintf("store-register-%d.sqlite",
                                                 n_all))
  if (!file.exists(register)) {
    t <- system.time(callr::r(function(register, n_all, base_n) {
      source(file.path("data-raw", "register_simulator.R"))
      RNGkind("L'Ecuyer-CMRG")
      set.seed(20261221)
      seeds <- vector("list", 4)
      seeds[[1]] <- .Random.seed
      for (b in 2:4) seeds[[b]] <- parallel::nextRNGStream(seeds[[b - 1]])
      parts <- parallel::mclapply(1:4, function(b) {
        assign(".Random.seed", seeds[[b]], envir = globalenv())
        sim_register(base_n / 4, example_model, prefix = sprintf("S%d-", b))
      }, mc.cores = 4)
      people <- do.call(rbind, lapply(parts, `[[`, "people"))
      meas <- do.call(rbind, lapply(parts, `[[`, "measurements"))
      iso <- function(d) {
        d[] <- lapply(d, function(v) if (inherits(v, "Date")) format(v) else v)
        d
      }
      people <- iso(people)
      meas <- iso(meas)
      tmp <- paste0(register, ".part")
      unlink(tmp)
      con <- DBI::dbConnect(RSQLite::SQLite(), tmp)
      for (k in seq_len(ceiling(n_all / base_n))) {
        take <- seq_len(min(base_n, n_all - (k - 1) * base_n))
        p <- people[take, ]
        m <- meas[meas$id %in% p$id, ]
        new_id <- function(id) sprintf("T%03d-%s", k, id)
        p$id <- new_id(p$id)
        m$id <- new_id(m$id)
        DBI::dbWriteTable(con, "people", p, append = k > 1)
        DBI::dbWriteTable(con, "measurements", m, append = k > 1)
      }
      DBI::dbExecute(con, "CREATE UNIQUE INDEX people_id ON people (id)")
      DBI::dbExecute(con, "CREATE INDEX measurements_id ON measurements (id)")
      DBI::dbDisconnect(con)
      file.rename(tmp, register)
    }, list(register = register, n_all = n_all, base_n = base_n)))
    cat(sprintf("(0) Register of %d people (%d simulated, repeated under new ids) written in %.0f s\n",
                n_all, base_n, t[["elapsed"]]))
  }
  cat(sprintf("Register %s: %s\n", register,
              format(structure(file.size(register), class = "object_size"),
                     units = "MB")))
  register
}
register_half <- make_register(n_half)
register <- make_register(n_all)

# One store run in a fresh process; `kill` ("worker" or "controller")
# strikes when half of the people are in the results table.
# `watch` > 0: every `watch` seconds, print the rows stored, the
# controller's resident and peak memory and the workers' resident memory.
status_mb <- function(pid, key) {
  f <- sprintf("/proc/%d/status", pid)
  line <- tryCatch(grep(sprintf("^%s", key), readLines(f), value = TRUE),
                   error = function(e) character())
  if (length(line) == 0) NA_real_ else
    as.numeric(gsub("[^0-9]", "", line)) / 1024
}
worker_pids <- function(pid) {
  ps <- suppressWarnings(system2("ps", c("-eo", "pid,args"), stdout = TRUE))
  hits <- grep(sprintf("parallelly.parent=%d[.]", pid), ps, value = TRUE)
  as.integer(sub("^\\s*([0-9]+).*$", "\\1", hits))
}
store_run <- function(register, store, people, n, kill = "none",
                      watch = 0) {
  unlink(store)
  p <- callr::r_bg(function(register, store, people, workers, today) {
    suppressPackageStartupMessages(library(zentrovaKit))
    future::plan(future::multisession, workers = workers)
    try(writeLines("5", "/proc/self/clear_refs"), silent = TRUE)
    t <- system.time(run <- suppressWarnings(estimate_infections_db(
      register, example_model, people = people, store = store,
      today = today)))[["elapsed"]]
    line <- grep("^VmHWM", readLines("/proc/self/status"), value = TRUE)
    c(unclass(run)[c("people", "resumed", "estimated", "retried",
                     "failed")],
      time = t, peak_mb = as.numeric(gsub("[^0-9]", "", line)) / 1024)
  }, list(register = register, store = store, people = people,
          workers = workers, today = today))
  struck <- NA_integer_
  rows <- function() {
    if (!file.exists(store)) return(0L)
    con <- DBI::dbConnect(RSQLite::SQLite(), store, synchronous = NULL)
    on.exit(DBI::dbDisconnect(con))
    tryCatch(DBI::dbGetQuery(con, "SELECT COUNT(*) AS n FROM infection_estimates")$n,
             error = function(e) 0L)
  }
  if (watch > 0) {
    started <- Sys.time()
    while (p$is_alive()) {
      Sys.sleep(watch)
      if (!p$is_alive()) break
      pid <- p$get_pid()
      w <- vapply(worker_pids(pid), status_mb, 0, key = "VmRSS")
      cat(sprintf("    [%5.0f s] %7d stored; controller %4.0f MB now, peak %4.0f MB; workers %s MB\n",
                  as.numeric(difftime(Sys.time(), started, units = "secs")),
                  rows(), status_mb(pid, "VmRSS"), status_mb(pid, "VmHWM"),
                  paste(sprintf("%.0f", w), collapse = "/")))
      flush(stdout())
    }
  }
  if (kill != "none") {
    while (rows() < n / 2 && p$is_alive()) Sys.sleep(0.2)
    if (kill == "worker") {
      ps <- suppressWarnings(system2("ps", c("-eo", "pid,args"), stdout = TRUE))
      hits <- grep(sprintf("parallelly.parent=%d[.]", p$get_pid()), ps,
                   value = TRUE)
      tools::pskill(as.integer(sub("^\\s*([0-9]+).*$", "\\1", hits[1])),
                    tools::SIGKILL)
    } else {
      tools::pskill(p$get_pid(), tools::SIGKILL)
      p$wait(10000)
      struck <- rows()
      return(list(stored_at_kill = struck))
    }
  }
  p$wait()
  p$get_result()
}

read_store <- function(store) {
  est <- read_estimates(store)
  attr(est, "run") <- NULL
  est
}

report <- function(label, r) {
  cat(sprintf("%s: %d people in %.0f s, %.0f people/s; controller peak %.0f MB; resumed %d, estimated %d, retried %d, failed %d\n",
              label, r$people, r$time, r$estimated / r$time, r$peak_mb,
              r$resumed, r$estimated, r$retried, r$failed))
}

stores <- file.path(tempdir(), c("half.sqlite", "all.sqlite",
                                 "worker.sqlite", "controller.sqlite"))

# (1) The store path on the first 100,000 and on everyone.
half <- store_run(register_half, stores[1], "people", n_half,
                  watch = watch_s)
report(sprintf("(1) store, first %d, %d workers", n_half, workers), half)

# (2) The in-memory path on the same people, read from the file first.
mem <- callr::r(function(register, workers, today) {
  suppressPackageStartupMessages(library(zentrovaKit))
  con <- DBI::dbConnect(RSQLite::SQLite(), register)
  people <- DBI::dbReadTable(con, "people")
  meas <- DBI::dbReadTable(con, "measurements")
  DBI::dbDisconnect(con)
  future::plan(future::multisession, workers = workers)
  invisible(gc())
  try(writeLines("5", "/proc/self/clear_refs"), silent = TRUE)
  t <- system.time(est <- suppressWarnings(estimate_infections(
    people, meas, example_model, today = today)))[["elapsed"]]
  line <- grep("^VmHWM", readLines("/proc/self/status"), value = TRUE)
  attr(est, "unmatched") <- NULL
  # A results table keeps neither of these (see estimate_infections_db()).
  attr(est, "rules") <- NULL
  attr(est, "level_weights") <- NULL
  list(est = est, time = t,
       peak_mb = as.numeric(gsub("[^0-9]", "", line)) / 1024)
}, list(register = register_half, workers = workers, today = today))
# Rows read from a database name a measurement by its row within the chunk
# read, the data frames by its row in the whole table: compared without
# those numbers.
without_row_numbers <- function(est) {
  for (col in c("message", "problems")) {
    est[[col]] <- gsub("measurement row [0-9]+", "measurement row #",
                       est[[col]])
  }
  est
}
same <- isTRUE(all.equal(
  without_row_numbers(structure(read_store(stores[1]), unmatched = NULL)),
  without_row_numbers(mem$est)))
cat(sprintf("(2) in memory, the same %d: %.0f s, %.0f people/s; controller peak %.0f MB (tables included); store/in-memory speed %.2f; same estimates (but for measurement row numbers): %s\n",
            n_half, mem$time, n_half / mem$time, mem$peak_mb,
            (n_half / half$time) / (n_half / mem$time), same))
rm(mem)

if (n_large > n_half) {
  large <- if (n_large >= n_all) "people" else
    sprintf("SELECT * FROM people WHERE rowid <= %d", n_large)
  all <- store_run(register, stores[2], large, n_large, watch = 2 * watch_s)
  report(sprintf("(3) store, %d people, %d workers", n_large, workers), all)
  cat(sprintf("    controller peak at %d against %d people: %.0f MB against %.0f MB\n",
              n_large, n_half, all$peak_mb, half$peak_mb))
}

# (4) A worker killed half-way through the first 100,000.
w <- store_run(register_half, stores[3], "people", n_half, kill = "worker")
report("(4) one worker killed with SIGKILL half-way", w)
cat(sprintf("    results identical to the uninterrupted run: %s\n",
            identical(read_store(stores[3]), read_store(stores[1]))))

# (5) The controller killed half-way, then the run resumed.
k <- store_run(register_half, stores[4], "people", n_half,
               kill = "controller")
resumed <- callr::r(function(register, store, people, workers, today) {
  suppressPackageStartupMessages(library(zentrovaKit))
  future::plan(future::multisession, workers = workers)
  t <- system.time(run <- suppressWarnings(estimate_infections_db(
    register, example_model, people = people, store = store,
    today = today)))[["elapsed"]]
  c(unclass(run)[c("people", "resumed", "estimated", "retried", "failed")],
    time = t, peak_mb = NA_real_)
}, list(register = register_half, store = stores[4], people = "people",
        workers = workers, today = today))
cat(sprintf("(5) controller killed with SIGKILL half-way: %d people in the results table; the resumed run found %d there and estimated %d (%d + %d = %d)\n",
            k$stored_at_kill, resumed$resumed, resumed$estimated,
            resumed$resumed, resumed$estimated,
            resumed$resumed + resumed$estimated))
cat(sprintf("    results identical to the uninterrupted run: %s\n",
            identical(read_store(stores[4]), read_store(stores[1]))))
unlink(stores)
