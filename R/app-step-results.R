# Step 6 of the app: the estimates as a table, one person's page, the
# cohort plots, expected infections by period and group, and the migrants.

mod_results_ui <- function(id) {
  ns <- shiny::NS(id)
  shiny::div(
    shiny::uiOutput(ns("status")),
    shiny::selectInput(ns("group"), "Group the cohort figures, tables and their downloads by",
                       c("(no grouping)" = "")),
    bslib::navset_card_tab(
      id = ns("view"),
      bslib::nav_panel("Table", value = "table",
        shiny::p("Sort by a column header, filter with the boxes above the columns, and click a row to open that person."),
        DT::DTOutput(ns("table"))),
      bslib::nav_panel("One person", value = "person",
        shiny::selectizeInput(ns("person"), "Person", choices = NULL),
        bslib::layout_columns(
          col_widths = c(6, 6),
          shiny::div(shiny::uiOutput(ns("person_facts")),
                     shiny::div(style = "overflow-x: auto; white-space: nowrap;",
                                shiny::tableOutput(ns("person_measurements")))),
          shiny::div(shiny::uiOutput(ns("person_error")),
                     shiny::plotOutput(ns("person_plot"), height = "380px")))),
      bslib::nav_panel("Cohort plots", value = "cohort",
        shiny::uiOutput(ns("cohort_note")),
        shiny::plotOutput(ns("dates_plot"), height = "600px"),
        shiny::plotOutput(ns("delay_plot"), height = "380px")),
      bslib::nav_panel("Infections by period", value = "expected",
        shiny::p("When the people diagnosed so far were infected: each person's probability of every period, added up. This is not incidence: people infected recently and not yet diagnosed are missing, so the last periods fall."),
        shiny::radioButtons(ns("by"), "Periods (also of the downloads)",
                            c(Year = "year", Quarter = "quarter"),
                            inline = TRUE),
        shiny::plotOutput(ns("expected_plot"), height = "380px"),
        DT::DTOutput(ns("expected_table"))),
      bslib::nav_panel("Migrants", value = "migrants",
        shiny::p("Among people with an arrival date: the expected number and share infected after arrival in the country (the sum over people of the probability of infection after arrival), with the standard deviation and a 95% interval of that number."),
        DT::DTOutput(ns("migrants")))
    ),
  )
}

