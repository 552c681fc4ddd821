# What a person costs with four markers (CD4, viral load, a recency-assay
# ODn and a sequence ambiguity at diagnosis) against two (CD4 and viral
# load), with the package installed, from the root of a checkout:
#
#   OMP_NUM_THREADS=1 Rscript bench/markers.R
#
# The same 500 simulated register people (data-raw/markers.R) are estimated
# in interleaved rounds, on one core, by marker_infection_time() with and
# without their two new values (the whole R call: the person's native list,
# the checks of the values and the native summary), and by the native
# summary alone of each. The ratio four / two per person is the figure;
# target at most 1.5. The two-marker estimate of infection_time() on the
# same subjects is timed beside them for reference.
source(file.path("data-raw", "model.R"))
source(file.path("data-raw", "markers.R"))
suppressPackageStartupMessages(library(zentrovaKit))

n <- as.integer(Sys.getenv("ZK_BENCH_N", "500"))
rounds <- as.integer(Sys.getenv("ZK_BENCH_ROUNDS", "5"))
base <- read_infection_model(system.file("extdata", "example_model.json",
                                         package = "zentrovaKit"))
model <- zk_marker_model(base)
set.seed(7)
people <- lapply(seq_len(n), function(i) zk_register_person(20))
subjects <- lapply(people, function(p) do.call(subject_posterior, p$subject))
persons2 <- lapply(people, function(p)
  zentrovaKit:::marker_person(model, p$subject, NULL))
persons4 <- lapply(people, function(p)
  zentrovaKit:::marker_person(model, p$subject, p$values))
settings <- list(lower = 0, upper = 20, level = 0.95, relTol = 1e-8,
                 t = numeric(0), gridSize = 201, maxEvaluations = 20000)
native <- function(persons) for (p in persons)
  .Call(zentrovaKit:::`_zentrovaKit_SummariseMarkerPostW`, settings, p)
runs <- list(
  two = function() for (p in people)
    suppressWarnings(marker_infection_time(model, p$subject, NULL, upper = 20)),
  four = function() for (p in people)
    suppressWarnings(marker_infection_time(model, p$subject, p$values,
                                           upper = 20)),
  native_two = function() native(persons2),
  native_four = function() native(persons4),
  infection_time = function() for (s in subjects)
    suppressWarnings(infection_time(s, upper = 20, min_age = NULL)))
times <- matrix(NA_real_, rounds, length(runs),
                dimnames = list(NULL, names(runs)))
for (r in seq_len(rounds)) {
  for (k in sample(names(runs))) {
    times[r, k] <- system.time(runs[[k]]())[["elapsed"]]
  }
}
per <- apply(times, 2, stats::median) / n * 1e3
cat(sprintf("%d people, median of %d interleaved rounds, ms per person:\n",
            n, rounds))
print(round(per, 3))
cat(sprintf("four / two markers, whole call: %.2f (target at most 1.5)\n",
            per[["four"]] / per[["two"]]))
cat(sprintf("four / two markers, native summary alone: %.2f\n",
            per[["native_four"]] / per[["native_two"]]))
cat(sprintf("two markers, general model / infection_time(): %.2f\n",
            per[["two"]] / per[["infection_time"]]))
