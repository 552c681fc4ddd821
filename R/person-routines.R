# The R wrappers of the five native routines, and the helper that calls a
# routine on a validated subject.

#' Multivariate normal log-density
#'
#' The natural logarithm of the multivariate normal density of `point` with
#' mean `mean` and covariance `covariance`, computed through the Cholesky
#' factor of the covariance. Only the upper triangle of `covariance`
#' (diagonal included) is read.
#'
#' @param point Numeric vector of `n` values.
#' @param mean Numeric vector of `n` values.
#' @param covariance Symmetric positive definite `n` x `n` matrix.
#' @return A single number. A covariance that is not positive definite is an
#'   error ("chol(): decomposition failed").
#' @export
#' @examples
#' GetLogMVNPdf(c(1, 2), c(0, 0), matrix(c(4, 2, 2, 3), 2))
GetLogMVNPdf <- function(point, mean, covariance) {
  native_log_mvn_pdf(point, mean, covariance)
}

#' Posterior density of the infection-time offset
#'
#' Unnormalised posterior density of `w`, the time from infection to the
#' origin of a person's measurement times, at one offset (`PostW()`), at
#' every element of a vector of offsets (`VPostW()`), or integrated over an
#' interval (`IntegratePostW()`).
#'
#' For each offset the CD4, viral-load and random-effects designs are rebuilt
#' from their base matrices and subject data (the shifted time `DTime + w`,
#' its logarithm `log(DTime + w + 0.013)`, spline bases of `Age - w` and
#' `Calendar - w` and their products), the two biomarker designs are stacked
#' with the viral-load rows first and the CD4 columns first, and the density
#' is
#'
#' `N(y; X %*% fixedCoefs, Z %*% randEffCov %*% t(Z) + residualCov) *`
#' `exp(-(survTimeBase + w)^survShape * exp(c_w %*% survCoefs))`,
#'
#' where `c_w` is `survCovariates` with its third element reduced by `w`.
#'
#' @param w A single offset.
#' @param ws Numeric vector of offsets; a matrix is read in column-major order.
#' @param lower,upper Integration limits; either may be infinite, neither may
#'   be `NA` or `NaN`.
#' @param y Stacked observations: the viral loads, then the CD4 counts.
#' @param survCovariates 1 x k matrix (k >= 3) of covariates of the survival
#'   factor; its third element moves with the offset.
#' @param survTimeBase Time to which the offset is added in the survival factor.
#' @param survCoefs k x 1 matrix of survival coefficients.
#' @param survShape Weibull shape of the survival factor.
#' @param fixedCoefs Matrix of one column: the CD4 coefficients, then the
#'   viral-load ones.
#' @param randEffCov Covariance matrix of the random effects.
#' @param cd4Model,vlModel,randEffModel Named lists describing a design: its
#'   base matrix `dm` and the 1-based positions (`cols...` keys) of the
#'   columns that depend on the offset.
#' @param cd4Data,vlData,randEffData Data frames with one row per
#'   measurement (`DTime`, `Age`, `Calendar`; `Consc`, `Consr` and `DTime`
#'   for the random effects).
#' @param residualCov Residual covariance matrix of `y`.
#' A failed factorisation of the covariance of the measurements ("chol():
#' decomposition failed" from the routine) is reported as an error of class
#' `zentrovaKit_native_error` that gives the offset at which it failed (for
#' `VPostW()` the first such element of `ws`) and the reason, for example
#' that the log-time column is undefined for `w` at or below
#' `-DTime - 0.013`; other errors of the routines reach the caller as they
#' are.
#'
#' @return `PostW()` a single number; `VPostW()` a plain numeric vector as
#'   long as `ws`; `IntegratePostW()` a list with the integral `value`, its
#'   `errorEstimate` and the integrator's integer `errorCode` (0 when the
#'   requested accuracy was reached, 1 when 100 subintervals did not suffice,
#'   2 or 3 for rounding trouble or a badly behaved integrand, and 8 when
#'   the value is not finite: `NaN` or infinite, from a density that is
#'   `NaN` or infinite somewhere or an integral that overflows). The
#'   integration uses absolute and relative tolerances of about 1.2e-4, so an
#'   integral much smaller than that is computed only coarsely.
#' @seealso [example_subject] for the form of every argument.
#' @name posterior
#' @examples
#' s <- example_subject
#' PostW(1, s$y, s$survCovariates, s$survTimeBase, s$survCoefs, s$survShape,
#'       s$fixedCoefs, s$randEffCov, s$cd4Model, s$cd4Data, s$vlModel,
#'       s$vlData, s$randEffModel, s$randEffData, s$residualCov)
#'
#' ws <- seq(0, 6, by = 0.5)
#' dens <- do.call(VPostW, c(list(ws = ws), s))
#' plot(ws, dens, type = "l", xlab = "years from infection to origin",
#'      ylab = "unnormalised posterior")
#'
#' do.call(IntegratePostW, c(list(lower = 0, upper = 20), s))
NULL

