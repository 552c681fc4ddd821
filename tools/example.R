# The main job on the bundled synthetic subject: the unnormalised posterior
# of the infection-time offset on a grid, and its integral.
library(zentrovaKit)

s <- example_subject
ws <- seq(0, 10, by = 0.5)
density <- do.call(VPostW, c(list(ws = ws), s))
cat("Unnormalised posterior of w (years from infection to the first test):\n")
print(data.frame(w = ws, density = signif(density, 4)), row.names = FALSE)

integral <- do.call(IntegratePostW, c(list(lower = 0, upper = Inf), s))
cat(sprintf("\nIntegral over w >= 0: %.6g (error estimate %.2g, code %d)\n",
            integral$value, integral$errorEstimate, integral$errorCode))
cat(sprintf("Offset with the highest density on the grid: %.1f years (simulated: %.1f)\n",
            ws[which.max(density)], attr(s, "w_true")))
