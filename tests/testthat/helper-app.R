# The app's browser tests: a headless Chromium found on PATH (or named in
# CHROMOTE_CHROME), started without the sandbox only when running as root,
# and with Chromium's background connections off (this machine has no
# network beyond the loopback).

on_ci <- function() isTRUE(as.logical(Sys.getenv("CI", "false")))

# Skips outside CI when the browser or a package is missing; in CI a
# missing piece is a failure, so that the browser tests never go quiet.
skip_without_browser <- function() {
  skip_on_cran()
  need <- c("shiny", "bslib", "DT", "writexl", "future", "promises",
            "shinytest2", "chromote")
  absent <- need[!vapply(need, requireNamespace, logical(1), quietly = TRUE)]
  chrome <- Sys.getenv("CHROMOTE_CHROME")
  if (!nzchar(chrome)) chrome <- unname(Sys.which("chromium"))
  if (length(absent) || !nzchar(chrome) || !file.exists(chrome)) {
    why <- paste0("the app's browser tests need ",
                  paste(c(absent, if (!nzchar(chrome) || !file.exists(chrome))
                    "chromium (apt-get install chromium)"), collapse = ", "))
    if (on_ci()) stop(why, call. = FALSE) else skip(why)
  }
  use_headless_chromium(chrome)
  invisible(TRUE)
}

# chromote's arguments for Chromium: the sandbox off only as root, and no
# background connections (the machine has no network beyond the loopback).
use_headless_chromium <- function(chrome = Sys.which("chromium")) {
  Sys.setenv(CHROMOTE_CHROME = chrome)
  args <- setdiff(chromote::default_chrome_args(), "--no-sandbox")
  if (identical(Sys.info()[["effective_user"]], "root")) {
    args <- c(args, "--no-sandbox")
  }
  chromote::set_chrome_args(c(args, "--disable-background-networking",
                              "--disable-component-update", "--disable-sync",
                              "--no-first-run"))
  invisible(TRUE)
}

# Runs the estimates from the Run step and returns the CSV download, read
# back with read_estimates() (without what a file of another run differs
# in: the run's metadata).
run_and_download <- function(app) {
  app$set_inputs(steps = "run")
  app$click("run-run")
  wait_for(app, "#run-status .alert-success", timeout = 120000)
  app$set_inputs(steps = "downloads")
  app$wait_for_idle()
  without_run(download_estimates(app))
}

# The app's CSV download and its sidecar saved side by side, read back
# with read_estimates().
download_estimates <- function(app) {
  csv <- file.path(tempfile("download"), "estimates.csv")
  dir.create(dirname(csv))
  app$get_download("downloads-csv", filename = csv)
  app$get_download("downloads-sidecar", filename = paste0(csv, ".json"))
  read_estimates(csv)
}

# Runs the register rules from the Check step until they pass and, with
# `counts` (a regular expression), expects its count of people who can be
# estimated.
run_check <- function(app, counts = NULL) {
  app$set_inputs(steps = "check")
  app$click("check-check")
  wait_for(app, "#check-status .alert-success, #check-status .alert-warning")
  if (!is.null(counts)) expect_match(page_text(app, "#check-status"), counts)
}

# The app in a test driver, 127.0.0.1, one background worker.
app_driver <- function(name, ...) {
  shinytest2::AppDriver$new(
    zentrovaKit::zentrovaKit_app(...), name = name, width = 1300,
    height = 1000, timeout = 30000, load_timeout = 60000,
    variant = NULL)
}

# Waits until an element matching `selector` is on the page.
wait_for <- function(app, selector, timeout = 60000) {
  app$wait_for_js(sprintf("document.querySelector(%s) !== null",
                          encodeString(selector, quote = "'")),
                  timeout = timeout)
}

# Waits until an element's visible text holds `text`: DT fills its tables
# after the output's own element appears, so a read at once can find the
# bare frame.
wait_for_text <- function(app, selector, text, timeout = 60000) {
  app$wait_for_js(sprintf(
    "(function() { var e = document.querySelector(%s); return e !== null && e.innerText.indexOf(%s) >= 0; })()",
    encodeString(selector, quote = "'"), encodeString(text, quote = "'")),
    timeout = timeout)
}

# The visible text of an element.
page_text <- function(app, selector) {
  app$get_js(sprintf("(function() { var e = document.querySelector(%s); return e ? e.innerText : ''; })()",
                     encodeString(selector, quote = "'")))
}

# A folder of the test's own, removed when the test ends.
temp_dir <- function(env = parent.frame()) {
  d <- tempfile("zk-test-")
  dir.create(d)
  withr::defer(unlink(d, recursive = TRUE), envir = env)
  d
}

# The accessibility audit of the page as it is: axe-core (vendored in
# fixtures/axe) injected into the page and run on the whole document.
# Returns one row per rule broken: rule, impact and count of elements.
axe_audit <- function(app) {
  if (!isTRUE(app$get_js("typeof window.axe !== 'undefined'"))) {
    con <- gzfile(test_path("fixtures", "axe", "axe.min.js.gz"))
    js <- paste(readLines(con, warn = FALSE), collapse = "\n")
    close(con)
    app$run_js(js)
  }
  got <- app$get_js(paste0(
    "axe.run(document, {resultTypes: ['violations']}).then(function(r) {",
    "  return JSON.stringify(r.violations.map(function(v) {",
    "    return {rule: v.id, impact: v.impact || '', elements: v.nodes.length,",
    "            where: v.nodes.slice(0, 3).map(function(n) { return n.target.join(' '); }).join(' | ')}; }));",
    "})"), timeout = 60000)
  out <- jsonlite::fromJSON(got)
  if (!length(out)) {
    out <- data.frame(rule = character(), impact = character(),
                      elements = integer(), where = character())
  }
  out
}

# The audit's findings of the two highest impacts, as one text for a
# failure message.
serious_findings <- function(audit) {
  bad <- audit[audit$impact %in% c("serious", "critical"), , drop = FALSE]
  paste(sprintf("%s (%s, %d): %s", bad$rule, bad$impact, bad$elements,
                bad$where), collapse = "\n")
}
