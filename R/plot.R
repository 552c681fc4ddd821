#' Plot an infection-time posterior
#'
#' Draws the normalised posterior density of `w` with the equal-tailed
#' interval at the object's `level` shaded and the mode marked, in base
#' graphics.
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
  if (is.null(xlim)) {
    xlim <- c(x$limits[["lower"]],
              min(x$limits[["upper"]], stats::quantile(x, 0.995,
                                                       names = FALSE)))
  }
  g <- x$grid
  ww <- sort(unique(c(seq(xlim[1], xlim[2], length.out = 801),
                      g$w[g$w >= xlim[1] & g$w <= xlim[2]])))
  dens <- posterior_density_at(x, ww)
  graphics::plot(ww, dens, type = "n", xlim = xlim,
                 ylim = c(0, 1.08 * max(dens, na.rm = TRUE)),
                 main = main, xlab = xlab, ylab = ylab, ...)
  inside <- ww >= x$interval[["lower"]] & ww <= x$interval[["upper"]]
  band <- c(x$interval[["lower"]], ww[inside], x$interval[["upper"]])
  band_dens <- posterior_density_at(x, band)
  graphics::polygon(c(band, rev(band)), c(band_dens, rep(0, length(band))),
                    col = fill, border = NA)
  graphics::lines(ww, dens, col = col, lwd = 2)
  mode_dens <- posterior_density_at(x, x$mode)
  graphics::segments(x$mode, 0, x$mode, mode_dens, col = col, lty = 2)
  graphics::points(x$mode, mode_dens, pch = 19, col = col)
  if (!is.null(w_true)) {
    graphics::abline(v = w_true, col = "firebrick", lwd = 2, lty = 3)
  }
  if (legend) {
    labels <- c("posterior density",
                sprintf("%s%% interval (%.2f to %.2f)", format(100 * x$level),
                        x$interval[["lower"]], x$interval[["upper"]]),
                sprintf("mode (%.2f)", x$mode))
    lcol <- c(col, fill, col)
    lty <- c(1, NA, NA)
    pch <- c(NA, 15, 19)
    if (!is.null(w_true)) {
      labels <- c(labels, sprintf("true offset (%.2f)", w_true))
      lcol <- c(lcol, "firebrick")
      lty <- c(lty, 3)
      pch <- c(pch, NA)
    }
    # On the side away from the peak, where the curve is low.
    where <- if (x$mode > mean(xlim)) "topleft" else "topright"
    graphics::legend(where, legend = labels, col = lcol, lty = lty,
                     pch = pch, lwd = c(2, NA, NA, 2)[seq_along(labels)],
                     pt.cex = c(1, 2, 1, 1)[seq_along(labels)], bty = "n")
  }
  invisible(x)
}

# Normalised density at w from the quadratic of the panel holding each w.
posterior_density_at <- function(x, w) {
  p <- x$panels
  i <- findInterval(w, p$a, all.inside = TRUE)
  u <- pmin(pmax((w - p$a[i]) / (p$b[i] - p$a[i]), 0), 1)
  f <- p$fa[i] + u * (-3 * p$fa[i] + 4 * p$fm[i] - p$fb[i]) +
    u^2 * (2 * p$fa[i] - 4 * p$fm[i] + 2 * p$fb[i])
  f[w < p$a[1] | w > p$b[nrow(p)]] <- 0
  pmax(f, 0) / p$total[1]
}
