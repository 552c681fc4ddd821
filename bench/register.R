# Register benchmark: the synthetic register of 100,000 people made by
# data-raw/large_register.R (made first when its file is missing), run
# through the register path of the installed package.
#
#   Rscript bench/register.R [people to estimate, default 2000]
#
# It reports (1) the building of the subjects of all 100,000 people (the
# register rules and the fourteen inputs, as the estimation path does it),
# (2) the estimation of the first N people sequentially and with 2 workers
# (future::multisession), in people per second, measured side by side in
# this run, with the peak resident memory of the controller and of each
# worker during the run, (3) the split between building and estimating, and
# (4) the memory of the alternative that the chunked path avoids: the list
# of all subjects. Peak memory is VmHWM of /proc/<pid>/status, reset before
# each phase (Linux only). Set ZK_BENCH_WORKERS=8 (a list such as "4,8") to
# time the first N people with those numbers of workers too, as speed-ups
# over the sequential run of (2), and ZK_BENCH_ALL=1 to estimate all 100,000
# people sequentially, with 2 workers and with the ZK_BENCH_WORKERS counts
# instead (a few minutes), as speed-ups over the sequential run of all, the
# largest count once more with options(socketOptions = "no-delay") set when
# the workers are made (without it a future's input can wait about 40 ms
# on the controller's socket); the machine's load average is printed
# before and after, since other work shares the cores. The sequential
# run's garbage-collection time is printed too: what the process holds
# slows it, and only it. Target: all 100,000 people in at most 90 s on 2
# workers, and at least 7 times the sequential speed on 8. Before each
# timed run with workers the register path runs once on 500 people per
# worker, so that every worker (not only the first) has loaded the package
# and compiled its functions, as the sequential run has. With ZK_BENCH_ALL
# the whole register also runs on one multisession worker: the same code
# as the sequential run in one process that holds only its block, not the
# tables and the rows, so the speed-ups over it are printed beside those
# over the sequential run. ZK_BENCH_ALL=only skips (1) to (4).
suppressPackageStartupMessages(library(zentrovaKit))
stopifnot(requireNamespace("future", quietly = TRUE),
          requireNamespace("future.apply", quietly = TRUE))

args <- commandArgs(trailingOnly = TRUE)
n_est <- if (length(args) >= 1) as.integer(args[1]) else 2000L
source(file.path("bench", "large_register.R"))
invisible(list2env(large_register(), envir = globalenv()))  # people, measurements

