# The report of a run as one self-contained HTML file: the settings, the
# model's description and hash, the register rules, the cohort figures
# (embedded PNG) and tables. Written by the app and the command line.

# `run`: list(estimates, people, done, total, cancelled, level, seconds,
# and optionally problems, the values the reader could not read);
# `settings`: a named list of what was chosen (shown as given); `model`:
# list(model, name, hash); `rules`: the per-rule table of
# register_subjects(); `group`: an optional people column name to break
# the tables and figures down by; `by` the periods ("year" or "quarter").
# The report opens with a plain summary: how many people, estimated,
# refused and why, and the main answers; the model's details come after.
app_report_html <- function(run, settings, model, rules, group = NULL,
                            by = "year") {
  est <- run$estimates
  g <- if (!is.null(group) && group %in% names(run$people))
    as.character(run$people[[group]])[seq_len(nrow(est))]
  figure <- function(draw, width = 900, height = 560, alt = "figure") {
    f <- tempfile(fileext = ".png")
    on.exit(unlink(f))
    grDevices::png(f, width = width, height = height, res = 110)
    ok <- tryCatch({
      draw()
      TRUE
    }, error = function(e) conditionMessage(e), finally = grDevices::dev.off())
    if (!isTRUE(ok)) return(sprintf("<p class=\"note\">No figure: %s</p>",
                                    app_html_escape(ok)))
    sprintf("<img alt=\"%s\" src=\"data:image/png;base64,%s\">",
            app_html_escape(alt),
            jsonlite::base64_enc(readBin(f, "raw", file.info(f)$size)))
  }
  estimated <- which(!is.na(est$median))
  sm <- summary(est)
  status <- data.frame(status = c("ok", sm$reasons$status),
                       people = c(sum(est$status == "ok"), sm$reasons$people),
                       example = c("", vapply(sm$reasons$example, shorten,
                                               character(1), width = 160)),
                       stringsAsFactors = FALSE)
  expected <- tryCatch(app_expected_by_group(est, g, by),
                       error = function(e) NULL)
  migrants <- app_migrants(est, g)
  sets <- c(settings, list(
    `people in the register` = run$total,
    `people estimated in this run` = run$done,
    cancelled = if (isTRUE(run$cancelled)) "yes: the people after the cancel are not in this report" else "no",
    `probability of the intervals` = run$level,
    `run time (seconds)` = round(run$seconds, 1),
    `zentrovaKit version` = format(utils::packageVersion("zentrovaKit")),
    `report written` = format(Sys.time(), "%Y-%m-%d %H:%M:%S %Z")))
  sets <- data.frame(setting = names(sets),
                     value = vapply(sets, function(v) {
                       paste(if (is.character(v)) v else format(v),
                             collapse = ", ")
                     }, character(1)),
                     stringsAsFactors = FALSE)
  rows <- if (length(estimated)) utils::head(estimated, 300) else integer()
  body <- c(
    "<h1>Infection-date estimates: report of a run</h1>",
    "<h2>Summary</h2>",
    app_report_summary(run, est, expected, group),
    "<h2>Settings</h2>", app_html_table(sets),
    "<h2>Model</h2>",
    sprintf("<p>%s</p>", app_html_escape(if (nzchar(model$model$description))
      model$model$description else "(the model file gives no description)")),
    sprintf("<p>File <code>%s</code>, model identity <code>%s</code> (as in the estimates files).</p>",
            app_html_escape(model$name), app_html_escape(model$hash)),
    app_html_table(app_model_terms(model$model), digits = 4),
    "<h2>Register rules</h2>",
    if (nrow(rules)) app_html_table(rules) else "<p>No rule touched the register.</p>",
    "<h2>Estimates</h2>", app_html_table(status),
    if (length(estimated)) c(
      "<h2>Cohort figures</h2>",
      figure(function() app_plot_dates(est, rows, g), height = 900,
             alt = app_alt_dates(est, rows, group)),
      if (length(estimated) > 300) sprintf(
        "<p class=\"note\">The intervals show the first 300 of the %d people estimated.</p>",
        length(estimated)),
      figure(function() plot(est, type = "delay"), alt = app_alt_delay(est)),
      sprintf("<h2>Expected infections by %s of infection</h2>", by),
      "<p class=\"note\">When the people diagnosed so far were infected; not incidence (people not yet diagnosed are missing, most of all in the last years).</p>",
      if (!is.null(expected)) c(figure(function() app_plot_expected(expected),
                                       alt = app_alt_expected(expected, by)),
                                app_html_table(expected, digits = 3))) else
      "<p>No person has an estimate.</p>",
    "<h2>Migrants: infection after arrival</h2>",
    if (nrow(migrants)) app_html_table(migrants, digits = 3) else
      "<p>No person with an arrival date has an estimate.</p>")
  paste(c("<!DOCTYPE html>", "<html lang=\"en\"><head><meta charset=\"utf-8\">",
          "<title>Infection-date estimates: report</title>",
          "<style>body{font-family:sans-serif;max-width:1000px;margin:2em auto;color:#222}",
          "table{border-collapse:collapse;margin:0.5em 0 1.5em}td,th{border:1px solid #ccc;padding:3px 8px;text-align:left;font-size:90%}",
          "th{background:#f0f0f0}img{max-width:100%}.note{color:#555;font-size:90%}</style>",
          "</head><body>", body, "</body></html>"), collapse = "\n")
}

