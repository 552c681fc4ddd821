#' A synthetic subject
#'
#' One made-up person, simulated from the model with made-up coefficients:
#' a 34-year-old man whose infection happened 2.5 years before the origin of
#' his measurement times (the value stored in `attr(example_subject,
#' "w_true")`), with four CD4 counts and three viral loads over the first 1.5
#' years. No real person's data are in it. The script `data-raw/model.R` in
#' the package sources describes the layouts and coefficients and
#' `data-raw/example_subject.R` makes the object.
#'
#' @format A list of the fourteen model inputs of [PostW()], in their order:
#' \describe{
#'   \item{y}{the 3 viral loads (log10 copies/mL), then the 4 CD4 counts
#'     (square root of cells/uL).}
#'   \item{survCovariates}{1 x 4 matrix: intercept, gender, age at the
#'     origin, region; the age moves with the offset.}
#'   \item{survTimeBase, survCoefs, survShape}{the survival factor.}
#'   \item{fixedCoefs}{46 x 1 matrix: 19 CD4 coefficients, then 27
#'     viral-load coefficients.}
#'   \item{randEffCov}{5 x 5 covariance of CD4 intercept and slope and
#'     viral-load intercept, slope and log-time slope.}
#'   \item{cd4Model, vlModel, randEffModel}{design lists: the base matrix
#'     `dm` and the 1-based positions of the offset-dependent columns
#'     (`colsDTime`, `colsAge`, ...).}
#'   \item{cd4Data, vlData}{data frames with columns `DTime`, `Age` and
#'     `Calendar` (years since 2000, at the origin).}
#'   \item{randEffData}{data frame with `DTime`, `Consc` (1 on CD4 rows) and
#'     `Consr` (1 on viral-load rows), one row per element of `y`.}
#'   \item{residualCov}{7 x 7 residual covariance.}
#' }
#' @examples
#' str(example_subject$cd4Data)
#' do.call(PostW, c(list(w = 2.5), example_subject))
"example_subject"
