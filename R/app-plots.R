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
