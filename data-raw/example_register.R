# Makes data/example_people.rda and data/example_measurements.rda: a
# synthetic register of 300 people simulated from example_model, with each
# person's true infection date. No real person's data are in it. Run from
# the package root, with the package installed:
#   Rscript data-raw/example_register.R
source(file.path("data-raw", "register_simulator.R"))

set.seed(20261223)
reg <- sim_register(300, example_model)
example_people <- reg$people
example_measurements <- reg$measurements
save(example_people, file = file.path("data", "example_people.rda"),
     compress = "xz", version = 2)
save(example_measurements, file = file.path("data", "example_measurements.rda"),
     compress = "xz", version = 2)
