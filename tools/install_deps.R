# Installs the missing ones among the packages zentrovaKit builds, tests and
# benchmarks with, at CRAN's current versions; Debian's prebuilt r-cran-*
# packages are the fallback when CRAN cannot be reached.
needed <- c(
  "Rcpp", "RcppArmadillo", "RcppEigen", "RcppNumerical", # build
  "testthat", "mvtnorm", "lspline",                      # tests
  "future", "future.apply", "progressr",                 # infection_times()
  "knitr", "litedown",                                   # the vignette
  "bench"                                                # bench/
)

missing_pkgs <- function() {
  needed[!vapply(needed, requireNamespace, logical(1), quietly = TRUE)]
}

todo <- missing_pkgs()
if (length(todo) == 0) quit(save = "no")

repos <- getOption("repos")
if (is.null(repos) || all(repos %in% c("", "@CRAN@"))) {
  stop("no CRAN mirror is set: set options(repos = ...) in your .Rprofile")
}
message("installing from CRAN: ", paste(todo, collapse = ", "))
ncpus <- max(1L, min(8L, parallel::detectCores(), na.rm = TRUE))
tryCatch(
  utils::install.packages(todo, Ncpus = ncpus, quiet = TRUE),
  error = function(e) message("CRAN install failed: ", conditionMessage(e))
)

todo <- missing_pkgs()
if (length(todo) > 0 && nzchar(Sys.which("apt-get"))) {
  debs <- paste0("r-cran-", tolower(todo))
  message("falling back to Debian packages: ", paste(debs, collapse = " "))
  root <- Sys.info()[["user"]] == "root"
  apt <- function(...) {
    system2(if (root) "apt-get" else "sudo", c(if (!root) "apt-get", ...))
  }
  apt("update", "-q")
  apt("install", "-y", "-q", debs)
  todo <- missing_pkgs()
}
if (length(todo) > 0) {
  stop("could not install: ", paste(todo, collapse = ", "))
}
