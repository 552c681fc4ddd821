# Attaches the packages a benchmark needs, or stops with what to install:
# the set-up only tries the optional ones (DESCRIPTION's
# Config/zentrovaKit/bench), so they may be missing.
bench_library <- function(...) {
  pkgs <- c(...)
  missing <- pkgs[!vapply(pkgs, requireNamespace, logical(1), quietly = TRUE)]
  if (length(missing)) {
    message("this benchmark needs ", paste(missing, collapse = ", "),
            ", not installed: install.packages(c(\"",
            paste(missing, collapse = "\", \""), "\"))")
    quit(save = "no", status = 1)
  }
  for (p in pkgs) {
    suppressPackageStartupMessages(library(p, character.only = TRUE))
  }
}
