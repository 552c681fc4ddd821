# Pictures of a batch of estimates: infection dates with their intervals,
# one line per person, and the distribution of the delay from infection to
# diagnosis; base graphics, with a ggplot2 autoplot() when it is installed.

#' Plot a batch of infection-time estimates
#'
#' `type = "dates"` draws one horizontal line per person: the interval of
#' the infection date (or of `w`), with the estimate (the posterior median)
#' as a dot. For a register batch, which has dates, the people are ordered
#' by the date of their first positive test, which is marked with a small
#' bar at the right end of each line; for a batch from [infection_times()],
#' which has none, the axis is `w` in years before the first positive test
#' and the people are ordered by their median. `group` sorts the people into
#' blocks, coloured and named in the legend.
#'
#' `type = "delay"` draws the distribution of the delay from infection to
#' diagnosis (`w`) over the batch: the expected number of people whose
#' delay falls in each bin, the sum of their posterior probabilities (from
#' the column `posterior`), with the posterior medians as a
#' rug.
#'
#' People without an estimate are left out, and the subtitle says how many.
#'
#' @param x An `infection_estimates` object, from [infection_times()] or a
#'   register estimation.
#' @param type `"dates"` or `"delay"`.
#' @param group Optional grouping: the name of a column of `x` or a vector
#'   with one value per person (a transmission group, say).
#' @param binwidth Width of the bins of the delay, in years.
#' @param col Colours of the groups (recycled), or of the bars.
#' @param main,xlab,ylab Title and axis labels; `NULL` chooses them.
#' @param legend Whether to add a legend of the groups.
#' @param ... Further arguments to [graphics::plot()].
#' @return `x`, invisibly.
#' @seealso [plot.infection_time()] for one person,
#'   [expected_infections()] for infections by calendar period.
#' @export
#' @examples
#' res <- infection_times(example_cohort[1:25])
#' plot(res)
#' plot(res, group = rep(c("heterosexual", "MSM"), length.out = 25))
#' plot(res, type = "delay")
plot.infection_estimates <- function(x, type = c("dates", "delay"),
                                     group = NULL, binwidth = 1, col = NULL,
                                     main = NULL, xlab = NULL, ylab = NULL,
                                     legend = TRUE, ...) {
  type <- match.arg(type)
  if (type == "delay") {
    return(invisible(plot_delay(x, binwidth, col, main, xlab, ylab, ...)))
  }
  p <- cohort_lines(x, group)
  if (nrow(p) == 0) {
    zk_error("input", "no person of the batch has an estimate to plot")
  }
  groups <- levels(p$group)
  colours <- rep_len(if (is.null(col)) group_colours(length(groups)) else col,
                     length(groups))
  line_col <- colours[as.integer(p$group)]
  dated <- inherits(p$low, "Date")
  if (is.null(main)) {
    main <- if (dated) "Estimated infection dates" else
      "Estimated infection times"
  }
  if (is.null(xlab)) {
    xlab <- if (dated) "date of infection" else
      "w: years from infection to the first positive test"
  }
  if (is.null(ylab)) {
    ylab <- if (dated) "people, by date of first positive test" else
      "people, by median"
  }
  n <- nrow(p)
  xr <- range(as.numeric(c(p$low, p$high, if (dated) p$first_positive)),
              na.rm = TRUE)
  graphics::plot(xr, c(0.5, n + 0.5), type = "n", yaxt = "n", xaxt = "n",
                 main = main, xlab = xlab, ylab = ylab, ...)
  if (dated) {
    ticks <- pretty(as.Date(xr, origin = "1970-01-01"))
    graphics::axis(1, at = as.numeric(ticks), labels = format(ticks, "%Y"))
  } else {
    graphics::axis(1)
  }
  if (n <= 40 && !is.null(p$id)) {
    graphics::axis(2, at = seq_len(n), labels = p$id, las = 1,
                   cex.axis = 0.6, tick = FALSE, line = -0.8)
  }
  lwd <- if (n > 150) 0.5 else if (n > 50) 1 else 2
  y <- seq_len(n)
  graphics::segments(as.numeric(p$low), y, as.numeric(p$high), y,
                     col = line_col, lwd = lwd)
  graphics::points(as.numeric(p$estimate), y, pch = 20, col = line_col,
                   cex = if (n > 150) 0.3 else 0.7)
  if (dated) {
    graphics::points(as.numeric(p$first_positive), y, pch = "|",
                     col = "grey40", cex = 0.5)
  }
  missing <- attr(p, "not_shown")
  if (missing > 0) {
    graphics::mtext(sprintf("%d without an estimate not shown", missing),
                    side = 3, line = 0.2, cex = 0.7)
  }
  if (legend && length(groups) > 1) {
    graphics::legend("topleft", legend = groups, col = colours, lwd = 2,
                     bty = "n", cex = 0.8)
  }
  invisible(x)
}

