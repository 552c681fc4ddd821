# Fuzzes zentrovaKit's .Call routines and R functions with seeded malformed
# calls, in child R processes (tests/fuzz/fuzz.R does the work):
#   Rscript tools/fuzz.R [--calls 500] [--seed 1] [--jobs 2] [--batch 250]
#                        [--targets PostW,Lspline] [--messages] [--dump DIR]
#                        [--files tests/fuzz/targets.R,tests/fuzz/targets-files.R]
#   Rscript tools/fuzz.R --replay PostW:12 [--seed 1]
# --calls is per target; every target also gets its valid call (case 0).
# Exits with status 1 when a call failed its checks or crashed its process.
args <- commandArgs(trailingOnly = TRUE)
option <- function(name, default) {
  at <- match(paste0("--", name), args)
  if (is.na(at)) return(default)
  if (is.logical(default)) return(TRUE)
  if (at == length(args)) stop("--", name, " needs a value")
  value <- args[[at + 1L]]
  if (is.numeric(default)) as.numeric(value) else value
}
known <- c("--calls", "--seed", "--jobs", "--batch", "--targets", "--messages",
           "--dump", "--replay", "--timeout", "--files")
flags <- grep("^--", args, value = TRUE)
if (length(setdiff(flags, known))) {
  stop("unknown option: ", paste(setdiff(flags, known), collapse = " "))
}

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
root <- if (length(script)) dirname(dirname(normalizePath(script))) else "."
source(file.path(root, "tests", "fuzz", "fuzz.R"))

seed <- as.integer(option("seed", 1))
files <- option("files", "")
files <- if (nzchar(files)) {
  normalizePath(strsplit(files, ",", fixed = TRUE)[[1L]])
} else {
  fuzz_default_target_files()
}
replay <- option("replay", "")
if (nzchar(replay)) {
  parts <- strsplit(replay, ":", fixed = TRUE)[[1L]]
  fuzz_replay(parts[[1L]], as.integer(parts[[2L]]), seed, target_files = files)
  quit(save = "no")
}

targets <- option("targets", "")
run <- fuzz_run(
  calls = as.integer(option("calls", 500)), seed = seed,
  jobs = as.integer(option("jobs", 2)), batch = as.integer(option("batch", 250)),
  targets = if (nzchar(targets)) strsplit(targets, ",", fixed = TRUE)[[1L]],
  timeout = option("timeout", 600), target_files = files,
  dump_dir = if (nzchar(option("dump", ""))) option("dump", "")
)
ok <- fuzz_report(run, messages = option("messages", FALSE))
if (!ok) quit(save = "no", status = 1)
