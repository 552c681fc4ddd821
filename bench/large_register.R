# The synthetic register of 100,000 people that the register benchmarks use,
# made by data-raw/large_register.R the first time (it is not shipped).
large_register <- function(file = file.path("bench", "data",
                                            "register-100k.rds")) {
  if (!file.exists(file)) {
    status <- system2(file.path(R.home("bin"), "Rscript"),
                      c(file.path("data-raw", "large_register.R"), file))
    stopifnot(status == 0)
  }
  readRDS(file)
}