# One row per person with an estimate, ordered for the picture: by group,
# then by the date of the first positive test (or by the median).
cohort_lines <- function(x, group) {
  if (!is.data.frame(x) || is.null(x$median)) {
    input_error("x must be a batch of estimates (from infection_times()), ",
                "not ", shape_text(x))
  }
  n <- nrow(x)
  if (is.null(group)) {
    group <- rep("all", n)
  } else if (is.character(group) && length(group) == 1 && n != 1) {
    if (!(group %in% names(x))) {
      input_error("group must be a column of x or one value per person; ",
                  "x has no column ", dQuote(group, FALSE))
    }
    group <- x[[group]]
  }
  if (length(group) != n) {
    input_error("group must have one value per person (", n, "), not ",
                length(group))
  }
  group <- factor(ifelse(is.na(group), "(missing)", as.character(group)))
  dated <- all(c("infection_date", "infection_earliest", "infection_latest",
                 "first_positive") %in% names(x))
  p <- if (dated) {
    data.frame(id = x$id, estimate = x$infection_date,
               low = x$infection_earliest, high = x$infection_latest,
               first_positive = x$first_positive, group = group,
               key = as.numeric(x$first_positive))
  } else {
    data.frame(id = if (is.null(x$id)) as.character(seq_len(n)) else x$id,
               estimate = x$median, low = x$interval_lower,
               high = x$interval_upper, group = group, key = x$median)
  }
  keep <- !is.na(p$estimate) & !is.na(p$low) & !is.na(p$high)
  p <- p[keep, , drop = FALSE]
  p <- p[order(p$group, p$key), , drop = FALSE]
  p$group <- droplevels(p$group)
  rownames(p) <- NULL
  attr(p, "not_shown") <- sum(!keep)
  p
}

group_colours <- function(k) {
  if (k == 1) return("navy")
  grDevices::hcl.colors(k, "Dark 3")
}

# The expected number of people per bin of w, from the posterior quantiles.
delay_bins <- function(x, binwidth) {
  q <- estimates_posterior(x, "the delay plot")
  if (!is.numeric(binwidth) || length(binwidth) != 1 ||
      !is.finite(binwidth) || binwidth <= 0) {
    input_error("binwidth must be a single positive number of years, not ",
                if (is.numeric(binwidth) && length(binwidth) == 1)
                  format(binwidth) else shape_text(binwidth))
  }
  q <- q[!is.na(q[, 1]) & !is.na(q[, ncol(q)]), , drop = FALSE]
  if (nrow(q) == 0) {
    zk_error("input", "no person of the batch has an estimate to plot")
  }
  breaks <- seq(0, binwidth * ceiling(max(q) / binwidth) + binwidth,
                by = binwidth)
  probs <- seq(0, 1, length.out = ncol(q))
  expected <- numeric(length(breaks) - 1L)
  for (i in seq_len(nrow(q))) {
    expected <- expected + diff(quantile_row_cdf(q[i, ], probs, breaks))
  }
  data.frame(from = breaks[-length(breaks)], to = breaks[-1],
             expected = expected)
}

plot_delay <- function(x, binwidth, col, main, xlab, ylab, ...) {
  bins <- delay_bins(x, binwidth)
  medians <- x$median[!is.na(x$median)]
  if (is.null(main)) main <- "Delay from infection to diagnosis"
  if (is.null(xlab)) xlab <- "years from infection to the first positive test"
  if (is.null(ylab)) ylab <- "expected number of people"
  if (is.null(col)) col <- "lightsteelblue2"
  # Up to where 99.5% of the mass lies, so a thin far tail does not squeeze
  # the picture.
  last <- bins$to[min(which(cumsum(bins$expected) >=
                              0.995 * sum(bins$expected)))]
  graphics::plot(c(0, last), c(0, 1.08 * max(bins$expected)), type = "n",
                 main = main, xlab = xlab, ylab = ylab, xaxs = "i", ...)
  graphics::rect(bins$from, 0, bins$to, bins$expected, col = col,
                 border = "steelblue4")
  graphics::rug(medians, col = "navy")
  graphics::mtext(sprintf("%d people; the sum of their posteriors, medians as ticks",
                          length(medians)), side = 3, line = 0.2, cex = 0.7)
  x
}

#' ggplot2 pictures of a batch
#'
#' The pictures of [plot.infection_estimates()] as ggplot2 objects, for
#' those who prefer to restyle them; available when 'ggplot2' is installed.
#'
#' @param object An `infection_estimates` object.
#' @param type `"dates"` or `"delay"`.
#' @param group Optional grouping, as for [plot.infection_estimates()].
#' @param binwidth Width of the bins of the delay, in years.
#' @param ... Ignored.
#' @return A `ggplot` object.
#' @exportS3Method ggplot2::autoplot
#' @examples
#' if (requireNamespace("ggplot2", quietly = TRUE)) {
#'   res <- infection_times(example_cohort[1:25])
#'   ggplot2::autoplot(res)
#'   ggplot2::autoplot(res, type = "delay")
#' }
autoplot.infection_estimates <- function(object, type = c("dates", "delay"),
                                         group = NULL, binwidth = 1, ...) {
  type <- match.arg(type)
  gg <- asNamespace("ggplot2")
  .data <- gg$.data
  if (type == "delay") {
    bins <- delay_bins(object, binwidth)
    return(gg$ggplot(bins, gg$aes(xmin = .data$from, xmax = .data$to,
                                  ymin = 0, ymax = .data$expected)) +
             gg$geom_rect(fill = "lightsteelblue2", colour = "steelblue4") +
             gg$labs(x = "years from infection to the first positive test",
                     y = "expected number of people",
                     title = "Delay from infection to diagnosis"))
  }
  p <- cohort_lines(object, group)
  p$row <- seq_len(nrow(p))
  dated <- inherits(p$low, "Date")
  plot <- gg$ggplot(p, gg$aes(y = .data$row, colour = .data$group)) +
    gg$geom_segment(gg$aes(x = .data$low, xend = .data$high,
                           yend = .data$row)) +
    gg$geom_point(gg$aes(x = .data$estimate), size = 0.8) +
    gg$labs(x = if (dated) "date of infection" else
              "w: years from infection to the first positive test",
            y = if (dated) "people, by date of first positive test" else
              "people, by median", colour = NULL)
  if (nlevels(p$group) == 1) {
    plot <- plot + gg$scale_colour_manual(values = "navy", guide = "none")
  }
  plot
}
