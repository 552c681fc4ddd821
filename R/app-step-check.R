# Step 4 of the app: the register rules applied before anything runs, as a
# table of rules and the people refused with their reasons.

mod_check_ui <- function(id) {
  ns <- shiny::NS(id)
  shiny::div(
    shiny::p("The register rules are applied to every person before any estimate: measurements that cannot be used are left out and counted, and a person whose data break a rule is refused with the reason."),
    shiny::actionButton(ns("check"), "Check the register",
                        class = "btn-primary"),
    shiny::br(), shiny::br(),
    shiny::uiOutput(ns("status")),
    bslib::card(app_card_header("Rules that touched the register"),
                DT::DTOutput(ns("rules"))),
    bslib::card(app_card_header("People refused, with the reasons"),
                DT::DTOutput(ns("refused")))
  )
}

# Returns a reactive: list(check, mapped) for the mapping checked, NULL
# before a check or after the mapping changed.
mod_check_server <- function(id, mapped, model) {
  shiny::moduleServer(id, function(input, output, session) {
    result <- shiny::reactiveVal(NULL)
    # A check belongs to the tables and the model it was made on.
    shiny::observeEvent(list(mapped(), model()), result(NULL),
                        ignoreNULL = FALSE)
    shiny::observeEvent(input$check, {
      mp <- mapped()
      m <- model()
      if (is.null(mp) || !is.null(mp$error) || is.null(m)) {
        result(list(error = "Read the data, choose the model and map the columns (steps 1 to 3) first."))
        return()
      }
      # The rules only: the Run step builds each person's model inputs
      # chunk by chunk, so building them here too would be work thrown away.
      got <- app_try(check_register(mp$register, NULL, m$model))
      if (!is.null(got$error)) {
        result(list(error = got$error))
        return()
      }
      check <- got$value
      result(list(report = check$report, unmatched = check$unmatched,
                  rules = check$rules,
                  warnings = got$warnings,
                  mapped = mp))
    })
    output$status <- shiny::renderUI({
      r <- result()
      if (is.null(r)) {
        return(app_alert(type = "info", "Not checked yet: press the button."))
      }
      if (!is.null(r$error)) return(app_alert(r$error))
      # A person with doubtful values can be estimated too.
      ok <- sum(!startsWith(r$report$status, "error"))
      n <- nrow(r$report)
      shiny::tagList(
        app_alert(type = if (ok == 0) "danger" else if (ok < n) "warning" else "success",
                  sprintf("%d of %d people can be estimated; %d %s refused%s.",
                          ok, n, n - ok,
                          if (n - ok == 1) "is" else "are",
                          if (ok < n) " (see below; the Downloads step gives them as a file)" else ""),
                  if (ok > 0) shiny::tagList(" Go on to ", shiny::strong("5. Run"), ".")),
        lapply(r$warnings, function(w) app_alert(type = "warning", w)))
    })
    output$rules <- DT::renderDT({
      r <- result()
      shiny::validate(shiny::need(!is.null(r) && is.null(r$error),
                                  "Not checked yet."))
      app_table(r$rules, filter = "none",
                labels = c(rule = "Rule", rows = "Measurements", people = "People",
                           example_ids = "For example"))
    })
    output$refused <- DT::renderDT({
      r <- result()
      shiny::validate(shiny::need(!is.null(r) && is.null(r$error),
                                  "Not checked yet."))
      bad <- r$report[r$report$status != "ok", c("id", "status", "message"),
                      drop = FALSE]
      bad$status <- ifelse(startsWith(bad$status, "error"), "refused",
                           "estimated, with a doubt")
      shiny::validate(shiny::need(nrow(bad) > 0, "No person is refused."))
      app_table(bad, fill = TRUE)
    })
    shiny::reactive({
      r <- result()
      if (is.null(r) || !is.null(r$error)) NULL else r
    })
  })
}
