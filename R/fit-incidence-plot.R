# Figures of incidence: infections with their band beside the diagnoses and
# the infections among the diagnosed; the undiagnosed over time; by group.

#' Plot incidence, arrivals and the undiagnosed
#'
#' For each group, a column of panels: the estimated infections per period
#' with their interval as a band, beside the diagnoses and the infections
#' among the diagnosed (which fall in the last periods because those
#' infected recently are mostly not diagnosed yet); the infected arrivals
#' with their band, when there are any; and the number living with
#' undiagnosed infection at each period's end. Periods flagged `"recent"`
#' are shaded; periods not estimated leave a gap. `autoplot()` draws the
#' same with 'ggplot2', a facet per group and quantity.
#'
#' @param x,object An `incidence_estimates` object from
#'   [estimate_incidence()].
#' @param main Optional title above the panels.
#' @param ... Further arguments to [graphics::plot()] (`plot()`); ignored
#'   by `autoplot()`.
#' @return `x`, invisibly (`plot()`); a ggplot object (`autoplot()`).
#' @seealso [estimate_incidence()].
#' @export
#' @examples
#' \donttest{
#' est <- estimate_infections(example_people, example_measurements,
#'                            example_model)
#' fit <- fit_delay_model(est, example_people, example_model,
#'                        start = "2010-01-01", end = "2024-12-31",
#'                        calendar = "none", min_diagnoses = 20)
#' plot(estimate_incidence(fit, draws = 50, seed = 1))
#' }
plot.incidence_estimates <- function(x, main = NULL, ...) {
  if (nrow(x) == 0) zk_error("input", "there are no periods to plot")
  blocks <- incidence_blocks(x)
  arrivals <- any(x$arrivals > 0, na.rm = TRUE)
  rows <- if (arrivals) 3 else 2
  old <- graphics::par(mfcol = c(rows, length(blocks)),
                       mar = c(3.5, 4, 2.5, 0.8),
                       oma = c(0, 0, if (is.null(main)) 0 else 2, 0))
  on.exit(graphics::par(old))
  for (b in blocks) {
    r <- b$rows
    mid <- as.numeric(r$start + (r$end - r$start) / 2)
    top <- max(c(r$infections_upper, r$diagnoses), na.rm = TRUE)
    band_panel(r, mid, r$infections, r$infections_lower, r$infections_upper,
               top, paste0("Infections", b$label), "steelblue4", ...)
    graphics::lines(mid, r$diagnoses, type = "b", pch = 20, col = "firebrick")
    graphics::lines(mid, r$among_diagnosed, lty = 2, col = "grey30")
    graphics::legend("top", bty = "n", cex = 0.72, ncol = 2,
                     legend = c("infections (band: interval)", "diagnoses",
                                "infections among the diagnosed",
                                "recent: mostly not diagnosed yet"),
                     col = c("steelblue4", "firebrick", "grey30", NA),
                     lty = c(1, 1, 2, NA), pch = c(NA, 20, NA, 15),
                     pt.cex = 2, fill = c(NA, NA, NA, "grey92"),
                     border = NA)
    if (arrivals && !any(r$arrivals > 0, na.rm = TRUE)) {
      graphics::plot.new()
      graphics::title(main = paste0("Arrivals infected and undiagnosed", b$label),
                      cex.main = 0.95)
      graphics::text(0.5, 0.5, "no migrants with an arrival date", col = "grey40")
    } else if (arrivals) {
      band_panel(r, mid, r$arrivals, r$arrivals_lower, r$arrivals_upper,
                 max(r$arrivals_upper, na.rm = TRUE),
                 paste0("Arrivals infected and undiagnosed", b$label),
                 "darkgreen", ...)
    }
    band_panel(r, mid, r$undiagnosed, r$undiagnosed_lower,
               r$undiagnosed_upper, max(r$undiagnosed_upper, na.rm = TRUE),
               paste0("Living with undiagnosed infection, at the end", b$label),
               "darkorange3", ...)
  }
  if (!is.null(main)) graphics::mtext(main, outer = TRUE, cex = 1.1)
  invisible(x)
}