mod_results_server <- function(id, run, mapped, model) {
  shiny::moduleServer(id, function(input, output, session) {
    est <- shiny::reactive({
      r <- run()
      if (is.null(r) || is.null(r$estimates)) NULL else r$estimates
    })
    people <- shiny::reactive({
      r <- run()
      shiny::req(r, est())
      r$mapped$people[seq_len(nrow(est())), , drop = FALSE]
    })
    shiny::observe({
      e <- est()
      if (is.null(e)) return()
      roles <- intersect(c("transmission", "gender", "region"),
                         names(run()$mapped$people))
      labels <- c(transmission = "Transmission group", gender = "Gender",
                  region = "Region of origin")
      shiny::updateSelectInput(session, "group",
                               choices = c("(no grouping)" = "",
                                           stats::setNames(roles, labels[roles])))
      shiny::updateSelectizeInput(session, "person", choices = e$id,
                                  selected = e$id[1], server = TRUE)
    })
    group <- shiny::reactive({
      g <- input$group
      if (is.null(g) || !nzchar(g)) NULL else as.character(people()[[g]])
    })
    output$status <- shiny::renderUI({
      if (is.null(est())) {
        return(app_alert(type = "info", "No estimates yet: run them in step 5."))
      }
      r <- run()
      if (r$cancelled) {
        return(app_alert(type = "warning", sprintf(
          "The run was cancelled: these are the %d of %d people estimated before.",
          r$done, r$total)))
      }
      NULL
    })
    output$table <- DT::renderDT({
      e <- est()
      shiny::validate(shiny::need(!is.null(e), "No estimates yet."))
      shown <- app_estimate_columns(e)
      shown$status <- factor(shown$status)
      app_table(shown, selection = "single", fill = TRUE,
                digits = c(median = 3, interval_lower = 3, interval_upper = 3,
                           mode = 3, mean = 3, sd = 3,
                           prob_before_arrival = 3, lower_limit = 3,
                           upper_limit = 3, w_true = 3))
    })
    shiny::observeEvent(input$table_rows_selected, {
      i <- input$table_rows_selected
      if (length(i) == 1) {
        shiny::updateSelectizeInput(session, "person", choices = est()$id,
                                    selected = est()$id[i], server = TRUE)
        bslib::nav_select("view", "person")
      }
    })
    person <- shiny::reactive({
      e <- est()
      shiny::req(e, input$person)
      i <- match(input$person, e$id)
      shiny::req(!is.na(i))
      r <- run()
      one <- app_register_rows(r$mapped$register, i)
      p <- one$people
      m <- one$measurements
      fit <- app_try({
        reg <- register_subjects(one, NULL, r$model$model,
                                 level_weights = r$level_weights)
        s <- reg$subjects[[1]]
        if (is.null(s)) stop(reg$report$message[1], call. = FALSE)
        infection_time(s, level = r$level, interval = r$interval)
      })
      list(row = e[i, , drop = FALSE], people = p, measurements = m,
           fit = fit)
    })
    output$person_facts <- shiny::renderUI({
      p <- person()
      row <- p$row
      reason <- c(min_age = "where an earlier infection would be before the age of 12, the youngest plausible age at infection",
                  last_negative = "the last negative test",
                  upper = "the cap set for the run")
      why <- unname(reason[row$upper_limit_reason])
      fmt <- function(x) if (is.na(x)) "-" else format(x)
      shiny::tagList(
        shiny::h5("Person ", shiny::code(row$id)),
        shiny::tags$ul(
          shiny::tags$li("Status: ", shiny::strong(row$status),
                         if (!is.na(row$message)) paste0(" (", row$message, ")")),
          shiny::tags$li("First positive test: ", fmt(row$first_positive)),
          shiny::tags$li("Estimated infection date: ", fmt(row$infection_date),
                         sprintf(" (%s%% interval %s to %s)",
                                 format(100 * row$level), fmt(row$infection_earliest),
                                 fmt(row$infection_latest))),
          shiny::tags$li(sprintf(
            "Limits of the time from infection to the first positive test: %s to %s years%s",
            fmt(signif(row$lower_limit, 3)), fmt(signif(row$upper_limit, 3)),
            if (!is.na(why)) paste0("; the upper limit is ", why, ".") else "")),
          if (!is.na(row$prob_before_arrival)) shiny::tags$li(sprintf(
            "Probability of infection before arrival: %.2f",
            row$prob_before_arrival)),
          shiny::tags$li(sprintf("Measurements used: %d CD4 counts, %d viral loads",
                                 row$n_cd4, row$n_vl))))
    })
    output$person_measurements <- shiny::renderTable({
      m <- person()$measurements
      if (nrow(m) == 0) return(data.frame(note = "no measurements"))
      m <- m[order(as.character(m$date)), , drop = FALSE]
      keep <- intersect(c("date", "marker", "value", "below_limit",
                          "detection_limit", "row", "problem"), names(m))
      m <- m[, keep, drop = FALSE]
      m$date <- as.character(m$date)
      names(m)[names(m) == "row"] <- "row in the file"
      m
    }, na = "", digits = 0)
    output$person_error <- shiny::renderUI({
      f <- person()$fit
      if (!is.null(f$error)) app_alert(type = "warning",
                                       "No posterior to show: ", f$error)
    })
    output$person_plot <- shiny::renderPlot({
      f <- person()$fit
      shiny::req(is.null(f$error))
      plot(f$value, main = "Time from infection to the first positive test",
           xlab = "years before the first positive test")
    }, alt = shiny::reactive({
      row <- person()$row
      sprintf("The probability density of the years from infection to the first positive test of person %s: most likely %s years, median %s years, %s%% interval %s to %s years.",
              row$id, format(signif(row$mode, 3)), format(signif(row$median, 3)),
              format(100 * row$level), format(signif(row$interval_lower, 3)),
              format(signif(row$interval_upper, 3)))
    }))
    cohort_rows <- shiny::reactive({
      e <- est()
      shiny::req(e)
      ok <- which(!is.na(e$median))
      utils::head(ok, 300)
    })
    output$cohort_note <- shiny::renderUI({
      e <- est()
      shiny::req(e)
      n_ok <- sum(!is.na(e$median))
      if (n_ok == 0) return(app_alert("No person has an estimate to plot."))
      if (n_ok > length(cohort_rows())) {
        app_alert(type = "info", sprintf(
          "The intervals show the first %d of the %d people estimated; the delay figure shows all of them.",
          length(cohort_rows()), n_ok))
      }
    })
    output$dates_plot <- shiny::renderPlot({
      app_plot_dates(est(), cohort_rows(), group())
    }, alt = shiny::reactive(app_alt_dates(est(), cohort_rows(), input$group)))
    output$delay_plot <- shiny::renderPlot({
      e <- est()
      shiny::req(e, any(!is.na(e$median)))
      plot(e, type = "delay")
    }, alt = shiny::reactive(app_alt_delay(est())))
    expected <- shiny::reactive({
      e <- est()
      shiny::req(e)
      app_try(app_expected_by_group(e, group(), input$by))
    })
    output$expected_plot <- shiny::renderPlot({
      x <- expected()
      shiny::validate(shiny::need(is.null(x$error), x$error))
      app_plot_expected(x$value)
    }, alt = shiny::reactive(app_alt_expected(expected()$value, input$by)))
    output$expected_table <- DT::renderDT({
      x <- expected()
      shiny::validate(shiny::need(is.null(x$error), x$error))
      app_table(x$value, page_length = 25, labels = app_count_labels,
                digits = c(expected = 2, sd = 2))
    })
    output$migrants <- DT::renderDT({
      e <- est()
      shiny::req(e)
      mg <- app_migrants(e, group())
      shiny::validate(shiny::need(nrow(mg) > 0,
                                  "No person with an arrival date has an estimate."))
      app_table(mg, filter = "none", labels = app_count_labels,
                digits = c(expected = 2, sd = 2, share = 2, share_lower = 2,
                           share_upper = 2, lower = 0, upper = 0))
    })
    # The page's choices, which the downloads follow.
    list(group = shiny::reactive({
      g <- input$group
      if (is.null(g) || !nzchar(g)) NULL else g
    }), by = shiny::reactive(input$by %||% "year"))
  })
}
