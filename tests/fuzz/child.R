# A child process of the fuzz harness (tests/fuzz/fuzz.R): runs the cases
# named in the job file given as its argument.
job <- readRDS(commandArgs(trailingOnly = TRUE)[[1L]])
source(job$lib)
fuzz_child(job)
