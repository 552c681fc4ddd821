# Benchmark of the design planning on long column groups, run from a
# checkout with the package installed:
#
#   Rscript bench/positions.R
#
# A design's product groups may repeat one position many times (nothing
# stops a caller of PostW() from doing so). For k = 20,000, 200,000 and
# 2,000,000 repeated positions in the CD4 design's gender group and its
# product, it checks that PostW() gives the value of the unrepeated design
# and times one call; the planning is linear when ten times the positions
# take about ten times as long (it used to be quadratic: 43 s at 200,000).
suppressPackageStartupMessages(library(zentrovaKit))
s <- example_subject
plain <- do.call(PostW, c(list(w = 1), s))
sizes <- c(2e4, 2e5, 2e6)
seconds <- vapply(sizes, function(k) {
  t <- s
  t$cd4Model$colsGender <- rep(t$cd4Model$colsGender, k)
  t$cd4Model$colsDTimeGender <- rep(t$cd4Model$colsDTimeGender, k)
  value <- do.call(PostW, c(list(w = 1), t))
  if (!isTRUE(all.equal(value, plain, tolerance = 1e-14)))
    stop("repeated positions changed the value: ", value, " vs ", plain)
  median(vapply(1:5, function(i) {
    system.time(do.call(PostW, c(list(w = 1), t)))[["elapsed"]]
  }, numeric(1)))
}, numeric(1))
cat(sprintf("%9.0f positions: %.4f s per PostW() call\n", sizes, seconds),
    sep = "")
cat(sprintf("ratio of times for 10x the positions: %s (linear: about 10)\n",
            paste(sprintf("%.1f", seconds[-1] / seconds[-length(seconds)]),
                  collapse = ", ")))
