# The main job on the bundled synthetic register: estimate every person's
# infection date from the people and measurements tables, write the dated
# estimates to a CSV file and plot the intervals of the first 40 people.
# Usage: Rscript tools/example.R [estimates.csv] [estimates.png]
library(zentrovaKit)

args <- commandArgs(trailingOnly = TRUE)
csv_file <- if (length(args) >= 1) args[1] else "infection_estimates.csv"
png_file <- if (length(args) >= 2) args[2] else "infection_estimates.png"

# Any register with these columns works the same way (see
# ?register_subjects for the columns and ?read_infection_model for sharing
# a fitted model as a file).
people <- example_people
measurements <- example_measurements
model <- read_infection_model(system.file("extdata", "example_model.json",
                                          package = "zentrovaKit"))

est <- estimate_infections(people, measurements, model)
shown <- setdiff(names(est), attr(est, "internal_columns"))
utils::write.csv(as.data.frame(est)[, shown], csv_file, row.names = FALSE)

cat(sprintf("%d people: %d estimated, %d with a warning, %d without an estimate\n",
            nrow(est), sum(est$status == "ok"),
            sum(startsWith(est$status, "warning")),
            sum(startsWith(est$status, "error"))))
print(utils::head(as.data.frame(est)[, c("id", "first_positive",
                                         "infection_date",
                                         "infection_earliest",
                                         "infection_latest",
                                         "prob_before_arrival")], 8))
cat(sprintf("Dated estimates written to %s\n", csv_file))

# One line per person: the 95% interval of the infection date, the
# estimate (posterior median) and the first positive test, by transmission
# group.
shown_people <- seq_len(min(40, nrow(est)))
grDevices::png(png_file, width = 900, height = 700, res = 110)
plot(est[shown_people, ], group = people$transmission[shown_people],
     main = "Estimated infection dates (95% intervals), first 40 people")
invisible(grDevices::dev.off())
cat(sprintf("Plot of the intervals written to %s\n", png_file))
