#' zentrovaKit: infection-time posterior from CD4 counts and viral loads
#'
#' For one newly diagnosed person, the package evaluates the unnormalised
#' posterior density of `w`, the time from infection to the origin of the
#' person's measurement times. The likelihood stacks the person's viral
#' loads and CD4 counts into one linear mixed model whose time-dependent
#' design columns are rebuilt for each `w`; the prior factor has the form of
#' a Weibull proportional-hazards survival function,
#' `exp(-(survTimeBase + w)^survShape * exp(c_w %*% survCoefs))`, where the
#' third covariate moves with `w`.
#'
#' * [PostW()], [VPostW()] and [IntegratePostW()] evaluate the density at one
#'   offset, over a vector of offsets, or integrated over an interval.
#' * [Lspline()] and [GetLogMVNPdf()] expose the linear spline basis and the
#'   multivariate normal log-density that the posterior is built from.
#' * [example_subject] is a small synthetic subject to try them on.
#'
#' @keywords internal
#' @useDynLib zentrovaKit, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
