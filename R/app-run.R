# The local web app: run_app(), the page with its steps and the server that
# wires the step modules together.

app_packages <- c("shiny", "bslib", "DT", "writexl", "future", "promises",
                  "later")

# Stops with one message naming every package the app needs that is not
# installed, and the call that installs them.
app_require <- function(what = "run_app()") {
  absent <- app_packages[!vapply(app_packages, requireNamespace,
                                 logical(1), quietly = TRUE)]
  if (length(absent)) {
    zk_error("input", what, " needs the package", if (length(absent) > 1) "s",
             " ", paste(absent, collapse = ", "), ", which ",
             if (length(absent) > 1) "are" else "is", " not installed: ",
             "install.packages(c(", paste0("\"", absent, "\"",
                                           collapse = ", "), "))")
  }
  invisible(TRUE)
}

#' A local web app for estimating a register's infection dates
#'
#' Opens, in the browser, a page that walks through the whole job without
#' writing R: upload the people and measurement files (CSV or Excel), or
#' take the bundled example register; choose the model (the bundled example
#' or a model file, see [read_infection_model()]); map the columns, levels,
#' date formats and laboratory tokens, with previews; check the register
#' (the rules applied and the people refused, with their reasons); run the
#' estimates with a progress bar and a cancel button that keeps what
#' finished; look at the table, one person's posterior, the cohort plots,
#' the expected infections by year and group and the migrants' summary; and
#' download the estimates (CSV, Excel), the plots (PNG) and a
#' self-contained HTML report of the run.
#'
#' The app listens on `host` only, by default this computer alone
#' (127.0.0.1). Uploaded files are read as data, never run; each browser
#' session has its own data and its own temporary folder, removed when the
#' session ends. The estimates run in a background R process through
#' 'future', so the page stays responsive: when the current
#' [future::plan()] is sequential, the app uses `future::multisession` with
#' `sessions` background processes while it runs, and each run uses
#' `workers` processes of its own for the estimates.
#'
#' From a shell: `Rscript -e 'zentrovaKit::run_app()'`.
#'
#' @param host,port Where the app listens; `port = NULL` picks a free one.
#' @param launch.browser Whether to open the page in the default browser.
#' @param max_upload_mb The largest file a person may upload, in megabytes.
#' @param sessions Number of runs that may go on at once (one per browser
#'   session).
#' @param workers Number of processes each run uses for its estimates.
#' @return `run_app()` returns when the app is stopped; `zentrovaKit_app()`
#'   returns the app object (for [shiny::runApp()] or a test driver).
#' @section Packages: The app needs shiny, bslib, DT, writexl, future and
#'   promises (and readxl for Excel uploads); `run_app()` says which are
#'   missing.
#' @export
#' @examples
#' if (interactive()) run_app()
#' app <- if (requireNamespace("shiny", quietly = TRUE) &&
#'            requireNamespace("bslib", quietly = TRUE)) zentrovaKit_app()
run_app <- function(host = "127.0.0.1", port = NULL,
                    launch.browser = interactive(), max_upload_mb = 50,
                    sessions = 2L, workers = 1L) {
  app_require("run_app()")
  shiny::runApp(zentrovaKit_app(max_upload_mb, sessions, workers),
                host = host, port = port, launch.browser = launch.browser)
}

#' @rdname run_app
#' @export
zentrovaKit_app <- function(max_upload_mb = 50, sessions = 2L,
                            workers = 1L) {
  app_require("zentrovaKit_app()")
  if (!is.numeric(max_upload_mb) || length(max_upload_mb) != 1 ||
      is.na(max_upload_mb) || max_upload_mb <= 0) {
    input_error("max_upload_mb must be a number of megabytes > 0, not ",
                shape_text(max_upload_mb))
  }
  sessions <- check_count(sessions, "sessions", 1)
  workers <- check_count(workers, "workers", 1)
  on_start <- function() {
    old <- app_prepare_process(max_upload_mb, sessions, workers)
    shiny::onStop(function() {
      options(old$options)
      if (!is.null(old$plan)) future::plan(old$plan)
    })
  }
  # What the sessions of this app share: how many runs hold or wait for
  # the `sessions` background processes, so that a run that has to wait
  # says so.
  shared <- new.env(parent = emptyenv())
  shared$running <- 0L
  shared$slots <- sessions
  server <- function(input, output, session) {
    # Also here: a launcher that does not call onStart (a test driver) must
    # not leave the runs in this process.
    app_prepare_process(max_upload_mb, sessions, workers)
    app_server(input, output, session, max_upload_mb, shared)
  }
  shiny::shinyApp(app_ui(max_upload_mb), server, onStart = on_start)
}

