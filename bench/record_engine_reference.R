# Records the estimates of the R adaptive-Simpson engine that infection_time()
# used before the native summariser, so that the new results can be compared
# with them after that engine is gone. Run once against the old package:
#
#   R_LIBS=<library with the old zentrovaKit> Rscript bench/record_engine_reference.R
#
# It writes tests/testthat/fixtures/engine-reference.csv.
suppressPackageStartupMessages(library(zentrovaKit))
source(file.path("tests", "testthat", "helper-fixtures.R"))
subjects <- c(list(example = example_subject, tiny = tiny_subject()),
              example_cohort[seq(1, 300, by = 10)])
probs <- c(0.025, 0.25, 0.5, 0.75, 0.975)
rows <- lapply(names(subjects), function(id) {
  fit <- suppressWarnings(infection_time(subjects[[id]]))
  q <- quantile(fit, probs, names = FALSE)
  p <- prob_infected_before(fit, c(1, 2, 5))
  data.frame(id = id, constant = fit$constant, mode = fit$mode,
             mean = fit$mean, sd = fit$sd, q025 = q[1], q25 = q[2],
             q50 = q[3], q75 = q[4], q975 = q[5], p1 = p[1], p2 = p[2],
             p5 = p[3], evaluations = fit$evaluations)
})
out <- do.call(rbind, rows)
utils::write.csv(format(out, digits = 17), file.path("tests", "testthat", "fixtures",
                                "engine-reference.csv"),
                 row.names = FALSE)
