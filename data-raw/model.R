# The synthetic model behind the shipped subjects: design layouts, made-up
# coefficients and a simulator. Nothing here is estimated from real people.
#
# Units: times in years; DTime is the time from the origin of a person's
# measurement times (their first positive test) to the measurement; Age and
# Calendar (years since 2000) are taken at that origin, so Age - w and
# Calendar - w describe the moment of infection. CD4 counts enter as
# sqrt(cells per microlitre), viral loads as log10(copies per millilitre).

source(file.path("tests", "testthat", "helper-reference.R"))

# CD4 design: intercept, DTime, Age spline (4), Calendar spline (3), Gender,
# Region, Trans, and DTime times Gender, Region, Trans and the Age spline.
zk_cd4_layout <- list(
  colsDTime = 2, colsAge = 3:6, colsCalendar = 7:9, colsGender = 10,
  colsRegion = 11, colsTrans = 12, colsDTimeGender = 13,
  colsDTimeRegion = 14, colsDTimeTrans = 15, colsDTimeAge = 16:19
)

# Viral-load design: as for CD4, plus log time and its products.
zk_vl_layout <- list(
  colsDTime = 2, colsLogDTime = 3, colsAge = 4:7, colsCalendar = 8:10,
  colsGender = 11, colsRegion = 12, colsTrans = 13, colsDTimeGender = 14,
  colsDTimeRegion = 15, colsDTimeTrans = 16, colsDTimeAge = 17:20,
  colsLogDTimeGender = 21, colsLogDTimeRegion = 22, colsLogDTimeTrans = 23,
  colsLogDTimeAge = 24:27
)

# Random effects: CD4 intercept and slope, viral-load intercept, slope and
# log-time slope.
zk_randeff_layout <- list(
  colsDTimeConsc = 2, colsDTimeConsr = 4, colsLogDTimeConsr = 5
)

zk_params <- list(
  cd4Coefs = c(26, -1.3, -0.02, -0.05, -0.05, -0.05, 0.05, 0.05, 0,
               -0.8, -0.5, 0.3, 0.1, 0, -0.1, -0.005, -0.005, -0.005, -0.005),
  vlCoefs = c(4.2, 0.08, 0.1, 0, 0, 0.004, 0.004, -0.02, -0.02, 0,
              0.1, 0, 0.05, rep(0, 7), rep(0, 7)),
  randEffCov = matrix(c(16, -0.5, 0, 0, 0,
                        -0.5, 0.3, 0, 0, 0,
                        0, 0, 0.3, 0, 0,
                        0, 0, 0, 0.01, 0,
                        0, 0, 0, 0, 0.005), 5, 5),
  cd4ResidualVar = 4,
  vlResidualVar = 0.12,
  survCoefs = c(-2.6, 0.1, 0.01, 0.3),
  survShape = 1.2,
  survTimeBase = 0.1
)

# A fixed-effects base matrix: the intercept and the person's covariates;
# the offset-dependent columns are left at 0 and rebuilt for every w.
zk_base_design <- function(n, p, gender, region, trans, layout) {
  dm <- matrix(0, n, p)
  dm[, 1] <- 1
  dm[, layout$colsGender] <- gender
  dm[, layout$colsRegion] <- region
  dm[, layout$colsTrans] <- trans
  dm
}

# An offset w drawn from the survival factor of the model, which is the
# prior of w: its density is proportional to
# exp(-(survTimeBase + w)^survShape * exp(c_w %*% survCoefs)) on [0, upper],
# where c_w is (1, gender, age - w, region). It is drawn by inverting its
# cumulative distribution on a fine grid, so that posteriors under the same
# parameters are calibrated by construction.
zk_draw_offset <- function(age, gender, region, params = zk_params,
                           upper = 20) {
  w <- seq(0, upper, length.out = 20001)
  hazard <- (params$survTimeBase + w)^params$survShape *
    exp(params$survCoefs[1] + params$survCoefs[2] * gender +
          params$survCoefs[3] * (age - w) + params$survCoefs[4] * region)
  dens <- exp(-hazard)
  cdf <- c(0, cumsum((dens[-1] + dens[-length(dens)]) / 2))
  stats::approx(cdf / cdf[length(cdf)], w, xout = stats::runif(1),
                ties = "ordered")$y
}

# Builds the fourteen posterior inputs of one person; when w_true is given,
# y is drawn from the model at that offset.
zk_make_subject <- function(cd4_times, vl_times, age, calendar, gender,
                            region, trans, w_true, params = zk_params) {
  n_cd4 <- length(cd4_times)
  n_vl <- length(vl_times)
  n <- n_vl + n_cd4
  person <- function(times) {
    data.frame(DTime = times, Age = rep(age, length(times)),
               Calendar = rep(calendar, length(times)))
  }
  cd4_model <- c(list(dm = zk_base_design(n_cd4, 19, gender, region, trans,
                                          zk_cd4_layout)), zk_cd4_layout)
  vl_model <- c(list(dm = zk_base_design(n_vl, 27, gender, region, trans,
                                         zk_vl_layout)), zk_vl_layout)
  is_cd4 <- rep(c(0, 1), c(n_vl, n_cd4))
  randeff_data <- data.frame(DTime = c(vl_times, cd4_times),
                             Consc = is_cd4, Consr = 1 - is_cd4)
  randeff_dm <- cbind(is_cd4, 0, 1 - is_cd4, 0, 0, deparse.level = 0)
  subject <- list(
    y = numeric(n),
    survCovariates = matrix(c(1, gender, age, region), 1, 4),
    survTimeBase = params$survTimeBase,
    survCoefs = matrix(params$survCoefs, ncol = 1),
    survShape = params$survShape,
    fixedCoefs = matrix(c(params$cd4Coefs, params$vlCoefs), ncol = 1),
    randEffCov = params$randEffCov,
    cd4Model = cd4_model,
    cd4Data = person(cd4_times),
    vlModel = vl_model,
    vlData = person(vl_times),
    randEffModel = c(list(dm = randeff_dm), zk_randeff_layout),
    randEffData = randeff_data,
    residualCov = diag(rep(c(params$vlResidualVar, params$cd4ResidualVar),
                           c(n_vl, n_cd4)), n)
  )
  m <- ref_moments(w_true, subject)
  subject$y <- drop(m$mean + t(chol(m$covariance)) %*% stats::rnorm(n))
  subject
}
