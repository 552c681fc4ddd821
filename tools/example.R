# The main job on the bundled synthetic subject: estimate when the infection
# happened, print the summary and write the posterior plot to a PNG file
# (the first argument, by default infection_time_example.png).
library(zentrovaKit)

args <- commandArgs(trailingOnly = TRUE)
png_file <- if (length(args) >= 1) args[1] else "infection_time_example.png"

fit <- infection_time(example_subject)
print(summary(fit))
cat(sprintf("\nSimulated offset of the example subject: %.2f years\n",
            attr(example_subject, "w_true")))

grDevices::png(png_file, width = 900, height = 600, res = 110)
plot(fit, w_true = attr(example_subject, "w_true"))
invisible(grDevices::dev.off())
cat(sprintf("Plot of the posterior written to %s\n", png_file))
