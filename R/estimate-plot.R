# The picture of one estimate: the normalised posterior density of w.

#' Plot an infection-time posterior
#'
#' Draws the normalised posterior density of `w` from the estimate's grid,
#' with the interval at the object's `level` shaded (the equal-tailed one, or
#' the HPD region when the estimate was made with `interval = "hpd"`) and
#' the mode marked, in base graphics. When the mass is piled at the upper
#' limit, the cut-off there is marked. The legend sits above the curve, so it
#' stays clear of the peak also at the width of a journal column (3.5 in).
#'
#' @param x An `infection_time` object.
#' @param xlim Range of `w` to show; by default from the lower limit to the
#'   99.5% quantile (or the upper limit, if that is nearer).
#' @param w_true Optional known offset to mark (for simulated subjects such as
#'   [example_subject], `attr(example_subject, "w_true")`).
#' @param main,xlab,ylab Title and axis labels.
#' @param col,fill Colours of the curve and of the shaded interval.
#' @param legend Whether to add a legend.
#' @param ... Further arguments to [graphics::plot()].
#' @return `x`, invisibly.
#' @export
#' @examples
#' fit <- infection_time(example_subject)
#' plot(fit, w_true = attr(example_subject, "w_true"))
plot.infection_time <- function(x, xlim = NULL, w_true = NULL,
                                main = "Posterior of the infection time",
                                xlab = "w: years from infection to the origin",
                                ylab = "posterior density",
                                col = "navy", fill = "lightsteelblue1",
                                legend = TRUE, ...) {
  if (is.null(x$grid)) {
    zk_error("degenerate", "the posterior is degenerate, so there is nothing to plot: ",
             paste(x$warnings, collapse = "; "))
  }
  upper <- x$limits[["upper"]]
  if (is.null(xlim)) {
    xlim <- c(x$limits[["lower"]],
              min(upper, stats::quantile(x, 0.995, names = FALSE)))
  }
  g <- x$grid
  shown <- g$w >= xlim[1] & g$w <= xlim[2]
  ww <- g$w[shown]
  dens <- g$density[shown]
  peak <- max(dens, na.rm = TRUE)
  hpd <- identical(x$interval_type, "hpd")
  pieces <- if (hpd) x$hpd else
    matrix(x$equal_tailed, 1, dimnames = list(NULL, c("lower", "upper")))
  cut_off <- x$edge_density[["upper"]] >= 0.1
  labels <- c(sprintf("%s%% %s", format(100 * x$level),
                      if (hpd) "HPD" else "interval"),
              sprintf("mode %.2f", x$mode))
  lcol <- c(fill, col)
  lty <- c(NA, NA)
  pch <- c(15, 19)
  if (!is.null(w_true)) {
    labels <- c(labels, sprintf("true %.2f", w_true))
    lcol <- c(lcol, "firebrick")
    lty <- c(lty, 3)
    pch <- c(pch, NA)
  }
  if (cut_off) {
    labels <- c(labels, sprintf("cut off at %s", format(upper)))
    lcol <- c(lcol, "darkorange3")
    lty <- c(lty, 2)
    pch <- c(pch, NA)
  }
  # Head room for the legend, laid out in two columns above the curve.
  rows <- if (legend) ceiling(length(labels) / 2) else 0
  graphics::plot(ww, dens, type = "n", xlim = xlim,
                 ylim = c(0, peak * (1.05 + 0.16 * rows)),
                 main = main, xlab = xlab, ylab = ylab, ...)
  for (k in seq_len(nrow(pieces))) {
    inside <- ww > pieces[k, "lower"] & ww < pieces[k, "upper"]
    band <- c(pieces[k, "lower"], ww[inside], pieces[k, "upper"])
    band_dens <- stats::approx(g$w, g$density, band, rule = 2)$y
    graphics::polygon(c(band, rev(band)), c(band_dens, rep(0, length(band))),
                      col = fill, border = NA)
  }
  graphics::lines(ww, dens, col = col, lwd = 2)
  mode_dens <- stats::approx(g$w, g$density, x$mode, rule = 2)$y
  graphics::segments(x$mode, 0, x$mode, mode_dens, col = col, lty = 2)
  graphics::points(x$mode, mode_dens, pch = 19, col = col)
  if (!is.null(w_true)) {
    graphics::abline(v = w_true, col = "firebrick", lwd = 2, lty = 3)
  }
  if (cut_off) {
    graphics::abline(v = upper, col = "darkorange3", lwd = 2, lty = 2)
  }
  if (legend) {
    graphics::legend("top", legend = labels, col = lcol, lty = lty,
                     pch = pch, lwd = ifelse(is.na(lty), NA, 2),
                     pt.cex = ifelse(pch == 15, 1.6, 1), bty = "n",
                     ncol = 2, cex = 0.85, x.intersp = 0.6,
                     text.width = NULL)
  }
  invisible(x)
}