# The upload cap, and background processes for the runs when the plan is
# sequential: `sessions` processes for runs side by side, each using
# `workers` for its estimates. Returns what it changed, to be restored.
app_prepare_process <- function(max_upload_mb, sessions, workers) {
  old <- list(options = options(shiny.maxRequestSize = max_upload_mb * 1024^2),
              plan = NULL)
  if (inherits(future::plan(), "sequential")) {
    inner <- if (workers > 1) {
      future::tweak(future::multisession, workers = workers)
    } else future::sequential
    old$plan <- future::plan(list(
      future::tweak(future::multisession, workers = sessions), inner))
  }
  old
}

app_ui <- function(max_upload_mb) {
  step <- function(title, value, heading, ui) {
    bslib::nav_panel(title, value = value,
                     shiny::tags$h2(class = "zk-step", heading), ui)
  }
  bslib::page_navbar(
    title = shiny::tags$h1("zentrovaKit: when were they infected?"),
    window_title = "zentrovaKit: when were they infected?",
    id = "steps", lang = "en",
    theme = bslib::bs_theme(version = 5),
    header = app_page_assets(max_upload_mb),
    step("1. Data", "data", "Step 1: the register's files",
         mod_data_ui("data", max_upload_mb)),
    step("2. Model", "model", "Step 2: the model", mod_model_ui("model")),
    step("3. Columns", "mapping", "Step 3: which column is which",
         mod_mapping_ui("mapping")),
    step("4. Check", "check", "Step 4: check the register",
         mod_check_ui("check")),
    step("5. Run", "run", "Step 5: run the estimates", mod_run_ui("run")),
    step("6. Results", "results", "Step 6: the results",
         mod_results_ui("results")),
    step("7. Downloads", "downloads", "Step 7: downloads",
         mod_downloads_ui("downloads"))
  )
}

app_server <- function(input, output, session, max_upload_mb = 50,
                       shared = NULL) {
  # This session's own folder: the run's progress and cancel files, the
  # downloads being written. Removed with the uploads when the session ends.
  dir <- tempfile("zentrovaKit-session-")
  dir.create(dir)
  session$userData$dir <- dir
  uploads <- shiny::reactiveVal(character())
  session$onSessionEnded(function() {
    unlink(dir, recursive = TRUE)
    unlink(shiny::isolate(uploads()))
    # A moment later, once the session is gone (while this runs it still
    # holds its objects), on the process's own loop.
    later::later(app_release_memory, 1, loop = later::global_loop())
  })
  data <- mod_data_server("data", uploads, max_upload_mb)
  model <- mod_model_server("model", uploads)
  mapped <- mod_mapping_server("mapping", data, model, uploads)
  checked <- mod_check_server("check", mapped, model)
  run <- mod_run_server("run", mapped, model, checked, dir, shared)
  choices <- mod_results_server("results", run, mapped, model)
  mod_downloads_server("downloads", run, mapped, model, checked, dir,
                       choices)
}

# After a session: its objects collected and the memory they took handed
# back to the system. Without it the app's process kept the peak of each
# session (the uploads read, the checks) although nothing of them stayed
# reachable (bench/app_memory.R: the R objects after a full collection are
# the same after the 20th session as after the first).
app_release_memory <- function() {
  gc(verbose = FALSE)
  invisible(native_release_memory())
}