# The report's opening in plain words: how many people, how many were
# estimated, how many refused and for which reasons, the values not read,
# and the main answers (the median time from infection to diagnosis, the
# period with the most infections).
app_report_summary <- function(run, est, expected, group = NULL) {
  n <- run$total
  ok <- sum(!is.na(est$median))
  refused <- is.na(est$median)
  reasons <- if (any(refused)) {
    why <- sub(":.*$", "", app_plain(est$message[refused]))
    tab <- sort(table(why), decreasing = TRUE)
    paste0("<ul>", paste0("<li>", as.integer(tab), " ",
                          app_html_escape(names(tab)), "</li>",
                          collapse = ""), "</ul>")
  }
  items <- c(
    sprintf("%d people in the register; %d of them in this run%s.", n,
            run$done, if (isTRUE(run$cancelled)) " (the run was cancelled)" else ""),
    sprintf("%d people estimated; %d with a warning; %d could not be estimated%s",
            ok, sum(!refused & est$status != "ok"), sum(refused),
            if (any(refused)) ", for these reasons:" else "."),
    if (!is.null(run$problems) && nrow(run$problems))
      sprintf("%d values of the files could not be read; each costs its value, not its person.",
              nrow(run$problems)),
    if (ok) sprintf("The median time from infection to the first positive test is %s years (half of the people estimated were infected more recently than that before their diagnosis).",
                    format(round(stats::median(est$median, na.rm = TRUE), 1))),
    if (!is.null(expected) && nrow(expected)) {
      all <- expected[expected$group == "all", , drop = FALSE]
      sprintf("Most infections among the people diagnosed were in %s (%s expected).",
              all$period[which.max(all$expected)],
              format(round(max(all$expected), 1)))
    },
    if (!is.null(group)) sprintf("Tables and figures are grouped by %s.",
                                 gsub("_", " ", group)))
  li <- paste0("<li>", app_html_escape(items), "</li>")
  if (!is.null(reasons)) li[2] <- sub("</li>$", paste0(reasons, "</li>"), li[2])
  paste0("<ul>", paste(li, collapse = ""), "</ul>")
}

# The settings of a run as the report lists them: the files and the
# mapping they were read with.
app_mapping_settings <- function(mapping, names) {
  pair <- function(x) if (length(x)) paste(names(x), "=", unlist(x)) else "(defaults)"
  list(`people file` = names[["people"]],
       `measurements file` = names[["measurements"]],
       `people columns` = pair(mapping$people_columns),
       `measurement columns` = pair(mapping$measurement_columns),
       `date formats` = app_format_example(mapping$date_formats),
       `level recodes` = if (length(mapping$levels)) unlist(lapply(
         names(mapping$levels), function(r) paste0(r, ": ", names(mapping$levels[[r]]),
                                                   " = ", mapping$levels[[r]])))
         else "(none)",
       `CD4 codes` = mapping$markers$cd4, `viral-load codes` = mapping$markers$vl,
       `below-limit results` = mapping$below_limit_values,
       `decimal mark` = mapping$decimal_mark %||% "detected")
}

app_html_escape <- function(x) {
  x <- gsub("&", "&amp;", x, fixed = TRUE)
  x <- gsub("<", "&lt;", x, fixed = TRUE)
  x <- gsub(">", "&gt;", x, fixed = TRUE)
  gsub("\"", "&quot;", x, fixed = TRUE)
}

app_html_table <- function(frame, digits = NULL) {
  cells <- lapply(frame, function(v) {
    if (is.numeric(v) && !is.null(digits)) v <- signif(v, digits)
    out <- format(v, trim = TRUE)
    out[is.na(v)] <- ""
    app_html_escape(out)
  })
  rows <- if (nrow(frame)) do.call(paste0, c(list("<tr>"), lapply(cells, function(c)
    paste0("<td>", c, "</td>")), list("</tr>"))) else character()
  paste(c("<table>", paste0("<tr>", paste0("<th>", app_html_escape(names(frame)),
                                          "</th>", collapse = ""), "</tr>"),
          rows, "</table>"), collapse = "\n")
}
