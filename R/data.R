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

#' A synthetic cohort
#'
#' 300 made-up people simulated from the same synthetic model as
#' [example_subject], each with a known infection-time offset, for
#' [infection_times()] and for checking calibration. No real person's data
#' are in it. For each person the script `data-raw/example_cohort.R` in the
#' package sources (seeded, so it makes the same cohort every time) draws an
#' age at the origin (20 to 65), a calendar time at the origin (2010 to
#' 2024), gender, region and transmission group; the offset `w` from the
#' model's survival factor (the prior of [infection_time()]) over `[0, 20]`;
#' 1 to 5 CD4 counts and 0 to 4 viral loads at visits over the first 0.2 to
#' 2 years; and the measurements from the model at that offset.
#'
#' @format A named list ("S001" to "S300") of [subject_posterior()]
#'   objects, each carrying its simulated offset in the attribute
#'   `"w_true"`: `sapply(example_cohort, attr, "w_true")`.
#' @seealso `inst/scripts/calibration.R` (installed in the package's
#'   `scripts` folder), which checks the intervals of [infection_time()] on
#'   this cohort.
#' @examples
#' length(example_cohort)
#' example_cohort[[1]]
#' summary(sapply(example_cohort, attr, "w_true"))
"example_cohort"
