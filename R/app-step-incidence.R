# The app's incidence tab: the delay model and incidence from the run's
# estimates, with its figure and table.

mod_incidence_ui <- function(id) {
  ns <- shiny::NS(id)
  bslib::layout_sidebar(
    sidebar = bslib::sidebar(
      width = 340,
      shiny::p("Incidence, infected arrivals and the undiagnosed by year, from the estimates of step 5 and a model of the time from infection to diagnosis fitted to them. The dates below start at the first and last diagnosis in the register."),
      shiny::selectInput(ns("group"), "Groups", c("(one group)" = "")),
      shiny::dateInput(ns("start"), "First day of the register's diagnoses",
                       value = NULL),
      shiny::dateInput(ns("end"), "Last day of the register's diagnoses",
                       value = NULL),
      shiny::radioButtons(ns("calendar"), "Time to diagnosis over the years",
                          c("changes with a trend" = "trend",
                            "stays the same" = "none")),
      shiny::numericInput(ns("draws"), "Draws for the intervals", 200,
                          min = 20, max = 2000, step = 10),
      shiny::actionButton(ns("go"), "Estimate incidence",
                          class = "btn-primary"),
      shiny::p(class = "text-muted small", "Takes about a minute for a few thousand people.")
    ),
    shiny::uiOutput(ns("status")),
    shiny::p("What the estimates assume: the register holds every diagnosis between the two dates; nobody dies or emigrates before diagnosis; migrants infected before arrival count among the arrivals of their year, not in the country's incidence. The last years, where most of those infected are not diagnosed yet, are flagged 'recent' and carry wide intervals."),
    shiny::plotOutput(ns("plot"), height = "720px"),
    DT::DTOutput(ns("table"))
  )
}

mod_incidence_server <- function(id, run, model) {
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
      roles <- intersect(c("region", "gender", "transmission"),
                         names(people()))
      shiny::updateSelectInput(session, "group",
                               choices = c("(one group)" = "", roles))
      fp <- e$first_positive[!is.na(e$first_positive)]
      if (length(fp) > 0) {
        shiny::updateDateInput(session, "start", value = min(fp))
        shiny::updateDateInput(session, "end", value = max(fp))
      }
    })
    result <- shiny::eventReactive(input$go, {
      shiny::req(est())
      group <- if (nzchar(input$group %||% "")) input$group else NULL
      tryCatch({
        fit <- withCallingHandlers(
          fit_delay_model(est(), people(), model()$model, group = group,
                          start = input$start, end = input$end,
                          calendar = input$calendar),
          warning = function(w) {
            shiny::showNotification(conditionMessage(w), type = "warning",
                                    duration = NULL)
            invokeRestart("muffleWarning")
          })
        inc <- estimate_incidence(fit, draws = input$draws, seed = 1)
        # For the HTML report of the downloads step.
        session$userData$incidence <- inc
        list(incidence = inc, error = NULL)
      }, error = function(e) list(incidence = NULL,
                                  error = conditionMessage(e)))
    })
    output$status <- shiny::renderUI({
      if (is.null(est())) {
        return(app_alert(type = "info", "No estimates yet: run them in step 5."))
      }
      r <- if (input$go > 0) result()
      if (!is.null(r$error)) {
        return(app_alert(type = "danger", paste("No incidence:", r$error)))
      }
      NULL
    })
    output$plot <- shiny::renderPlot({
      r <- result()
      shiny::req(r$incidence)
      plot(r$incidence)
    })
    output$table <- DT::renderDT({
      r <- result()
      shiny::req(r$incidence)
      frame <- answer_frame(r$incidence)
      frame$start <- frame$end <- NULL
      numbers <- vapply(frame, is.double, logical(1))
      frame[numbers] <- lapply(frame[numbers], round, 1)
      DT::datatable(frame, rownames = FALSE,
                    options = list(pageLength = 25, scrollX = TRUE))
    })
  })
}
