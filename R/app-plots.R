# The cohort figures the page, its downloads, the report and the command
# line draw, so that each shows the same picture for the same choices.

# The intervals of the chosen people, by group when there is one.
app_plot_dates <- function(est, rows, group = NULL) {
  plot(est[rows, ], group = if (!is.null(group)) group[rows],
       main = "Estimated infection dates with their intervals")
}

# Expected infections by period: one line per group (the whole register
# in black).
app_plot_expected <- function(x) {
  groups <- unique(x$group)
  ymax <- max(x$expected + 2 * x$sd, 1)
  graphics::plot(x$start[x$group == "all"], x$expected[x$group == "all"],
                 type = "n", ylim = c(0, ymax), xlab = "period of infection",
                 ylab = "expected infections",
                 main = "Expected infections among the people diagnosed")
  cols <- c("black", group_colours(max(1, length(groups) - 1)))
  for (k in seq_along(groups)) {
    s <- x[x$group == groups[k], ]
    graphics::lines(s$start, s$expected, type = "b", pch = 19, cex = 0.6,
                    col = cols[k], lwd = if (k == 1) 2 else 1.5)
  }
  graphics::legend("topleft", legend = groups, col = cols, lwd = 2, bty = "n")
}

# What each figure shows, in words, for the text that stands for it (a
# screen reader's, or where the picture does not load).
app_alt_dates <- function(est, rows, group = NULL) {
  if (is.null(est) || !length(rows)) return("No person has an estimate to show.")
  d <- est$infection_date[rows]
  sprintf("The estimated infection date of each of %d people with its interval, %s; the dates run from %s to %s.",
          length(rows),
          if (is.null(group) || !nzchar(group)) "one line per person"
          else paste("coloured by", gsub("_", " ", group)),
          format(min(d, na.rm = TRUE), "%d/%m/%Y"),
          format(max(d, na.rm = TRUE), "%d/%m/%Y"))
}

app_alt_delay <- function(est) {
  if (is.null(est) || !any(!is.na(est$median))) return("No person has an estimate to show.")
  sprintf("The spread of the years from infection to the first positive test over the %d people estimated; their median is %s years.",
          sum(!is.na(est$median)),
          format(signif(stats::median(est$median, na.rm = TRUE), 3)))
}

app_alt_expected <- function(x, by = "year") {
  if (is.null(x) || !nrow(x)) return("No expected infections to show.")
  all <- x[x$group == "all", , drop = FALSE]
  top <- all$period[which.max(all$expected)]
  groups <- setdiff(unique(x$group), "all")
  sprintf("Expected infections by %s of infection among the people diagnosed, from %s to %s, %s; the most in %s (%s people).",
          by, all$period[1], all$period[nrow(all)],
          if (length(groups)) paste0("for all and for each of ", paste(groups, collapse = ", "))
          else "for all of them",
          top, format(round(max(all$expected), 1)))
}
