# Step 3 of the app: which column is which, the date formats, how levels
# recode to the model's, the marker codes and the laboratory tokens, with a
# preview of the tables as the register rules will see them.

mod_mapping_ui <- function(id) {
  ns <- shiny::NS(id)
  bslib::layout_columns(
    col_widths = c(5, 7),
    shiny::div(
      shiny::uiOutput(ns("status")),
      bslib::card(bslib::card_header("People columns"),
                  shiny::uiOutput(ns("people_columns"))),
      bslib::card(bslib::card_header("Measurement columns"),
                  shiny::uiOutput(ns("measurement_columns"))),
      bslib::card(bslib::card_header("Levels of the model"),
                  shiny::uiOutput(ns("levels"))),
      bslib::card(bslib::card_header("Laboratory"),
                  shiny::uiOutput(ns("lab")))
    ),
    shiny::div(
      bslib::card(bslib::card_header("People as the rules will see them"),
                  DT::DTOutput(ns("people_preview"))),
      bslib::card(bslib::card_header("Measurements as the rules will see them"),
                  DT::DTOutput(ns("measurements_preview")))
    )
  )
}

# Returns a reactive: list(people, measurements, rules, mapping) when the
# mapping gives the required columns, list(error = ...) when it cannot be
# applied, NULL before there is data and a model.
mod_mapping_server <- function(id, data, model) {
  shiny::moduleServer(id, function(input, output, session) {
    ns <- session$ns
    defaults <- shiny::reactive({
      d <- data()
      shiny::req(d)
      app_default_mapping(d$people, d$measurements)
    })
    column_inputs <- function(prefix, roles, columns, chosen, fmt_id, fmt) {
      shiny::tagList(
        lapply(names(roles), function(r) {
          shiny::selectInput(ns(paste0(prefix, r)), roles[[r]],
                             c("(not in the file)" = "", columns),
                             selected = if (r %in% names(chosen))
                               chosen[[r]] else "")
        }),
        shiny::selectInput(ns(fmt_id), "Dates written as", app_date_formats,
                           selected = fmt))
    }
    output$people_columns <- shiny::renderUI({
      d <- data()
      if (is.null(d)) return(app_alert(type = "info", "Read the data in step 1 first."))
      column_inputs("p_", app_people_roles, names(d$people),
                    defaults()$people_columns, "people_date_format",
                    defaults()$people_date_format)
    })
    output$measurement_columns <- shiny::renderUI({
      d <- data()
      if (is.null(d)) return(NULL)
      column_inputs("m_", app_measurement_roles, names(d$measurements),
                    defaults()$measurement_columns,
                    "measurement_date_format",
                    defaults()$measurement_date_format)
    })
    chosen_columns <- function(prefix, roles) {
      v <- vapply(names(roles), function(r) {
        x <- input[[paste0(prefix, r)]]
        if (is.null(x)) NA_character_ else x
      }, character(1))
      v[!is.na(v) & nzchar(v)]
    }
    people_columns <- shiny::reactive({
      shiny::req(input$p_id)
      chosen_columns("p_", app_people_roles)
    })
    measurement_columns <- shiny::reactive({
      shiny::req(input$m_id)
      chosen_columns("m_", app_measurement_roles)
    })
    # Values of a categorical column that are not levels of the model: one
    # choice each of the model level it stands for.
    unknown_levels <- shiny::reactive({
      d <- data()
      m <- model()
      shiny::req(d, m)
      pc <- people_columns()
      out <- list()
      for (role in names(m$model$covariates)) {
        if (!role %in% names(pc)) next
        seen <- unique(stats::na.omit(as.character(d$people[[pc[[role]]]])))
        out[[role]] <- sort(setdiff(seen, m$model$covariates[[role]]))
      }
      out
    })
    output$levels <- shiny::renderUI({
      m <- model()
      if (is.null(m)) return(app_alert(type = "info", "Choose the model in step 2 first."))
      u <- unknown_levels()
      if (sum(lengths(u)) == 0) {
        return(shiny::p("Every value of ",
                        paste(names(m$model$covariates), collapse = ", "),
                        " is a level of the model."))
      }
      shiny::tagList(
        shiny::p("These values are not levels of the model. Say which level each one is; one left as it is refuses its people."),
        lapply(names(u), function(role) {
          lapply(seq_along(u[[role]]), function(i) {
            shiny::selectInput(ns(sprintf("lv_%s_%d", role, i)),
                               sprintf("%s \"%s\" is", role, u[[role]][i]),
                               c("(leave it: refused)" = "",
                                 m$model$covariates[[role]]))
          })
        }))
    })
    output$lab <- shiny::renderUI({
      d <- data()
      if (is.null(d)) return(NULL)
      mc <- measurement_columns()
      codes <- if ("marker" %in% names(mc)) {
        sort(unique(stats::na.omit(d$measurements[[mc[["marker"]]]])))
      } else character()
      guess <- function(pattern, fallback) {
        hit <- codes[grepl(pattern, codes, ignore.case = TRUE)]
        if (length(hit)) hit[1] else fallback
      }
      shiny::tagList(
        shiny::selectInput(ns("cd4_code"), "Code of a CD4 count", codes,
                           selected = guess("cd4", codes[1])),
        shiny::selectInput(ns("vl_code"), "Code of a viral load", codes,
                           selected = guess("^vl|viral|rna",
                                            codes[min(2, length(codes))])),
        shiny::textInput(ns("tokens"),
                         "Results that mean below the detection limit (comma separated)",
                         paste(defaults()$below_limit_tokens, collapse = ", ")),
        shiny::numericInput(ns("vl_limit"),
                            "Detection limit where a row gives none (copies/mL)",
                            defaults()$vl_detection_limit, min = 1))
    })
    mapping <- shiny::reactive({
      m <- model()
      shiny::req(data(), m)
      u <- unknown_levels()
      levels <- lapply(stats::setNames(names(u), names(u)), function(role) {
        to <- vapply(seq_along(u[[role]]), function(i) {
          x <- input[[sprintf("lv_%s_%d", role, i)]]
          if (is.null(x)) "" else x
        }, character(1))
        stats::setNames(to[nzchar(to)], u[[role]][nzchar(to)])
      })
      list(people_columns = people_columns(),
           measurement_columns = measurement_columns(),
           people_date_format = input$people_date_format,
           measurement_date_format = input$measurement_date_format,
           levels = levels,
           markers = c(cd4 = input$cd4_code %||% "cd4",
                       vl = input$vl_code %||% "vl"),
           below_limit_tokens = trimws(strsplit(input$tokens %||% "",
                                                ",")[[1]]),
           vl_detection_limit = input$vl_limit %||% 50)
    })
    mapped <- shiny::reactive({
      d <- data()
      if (is.null(d) || is.null(model())) return(NULL)
      mp <- mapping()
      missing <- c(setdiff(c("id", "first_positive"), names(mp$people_columns)),
                   setdiff(c("id", "date", "marker", "value"),
                           names(mp$measurement_columns)))
      if (!any(c("birth_date", "age") %in% names(mp$people_columns))) {
        missing <- c(missing, "birth_date or age")
      }
      if (length(missing)) {
        return(list(error = paste0("Choose the columns of: ",
                                   paste(unique(missing), collapse = ", "),
                                   ".")))
      }
      if (identical(mp$markers[["cd4"]], mp$markers[["vl"]])) {
        return(list(error = "The codes of a CD4 count and of a viral load must differ."))
      }
      got <- app_try(app_apply_mapping(d$people, d$measurements, mp))
      if (!is.null(got$error)) return(list(error = got$error))
      c(got$value, list(rules = list(markers = mp$markers,
                                     vl_detection_limit = mp$vl_detection_limit),
                        mapping = mp, names = d$names))
    })
    output$status <- shiny::renderUI({
      if (is.null(data()) || is.null(model())) {
        return(app_alert(type = "info", "Read the data (step 1) and choose the model (step 2) first."))
      }
      mp <- mapped()
      if (is.null(mp)) return(NULL)
      if (!is.null(mp$error)) return(app_alert(mp$error))
      app_alert(type = "success", "The columns are mapped. Look at the ",
                "previews, then go on to ", shiny::strong("4. Check"), ".")
    })
    preview <- function(which) {
      DT::renderDT({
        mp <- mapped()
        shiny::validate(shiny::need(!is.null(mp) && is.null(mp$error),
                                    "Nothing mapped yet."))
        app_table(utils::head(mp[[which]], 50), filter = "none",
                  page_length = 5)
      })
    }
    output$people_preview <- preview("people")
    output$measurements_preview <- preview("measurements")
    # The choices exist before the person opens this step, so that the
    # example register runs with the columns guessed.
    for (o in c("people_columns", "measurement_columns", "levels", "lab")) {
      shiny::outputOptions(output, o, suspendWhenHidden = FALSE)
    }
    mapped
  })
}

`%||%` <- function(a, b) if (is.null(a)) b else a
