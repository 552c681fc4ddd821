# Makes data/example_subject.rda, a synthetic person for the examples and the
# README. Run from the package root: Rscript data-raw/example_subject.R
source(file.path("data-raw", "model.R"))

set.seed(20261221)
# A 34-year-old man, origin in mid-2018, infected 2.5 years before it; four
# CD4 counts and three viral loads over the first 1.5 years.
example_subject <- zk_make_subject(
  cd4_times = c(0, 0.3, 0.8, 1.5), vl_times = c(0, 0.3, 0.8),
  age = 34, calendar = 18.5, gender = 1, region = 0, trans = 1,
  w_true = 2.5
)
attr(example_subject, "w_true") <- 2.5

save(example_subject, file = file.path("data", "example_subject.rda"),
     compress = "xz", version = 2)