peak_kb <- function() {
  line <- grep("^VmHWM", readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", line))
}
reset_peak <- function() {
  invisible(gc())
  try(writeLines("5", "/proc/self/clear_refs"), silent = TRUE)
}
mb <- function(kb) sprintf("%.0f MB", kb / 1024)
first_n <- function(n) {
  p <- people[seq_len(n), ]
  list(people = p, measurements = measurements[measurements$id %in% p$id, ])
}

only_all <- identical(Sys.getenv("ZK_BENCH_ALL"), "only")
cat(sprintf("Register: %d people, %d measurements (%s and %s as tables)\n",
            nrow(people), nrow(measurements),
            format(object.size(people), units = "MB"),
            format(object.size(measurements), units = "MB")))

warm <- first_n(20)
# Every worker runs the register path once before it is timed (500
# people each, one block per worker; the warnings of these people are
# not the run's).
warm_workers <- function(w) {
  some <- first_n(500 * w)
  invisible(suppressWarnings(estimate_infections(
    some$people, some$measurements, example_model)))
}
worker_peaks <- function(reset = FALSE) {
  unlist(future.apply::future_lapply(1:2, function(i) {
    if (reset) {
      invisible(gc())
      try(writeLines("5", "/proc/self/clear_refs"), silent = TRUE)
    }
    line <- grep("^VmHWM", readLines("/proc/self/status"), value = TRUE)
    stats::setNames(as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", line)),
                    Sys.getpid())
  }, future.seed = NULL))
}
old <- options(zentrovaKit.future = TRUE)
if (!only_all) {
# (1) Building every subject, a chunk of 100 people at a time, none kept.
settings <- zentrovaKit:::register_settings(
  example_model, c(cd4 = "cd4", vl = "vl"), 50, 0.5, 12, Inf,
  as.Date("1980-01-01"), Sys.Date())
tables <- zentrovaKit:::register_tables(people, measurements, NULL, NULL)
t_build <- system.time(
  built_ok <- unlist(lapply(zentrovaKit:::register_chunks(
    tables$people, tables$measurements, 100L), function(chunk) {
      vapply(zentrovaKit:::for_each_person(
        chunk$people, chunk$measurements, settings, character(0)),
        function(b) !is.null(b$subject), NA)
    })))[["elapsed"]]
rm(tables)
cat(sprintf("(1) Building all %d subjects: %.1f s, %.0f people/s (%.2f ms each); %d built, %d refused by a register rule\n",
            nrow(people), t_build, nrow(people) / t_build,
            1000 * t_build / nrow(people), sum(built_ok), sum(!built_ok)))

# (2) Estimating the first n_est people, sequentially and with 2 workers,
# in alternating rounds after a warm-up of each (so that byte compilation
# and the start of the workers are not timed).
reg <- first_n(n_est)
run <- function(parallel) {
  if (parallel) {
    future::plan(future::multisession, workers = 2)
  } else {
    future::plan(future::sequential)
  }
  if (parallel) warm_workers(2) else
    invisible(estimate_infections(warm$people, warm$measurements,
                                  example_model))
  if (parallel) invisible(worker_peaks(reset = TRUE))
  reset_peak()
  t <- system.time(est <- estimate_infections(
    reg$people, reg$measurements, example_model))[["elapsed"]]
  list(time = t, est = est, controller = peak_kb(),
       workers = if (parallel) worker_peaks() else NULL)
}
rounds <- 2
seq_runs <- par_runs <- vector("list", rounds)
for (r in seq_len(rounds)) {
  seq_runs[[r]] <- run(FALSE)
  par_runs[[r]] <- run(TRUE)
}
est_seq <- seq_runs[[1]]$est
stopifnot(identical(est_seq, par_runs[[1]]$est))
t_seq <- vapply(seq_runs, `[[`, numeric(1), "time")
t_par <- vapply(par_runs, `[[`, numeric(1), "time")

cat(sprintf("(2) Estimating the first %d people (identical results), %d alternating rounds:\n",
            n_est, rounds))
cat(sprintf("    sequential: %s s, %s people/s; controller peak %s\n",
            paste(sprintf("%.1f", t_seq), collapse = " and "),
            paste(sprintf("%.0f", n_est / t_seq), collapse = " and "),
            mb(max(vapply(seq_runs, `[[`, numeric(1), "controller")))))
cat(sprintf("    2 workers:  %s s, %s people/s; speed-up %s; controller peak %s, worker peaks %s\n",
            paste(sprintf("%.1f", t_par), collapse = " and "),
            paste(sprintf("%.0f", n_est / t_par), collapse = " and "),
            paste(sprintf("%.2f", t_seq / t_par), collapse = " and "),
            mb(max(vapply(par_runs, `[[`, numeric(1), "controller"))),
            paste(mb(par_runs[[rounds]]$workers), collapse = " and ")))
cat(sprintf("    status: %s\n", paste(names(table(est_seq$status)),
                                      table(est_seq$status), sep = " ",
                                      collapse = ", ")))
t_seq <- min(t_seq)

# (3) Building against estimating, per person.
per_build <- t_build / nrow(people)
per_est <- t_seq / n_est
cat(sprintf("(3) Per person: building %.2f ms, building and estimating %.1f ms, so building is %.1f%% of the time\n",
            1000 * per_build, 1000 * per_est, 100 * per_build / per_est))

# (4) What holding every subject would take.
n_list <- min(2000L, n_est)
small <- first_n(n_list)
subjects <- register_subjects(small$people, small$measurements,
                              example_model)$subjects
per_subject <- as.numeric(object.size(subjects)) / n_list
cat(sprintf("(4) A list of subjects takes %.1f kB per person: %s for these %d, %.1f GB for 1,000,000; the tables take %.2f kB per person\n",
            per_subject / 1024,
            format(structure(per_subject * n_est, class = "object_size"),
                   units = "MB"), n_est, per_subject * 1e6 / 1024^3,
            (as.numeric(object.size(people)) +
               as.numeric(object.size(measurements))) / nrow(people) / 1024))
# What the rounds above kept would slow this process's garbage collection
# in the sequential runs below (the 2,000 subjects are some 65 MB of small
# objects), not the workers'.
rm(subjects, small, seq_runs, par_runs)
invisible(gc())
}

more <- Sys.getenv("ZK_BENCH_WORKERS")
more <- if (nzchar(more)) as.integer(strsplit(more, ",")[[1]]) else integer(0)
loadavg <- function() paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3],
                            collapse = " ")
