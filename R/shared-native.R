# The package's one boundary to its native code: every .Call is made in
# this file, one small R function per routine, so that the routines' names
# and positional inputs are written once and the rest of R/ calls R
# functions. The errors the routines raise become the package's native
# errors here too (native_call()).

# Evaluates the call of a registered routine and makes the errors it raises
# (the C++ exceptions that Rcpp passes back, and R's own errors in the
# conversions the routine asks for) errors of class
# "zentrovaKit_native_error", with their message unchanged. Their own
# classes stay first (the C++ type, such as "std::runtime_error", then
# "C++Error"), so that a caller catching those still can.
native_call <- function(expr) {
  tryCatch(expr, error = function(e) {
    if (inherits(e, "zentrovaKit_error")) stop(e)
    own <- setdiff(class(e), c("error", "condition"))
    stop(structure(
      class = c(own, "zentrovaKit_native_error", "zentrovaKit_error", "error",
                "condition"),
      list(message = conditionMessage(e), call = NULL, kind = "native")))
  })
}

# .Call under a name of its own: here the routine is a variable, which R CMD
# check's look-up of registered symbols would report as unknown.
call_routine <- .Call

# Calls a posterior routine on a subject: the routine's own leading
# arguments, then the subject's fourteen model inputs in their positional
# order.
call_on_subject <- function(routine, subject, ...) {
  # Written out once here: do.call() and the reordering cost tens of
  # microseconds a call, a tenth of a small person's native estimate.
  s <- unclass(subject)
  native_call(call_routine(routine, ..., s[["y"]], s[["survCovariates"]],
                    s[["survTimeBase"]], s[["survCoefs"]], s[["survShape"]],
                    s[["fixedCoefs"]], s[["randEffCov"]], s[["cd4Model"]],
                    s[["cd4Data"]], s[["vlModel"]], s[["vlData"]],
                    s[["randEffModel"]], s[["randEffData"]],
                    s[["residualCov"]]))
}

# The five specified routines, their fourteen model inputs given one by
# one (the exported wrappers of person-routines.R).
native_log_mvn_pdf <- function(point, mean, covariance) {
  native_call(.Call(`_zentrovaKit_GetLogMVNPdf`, point, mean, covariance))
}
native_post_w <- function(w, y, survCovariates, survTimeBase, survCoefs,
                          survShape, fixedCoefs, randEffCov, cd4Model,
                          cd4Data, vlModel, vlData, randEffModel,
                          randEffData, residualCov) {
  native_call(.Call(`_zentrovaKit_PostW`, w, y, survCovariates,
                    survTimeBase, survCoefs, survShape, fixedCoefs,
                    randEffCov, cd4Model, cd4Data, vlModel, vlData,
                    randEffModel, randEffData, residualCov))
}
native_v_post_w <- function(ws, y, survCovariates, survTimeBase, survCoefs,
                            survShape, fixedCoefs, randEffCov, cd4Model,
                            cd4Data, vlModel, vlData, randEffModel,
                            randEffData, residualCov) {
  native_call(.Call(`_zentrovaKit_VPostW`, ws, y, survCovariates,
                    survTimeBase, survCoefs, survShape, fixedCoefs,
                    randEffCov, cd4Model, cd4Data, vlModel, vlData,
                    randEffModel, randEffData, residualCov))
}
native_integrate_post_w <- function(lower, upper, y, survCovariates,
                                    survTimeBase, survCoefs, survShape,
                                    fixedCoefs, randEffCov, cd4Model,
                                    cd4Data, vlModel, vlData, randEffModel,
                                    randEffData, residualCov) {
  native_call(.Call(`_zentrovaKit_IntegratePostW`, lower, upper, y,
                    survCovariates, survTimeBase, survCoefs, survShape,
                    fixedCoefs, randEffCov, cd4Model, cd4Data, vlModel,
                    vlData, randEffModel, randEffData, residualCov))
}
native_lspline <- function(x, knots) {
  native_call(.Call(`_zentrovaKit_Lspline`, x, knots))
}

# The routines on a subject: the density at offsets ws, its log by the
# summariser's evaluation, the integral over [lower, upper], and the summary
# with `settings` (summary_settings()), without or with the native draws
# (subject_draws()).
subject_density <- function(subject, ws) {
  call_on_subject(`_zentrovaKit_VPostW`, subject, ws)
}
subject_log_density <- function(subject, ws) {
  call_on_subject(`_zentrovaKit_LogVPostW`, subject, as.double(ws))
}
subject_integral <- function(subject, lower, upper) {
  call_on_subject(`_zentrovaKit_IntegratePostW`, subject, lower, upper)
}
subject_summary <- function(subject, settings) {
  call_on_subject(`_zentrovaKit_SummarisePostW`, subject, settings)
}
subject_mixture_summary <- function(subject, settings, draws) {
  call_on_subject(`_zentrovaKit_SummariseMixturePostW`, subject, settings,
                  draws)
}

# The posterior after a summary from its panels and polynomial
# coefficients (`part`): density, distribution function, quantiles.
native_partition <- function(what, part, x) {
  routine <- switch(what, density = `_zentrovaKit_PartitionDensity`,
                    cdf = `_zentrovaKit_PartitionCdf`,
                    quantile = `_zentrovaKit_PartitionQuantile`)
  native_call(call_routine(routine, part$panels, part$coefficients,
                           as.double(x)))
}

# The model inputs of a chunk's people (`chunk`, `layout`: what
# register_input_chunk() and register_input_layout() make).
native_register_inputs <- function(chunk, layout) {
  .Call(`_zentrovaKit_RegisterInputs`, chunk, layout)
}

# The register's delay log-likelihood at theta, with its gradient.
native_delay_log_likelihood <- function(inputs, theta) {
  .Call(`_zentrovaKit_DelayLogLikelihood`, inputs, as.double(theta), TRUE)
}

# Which rows of a set of columns repeat an earlier one (NULL when the
# native hash cannot compare them).
native_duplicate_rows <- function(columns) {
  .Call(`_zentrovaKit_DuplicateRows`, columns)
}

# The kind of entry at a (native-encoded) path.
native_file_kind <- function(path) {
  .Call(`_zentrovaKit_FileKind`, path)
}

# The first fault of a CSV file's quotes.
native_quote_scan <- function(source, quote, delimiter) {
  native_call(.Call(`_zentrovaKit_QuoteScan`, source, quote, delimiter))
}

# A real interrupt, as at Ctrl-C.
native_raise_interrupt <- function() {
  .Call(`_zentrovaKit_RaiseInterrupt`)
}

# Memory the process freed handed back to the system (glibc's
# malloc_trim()).
native_release_memory <- function() {
  .Call(`_zentrovaKit_ReleaseMemory`)
}

# The general marker model (src/marker_model.cpp): a person's native list
# (marker_person()), draws in the routines' form (marker_draws_list()).
native_log_marker_post_w <- function(ws, person) {
  native_call(.Call(`_zentrovaKit_LogMarkerPostW`, as.double(ws), person))
}
native_summarise_marker_post_w <- function(settings, person) {
  native_call(.Call(`_zentrovaKit_SummariseMarkerPostW`, settings, person))
}
native_summarise_marker_mixture_post_w <- function(settings, draws, person) {
  native_call(.Call(`_zentrovaKit_SummariseMarkerMixturePostW`, settings,
                    draws, person))
}
native_marker_log_likelihoods <- function(people, ws, draws) {
  native_call(.Call(`_zentrovaKit_MarkerLogLikelihoods`, people,
                    as.double(ws), draws))
}
