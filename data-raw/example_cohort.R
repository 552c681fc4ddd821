# Makes data/example_cohort.rda: 300 synthetic people simulated from the
# model of data-raw/model.R with known infection-time offsets, for
# infection_times() and the calibration check (inst/scripts/calibration.R).
# No real person's data are in it. Run from the package root, with the
# package installed (the subjects are built by subject_posterior()):
#   Rscript data-raw/example_cohort.R
source(file.path("data-raw", "model.R"))
library(zentrovaKit)

set.seed(20261222)
n_subjects <- 300
upper <- 20  # the default upper limit of infection_time()

# Visits: the first at the origin (the first positive test), the others
# within the following 0.2 to 2 years; CD4 counts at the first 1 to 5 visits,
# viral loads at the first 0 to 4 (one person in ten has none).
make_person <- function() {
  age <- stats::runif(1, 20, 65)
  calendar <- stats::runif(1, 10, 24)
  gender <- stats::rbinom(1, 1, 0.7)
  region <- stats::rbinom(1, 1, 0.3)
  trans <- stats::rbinom(1, 1, 0.5)
  n_cd4 <- sample(1:5, 1)
  n_vl <- sample(0:4, 1, prob = c(0.1, 0.3, 0.3, 0.2, 0.1))
  visits <- max(n_cd4, n_vl)
  times <- c(0, sort(round(stats::runif(visits - 1, 0, stats::runif(1, 0.2, 2)),
                           3)))
  w_true <- zk_draw_offset(age, gender, region, upper = upper)
  inputs <- zk_make_subject(
    cd4_times = times[seq_len(n_cd4)], vl_times = times[seq_len(n_vl)],
    age = age, calendar = calendar, gender = gender, region = region,
    trans = trans, w_true = w_true)
  subject <- do.call(subject_posterior, inputs)
  attr(subject, "w_true") <- w_true
  subject
}

example_cohort <- replicate(n_subjects, make_person(), simplify = FALSE)
names(example_cohort) <- sprintf("S%03d", seq_len(n_subjects))

save(example_cohort, file = file.path("data", "example_cohort.rda"),
     compress = "xz", version = 2)
message("data/example_cohort.rda: ", file.size(file.path("data", "example_cohort.rda")),
        " bytes")
