# Calibration and sharpness of the infection-time estimates with more
# markers: on one simulated register (one recency-assay result and one
# sequence at diagnosis beside CD4 and viral load, dynamics and sources in
# data-raw/markers.R), each person is estimated four times, with CD4 and
# viral load, + recency (ODn), + ambiguity, and all four, under the true
# model. Prints the mean absolute error of the posterior median, the
# median width of the 95% interval and the coverage of the equal-tailed
# intervals at 50, 80, 90 and 95%. From a source checkout, with the package
# installed:
#   Rscript inst/scripts/markers_calibration.R
# ZK_MARKERS_N people (default 5000) on ZK_MARKERS_CORES cores (default 3).
source(file.path("data-raw", "model.R"))
source(file.path("data-raw", "markers.R"))
suppressPackageStartupMessages(library(zentrovaKit))

n <- as.integer(Sys.getenv("ZK_MARKERS_N", "5000"))
cores <- as.integer(Sys.getenv("ZK_MARKERS_CORES", "3"))
upper <- 20
levels <- c(0.5, 0.8, 0.9, 0.95)
probs <- sort(c(0.5, (1 - levels) / 2, (1 + levels) / 2))

base <- read_infection_model(system.file("extdata", "example_model.json",
                                         package = "zentrovaKit"))
model <- zk_marker_model(base)
sets <- list("CD4 + VL" = character(0), "+ recency" = "odn",
             "+ ambiguity" = "ambiguity", "all four" = c("odn", "ambiguity"))

set.seed(20270104)
people <- lapply(seq_len(n), function(i) zk_register_person(upper))

one <- function(p) {
  do.call(rbind, lapply(names(sets), function(set) {
    v <- p$values[p$values$marker %in% sets[[set]], , drop = FALSE]
    fit <- tryCatch(suppressWarnings(
      marker_infection_time(model, p$subject, v, upper = upper)),
      error = function(e) NULL)
    q <- if (is.null(fit)) rep(NA_real_, length(probs)) else
      stats::quantile(fit, probs)
    data.frame(set = set, w = p$w_true, t(stats::setNames(q, probs)),
               check.names = FALSE)
  }))
}
t0 <- proc.time()[["elapsed"]]
rows <- parallel::mclapply(people, one, mc.cores = cores)
res <- do.call(rbind, rows)
elapsed <- proc.time()[["elapsed"]] - t0

cat(sprintf("Simulated register: %d people, w drawn from the prior over [0, %d] years; %.0f s on %d cores\n",
            n, upper, elapsed, cores))
cat(sprintf("%-12s %6s %6s %7s  %s\n", "markers", "MAE", "width", "failed",
            paste(sprintf("cov%02d", round(100 * levels)), collapse = "  ")))
for (set in names(sets)) {
  r <- res[res$set == set, ]
  ok <- !is.na(r[["0.5"]])
  r <- r[ok, ]
  cov <- vapply(levels, function(l) {
    lo <- r[[as.character((1 - l) / 2)]]
    hi <- r[[as.character((1 + l) / 2)]]
    100 * mean(r$w >= lo & r$w <= hi)
  }, double(1))
  cat(sprintf("%-12s %6.2f %6.2f %7d  %s\n", set, mean(abs(r[["0.5"]] - r$w)),
              stats::median(r[["0.975"]] - r[["0.025"]]), sum(!ok),
              paste(sprintf("%5.1f", cov), collapse = "  ")))
}
cat("\nMean absolute error by the true w (years from infection to diagnosis):\n")
bands <- cut(res$w, c(0, 1, 5, Inf), right = FALSE,
             labels = c("w < 1", "1 <= w < 5", "w >= 5"))
cat(sprintf("%-12s %s\n", "markers", paste(sprintf("%12s", levels(bands)),
                                           collapse = "")))
for (set in names(sets)) {
  r <- res$set == set & !is.na(res[["0.5"]])
  mae <- tapply(abs(res[["0.5"]][r] - res$w[r]), bands[r], mean)
  cat(sprintf("%-12s %s\n", set, paste(sprintf("%12.2f", mae),
                                       collapse = "")))
}
cat(sprintf("%-12s %s\n", "people", paste(sprintf("%12d",
    as.integer(table(bands[res$set == "all four"]))), collapse = "")))
