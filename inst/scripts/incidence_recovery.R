# Incidence, infected arrivals and the undiagnosed recovered from simulated
# surveillance registers with a known truth (tests/testthat/
# helper-surveillance.R): coverage of the 95% intervals by year cell, the
# undiagnosed at the window's end, relative bias, and a figure of the
# diagnoses, the infections among the diagnosed (expected_infections())
# and the new estimate against the truth.
#
#   Rscript inst/scripts/incidence_recovery.R [registers] [diagnoses] [workers]
#
# Run from the package's root with the package installed; at most 3
# workers (forked). Writes incidence_recovery.rds and incidence_recovery.png
# in the working directory.
suppressMessages(library(zentrovaKit))
for (f in c("helper-reference.R", "helper-fit.R", "helper-surveillance.R")) {
  source(file.path("tests", "testthat", f))
}
args <- commandArgs(trailingOnly = TRUE)
registers <- if (length(args) >= 1) as.integer(args[1]) else 50L
diagnoses <- if (length(args) >= 2) as.integer(args[2]) else 5000L
workers <- min(3L, if (length(args) >= 3) as.integer(args[3]) else 3L)
options(zentrovaKit.future = FALSE)

one <- function(r) {
  set.seed(1000 + r)
  t0 <- proc.time()[["elapsed"]]
  sim <- sim_surveillance(diagnoses, prefix = sprintf("R%02d", r))
  est <- suppressWarnings(estimate_infections(sim$people, sim$measurements,
                                              example_model))
  t1 <- proc.time()[["elapsed"]]
  fit <- suppressWarnings(fit_delay_model(est, sim$people, example_model,
                                          group = "region",
                                          start = sim$start, end = sim$end))
  inc <- estimate_incidence(fit, draws = 100, seed = r)
  t2 <- proc.time()[["elapsed"]]
  both <- merge(est, sim$people[, c("id", "region")], by = "id")
  old <- suppressWarnings(expected_infections(both, group = "region",
                                              from = sim$start))
  truth <- sim_truth_by_year(sim)
  cells <- merge(inc, truth, by.x = c("region", "period"),
                 by.y = c("region", "year"), suffixes = c("", "_true"))
  old <- old[, c("region", "period", "expected")]
  cells <- merge(cells, old, by = c("region", "period"), all.x = TRUE)
  cells$register <- r
  cells$seconds_estimates <- t1 - t0
  cells$seconds_incidence <- t2 - t1
  cells
}
t0 <- proc.time()[["elapsed"]]
out <- parallel::mclapply(seq_len(registers), function(r) {
  tryCatch(one(r), error = function(e) conditionMessage(e))
}, mc.cores = workers, mc.preschedule = FALSE)
failed <- vapply(out, is.character, logical(1))
cells <- do.call(rbind, out[!failed])
saveRDS(cells, "incidence_recovery.rds")
cat(sprintf("%d registers of about %d diagnoses (%d failed: %s), %.1f minutes on %d workers\n",
            registers, diagnoses, sum(failed),
            paste(unlist(out[failed]), collapse = "; "),
            (proc.time()[["elapsed"]] - t0) / 60, workers))
last <- max(as.integer(cells$period))
inside <- function(t, lo, hi) t >= lo & t <= hi
report <- function(name, est, lower, upper, true, keep) {
  ok <- keep & !is.na(est)
  cat(sprintf("%-34s coverage %5.1f%% of %4d cells; relative bias %+5.1f%%\n",
              name, 100 * mean(inside(true[ok], lower[ok], upper[ok])),
              sum(ok), 100 * (sum(est[ok]) - sum(true[ok])) / sum(true[ok])))
}
year <- as.integer(cells$period)
early <- year <= last - 2
with(cells, {
  report("infections, up to 2 years before", infections, infections_lower,
         infections_upper, infections_true, early)
  report("infections, last 2 years", infections, infections_lower,
         infections_upper, infections_true, !early)
  report("arrivals, up to 2 years before", arrivals, arrivals_lower,
         arrivals_upper, arrivals_true, early & region == "Africa")
  report("arrivals, last 2 years", arrivals, arrivals_lower, arrivals_upper,
         arrivals_true, !early & region == "Africa")
  report("undiagnosed, every year's end", undiagnosed, undiagnosed_lower,
         undiagnosed_upper, undiagnosed_true, TRUE)
  report("undiagnosed at the window's end", undiagnosed, undiagnosed_lower,
         undiagnosed_upper, undiagnosed_true, year == last)
  for (g in c("Europe", "Africa")) {
    report(paste("infections early,", g), infections, infections_lower,
           infections_upper, infections_true, early & region == g)
    report(paste("undiagnosed at the end,", g), undiagnosed,
           undiagnosed_lower, undiagnosed_upper, undiagnosed_true,
           year == last & region == g)
  }
})
per <- cells[!duplicated(cells$register), ]
cat(sprintf("seconds per register: estimates %.0f, delay model and incidence %.0f (median)\n",
            stats::median(per$seconds_estimates),
            stats::median(per$seconds_incidence)))
# The figure: mean over registers by year and region.
png("incidence_recovery.png", 1100, 500, res = 100)
graphics::par(mfrow = c(1, 2), mar = c(4, 4, 3, 1))
for (g in c("Europe", "Africa")) {
  s <- cells[cells$region == g, ]
  m <- aggregate(s[, c("diagnoses", "expected", "infections",
                       "infections_true", "infections_lower",
                       "infections_upper")], list(year = as.integer(s$period)),
                 mean, na.rm = TRUE)
  graphics::plot(range(m$year), c(0, max(m[, -1]) * 1.45), type = "n",
                 xlab = "year", ylab = "people (mean over registers)",
                 main = sprintf("region = %s: %d registers", g,
                                length(unique(s$register))))
  graphics::polygon(c(m$year, rev(m$year)),
                    c(m$infections_lower, rev(m$infections_upper)),
                    col = grDevices::adjustcolor("steelblue", 0.2), border = NA)
  graphics::lines(m$year, m$infections_true, lwd = 3, col = "black")
  graphics::lines(m$year, m$infections, lwd = 2, col = "steelblue4")
  graphics::lines(m$year, m$expected, lty = 2, lwd = 2, col = "grey40")
  graphics::lines(m$year, m$diagnoses, type = "b", pch = 20, col = "firebrick")
  graphics::legend("topright", bty = "n", cex = 0.8,
                   legend = c("true infections", "estimate_incidence() (band: mean interval)",
                              "expected_infections() (among the diagnosed)",
                              "diagnoses"),
                   col = c("black", "steelblue4", "grey40", "firebrick"),
                   lty = c(1, 1, 2, 1), lwd = c(3, 2, 2, 1), pch = c(NA, NA, NA, 20))
}
grDevices::dev.off()
