# The pieces every step of the app builds its page from: the page of a step
# with a source to choose, messages, tables, and the evaluation that turns
# an R error into a message on the page. The steps use these and nothing
# of each other, so that the app's files call one way only.

# The page of a step whose input is bundled with the package or uploaded: a
# sidebar choosing between the two (`choices` names "example" and
# "upload"; `upload` the inputs shown only for an upload), the step's status
# line, then one card per element of `cards`, under its name.
app_source_page <- function(ns, label, choices, upload, cards) {
  bslib::layout_sidebar(
    sidebar = bslib::sidebar(
      width = 360,
      shiny::radioButtons(ns("source"), label, choices, selected = "example"),
      shiny::conditionalPanel(
        sprintf("input['%s'] == 'upload'", ns("source")), upload)),
    shiny::uiOutput(ns("status")),
    lapply(names(cards), function(header) {
      bslib::card(app_card_header(header), cards[[header]])
    })
  )
}

# A message on the page: what went wrong (or is still missing), in a
# Bootstrap alert whose colour says the news: red for what stops the work,
# yellow for what costs something, blue for what is still to do, green for
# what went well. Texts are put in plain words (app_plain()).
app_alert <- function(..., type = c("danger", "warning", "info", "success")) {
  type <- match.arg(type)
  parts <- lapply(list(...), function(x) if (is.character(x)) app_plain(x) else x)
  shiny::div(class = paste0("alert alert-", type), role = "alert", parts)
}

# A message of the package's R functions in the words of the page: no R
# function names or help references, dates formats as examples
# ("14/03/2019", not "%d/%m/%Y"), the roles by their names.
app_plain <- function(x) {
  if (!length(x)) return(x)
  x <- gsub("(^|: )[A-Za-z_.][A-Za-z0-9_.]*\\(\\): ", "\\1", x)
  x <- gsub("\\s*\\(see [^)]*(\\?|\\$|\\(\\))[^)]*\\)", "", x)
  x <- gsub(",? ?see \\?[A-Za-z_.]+", "", x)
  x <- app_format_example(x)
  words <- c(first_positive = "first positive test",
             birth_date = "birth date", last_negative = "last negative test",
             treatment_start = "treatment start",
             infection_date_true = "true infection date",
             below_limit = "below-limit flag",
             detection_limit = "detection limit",
             people_columns = "people columns",
             measurement_columns = "measurement columns")
  for (k in names(words)) {
    x <- gsub(paste0("(^|[^A-Za-z0-9_\"])", k, "($|[^A-Za-z0-9_\"])"),
              paste0("\\1", words[[k]], "\\2"), x)
  }
  x
}
# Evaluates `expr`; an error becomes list(error = message), so that every
# failure can be shown on the page and the session goes on. Warnings are
# collected in `warnings`.
app_try <- function(expr) {
  warnings <- character()
  value <- tryCatch(
    withCallingHandlers(expr, warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    }),
    error = function(e) structure(list(message = conditionMessage(e)),
                                  class = "app_failure"))
  if (inherits(value, "app_failure")) {
    return(list(value = NULL, error = app_plain(value$message),
                warnings = app_plain(unique(warnings))))
  }
  list(value = value, error = NULL, warnings = app_plain(unique(warnings)))
}

