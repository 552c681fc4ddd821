# Step 3 of the app: the mapping of the export (which column is which, the
# date formats, how levels recode to the model's, the marker codes and the
# laboratory texts), loaded from or saved to a mapping file, with a preview
# of the tables as read_register() reads them.

mod_mapping_ui <- function(id) {
  ns <- shiny::NS(id)
  bslib::layout_columns(
    col_widths = c(5, 7),
    shiny::div(
      bslib::card(
        app_card_header("Mapping file"),
        shiny::p("A mapping file says once how an export is read; load last quarter's, or save this one for next time."),
        shiny::fileInput(ns("mapping_file"), "Load a mapping file (.json)",
                         accept = ".json"),
        shiny::uiOutput(ns("loaded")),
        shiny::downloadButton(ns("save"), "Save this mapping")),
      bslib::card(app_card_header("People columns"),
                  shiny::uiOutput(ns("people_columns"))),
      bslib::card(app_card_header("Measurement columns"),
                  shiny::uiOutput(ns("measurement_columns"))),
      bslib::card(app_card_header("Dates"), shiny::uiOutput(ns("dates"))),
      bslib::card(app_card_header("Levels of the model"),
                  shiny::uiOutput(ns("levels"))),
      bslib::card(app_card_header("Laboratory"),
                  shiny::uiOutput(ns("lab")))
    ),
    shiny::div(
      shiny::uiOutput(ns("status")),
      bslib::card(app_card_header("People as the register rules will see them"),
                  DT::DTOutput(ns("people_preview"))),
      bslib::card(app_card_header("Measurements as the register rules will see them"),
                  DT::DTOutput(ns("measurements_preview"))),
      bslib::card(app_card_header("Values that could not be read (each costs its row's value, not the person)"),
                  DT::DTOutput(ns("problems")))
    )
  )
}

