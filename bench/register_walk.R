# One register person's walk: the package functions called from the two
# tables to the person's row, their files, and the visits to each file.
#   Rscript bench/register_walk.R [package source dir, default .]
#
# Every function of the package is traced while estimate_infections() takes
# the first example person from its two tables to its row; it prints the
# calls, the distinct functions and files, and the visits to the files (a
# visit: a run of calls in one file), with the files entered more than once.
args <- commandArgs(trailingOnly = TRUE)
src <- if (length(args) >= 1) args[1] else "."
suppressPackageStartupMessages(library(zentrovaKit))
ns <- asNamespace("zentrovaKit")
home <- character(0)
for (f in list.files(file.path(src, "R"), "\\.R$")) {
  for (e in parse(file.path(src, "R", f), keep.source = FALSE)) {
    if (is.call(e) && as.character(e[[1]]) %in% c("<-", "=") && is.name(e[[2]]))
      home[[as.character(e[[2]])]] <- f
  }
}
calls <- character(0)
fns <- Filter(function(n) is.function(get(n, ns)) && !is.primitive(get(n, ns)) &&
                n %in% names(home), ls(ns, all.names = TRUE))
for (n in fns) {
  suppressMessages(trace(n, tracer = bquote(assign("calls", c(get("calls", globalenv()), .(n)), globalenv())),
        print = FALSE, where = ns))
}
p <- example_people[1, ]
m <- example_measurements[example_measurements$id == p$id, ]
options(zentrovaKit.future = FALSE)
calls <- character(0)
invisible(estimate_infections(p, m, example_model, today = as.Date("2026-12-21")))
files <- unname(home[calls])
runs <- rle(files)$values
cat(sprintf("calls %d, functions %d, files %d, file visits %d\n", length(calls),
            length(unique(calls)), length(unique(files)), length(runs)))
again <- table(runs); again <- again[again > 1]
cat("files entered more than once:", paste(sprintf("%s (%d)", names(again), again), collapse = ", "), "\n")
cat("walk:", paste(runs, collapse = " > "), "\n")
