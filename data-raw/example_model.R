# Makes data/example_model.rda and inst/extdata/example_model.json: the
# made-up coefficients of data-raw/model.R as a named infection_model. No
# parameter is estimated from real people. Run from the package root, with
# the package installed: Rscript data-raw/example_model.R
source(file.path("data-raw", "model.R"))
library(zentrovaKit)

# Gender 1 is a man in the synthetic subjects, region 1 and transmission
# group 1 the second level.
covariates <- list(gender = c("Female", "Male"),
                   region = c("Europe", "Africa"),
                   transmission = c("Heterosexual", "MSM"))
terms <- model_terms(covariates)
random_effects <- c("cd4:(Intercept)", "cd4:time", "vl:(Intercept)",
                    "vl:time", "vl:log_time")
example_model <- infection_model(
  cd4 = stats::setNames(zk_params$cd4Coefs, terms$cd4),
  vl = stats::setNames(zk_params$vlCoefs, terms$vl),
  random_cov = structure(zk_params$randEffCov,
                         dimnames = list(random_effects, random_effects)),
  residual_var = c(cd4 = zk_params$cd4ResidualVar,
                   vl = zk_params$vlResidualVar),
  survival_coef = stats::setNames(zk_params$survCoefs,
                                  c("(Intercept)", "genderMale", "age",
                                    "regionAfrica")),
  survival_shape = zk_params$survShape,
  survival_time_base = zk_params$survTimeBase,
  covariates = covariates,
  description = "synthetic model with made-up coefficients (data-raw/model.R); not fitted to real people"
)

save(example_model, file = file.path("data", "example_model.rda"),
     compress = "xz", version = 2)
write_infection_model(example_model,
                      file.path("inst", "extdata", "example_model.json"))
stopifnot(identical(
  read_infection_model(file.path("inst", "extdata", "example_model.json")),
  example_model))
