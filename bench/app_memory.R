# The app's memory over many sessions: one app process serves `sessions`
# sessions one after another, each opened in headless Chromium, given the
# two files of a register by upload, checked (the Check step), and closed;
# after each, the resident memory of the app's process (ps, kB) is read.
# A session must leave nothing behind: the memory after the last session
# should be within 10% of that after the first.
#
#   Rscript bench/app_memory.R [sessions] [people] [heap]
#                                         (default 20 sessions, 2000 people)
#
# With a third argument "heap", the app's process also reports the memory
# of its R objects after a full garbage collection every second (which
# itself changes how the process's memory moves): what the sessions left
# reachable, apart from the memory the allocator keeps.
# Run from the package root (it uses the tests' Chromium set-up).
suppressPackageStartupMessages({
  library(zentrovaKit)
  library(shinytest2)
})
args <- commandArgs(trailingOnly = TRUE)
n_sessions <- if (length(args) >= 1) as.integer(args[1]) else 20L
n_people <- if (length(args) >= 2) as.integer(args[2]) else 2000L
with_heap <- length(args) >= 3 && identical(args[3], "heap")
if (!nzchar(Sys.getenv("NOT_CRAN"))) Sys.setenv(NOT_CRAN = "true")
source(file.path("tests", "testthat", "helper-app.R"))
use_headless_chromium(if (nzchar(Sys.getenv("CHROMOTE_CHROME")))
  Sys.getenv("CHROMOTE_CHROME") else Sys.which("chromium"))

copies <- ceiling(n_people / nrow(example_people))
copy <- function(d, k) transform(d, id = sprintf("%s-%03d", id, k))
people <- do.call(rbind, lapply(seq_len(copies), copy,
                                d = example_people))[seq_len(n_people), ]
measurements <- do.call(rbind, lapply(seq_len(copies), copy,
                                      d = example_measurements))
measurements <- measurements[measurements$id %in% people$id, ]
dir <- tempfile("bench-app-memory-")
dir.create(dir)
files <- c(people = file.path(dir, "people.csv"),
           measurements = file.path(dir, "measurements.csv"))
utils::write.csv(people, files[["people"]], row.names = FALSE, na = "")
utils::write.csv(measurements, files[["measurements"]], row.names = FALSE,
                 na = "")
cat(sprintf("%d sessions, each uploading %d people and %d measurements (%.1f MB)\n",
            n_sessions, nrow(people), nrow(measurements),
            sum(file.size(files)) / 1e6))

port <- httpuv::randomPort()
lib <- .libPaths()
heap_file <- if (with_heap) file.path(dir, "heap.txt") else ""
app <- callr::r_bg(function(port, lib, heap_file) {
  .libPaths(lib)
  tick <- function() {
    used <- sum(gc(full = TRUE)[, 2])
    writeLines(format(used), paste0(heap_file, ".tmp"))
    file.rename(paste0(heap_file, ".tmp"), heap_file)
    later::later(tick, 1)
  }
  if (nzchar(heap_file)) later::later(tick, 1)
  zentrovaKit::run_app(port = port, launch.browser = FALSE)
}, list(port = port, lib = lib, heap_file = heap_file), supervise = TRUE)
on.exit(app$kill(), add = TRUE)
url <- sprintf("http://127.0.0.1:%d", port)
deadline <- Sys.time() + 60
repeat {
  up <- tryCatch(suppressWarnings({
    con <- url(url)
    page <- tryCatch(readLines(con, warn = FALSE), finally = close(con))
    length(page) > 0
  }), error = function(e) FALSE)
  if (up || Sys.time() > deadline) break
  Sys.sleep(0.5)
}
heap_mb <- function() {
  if (!with_heap) return(NA_real_)
  as.numeric(tryCatch(readLines(heap_file, 1), error = function(e) NA))
}
rss_mb <- function() {
  as.numeric(system2("ps", c("-o", "rss=", "-p", app$get_pid()),
                     stdout = TRUE)) / 1024
}
Sys.sleep(2)
cat(sprintf("app process at start: %.0f MB resident, R objects %.1f MB\n",
            rss_mb(), heap_mb()))

memory <- numeric(n_sessions)
heap <- numeric(n_sessions)
for (i in seq_len(n_sessions)) {
  started <- Sys.time()
  drv <- AppDriver$new(url, name = sprintf("memory-%02d", i),
                       width = 1300, height = 1000, timeout = 60000,
                       load_timeout = 60000)
  drv$set_inputs(`data-source` = "upload")
  # Not waiting for the app to be idle after an upload: the page's own
  # status says when both files are read.
  drv$upload_file(`data-people` = files[["people"]], wait_ = FALSE)
  drv$upload_file(`data-measurements` = files[["measurements"]],
                  wait_ = FALSE)
  drv$wait_for_js(
    "document.querySelector('#data-status .alert-success') !== null",
    timeout = 60000)
  drv$set_inputs(steps = "check")
  drv$click("check-check")
  drv$wait_for_js(paste(
    "document.querySelector('#check-status .alert-success, #check-status",
    ".alert-warning, #check-status .alert-danger') !== null"),
    timeout = 120000)
  drv$stop()
  # The session's end is handled by the app a moment after the page goes.
  Sys.sleep(3)
  memory[i] <- rss_mb()
  heap[i] <- heap_mb()
  cat(sprintf("after session %2d: %.0f MB resident, R objects %.1f MB (%.0f s)\n",
              i, memory[i], heap[i],
              as.numeric(Sys.time() - started, units = "secs")))
}
cat(sprintf("resident: after the last session %.0f MB, after the first %.0f MB: %+.1f%%\n",
            memory[n_sessions], memory[1],
            100 * (memory[n_sessions] / memory[1] - 1)))
cat(sprintf("R objects: after the last session %.1f MB, after the first %.1f MB: %+.1f%%\n",
            heap[n_sessions], heap[1], 100 * (heap[n_sessions] / heap[1] - 1)))
