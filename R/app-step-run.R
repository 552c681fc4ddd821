# Step 5 of the app: the estimates in a background process, with a
# progress bar and a cancel button that keeps the people already done.

mod_run_ui <- function(id) {
  ns <- shiny::NS(id)
  shiny::div(
    shiny::uiOutput(ns("ready")),
    shiny::numericInput(ns("level"), "Probability of the interval", 0.95,
                        min = 0.5, max = 0.999, step = 0.01),
    shiny::radioButtons(ns("interval"), "Kind of interval",
                        c("equal tails (2.5% of the mass on each side)" = "equal-tailed",
                          "highest density (the shortest)" = "hpd"),
                        selected = "equal-tailed"),
    shiny::actionButton(ns("run"), "Run the estimates", class = "btn-primary"),
    shiny::actionButton(ns("cancel"), "Cancel (keeps the people done)",
                        class = "btn-outline-danger"),
    shiny::actionButton(ns("about"), "What is running?",
                        class = "btn-outline-secondary"),
    shiny::br(), shiny::br(),
    shiny::uiOutput(ns("progress")),
    shiny::uiOutput(ns("status")),
    shiny::uiOutput(ns("about_run"))
  )
}

# Returns a reactive: the finished run, list(estimates, people, done,
# total, cancelled, warnings, seconds, level, mapped), or NULL.
mod_run_server <- function(id, mapped, model, checked, dir, shared = NULL) {
  shiny::moduleServer(id, function(input, output, session) {
    if (is.null(shared)) {
      shared <- new.env(parent = emptyenv())
      shared$running <- 0L
      shared$slots <- 1L
    }
    # This session's run counts among the app's runs from its start to its
    # end (or the session's).
    counted <- FALSE
    count_run <- function(on) {
      if (on && !counted) shared$running <- shared$running + 1L
      if (!on && counted) shared$running <- max(0L, shared$running - 1L)
      counted <<- on
    }
    session$onSessionEnded(function() count_run(FALSE))
    # The last finished run, kept while a new one goes on.
    last <- shiny::reactiveVal(NULL)
    job <- app_run_job
    task <- shiny::ExtendedTask$new(function(register, model, level,
                                             interval, run_dir) {
      promises::future_promise(
        job(register, model, level, interval, run_dir),
        globals = list(job = job, register = register, model = model,
                       level = level, interval = interval, run_dir = run_dir),
        packages = "zentrovaKit", seed = FALSE)
    })
    runs <- shiny::reactiveVal(0L)
    run_dir <- shiny::reactiveVal(NULL)
    started <- shiny::reactiveVal(NULL)
    progress <- shiny::reactiveVal(NULL)
    failure <- shiny::reactiveVal(NULL)
    ready <- shiny::reactive({
      ch <- checked()
      if (is.null(ch)) return("Check the register (step 4) first.")
      if (!identical(ch$mapped, mapped())) {
        return("The mapping changed since the check: check the register again (step 4).")
      }
      if (!any(!startsWith(ch$report$status, "error"))) {
        return("No person of the register can be estimated: see step 4.")
      }
      NULL
    })
    output$ready <- shiny::renderUI({
      why <- ready()
      if (!is.null(why)) return(app_alert(type = "info", why))
      n <- nrow(checked()$report)
      app_alert(type = "success", sprintf(
        "Ready: %d people, %d of them can be estimated.", n,
        sum(!startsWith(checked()$report$status, "error"))))
    })
    shiny::observeEvent(input$run, {
      failure(NULL)
      if (!is.null(ready())) {
        failure(ready())
        return()
      }
      if (task$status() == "running") {
        failure("A run is going on: wait for it or cancel it.")
        return()
      }
      level <- input$level
      if (!is.numeric(level) || is.na(level) || level <= 0 || level >= 1) {
        failure("The probability of the interval must be a number between 0 and 1, such as 0.95.")
        return()
      }
      runs(runs() + 1L)
      d <- file.path(dir, sprintf("run-%d", runs()))
      dir.create(d, showWarnings = FALSE)
      run_dir(d)
      mp <- checked()$mapped
      started(list(time = Sys.time(), mapped = mp, level = level,
                   interval = input$interval, model = model(),
                   rules = checked()$rules, check = checked()))
      count_run(TRUE)
      queued <- shared$running > shared$slots
      progress(list(done = 0L, total = nrow(mp$people),
                    state = if (queued) "queued" else "starting"))
      # From now on the page warns before it is left or reloaded.
      session$sendCustomMessage("zk-run-kept", TRUE)
      task$invoke(mp$register, model()$model, level, input$interval, d)
    })
    shiny::observeEvent(input$cancel, {
      if (task$status() == "running" && !is.null(run_dir())) {
        file.create(file.path(run_dir(), "cancel"))
        p <- progress()
        p$state <- "cancelling"
        progress(p)
      }
    })
    shiny::observe({
      if (task$status() != "running") return()
      shiny::invalidateLater(250)
      f <- file.path(shiny::isolate(run_dir()), "progress.json")
      # The job's own small file, read as data.
      p <- if (file.exists(f)) tryCatch(jsonlite::fromJSON(f),
                                        error = function(e) NULL)
      if (!is.null(p)) {
        old <- shiny::isolate(progress())
        if (identical(old$state, "cancelling")) p$state <- "cancelling"
        progress(p)
      }
    })
    shiny::observeEvent(task$status(), {
      status <- task$status()
      if (status == "running") return()
      count_run(FALSE)
      if (status != "success") return()
      r <- task$result()
      s <- started()
      last(c(r, list(level = s$level, interval = s$interval,
                     mapped = s$mapped, model = s$model, rules = s$rules,
                     check = s$check, time = s$time)))
    })
    result <- shiny::reactive(last())
    output$progress <- shiny::renderUI({
      p <- progress()
      if (is.null(p)) return(NULL)
      status <- task$status()
      done <- if (status == "success" && !is.null(result())) result()$done else p$done
      pct <- if (p$total > 0) round(100 * done / p$total) else 100
      label <- switch(
        if (status == "running") p$state else status,
        starting = "starting the background process",
        queued = "waiting: the background processes are busy with the runs of other pages; this run starts when one of them ends",
        running = sprintf("%d of %d people", done, p$total),
        cancelling = sprintf("cancelling after the people in hand (%d of %d done)",
                             done, p$total),
        success = sprintf("%d of %d people", done, p$total),
        error = "stopped by an error",
        "")
      shiny::div(
        shiny::p(shiny::strong("Progress: "), label),
        shiny::div(class = "progress", role = "progressbar",
                   style = "height: 1.6rem;",
                   `aria-valuenow` = pct, `aria-valuemin` = 0,
                   `aria-valuemax` = 100, `aria-label` = label,
                   shiny::div(class = paste("progress-bar",
                                            if (status == "running")
                                              "progress-bar-striped progress-bar-animated"),
                              style = sprintf("width: %d%%;", pct),
                              sprintf("%d%%", pct))),
        shiny::br())
    })
    output$status <- shiny::renderUI({
      f <- failure()
      status <- task$status()
      if (!is.null(f)) return(app_alert(type = "warning", f))
      if (status == "error") {
        msg <- tryCatch({
          task$result()
          ""
        }, error = function(e) conditionMessage(e))
        return(app_alert("The run stopped: ", msg))
      }
      if (status != "success") return(NULL)
      r <- result()
      e <- r$estimates
      n_ok <- if (is.null(e)) 0L else sum(e$status == "ok")
      shiny::tagList(
        app_alert(type = if (r$cancelled) "warning" else "success",
                  if (r$cancelled) sprintf(
                    "Cancelled: %d of %d people were estimated before the cancel and are kept. ",
                    r$done, r$total) else sprintf(
                    "Finished: %d people in %.1f seconds. ", r$done, r$seconds),
                  sprintf("%d estimates are ok. See ", n_ok),
                  shiny::strong("6. Results"), "."),
        lapply(r$warnings, function(w) app_alert(type = "warning", w)))
    })
    # Answered while a run goes on: the page stays responsive.
    output$about_run <- shiny::renderUI({
      shiny::req(input$about)
      s <- shiny::isolate(started())
      if (is.null(s)) return(app_alert(type = "info", "Nothing has run yet."))
      p <- shiny::isolate(progress())
      shiny::tags$ul(
        id = session$ns("about_list"),
        shiny::tags$li(sprintf("Started %s; %s so far; %d of %d people done.",
                               format(s$time, "%H:%M:%S"),
                               format(round(difftime(Sys.time(), s$time,
                                                     units = "secs"), 1)),
                               p$done %||% 0L, p$total %||% 0L)),
        shiny::tags$li("Files: ", s$mapped$names[["people"]], " and ",
                       s$mapped$names[["measurements"]]),
        shiny::tags$li("Model: ", s$model$name, " (model identity ", s$model$hash, ")"),
        shiny::tags$li(sprintf("Intervals: %s, probability %s", s$interval,
                               format(s$level))),
        shiny::tags$li(sprintf("Asked at %s (answer %d).",
                               format(Sys.time(), "%H:%M:%OS3"), input$about)))
    })
    shiny::outputOptions(output, "progress", suspendWhenHidden = FALSE)
    shiny::outputOptions(output, "status", suspendWhenHidden = FALSE)
    result
  })
}
