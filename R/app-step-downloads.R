# Step 7 of the app: the estimates as CSV and Excel, the cohort plots as
# PNG and the report of the run as one HTML file.

mod_downloads_ui <- function(id) {
  ns <- shiny::NS(id)
  shiny::div(
    shiny::uiOutput(ns("status")),
    bslib::layout_columns(
      col_widths = bslib::breakpoints(sm = 12, md = 6, lg = 3),
      bslib::card(app_card_header("Estimates"),
                  shiny::p("One row per person, in the order of the people file."),
                  shiny::downloadButton(ns("csv"), "Estimates (CSV)"),
                  shiny::downloadButton(ns("xlsx"), "Estimates (Excel)"),
                  shiny::p(class = "small text-muted mt-2",
                           "For an exact copy in R: the sidecar holds the run's metadata and each person's posterior quantiles. Save it beside the CSV file (its name is the CSV file's with .json added); read_estimates() then reads the two back exactly."),
                  shiny::downloadButton(ns("sidecar"), "Sidecar of the CSV (JSON)")),
      bslib::card(app_card_header("Figures (PNG)"),
                  shiny::uiOutput(ns("choices")),
                  shiny::downloadButton(ns("png_dates"), "Infection dates"),
                  shiny::downloadButton(ns("png_delay"), "Delay to diagnosis"),
                  shiny::downloadButton(ns("png_expected"), "Infections by period")),
      bslib::card(app_card_header("Report"),
                  shiny::p("A summary first (how many people, estimated, refused and why, the main answers), then the settings, the model, the register rules and the cohort figures and tables, in one HTML file, grouped as the results are."),
                  shiny::downloadButton(ns("report"), "Report (HTML)")),
      bslib::card(app_card_header("What could not be used"),
                  shiny::p("The people who could not be estimated, and the values of the files that could not be read, each with the reason (CSV)."),
                  shiny::downloadButton(ns("refused"), "People not estimated (CSV)"),
                  shiny::downloadButton(ns("problems"), "Values not read (CSV)")))
  )
}

mod_downloads_server <- function(id, run, mapped, model, checked, dir,
                                 choices = list(group = function() NULL,
                                                by = function() "year")) {
  shiny::moduleServer(id, function(input, output, session) {
    # The groups and periods chosen in the results, for the figures and
    # the report.
    chosen_group <- function(r) {
      g <- choices$group()
      if (is.null(g) || !(g %in% names(r$mapped$people))) return(NULL)
      list(name = g, values = as.character(
        r$mapped$people[[g]])[seq_len(nrow(r$estimates))])
    }
    output$choices <- shiny::renderUI({
      g <- choices$group()
      shiny::helpText(sprintf("As in the results: %s, by %s.",
                              if (is.null(g)) "no grouping" else
                                paste("grouped by", gsub("_", " ", g)),
                              choices$by()))
    })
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
                          r$interval, overwrite = TRUE, sidecar = FALSE)
    }, contentType = "text/csv")
    # The sidecar of the same CSV file (which comes out byte for byte the
    # same, so its hash matches the CSV file downloaded).
    output$sidecar <- shiny::downloadHandler(stamp("csv.json"), function(file) {
      r <- need_run()
      pair <- file.path(tempfile("pair"), "estimates.csv")
      dir.create(dirname(pair))
      on.exit(unlink(dirname(pair), recursive = TRUE))
      app_write_estimates(r$estimates, pair, r$model$model, r$level,
                          r$interval, overwrite = TRUE)
      file.copy(sidecar_path(pair), file, overwrite = TRUE)
    }, contentType = "application/json")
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
      app_plot_dates(e, utils::head(which(!is.na(e$median)), 300),
                     chosen_group(r)$values)
    })
    output$png_delay <- png_download("delay-to-diagnosis", function(r) {
      plot(r$estimates, type = "delay")
    })
    output$png_expected <- png_download("infections-by-period", function(r) {
      app_plot_expected(app_expected_by_group(r$estimates,
                                              chosen_group(r)$values,
                                              choices$by()))
    })
    csv_download <- function(name, rows) {
      shiny::downloadHandler(
        function() sprintf("%s-%s.csv", name, format(Sys.Date())),
        function(file) {
          r <- need_run()
          app_write_csv(rows(r), file)
        }, contentType = "text/csv")
    }
    output$refused <- csv_download("people-not-estimated", app_refused_people)
    output$problems <- csv_download("values-not-read", function(r) {
      app_unread_values(r$mapped$register, r$mapped$names)
    })
    output$report <- shiny::downloadHandler(stamp("html"), function(file) {
      r <- need_run()
      settings <- app_mapping_settings(r$mapped$mapping, r$mapped$names)
      html <- app_report_html(
        list(estimates = r$estimates, people = r$mapped$people,
             done = r$done, total = r$total, cancelled = r$cancelled,
             level = r$level, seconds = r$seconds,
             problems = r$mapped$register$problems),
        settings, r$model, r$rules, group = choices$group(),
        by = choices$by())
      writeLines(html, file, useBytes = TRUE)
    }, contentType = "text/html")
  })
}
