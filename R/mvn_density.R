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
  native_call(.Call(`_zentrovaKit_GetLogMVNPdf`, point, mean, covariance))
}