if (Sys.getenv("ZK_BENCH_ALL") %in% c("1", "only")) {
  # All people: sequentially, with 2 workers and with each number of
  # workers of ZK_BENCH_WORKERS, the speed-ups over the sequential run.
  future::plan(future::sequential)
  load_before <- loadavg()
  gc_before <- gc.time()[3]
  t_seq_all <- system.time(est_seq_all <- estimate_infections(
    people, measurements, example_model))[["elapsed"]]
  cat(sprintf("(5) All %d people sequentially: %.1f s (%.1f s of it collecting garbage), %.1f people/s (load average before %s, after %s)\n",
              nrow(people), t_seq_all, gc.time()[3] - gc_before,
              nrow(people) / t_seq_all, load_before, loadavg()))
  # The sequential rows wait in a file, so that each run with workers holds
  # what the sequential run held (the tables and its own rows), not these
  # 100,000 rows too: every object they hold slows the controller's
  # garbage collection, while it reads the tables and writes the blocks.
  seq_file <- tempfile(fileext = ".rds")
  saveRDS(est_seq_all, seq_file, compress = FALSE)
  rm(est_seq_all)
  # The largest count once more with the controller's sockets set to send
  # at once ("no-delay"); by default a message to a worker can wait about
  # 40 ms for the previous one's acknowledgement, once per future.
  counts <- unique(c(1L, 2L, more))
  nodelay <- c(rep(FALSE, length(counts)), TRUE)
  counts <- c(counts, max(counts))
  t_one <- NA_real_
  for (j in seq_along(counts)) {
    w <- counts[j]
    old_socket <- options(socketOptions = if (nodelay[j]) "no-delay" else
      getOption("socketOptions"))
    future::plan(future::multisession, workers = w)
    warm_workers(w)
    options(old_socket)
    if (w == 2L) invisible(worker_peaks(reset = TRUE))
    # The previous run's rows go before this one starts, so that each run
    # holds what the sequential one held, not those too.
    if (exists("est_all")) rm(est_all)
    reset_peak()
    load_before <- loadavg()
    t_all <- system.time(est_all <- estimate_infections(
      people, measurements, example_model))[["elapsed"]]
    stopifnot(identical(est_all, readRDS(seq_file)))
    if (w == 1L) t_one <- t_all
    cat(sprintf("    %d worker%s%s: %.1f s, %.1f people/s, speed-up %.2f (%.2f over 1 worker); controller peak %s%s (load average before %s, after %s)\n",
                w, if (w > 1) "s" else "",
                if (nodelay[j]) " (no-delay sockets)" else "", t_all,
                nrow(people) / t_all, t_seq_all / t_all, t_one / t_all,
                mb(peak_kb()), if (w == 2L && !nodelay[j]) paste0(", worker peaks ",
                  paste(mb(worker_peaks()), collapse = " and ")) else "",
                load_before, loadavg()))
  }
  unlink(seq_file)
  more <- integer(0)
}
for (w in more) {
  future::plan(future::multisession, workers = w)
  warm_workers(w)
  load_before <- loadavg()
  t_w <- system.time(est_w <- estimate_infections(
    reg$people, reg$measurements, example_model))[["elapsed"]]
  stopifnot(identical(est_w, est_seq))
  cat(sprintf("(6) %d workers: %.1f s for %d people, %.0f people/s, speed-up %.2f over sequential (load average before %s, after %s)\n",
              w, t_w, n_est, n_est / t_w, t_seq / t_w, load_before,
              loadavg()))
}
future::plan(future::sequential)
options(old)
