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

#' A synthetic infection-time model
#'
#' The made-up model behind [example_subject], [example_cohort] and the
#' example register, as an [infection_model()]: CD4 counts as the square
#' root of cells per microlitre, viral loads as log10 copies per
#' millilitre, 19 CD4 and 27 viral-load coefficients named as in
#' [infection_model()], five random effects (CD4 intercept and slope,
#' viral-load intercept, slope and log-time slope) and a survival prior
#' with the terms `(Intercept)`, `genderMale`, `age` and `regionAfrica`.
#' Its coefficients are invented, not estimated from any cohort: use it to
#' try the package, never to estimate real people's infection times. The
#' same model ships as a file, `system.file("extdata",
#' "example_model.json", package = "zentrovaKit")` (see
#' [read_infection_model()]); `data-raw/example_model.R` in the package
#' sources makes both.
#'
#' @format An `infection_model`.
#' @examples
#' example_model
#' example_model$cd4[1:4]
#' example_model$random_cov
"example_model"

#' A synthetic surveillance register
#'
#' The two tables of a made-up register of 300 people, simulated from
#' [example_model] by the seeded script `data-raw/example_register.R` (in
#' the package sources), with each person's true infection date. No real
#' person's data are in it. First positive tests fall in 2010 to 2024; ages
#' at that test are 18 to 68; about one person in four has a last negative
#' test and most people from Africa an arrival date; some people start
#' treatment during follow-up (their later measurements are left out by
#' [register_subjects()]); some viral loads are below the detection limit
#' (50 copies per millilitre, 20 for some assays) and a few values are
#' missing. The true infection times were drawn from the model's prior up
#' to the age of 12.
#'
#' @format `example_people`: a data frame with one row per person and the
#'   columns `id`, `first_positive` (Date of the first positive test),
#'   `birth_date` (Date), `gender` (`"Female"`, `"Male"`), `region` (of
#'   origin: `"Europe"`, `"Africa"`), `transmission` (`"Heterosexual"`,
#'   `"MSM"`), `arrival`, `last_negative`, `treatment_start` (Dates, `NA`
#'   where unknown) and `infection_date_true` (Date, the simulated truth).
#'
#'   `example_measurements`: a data frame with one row per measurement, in
#'   no particular order: `id`, `date` (Date), `marker` (`"cd4"` or
#'   `"vl"`), `value` (cells per microlitre or copies per millilitre; `NA`
#'   for a viral load below the limit and for a few missing values),
#'   `below_limit` (logical) and `detection_limit` (copies per millilitre,
#'   for viral loads).
#' @seealso [estimate_infections()], [register_subjects()].
#' @examples
#' head(example_people)
#' head(example_measurements)
#' table(example_measurements$marker)
"example_people"

#' @rdname example_people
"example_measurements"
