# Step 1 of the app: the people and measurement tables, uploaded (CSV or
# Excel) or the bundled example register, with a preview of each.

mod_data_ui <- function(id, max_upload_mb) {
  ns <- shiny::NS(id)
  tables <- c(".csv", ".tsv", ".txt", ".xlsx", ".xls")
  app_source_page(
    ns, "Where the register comes from",
    c("The bundled example register (300 made-up people)" = "example",
      "My own files" = "upload"),
    shiny::tagList(
      shiny::fileInput(ns("people"), "People: one row per person",
                       accept = tables),
      shiny::fileInput(ns("measurements"),
                       "Measurements: one row per CD4 count or viral load",
                       accept = tables),
      shiny::helpText(sprintf(
        "CSV (comma, semicolon or tab separated, UTF-8) or Excel, up to %s MB each. The files are read as data only.",
        format(max_upload_mb)))),
    list("People (first rows)" = DT::DTOutput(ns("people_preview")),
         "Measurements (first rows)" = DT::DTOutput(ns("measurements_preview"))))
}

# Returns a reactive when both tables are there, NULL otherwise: the
# tables as read (people, measurements), what the reader is to read
# (people_input, measurements_input: the uploads' paths or data frames),
# the source and the files' names; `uploads` collects the uploaded files'
# paths so that the session can remove them.
mod_data_server <- function(id, uploads, max_upload_mb = 50) {
  shiny::moduleServer(id, function(input, output, session) {
    # A file over the limit, named by the page before it is sent: its
    # message stays until another file of that kind is chosen.
    too_big <- shiny::reactiveValues(people = NULL, measurements = NULL)
    for (k in c("people", "measurements")) local({
      kind <- k
      shiny::observeEvent(input[[paste0(kind, "_too_big")]], {
        f <- input[[paste0(kind, "_too_big")]]
        too_big[[kind]] <- sprintf(
          "The %s file \"%s\" is %.1f MB; the app takes files up to %s MB. Split it (for example by year of diagnosis), or ask for the app to be started with a larger max_upload_mb.",
          kind, f$name, f$bytes / 1024^2, format(max_upload_mb))
      })
      shiny::observeEvent(input[[kind]], too_big[[kind]] <- NULL)
    })
    read_one <- function(file, label) {
      if (is.null(file)) return(NULL)
      uploads(c(shiny::isolate(uploads()), file$datapath))
      app_try(app_read_table(file$datapath, label, file$name))
    }
    people_file <- shiny::reactive(read_one(input$people, "people file"))
    meas_file <- shiny::reactive(read_one(input$measurements,
                                          "measurements file"))
    tables <- shiny::reactive({
      if (identical(input$source, "example")) {
        p <- zentrovaKit::example_people
        m <- zentrovaKit::example_measurements
        return(list(people = p, measurements = m, people_input = p,
                    measurements_input = m, source = "example",
                    names = c(people = "example_people",
                              measurements = "example_measurements")))
      }
      p <- people_file()
      m <- meas_file()
      if (is.null(p) || is.null(m) || !is.null(p$error) || !is.null(m$error)) {
        return(NULL)
      }
      # The reader reads the files again with the mapping's settings (its
      # delimiter, encoding, sheets); these tables give the columns.
      list(people = p$value, measurements = m$value,
           people_input = input$people$datapath,
           measurements_input = input$measurements$datapath,
           source = "upload",
           names = c(people = input$people$name,
                     measurements = input$measurements$name))
    })
    output$status <- shiny::renderUI({
      if (identical(input$source, "example")) {
        return(app_alert(type = "info",
          "The example register: 300 made-up people simulated from the ",
          "example model, with their true infection dates. Go on to ",
          shiny::strong("2. Model"), "."))
      }
      msgs <- list()
      for (f in list(list(people_file(), "people"),
                     list(meas_file(), "measurements"))) {
        if (!is.null(too_big[[f[[2]]]])) {
          msgs[[length(msgs) + 1L]] <- app_alert(too_big[[f[[2]]]])
        } else if (is.null(f[[1]])) {
          msgs[[length(msgs) + 1L]] <- app_alert(type = "info",
            "No ", f[[2]], " file yet: choose one on the left.")
        } else if (!is.null(f[[1]]$error)) {
          msgs[[length(msgs) + 1L]] <- app_alert(f[[1]]$error)
        }
      }
      t <- tables()
      if (!is.null(t)) {
        msgs[[length(msgs) + 1L]] <- app_alert(type = "success",
          sprintf("Read %d rows of people (%d columns) and %d rows of measurements (%d columns). Go on to ",
                  nrow(t$people), ncol(t$people), nrow(t$measurements),
                  ncol(t$measurements)), shiny::strong("2. Model"), ".")
      }
      shiny::tagList(msgs)
    })
    preview <- function(which) {
      DT::renderDT({
        t <- tables()
        shiny::validate(shiny::need(!is.null(t), "Nothing read yet."))
        app_table(utils::head(t[[which]], 50), filter = "none",
                  page_length = 5, labels = character())
      })
    }
    output$people_preview <- preview("people")
    output$measurements_preview <- preview("measurements")
    tables
  })
}
