# Step 7 of the app: the estimates as CSV and Excel, the cohort plots as
# PNG and the report of the run as one HTML file.

mod_downloads_ui <- function(id) {
  ns <- shiny::NS(id)
  shiny::div(
    shiny::uiOutput(ns("status")),
    bslib::layout_columns(
      col_widths = c(4, 4, 4),
      bslib::card(bslib::card_header("Estimates"),
                  shiny::p("One row per person, in the order of the people file."),
                  shiny::downloadButton(ns("csv"), "Estimates (CSV)"),
                  shiny::downloadButton(ns("xlsx"), "Estimates (Excel)")),
      bslib::card(bslib::card_header("Figures (PNG)"),
                  shiny::downloadButton(ns("png_dates"), "Infection dates"),
                  shiny::downloadButton(ns("png_delay"), "Delay to diagnosis"),
                  shiny::downloadButton(ns("png_expected"), "Infections by year")),
      bslib::card(bslib::card_header("Report"),
                  shiny::p("Settings, model and its hash, the register rules, the cohort figures and tables, in one HTML file."),
                  shiny::downloadButton(ns("report"), "Report (HTML)")))
  )
}

mod_downloads_server <- function(id, run, mapped, model, checked, dir) {
  shiny::moduleServer(id, function(input, output, session) {
    output$status <- shiny::renderUI({
      r <- run()
      if (is.null(r) || is.null(r$estimates)) {
        return(app_alert(type = "info", "No estimates yet: run them in step 5. The buttons give files once there are estimates."))
      }
      if (r$cancelled) {
        return(app_alert(type = "warning", sprintf(
          "The run was cancelled: the files hold the %d of %d people estimated before the cancel.",
          r$done, r$total)))
      }
      NULL
    })
    # The run's estimates, or a notification on the page and an error that
    # aborts the download.
    need_run <- function() {
      r <- run()
      if (is.null(r) || is.null(r$estimates)) {
        shiny::showNotification("No estimates yet: run them in step 5.",
                                type = "error")
        stop("no estimates yet", call. = FALSE)
      }
      r
    }
    stamp <- function(ext) {
      function() sprintf("infection-estimates-%s.%s",
                         format(Sys.Date()), ext)
    }
    output$csv <- shiny::downloadHandler(stamp("csv"), function(file) {
      r <- need_run()
      app_write_estimates(r$estimates, file, r$model$model, r$level,
                          r$interval, overwrite = TRUE)
    }, contentType = "text/csv")
    output$xlsx <- shiny::downloadHandler(stamp("xlsx"), function(file) {
      r <- need_run()
      writexl::write_xlsx(list(estimates = app_estimate_columns(r$estimates),
                               rules = r$rules),
                          file)
    })
    png_download <- function(name, draw) {
      shiny::downloadHandler(
        function() sprintf("%s-%s.png", name, format(Sys.Date())),
        function(file) {
          r <- need_run()
          grDevices::png(file, width = 1000, height = 700, res = 110)
          on.exit(grDevices::dev.off())
          draw(r)
        }, contentType = "image/png")
    }
    output$png_dates <- png_download("infection-dates", function(r) {
      e <- r$estimates
      app_plot_dates(e, utils::head(which(!is.na(e$median)), 300))
    })
    output$png_delay <- png_download("delay-to-diagnosis", function(r) {
      plot(r$estimates, type = "delay")
    })
    output$png_expected <- png_download("infections-by-year", function(r) {
      app_plot_expected(app_expected_by_group(r$estimates))
    })
    output$report <- shiny::downloadHandler(stamp("html"), function(file) {
      r <- need_run()
      settings <- app_mapping_settings(r$mapped$mapping, r$mapped$names)
      html <- app_report_html(
        list(estimates = r$estimates, people = r$mapped$people,
             done = r$done, total = r$total, cancelled = r$cancelled,
             level = r$level, seconds = r$seconds),
        settings, r$model, r$rules,
        group = if ("transmission" %in% names(r$mapped$people)) "transmission",
        incidence = session$userData$incidence)
      writeLines(html, file, useBytes = TRUE)
    }, contentType = "text/html")
  })
}
