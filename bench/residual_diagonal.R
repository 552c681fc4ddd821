# Cost of one person's estimate when the residual covariance is passed as its diagonal, against the dense matrix.
# Run: R_LIBS=<library> Rscript bench/residual_diagonal.R   (from the package root)
suppressMessages(library(zentrovaKit))
source("tests/testthat/helper-reference.R")
source("tests/testthat/helper-summariser.R")
source_lines <- readLines("tests/testthat/test-residual-diagonal.R")
# big_subject() of the test file: m viral loads and m CD4 counts, no n x n.
eval(parse(text = source_lines[grep("^big_subject", source_lines):
                               (grep("^}", source_lines)[1])]))
budget <- 1000
time_of <- function(s) {
  t <- system.time(r <- summarise(s, maxEvaluations = budget))[["elapsed"]]
  c(seconds = t, evaluations = r$evaluations, ms_per_evaluation =
      1000 * t / r$evaluations)
}
# Side by side in one run: the same 2,000-measurement person both ways.
v <- big_subject(1000)
d <- v
d$residualCov <- diag(v$residualCov)
rounds <- replicate(3, c(vector = time_of(v)[["seconds"]],
                         dense = time_of(d)[["seconds"]]))
cat("n = 2000, max.evaluations =", budget, ": dense / vector time",
    format(median(rounds["dense", ] / rounds["vector", ]), digits = 3), "\n")
for (m in c(5000, 50000)) {
  cat("n =", 2 * m, "(vector): ")
  print(round(time_of(big_subject(m)), 3))
}