band_panel <- function(r, mid, y, lower, upper, top, main, col, ...) {
  left <- as.numeric(r$start[1])
  right <- as.numeric(r$end[nrow(r)])
  graphics::plot(c(left, right), c(0, 1.45 * max(top, 1)), type = "n", xaxt = "n",
                 xlab = "", ylab = "people", main = main, xaxs = "i",
                 cex.main = 0.95, ...)
  recent <- which(r$flag == "recent")
  if (length(recent) > 0) {
    graphics::rect(as.numeric(r$start[recent]), 0,
                   as.numeric(r$end[recent]), 1.45 * max(top, 1), col = "grey92",
                   border = NA)
  }
  ok <- !is.na(lower) & !is.na(upper)
  # One polygon per run of estimated periods.
  runs <- split(which(ok), cumsum(!ok)[ok])
  for (k in runs) {
    graphics::polygon(c(mid[k], rev(mid[k])), c(lower[k], rev(upper[k])),
                      col = grDevices::adjustcolor(col, 0.25), border = NA)
  }
  graphics::lines(mid, y, col = col, lwd = 2)
  ticks <- pretty(as.Date(c(left, right), origin = "1970-01-01"))
  graphics::axis(1, at = as.numeric(ticks), labels = format(ticks, "%Y"))
}

# The blocks of a grouped table, each with its label (": region = Africa").
incidence_blocks <- function(x) {
  groups <- attr(x, "groups")
  frame <- answer_frame(x)
  if (length(groups) == 0) return(list(list(label = "", rows = frame)))
  key <- do.call(paste, c(lapply(groups, function(g) {
    v <- frame[[g]]
    paste0(g, " = ", ifelse(is.na(v), "(missing)", as.character(v)))
  }), sep = ", "))
  lapply(unique(key), function(k) {
    list(label = paste0(": ", k), rows = frame[key == k, , drop = FALSE])
  })
}

#' @rdname plot.incidence_estimates
#' @exportS3Method ggplot2::autoplot
autoplot.incidence_estimates <- function(object, ...) {
  gg <- asNamespace("ggplot2")
  .data <- gg$.data
  groups <- attr(object, "groups")
  frame <- answer_frame(object)
  frame$mid <- frame$start + (frame$end - frame$start) / 2
  long <- function(what, label) {
    data.frame(frame[c(groups, "mid", "flag", "diagnoses", "among_diagnosed")],
               quantity = label, estimate = frame[[what]],
               lower = frame[[paste0(what, "_lower")]],
               upper = frame[[paste0(what, "_upper")]],
               stringsAsFactors = FALSE)
  }
  parts <- list(long("infections", "infections"),
                long("undiagnosed", "undiagnosed at the end"))
  if (any(frame$arrivals > 0, na.rm = TRUE)) {
    parts <- c(parts, list(long("arrivals", "infected arrivals")))
  }
  data <- do.call(rbind, parts)
  data$quantity <- factor(data$quantity, unique(data$quantity))
  inf <- data[data$quantity == "infections", ]
  plot <- gg$ggplot(data, gg$aes(x = .data$mid)) +
    gg$geom_ribbon(gg$aes(ymin = .data$lower, ymax = .data$upper),
                   fill = "steelblue", alpha = 0.25) +
    gg$geom_line(gg$aes(y = .data$estimate), colour = "steelblue4") +
    gg$geom_point(data = inf, gg$aes(y = .data$diagnoses),
                  colour = "firebrick", size = 0.9) +
    gg$geom_line(data = inf, gg$aes(y = .data$among_diagnosed),
                 linetype = 2, colour = "grey30") +
    gg$labs(x = NULL, y = "people", title = "Incidence and the undiagnosed",
            subtitle = paste("bands: intervals; dots: diagnoses; dashed:",
                             "infections among the diagnosed"))
  facets <- c("quantity", groups)
  plot + gg$facet_wrap(facets, scales = "free_y",
                       ncol = if (length(groups) == 0) 1 else NULL)
}
