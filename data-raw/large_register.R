# Makes the synthetic register of 100,000 people that bench/register.R
# estimates, from example_model, in 20 seeded blocks of 5,000 people (run on
# up to 4 cores; the blocks' random streams do not depend on how many run
# at once). It is not shipped: the file goes to the path given as the first
# argument, by default bench/data/register-100k.rds. Run from the package
# root, with the package installed (takes a few minutes):
#   Rscript data-raw/large_register.R [file]
source(file.path("data-raw", "register_simulator.R"))

args <- commandArgs(trailingOnly = TRUE)
file <- if (length(args) >= 1) args[1] else
  file.path("bench", "data", "register-100k.rds")
blocks <- 20
per_block <- 5000

RNGkind("L'Ecuyer-CMRG")
set.seed(20261224)
seeds <- vector("list", blocks)
seeds[[1]] <- .Random.seed
for (b in seq_len(blocks)[-1]) seeds[[b]] <- parallel::nextRNGStream(seeds[[b - 1]])

parts <- parallel::mclapply(seq_len(blocks), function(b) {
  assign(".Random.seed", seeds[[b]], envir = globalenv())
  sim_register(per_block, example_model, prefix = sprintf("B%02d-", b))
}, mc.cores = min(4, blocks))
register <- list(people = do.call(rbind, lapply(parts, `[[`, "people")),
                 measurements = do.call(rbind, lapply(parts, `[[`, "measurements")))
rownames(register$people) <- NULL
rownames(register$measurements) <- NULL
dir.create(dirname(file), showWarnings = FALSE, recursive = TRUE)
saveRDS(register, file)
message(sprintf("%s: %d people, %d measurements", file,
                nrow(register$people), nrow(register$measurements)))
