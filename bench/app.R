# The app on a 10,000-person register, side by side with estimate_infections()
# on the same register and the same plan (one process doing the estimates):
# the time from pressing "Run" to the table of estimates on the page, and
# the page's response time to a click while the run goes on.
#
#   Rscript bench/app.R [people]        (default 10000; needs chromium)
#
# The register is the example register copied until it has that many
# people (new ids, same data), written as two CSV files and uploaded
# through the page as a user would.
suppressPackageStartupMessages({
  library(zentrovaKit)
  library(shinytest2)
})
args <- commandArgs(trailingOnly = TRUE)
n_people <- if (length(args)) as.integer(args[1]) else 10000L
if (!nzchar(Sys.getenv("NOT_CRAN"))) Sys.setenv(NOT_CRAN = "true")
# The tests' set-up of headless Chromium (run from the package root).
source(file.path("tests", "testthat", "helper-app.R"))
use_headless_chromium(if (nzchar(Sys.getenv("CHROMOTE_CHROME")))
  Sys.getenv("CHROMOTE_CHROME") else Sys.which("chromium"))

copies <- ceiling(n_people / nrow(example_people))
people <- do.call(rbind, lapply(seq_len(copies), function(k) {
  p <- example_people
  p$id <- sprintf("%s-%03d", p$id, k)
  p
}))[seq_len(n_people), ]
measurements <- do.call(rbind, lapply(seq_len(copies), function(k) {
  m <- example_measurements
  m$id <- sprintf("%s-%03d", m$id, k)
  m
}))
measurements <- measurements[measurements$id %in% people$id, ]
dir <- tempfile("bench-app-")
dir.create(dir)
on.exit(unlink(dir, recursive = TRUE), add = TRUE)
utils::write.csv(people, file.path(dir, "people.csv"), row.names = FALSE,
                 na = "")
utils::write.csv(measurements, file.path(dir, "measurements.csv"),
                 row.names = FALSE, na = "")
cat(sprintf("%d people, %d measurements\n", nrow(people), nrow(measurements)))

# The same plan in both: the estimates in one R process, one after another.
future::plan(future::sequential)
reg <- read_register(file.path(dir, "people.csv"),
                     file.path(dir, "measurements.csv"))
direct <- system.time(ref <- suppressWarnings(
  estimate_infections(reg, NULL, example_model)))[["elapsed"]]

app <- AppDriver$new(zentrovaKit_app(max_upload_mb = 200), name = "bench",
                     width = 1300, height = 1000, timeout = 60000,
                     load_timeout = 60000)
on.exit(app$stop(), add = TRUE)
app$set_inputs(`data-source` = "upload")
app$upload_file(`data-people` = file.path(dir, "people.csv"))
app$upload_file(`data-measurements` = file.path(dir, "measurements.csv"))
app$wait_for_js("document.querySelector('#data-status .alert-success') !== null",
                timeout = 120000)
app$set_inputs(steps = "check")
app$click("check-check")
app$wait_for_js("document.querySelector('#check-status .alert-success') !== null",
                timeout = 300000)
app$set_inputs(steps = "run")

answered <- function(k) {
  sprintf("(function() { var e = document.querySelector('#run-about_list'); return e !== null && e.innerText.indexOf('(answer %d)') >= 0; })()", k)
}
t0 <- Sys.time()
app$click("run-run", wait_ = FALSE)
# Clicks during the run: the time until the page shows the answer.
Sys.sleep(2)
latency <- numeric()
k <- 0L
repeat {
  done <- app$get_js("document.querySelector('#run-status .alert-success') !== null")
  if (isTRUE(done) || length(latency) >= 20) break
  k <- k + 1L
  s <- Sys.time()
  app$click("run-about", wait_ = FALSE)
  ok <- tryCatch({
    app$wait_for_js(answered(k), timeout = 30000, interval = 20)
    TRUE
  }, error = function(e) FALSE)
  if (!ok) {
    cat("no answer within 30 s: the page does not respond during the run\n")
    break
  }
  latency <- c(latency, as.numeric(difftime(Sys.time(), s, units = "secs")))
  Sys.sleep(1)
}
app$wait_for_js("document.querySelector('#run-status .alert-success') !== null",
                timeout = 3600000, interval = 100)
app$set_inputs(steps = "results", wait_ = FALSE)
app$wait_for_js("document.querySelector('#results-table tbody tr td') !== null",
                timeout = 120000, interval = 50)
through_app <- as.numeric(difftime(Sys.time(), t0, units = "secs"))

# The app's estimates are those of estimate_infections().
app$set_inputs(steps = "downloads")
app$wait_for_idle()
got <- utils::read.csv(app$get_download("downloads-csv"),
                       colClasses = "character", na.strings = "")
stopifnot(nrow(got) == nrow(ref), identical(got$id, ref$id),
          isTRUE(all.equal(as.numeric(got$median), ref$median)))

cat(sprintf("estimate_infections(): %.1f s; through the app, Run to table: %.1f s; ratio %.2f\n",
            direct, through_app, through_app / direct))
cat(sprintf("response to a click during the run (%d clicks): median %.3f s, max %.3f s\n",
            length(latency), stats::median(latency), max(latency)))
