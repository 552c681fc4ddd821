# The posterior density, distribution function and quantiles of w after a
# summary, from the panels and polynomial coefficients that the native
# summariser returned (`part`: list(panels, coefficients)), evaluated by the
# same native code that made the summary.

partition_density <- function(part, w) {
  native_call(.Call(`_zentrovaKit_PartitionDensity`, part$panels,
                    part$coefficients, as.double(w)))
}

partition_cdf <- function(part, t) {
  native_call(.Call(`_zentrovaKit_PartitionCdf`, part$panels,
                    part$coefficients, as.double(t)))
}

partition_quantile <- function(part, probs) {
  native_call(.Call(`_zentrovaKit_PartitionQuantile`, part$panels,
                    part$coefficients, as.double(probs)))
}