# A DT table with the package's defaults: sortable, filterable (each
# filter box labelled by its column, for a screen reader), one row
# selectable, numbers rounded as `digits` says, columns shown by their labels (`labels`, named by column;
# others as they are) and texts in plain words. `fill` lets the table use
# the window's height rather than a fixed number of rows.
app_table <- function(frame, filter = "top", page_length = 10,
                      selection = "none", labels = app_column_labels,
                      fill = FALSE, digits = NULL) {
  frame <- as.data.frame(frame)
  # Numbers rounded for the eye (`digits`, named by column).
  for (k in intersect(names(digits), names(frame))) {
    frame[[k]] <- round(frame[[k]], digits[[k]])
  }
  for (k in names(frame)) {
    if (is.character(frame[[k]])) frame[[k]] <- app_plain(frame[[k]])
  }
  shown <- ifelse(names(frame) %in% names(labels),
                  unname(labels[names(frame)]), names(frame))
  options <- list(pageLength = page_length, scrollX = TRUE,
                  autoWidth = FALSE,
                  initComplete = DT::JS(
                    "function(settings) {",
                    "  var api = this.api();",
                    "  $(api.table().container()).find('thead tr:last-child td, thead tr:last-child th').each(function(i) {",
                    "    var head = $(api.column(i).header()).text();",
                    "    $(this).find('input, select').attr('aria-label', 'Filter by ' + head);",
                    "  });",
                    "}"))
  if (fill) {
    options$scrollY <- "calc(100vh - 330px)"
    options$scrollCollapse <- TRUE
    options$pageLength <- max(page_length, 50)
  }
  DT::datatable(frame, rownames = FALSE, filter = filter, colnames = shown,
                selection = selection, options = options)
}

# Labels, with units, of the columns the app's tables show.
app_column_labels <- c(
  id = "Person id", first_positive = "First positive test",
  infection_date = "Estimated infection date",
  infection_earliest = "Infected at the earliest",
  infection_latest = "Infected at the latest",
  prob_before_arrival = "Probability infected before arrival",
  median = "Years from infection to first positive test (median)",
  interval_lower = "Interval from (years)",
  interval_upper = "Interval to (years)",
  mode = "Most likely (years)", mean = "Mean (years)",
  sd = "Standard deviation (years)",
  level = "Probability of the interval",
  n_cd4 = "CD4 counts used", n_vl = "Viral loads used",
  lower_limit = "Shortest possible time (years)",
  upper_limit = "Longest possible time (years)",
  upper_limit_reason = "What sets the longest time",
  status = "Status", message = "Why",
  w_true = "True years from infection (simulated)",
  infection_date_true = "True infection date (simulated)",
  birth_date = "Birth date", age = "Age (years)", gender = "Gender",
  region = "Region of origin", transmission = "Transmission group",
  arrival = "Arrival", last_negative = "Last negative test",
  treatment_start = "Start of treatment", date = "Date",
  marker = "Marker", unit = "Unit", below_limit = "Below the detection limit",
  detection_limit = "Detection limit (copies/mL)",
  rule = "Rule", rows = "Rows", people = "People",
  example_ids = "For example",
  table = "File", row = "Row in the file", column = "Column",
  value = "Value", reason = "Why it could not be read")

# The labels of the expected-infections and migrants tables, whose numbers
# count people.
app_count_labels <- c(
  group = "Group", period = "Period of infection", start = "From",
  end = "To (not included)",
  expected = "Expected infections (people)",
  sd = "Standard deviation (people)",
  diagnosed = "Diagnosed in the period (people)",
  migrants = "People with an arrival date",
  lower = "95% interval from (people)", upper = "95% interval to (people)",
  share = "Share infected after arrival",
  share_lower = "Share, 95% interval from",
  share_upper = "Share, 95% interval to")

# A card's header as a heading of the third level, under the step's own.
app_card_header <- function(title) {
  bslib::card_header(shiny::tags$h3(class = "zk-card-title", title))
}

# The page's own behaviour and style (inst/app): the warning before a page
# with estimates is left, a too large file named at once, the menu that
# closes, the layout of a narrow screen; the upload limit, for the page's
# check of a file's size before it is sent.
app_page_assets <- function(max_upload_mb) {
  dir <- system.file("app", package = "zentrovaKit")
  shiny::tagList(
    shiny::tags$head(
      shiny::includeScript(file.path(dir, "zentrovaKit.js")),
      shiny::includeCSS(file.path(dir, "zentrovaKit.css"))),
    shiny::tags$div(id = "zk-limits", hidden = NA,
                    `data-max-bytes` = format(max_upload_mb * 1024^2,
                                              scientific = FALSE)))
}