# Returns a reactive: list(register, people, measurements, mapping, names)
# when the export reads, list(error = ...) when it does not, NULL before
# there is data and a model.
mod_mapping_server <- function(id, data, model, uploads) {
  shiny::moduleServer(id, function(input, output, session) {
    ns <- session$ns
    # The mapping the choices start from: the defaults, or a loaded file.
    base <- shiny::reactiveVal(register_mapping())
    load_note <- shiny::reactiveVal(NULL)
    shiny::observeEvent(input$mapping_file, {
      f <- input$mapping_file
      uploads(c(shiny::isolate(uploads()), f$datapath))
      got <- app_try(read_register_mapping(f$datapath))
      if (!is.null(got$error)) {
        load_note(app_alert(gsub(f$datapath, f$name, got$error, fixed = TRUE)))
        return()
      }
      base(got$value)
      load_note(app_alert(type = "success", "Loaded ", shiny::code(f$name),
                          ": the choices below are its."))
    })
    output$loaded <- shiny::renderUI({
      note <- load_note()
      if (is.null(note) || is.null(data())) return(note)
      gone <- rbind(people_guess(), measurement_guess())
      gone <- gone[gone$how == "missing", , drop = FALSE]
      if (!nrow(gone)) return(note)
      labels <- c(app_people_roles, app_measurement_roles)
      shiny::tagList(note, app_alert(type = "warning",
        "The mapping names columns these files do not have: ",
        paste(sprintf("\"%s\" (%s)", gone$wanted,
                      tolower(labels[gone$role])), collapse = ", "),
        ". Choose the right columns below."))
    })

    # The column of each role of a table of step 1: the mapping's where
    # the table has it, else a guess from the usual names of the role.
    guesses <- function(table, roles, given) {
      d <- data()
      if (is.null(d)) return(NULL)
      app_guess_columns(names(roles), names(d[[table]]), base()[[given]])
    }
    people_guess <- shiny::reactive(guesses("people", app_people_roles,
                                            "people_columns"))
    measurement_guess <- shiny::reactive(
      guesses("measurements", app_measurement_roles, "measurement_columns"))
    # One choice per role, each saying where its first value came from.
    select_columns <- function(table, prefix, roles, guess) {
      columns <- names(data()[[table]])
      file <- data()$names[[table]]
      lapply(seq_len(nrow(guess)), function(i) {
        r <- guess$role[i]
        how <- switch(guess$how[i],
          guess = shiny::helpText(class = "app-guess",
            "Guessed from the column's name: check it."),
          mapping = NULL,
          missing = app_alert(type = "warning", sprintf(
            "The mapping file names the column \"%s\" for this, but %s has no such column: choose one.",
            guess$wanted[i], file)),
          NULL)
        shiny::div(
          shiny::selectInput(ns(paste0(prefix, r)), roles[[r]],
                             c("(not in the file)" = "", columns),
                             selected = guess$column[i]),
          how)
      })
    }
    output$people_columns <- shiny::renderUI({
      if (is.null(data())) return(app_alert(type = "info", "Read the data in step 1 first."))
      select_columns("people", "p_", app_people_roles, people_guess())
    })
    output$measurement_columns <- shiny::renderUI({
      if (is.null(data())) return(NULL)
      select_columns("measurements", "m_", app_measurement_roles,
                     measurement_guess())
    })
    output$dates <- shiny::renderUI({
      b <- base()
      more <- setdiff(b$date_formats, app_date_formats)
      formats <- c(app_date_formats,
                   stats::setNames(more, app_format_example(more)))
      selected <- b$date_formats
      guess <- NULL
      d <- data()
      # An export without a mapping file: the formats its date columns
      # are written in, guessed from their values.
      if (is.null(load_note()) && !is.null(d)) {
        cols <- function(g, table, roles) {
          g <- g[g$role %in% roles & nzchar(g$column), , drop = FALSE]
          lapply(g$column, function(k) d[[table]][[k]])
        }
        guess <- app_guess_date_formats(c(
          cols(people_guess(), "people", c("first_positive", "birth_date",
                                           "arrival", "last_negative",
                                           "treatment_start")),
          cols(measurement_guess(), "measurements", "date")))
        if (length(guess$formats)) selected <- guess$formats
      }
      shiny::tagList(
        shiny::selectInput(ns("date_formats"),
                           "Full dates are written as (one or more; 2019-03-14 is always read)",
                           formats, selected = selected,
                           multiple = TRUE),
        if (!is.null(guess) && length(guess$formats)) shiny::helpText(
          class = "app-guess", "Guessed from the dates in the files: check it."),
        if (!is.null(guess) && length(guess$notes))
          app_alert(type = "warning", guess$notes),
        shiny::helpText("A date that fits none of them, or two of them as different days, is refused with its row. Arrival and last negative test may also be a year or a month and year."))
    })
    chosen_columns <- function(prefix, roles) {
      v <- vapply(names(roles), function(r) {
        x <- input[[paste0(prefix, r)]]
        if (is.null(x)) NA_character_ else x
      }, character(1))
      v[!is.na(v) & nzchar(v)]
    }
    people_columns <- shiny::reactive({
      shiny::req(!is.null(input$p_id))
      chosen_columns("p_", app_people_roles)
    })
    measurement_columns <- shiny::reactive({
      shiny::req(!is.null(input$m_id))
      chosen_columns("m_", app_measurement_roles)
    })
    # Texts of a categorical column that are neither levels of the model nor
    # texts meaning "unknown": one choice each of the level it stands for.
    unknown_levels <- shiny::reactive({
      d <- data()
      m <- model()
      shiny::req(d, m)
      pc <- people_columns()
      unknown <- tolower(base()$unknown_levels)
      out <- list()
      for (role in names(m$model$covariates)) {
        if (!role %in% names(pc)) next
        seen <- unique(stats::na.omit(trimws(as.character(d$people[[pc[[role]]]]))))
        seen <- seen[nzchar(seen) & !(tolower(seen) %in% unknown)]
        # The reader compares texts without regard to case: "m" is read
        # as "M" is, so only one of them is asked about.
        seen <- seen[!(tolower(seen) %in% tolower(m$model$covariates[[role]]))]
        mapped <- names(base()$levels[[role]])
        seen <- seen[seen %in% mapped | !(tolower(seen) %in% tolower(mapped))]
        seen <- sort(seen)
        out[[role]] <- seen[!duplicated(tolower(seen))]
      }
      out
    })
    output$levels <- shiny::renderUI({
      m <- model()
      if (is.null(m)) return(app_alert(type = "info", "Choose the model in step 2 first."))
      u <- unknown_levels()
      given <- base()$levels
      note <- shiny::helpText(sprintf(
        "Texts read as unknown (the person is then estimated over the levels): %s.",
        paste(dQuote(base()$unknown_levels, FALSE), collapse = ", ")))
      if (sum(lengths(u)) == 0) {
        return(shiny::tagList(shiny::p(
          "Every text of ", paste(names(m$model$covariates), collapse = ", "),
          " is a level of the model."), note))
      }
      shiny::tagList(
        shiny::p("These texts are not levels of the model. Say which level each one is; one left as it is costs its people."),
        lapply(names(u), function(role) {
          lapply(seq_along(u[[role]]), function(i) {
            was <- given[[role]]
            pick <- if (!is.null(was) && u[[role]][i] %in% names(was))
              was[[u[[role]][i]]] else ""
            guessed <- !nzchar(pick)
            if (guessed) pick <- app_guess_level(u[[role]][i],
                                                 m$model$covariates[[role]])
            shiny::div(
              shiny::selectInput(ns(sprintf("lv_%s_%d", role, i)),
                                 sprintf("%s \"%s\" is",
                                         app_people_roles[[role]], u[[role]][i]),
                                 c("(leave it)" = "", m$model$covariates[[role]]),
                                 selected = pick),
              if (guessed && nzchar(pick)) shiny::helpText(
                class = "app-guess", "Guessed from the text: check it."))
          })
        }),
        note)
    })
    # The export's unit texts the package's units stand for, guessed.
    unit_guess <- shiny::reactive({
      d <- data()
      mc <- measurement_columns()
      if (is.null(d) || !"unit" %in% names(mc)) return(character())
      app_guess_units(d$measurements[[mc[["unit"]]]], names(base()$units))
    })
    output$lab <- shiny::renderUI({
      d <- data()
      if (is.null(d)) return(NULL)
      b <- base()
      mc <- measurement_columns()
      if (!"marker" %in% names(mc) || !"value" %in% names(mc)) {
        return(shiny::tagList(
          app_alert(type = "info", "Choose the columns of the marker and of the result (Measurement columns) to choose the codes of CD4 counts and viral loads."),
          shiny::textInput(ns("below"), "Results that mean below the detection limit (comma separated)",
                           paste(b$below_limit_values, collapse = ", "))))
      }
      meas <- d$measurements
      codes <- sort(unique(stats::na.omit(trimws(meas[[mc[["marker"]]]]))))
      codes <- codes[nzchar(codes)]
      guess <- app_guess_codes(
        meas[[mc[["marker"]]]], meas[[mc[["value"]]]],
        if ("unit" %in% names(mc)) meas[[mc[["unit"]]]],
        given = list(cd4 = b$markers$cd4, vl = b$markers$vl))
      from_file <- length(intersect(c(b$markers$cd4, b$markers$vl), codes)) > 0
      # The codes of a marker beside CD4 and viral load: the base mapping's,
      # or those whose names look like it.
      pick_more <- function(marker, pattern) {
        given <- intersect(b$markers[[marker]], codes)
        if (length(given)) return(given)
        codes[grepl(pattern, codes, ignore.case = TRUE)]
      }
      shiny::tagList(
        shiny::selectizeInput(ns("cd4_codes"), "Codes of a CD4 count (cells per microlitre)",
                              codes, selected = guess$cd4,
                              multiple = TRUE),
        shiny::selectizeInput(ns("vl_codes"), "Codes of a viral load (copies per millilitre)",
                              codes, selected = guess$vl,
                              multiple = TRUE),
        # The other codes are other tests: their rows are left out and
        # counted, not refused one by one.
        shiny::selectizeInput(ns("ignore_codes"),
                              "Codes of other tests, left out (their rows are counted)",
                              codes, multiple = TRUE,
                              selected = if (from_file) intersect(b$markers$ignore, codes)
                                         else setdiff(codes, c(guess$cd4, guess$vl))),
        if (!from_file && length(c(guess$cd4, guess$vl))) shiny::helpText(
          class = "app-guess",
          "Guessed from the codes' names, values and units: check them."),
        if (length(unit_guess())) shiny::helpText(class = "app-guess", sprintf(
          "Units guessed from their texts: %s. Check them.",
          paste(sprintf("\"%s\" is %s", names(unit_guess()), unit_guess()),
                collapse = "; "))),
        if (length(guess$notes)) app_alert(type = "warning",
          shiny::strong("Not guessed: "),
          shiny::tags$ul(lapply(guess$notes, shiny::tags$li))),
        # Markers beside CD4 and viral load, for a marker model
        # (estimate_marker_infections()); left empty, their rows are not read.
        shiny::selectizeInput(ns("odn_codes"),
                              "Codes of a recency assay result (LAg-avidity ODn), if any",
                              codes, selected = pick_more("odn", "^lag|odn|avidity"),
                              multiple = TRUE),
        shiny::selectizeInput(ns("ambiguity_codes"),
                              "Codes of a sequence's ambiguous calls, if any",
                              codes, selected = pick_more("ambiguity", "^amb"),
                              multiple = TRUE),
        shiny::radioButtons(ns("ambiguity_unit"), "Ambiguity is given as",
                            c("percent (0.4 is 0.4%)" = "percent",
                              "fraction (0.004 is 0.4%)" = "fraction"),
                            selected = b$default_units$ambiguity %||% "percent",
                            inline = TRUE),
        shiny::textInput(ns("below"),
                         "Results that mean below the detection limit (comma separated; \"<50\" and the like are always read)",
                         paste(b$below_limit_values, collapse = ", ")),
        shiny::selectInput(ns("decimal"), "Decimal mark of the numbers",
                           c("detect from the values" = "", "point, 4.5" = ".",
                             "comma, 4,5" = ","),
                           selected = b$decimal_mark %||% ""))
    })
    mapping <- shiny::reactive({
      b <- base()
      shiny::req(data(), model())
      u <- unknown_levels()
      levels <- b$levels
      for (role in names(u)) {
        to <- vapply(seq_along(u[[role]]), function(i) {
          x <- input[[sprintf("lv_%s_%d", role, i)]]
          if (is.null(x)) "" else x
        }, character(1))
        keep <- levels[[role]]
        keep <- keep[!(names(keep) %in% u[[role]])]
        levels[[role]] <- c(keep, stats::setNames(to[nzchar(to)],
                                                  u[[role]][nzchar(to)]))
      }
      levels <- levels[lengths(levels) > 0]
      decimal <- input$decimal
      below <- trimws(strsplit(input$below %||% "", ",")[[1]])
      # What is still to choose is a prompt, not the reader's error.
      todo <- app_missing_choices(people_columns(), measurement_columns(),
                                  input$cd4_codes, input$vl_codes)
      if (length(todo)) return(list(value = NULL, error = todo, prompt = TRUE))
      app_try(register_mapping(
        people_columns = people_columns(),
        measurement_columns = measurement_columns(),
        date_formats = if (length(input$date_formats)) input$date_formats
                       else "%Y-%m-%d",
        partial_date_formats = b$partial_date_formats, levels = levels,
        unknown_levels = b$unknown_levels,
        # A marker without codes keeps the reader's default code, which
        # an export without that marker does not have; the markers beside
        # CD4 and viral load are read only when they have codes.
        markers = c(list(cd4 = if (length(input$cd4_codes)) input$cd4_codes else "cd4",
                         vl = if (length(input$vl_codes)) input$vl_codes else "vl"),
                    if (length(input$odn_codes))
                      list(odn = input$odn_codes),
                    if (length(input$ambiguity_codes))
                      list(ambiguity = input$ambiguity_codes),
                    list(ignore = setdiff(input$ignore_codes,
                                          c(input$cd4_codes, input$vl_codes,
                                            input$odn_codes,
                                            input$ambiguity_codes)))),
        units = c(b$units, unit_guess()),
        default_units = c(b$default_units[c("cd4", "vl")],
                          if (length(input$ambiguity_codes))
                            list(ambiguity = input$ambiguity_unit %||%
                                   "percent")),
        below_limit_values = below[nzchar(below)],
        missing_values = b$missing_values, flag_values = b$flag_values,
        delimiter = b$delimiter, encoding = b$encoding,
        decimal_mark = if (is.null(decimal) || !nzchar(decimal)) NULL else decimal,
        grouping_mark = b$grouping_mark, sheets = b$sheets))
    })
    output$save <- shiny::downloadHandler("mapping.json", function(file) {
      mp <- mapping()
      if (!is.null(mp$error)) {
        shiny::showNotification(mp$error, type = "error")
        stop(mp$error, call. = FALSE)
      }
      write_register_mapping(mp$value, file)
    }, contentType = "application/json")
    mapped <- shiny::reactive({
      d <- data()
      if (is.null(d) || is.null(model())) return(NULL)
      mp <- mapping()
      if (!is.null(mp$error)) return(list(error = mp$error,
                                          prompt = isTRUE(mp$prompt)))
      got <- app_try(app_read_register(d$people_input, d$measurements_input,
                                       mp$value, d$names))
      if (!is.null(got$error)) return(list(error = got$error))
      reg <- got$value
      list(register = reg, people = reg$people,
           measurements = reg$measurements, mapping = mp$value,
           names = d$names)
    })
    output$status <- shiny::renderUI({
      if (is.null(data()) || is.null(model())) {
        return(app_alert(type = "info", "Read the data (step 1) and choose the model (step 2) first."))
      }
      mp <- mapped()
      if (is.null(mp)) return(NULL)
      if (!is.null(mp$error)) {
        return(app_alert(type = if (isTRUE(mp$prompt)) "info" else "danger",
                         mp$error))
      }
      reg <- mp$register
      n_bad <- nrow(reg$problems)
      app_alert(type = if (n_bad > 0) "warning" else "success", sprintf(
        "Read %d people and %d measurements%s; %s; %d duplicate rows are used once. Look at the previews, then go on to ",
        nrow(reg$people), nrow(reg$measurements),
        if (!is.null(reg$ignored) && nrow(reg$ignored) > 0)
          sprintf(" (%d rows of other tests left out)", sum(reg$ignored$rows)) else "",
        if (n_bad > 0) sprintf("%d values could not be read (listed below, and in the Downloads step)", n_bad)
        else "every value could be read",
        sum(reg$duplicates$rows)), shiny::strong("4. Check"), ".")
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
    output$problems <- DT::renderDT({
      mp <- mapped()
      shiny::validate(shiny::need(!is.null(mp) && is.null(mp$error),
                                  "Nothing mapped yet."))
      pr <- app_unread_values(mp$register, mp$names)
      shiny::validate(shiny::need(nrow(pr) > 0, "Every value could be read."))
      app_table(pr, page_length = 5)
    })
    # The choices exist before the person opens this step, so that the
    # example register runs with the columns as named.
    for (o in c("people_columns", "measurement_columns", "dates", "levels",
                "lab")) {
      shiny::outputOptions(output, o, suspendWhenHidden = FALSE)
    }
    mapped
  })
}
