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
      bslib::card(bslib::card_header(header), cards[[header]])
    })
  )
}

# A message on the page: what went wrong (or is still missing), in a
# Bootstrap alert.
app_alert <- function(..., type = c("danger", "warning", "info", "success")) {
  type <- match.arg(type)
  shiny::div(class = paste0("alert alert-", type), role = "alert", ...)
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
    return(list(value = NULL, error = value$message,
                warnings = unique(warnings)))
  }
  list(value = value, error = NULL, warnings = unique(warnings))
}

# A small DT table with the package's defaults: sortable, filterable, one
# row selectable.
app_table <- function(frame, filter = "top", page_length = 10,
                      selection = "none") {
  DT::datatable(frame, rownames = FALSE, filter = filter,
                selection = selection,
                options = list(pageLength = page_length, scrollX = TRUE))
}
