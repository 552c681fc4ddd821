# The posterior density, distribution function and quantiles of w after a
# summary, from the panels and polynomial coefficients that the native
# summariser returned (`part`: list(panels, coefficients)), evaluated by the
# same native code that made the summary.

partition_density <- function(part, w) {
  native_partition("density", part, w)
}

partition_cdf <- function(part, t) {
  native_partition("cdf", part, t)
}

partition_quantile <- function(part, probs) {
  native_partition("quantile", part, probs)
}