#' @rdname posterior
#' @export
PostW <- function(w, y, survCovariates, survTimeBase, survCoefs, survShape,
                  fixedCoefs, randEffCov, cd4Model, cd4Data, vlModel, vlData,
                  randEffModel, randEffData, residualCov) {
  tryCatch(
    native_post_w(w, y, survCovariates, survTimeBase, survCoefs, survShape,
                  fixedCoefs, randEffCov, cd4Model, cd4Data, vlModel, vlData,
                  randEffModel, randEffData, residualCov),
    error = function(e) explain_chol_failure(
      e, w, NULL, measurement_times(cd4Data, vlData, randEffData), randEffCov))
}

#' @rdname posterior
#' @export
VPostW <- function(ws, y, survCovariates, survTimeBase, survCoefs, survShape,
                   fixedCoefs, randEffCov, cd4Model, cd4Data, vlModel, vlData,
                   randEffModel, randEffData, residualCov) {
  density <- function(ws) {
    native_v_post_w(ws, y, survCovariates, survTimeBase, survCoefs,
                    survShape, fixedCoefs, randEffCov, cd4Model, cd4Data,
                    vlModel, vlData, randEffModel, randEffData, residualCov)
  }
  tryCatch(density(ws), error = function(e) explain_chol_failure(
    e, ws, density, measurement_times(cd4Data, vlData, randEffData),
    randEffCov))
}

#' @rdname posterior
#' @export
IntegratePostW <- function(lower, upper, y, survCovariates, survTimeBase,
                           survCoefs, survShape, fixedCoefs, randEffCov,
                           cd4Model, cd4Data, vlModel, vlData, randEffModel,
                           randEffData, residualCov) {
  tryCatch(
    native_integrate_post_w(lower, upper, y, survCovariates, survTimeBase,
                            survCoefs, survShape, fixedCoefs, randEffCov,
                            cd4Model, cd4Data, vlModel, vlData, randEffModel,
                            randEffData, residualCov),
    error = function(e) explain_chol_failure(
      e, NULL, NULL, measurement_times(cd4Data, vlData, randEffData),
      randEffCov, interval = sort(c(lower, upper))))
}

# The log posterior density at the offsets ws, by the summariser's
# evaluation (the low-rank form of the log-likelihood where it is safe).
log_posterior <- function(subject, ws) {
  subject_log_density(subject, ws)
}

#' Linear spline basis
#'
#' Builds the basis matrix of a piecewise-linear function with the given
#' knots: one row per value of `x` and one column more than there are knots.
#' Column 1 carries `x` up to the first knot, each middle column the part of
#' `x` between two neighbouring knots and the last column the part above the
#' last knot, so for ascending knots each row adds up to its `x`.
#'
#' Knots are used in the order given and are neither sorted nor checked; a
#' missing `x` (`NA` or `NaN`) stays missing in every column of its row.
#'
#' @param x Numeric vector of values.
#' @param knots Numeric vector of at least one knot.
#' @return A double matrix with `length(x)` rows and `length(knots) + 1`
#'   columns, without dimension names.
#' @export
#' @examples
#' Lspline(c(20, 39.5, 50), c(25, 35, 45))
#' rowSums(Lspline(c(20, 39.5, 50), c(25, 35, 45)))
Lspline <- function(x, knots) {
  native_lspline(x, knots)
}
