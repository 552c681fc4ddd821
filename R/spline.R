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
  native_call(.Call(`_zentrovaKit_Lspline`, x, knots))
}
