# Step 2 of the app: the model, bundled or from an uploaded model file,
# shown as its description, the hash of its file and a table of its terms.

mod_model_ui <- function(id) {
  ns <- shiny::NS(id)
  app_source_page(
    ns, "Which model",
    c("The bundled example model (made up: for trying the app only)" = "example",
      "A model file (.json) from a colleague" = "upload"),
    shiny::fileInput(ns("file"), "Model file", accept = ".json"),
    list("The model" = shiny::verbatimTextOutput(ns("summary")),
         "Its terms and coefficients" = DT::DTOutput(ns("terms"))))
}

# Returns a reactive: list(model, file, name, hash) or NULL.
mod_model_server <- function(id, uploads) {
  shiny::moduleServer(id, function(input, output, session) {
    chosen <- shiny::reactive({
      if (identical(input$source, "example")) {
        file <- system.file("extdata", "example_model.json",
                            package = "zentrovaKit")
        name <- "example_model.json (bundled)"
      } else {
        shiny::req(input$file)
        uploads(c(shiny::isolate(uploads()), input$file$datapath))
        file <- input$file$datapath
        name <- input$file$name
      }
      got <- app_try(read_infection_model(file))
      if (!is.null(got$error)) {
        # The upload's temporary name means nothing to the person.
        got$error <- gsub(file, name, got$error, fixed = TRUE)
        return(list(error = got$error))
      }
      list(model = got$value, file = file, name = name,
           hash = app_model_hash(got$value), warnings = got$warnings)
    })
    model <- shiny::reactive({
      m <- chosen()
      if (is.null(m$error)) m else NULL
    })
    output$status <- shiny::renderUI({
      if (identical(input$source, "upload") && is.null(input$file)) {
        return(app_alert(type = "info", "No model file yet: choose one on ",
                         "the left."))
      }
      m <- chosen()
      if (!is.null(m$error)) return(app_alert(m$error))
      shiny::tagList(
        app_alert(type = "success", "Model ", shiny::code(m$name),
                  " read (model identity ", shiny::code(m$hash), ", as in the estimates files and the report). Go on to ",
                  shiny::strong("3. Columns"), "."),
        lapply(m$warnings, function(w) app_alert(type = "warning", w)))
    })
    output$summary <- shiny::renderPrint({
      m <- model()
      shiny::validate(shiny::need(!is.null(m), "No model read yet."))
      print(m$model)
    })
    output$terms <- DT::renderDT({
      m <- model()
      shiny::validate(shiny::need(!is.null(m), "No model read yet."))
      terms <- app_model_terms(m$model)
      for (k in c("cd4", "viral_load", "survival")) terms[[k]] <- signif(terms[[k]], 4)
      app_table(terms, filter = "none", page_length = 50,
                labels = c(term = "Term", cd4 = "CD4 (square root of cells/uL)",
                           viral_load = "Viral load (log10 copies/mL)",
                           survival = "Time to diagnosis"))
    })
    model
  })
}
