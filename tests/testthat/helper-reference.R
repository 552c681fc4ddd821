# Straightforward R versions of the package's computations, written from the
# model's definition rather than from the C++ code, to check it against.
# data-raw/ sources this file too, to simulate the shipped subjects.

ref_age_knots <- c(25, 35, 45)
ref_calendar_knots <- c(16, 22)

# pmin/pmax that let NA and NaN of x through unchanged.
ref_lower_of <- function(v, b) ifelse(is.na(v) | v < b, v, b)
ref_higher_of <- function(v, b) ifelse(is.na(v) | v > b, v, b)

ref_lspline <- function(x, knots) {
  K <- length(knots)
  out <- matrix(0, length(x), K + 1)
  out[, 1] <- ref_lower_of(x, knots[1])
  for (j in seq_len(K)[-1]) {
    out[, j] <- ref_higher_of(ref_lower_of(x, knots[j]), knots[j - 1]) -
      knots[j - 1]
  }
  out[, K + 1] <- ref_higher_of(x, knots[K]) - knots[K]
  out
}

ref_logmvn <- function(point, mean, covariance) {
  U <- chol(covariance)
  z <- backsolve(U, point - mean, transpose = TRUE)
  -length(point) / 2 * log(2 * pi) - sum(log(diag(U))) - sum(z^2) / 2
}

# Writes the j-th column of value into the j-th listed column, in order.
ref_assign <- function(dm, cols, value) {
  value <- as.matrix(value)
  for (j in seq_along(cols)) dm[, cols[j]] <- value[seq_len(nrow(dm)), j]
  dm
}

ref_fixed_design <- function(model, data, w, log_time) {
  dm <- model[["dm"]]
  if (nrow(dm) == 0) return(dm)
  key <- function(name) model[[name, exact = TRUE]]
  shifted <- data[["DTime"]] + w
  dm <- ref_assign(dm, key("colsDTime"), shifted)
  dm <- ref_assign(dm, key("colsAge"), ref_lspline(data[["Age"]] - w, ref_age_knots))
  if (log_time) dm <- ref_assign(dm, key("colsLogDTime"), log(shifted + 0.013))
  dm <- ref_assign(dm, key("colsCalendar"),
                   ref_lspline(data[["Calendar"]] - w, ref_calendar_knots))
  times <- if (log_time) c("DTime", "LogDTime") else "DTime"
  for (time in times) {
    for (term in c("Gender", "Region", "Trans", "Age")) {
      target <- key(paste0("cols", time, term))
      if (length(target) == 0) next
      source <- dm[, key(paste0("cols", term)), drop = FALSE]
      dm <- ref_assign(dm, target, source * dm[, key(paste0("cols", time))[1]])
    }
  }
  dm
}

ref_randeff_design <- function(model, data, w) {
  dm <- model[["dm"]]
  if (nrow(dm) == 0) return(dm)
  shifted <- data[["DTime"]] + w
  dm <- ref_assign(dm, model[["colsDTimeConsc"]], shifted * data[["Consc"]])
  dm <- ref_assign(dm, model[["colsDTimeConsr"]], shifted * data[["Consr"]])
  ref_assign(dm, model[["colsLogDTimeConsr"]],
             log(shifted + 0.013) * data[["Consr"]])
}

# Mean and covariance of the stacked observations at offset w.
ref_moments <- function(w, s) {
  cd4 <- ref_fixed_design(s$cd4Model, s$cd4Data, w, log_time = FALSE)
  vl <- ref_fixed_design(s$vlModel, s$vlData, w, log_time = TRUE)
  Z <- ref_randeff_design(s$randEffModel, s$randEffData, w)
  X <- rbind(cbind(matrix(0, nrow(vl), ncol(cd4)), vl),
             cbind(cd4, matrix(0, nrow(cd4), ncol(vl))))
  list(mean = drop(X %*% s$fixedCoefs),
       covariance = Z %*% s$randEffCov %*% t(Z) + s$residualCov)
}

ref_postw <- function(w, s) {
  m <- ref_moments(w, s)
  cw <- s$survCovariates
  cw[1, 3] <- cw[1, 3] - w
  hazard <- (s$survTimeBase + w)^s$survShape * exp(drop(cw %*% s$survCoefs))
  exp(ref_logmvn(s$y, m$mean, m$covariance) - hazard)
}

# The fourteen model inputs of one register person built in R, one person
# at a time: the reference the package's native builder of a chunk's inputs
# (_zentrovaKit_RegisterInputs) is compared with, and what data-raw/ builds
# the shipped subjects with. Evaluated in the package's namespace for its
# layout helpers.
inputs_reference <- local(envir = new.env(parent = asNamespace("zentrovaKit")), {
# Indicator values (0/1, named by term) of one person's levels.
person_indicators <- function(model, levels,
                              terms = model_terms(model$covariates)$indicators) {
  out <- unlist(lapply(names(terms), function(role) {
    as.double(paste0(role, levels[[role]]) == terms[[role]])
  }), use.names = FALSE)
  names(out) <- unlist(terms, use.names = FALSE)
  out
}

# diag(x) without diag()'s checks of its arguments.
diagonal_matrix <- function(x) {
  n <- length(x)
  out <- matrix(0, n, n)
  out[seq.int(1L, by = n + 1L, length.out = n)] <- x
  out
}

# The fourteen inputs of one person. Times are in years: cd4_time and
# vl_time since the first positive test, age at that test and calendar in
# years since the model's origin; values are already on the model's scales.
# The rows are stacked viral loads first, as the posterior routines expect.
person_subject_inputs <- function(model, layout, age, calendar, levels,
                                  cd4_time, cd4_value, vl_time, vl_value,
                                  indicators = NULL,
                                  dense_up_to = max_dense_measurements) {
  ind <- indicators %||%
    person_indicators(model, levels, layout$indicator_terms)
  n_cd4 <- length(cd4_time)
  n_vl <- length(vl_time)
  n <- n_cd4 + n_vl
  residual <- rep(layout$residual_var %||%
                    c(model$residual_var[["vl"]], model$residual_var[["cd4"]]),
                  c(n_vl, n_cd4))
  # Written out rather than through small helpers: this runs once per
  # person, and each call costs about as much as the work it does.
  cd4_dm <- matrix(0, n_cd4, layout$p_cd4)
  cd4_dm[, 1] <- 1
  if (length(layout$cd4_indicators) > 0) {
    cd4_dm[, layout$cd4_indicators] <- rep(ind, each = n_cd4)
  }
  vl_dm <- matrix(0, n_vl, layout$p_vl)
  vl_dm[, 1] <- 1
  if (length(layout$vl_indicators) > 0) {
    vl_dm[, layout$vl_indicators] <- rep(ind, each = n_vl)
  }
  is_cd4 <- rep(c(0, 1), c(n_vl, n_cd4))
  z <- matrix(0, n, ncol(model$random_cov))
  z[, layout$randeff_cd4_intercept] <- is_cd4
  z[, layout$randeff_vl_intercept] <- 1 - is_cd4
  st <- layout$surv_terms
  if (is.null(st)) st <- surv_terms(names(model$survival$coef), names(ind))
  surv <- numeric(st$n)
  surv[st$intercept] <- 1
  surv[st$age] <- age
  surv[st$indicator] <- ind[st$at]
  list(
    y = c(vl_value, cd4_value),
    survCovariates = matrix(surv, 1),
    survTimeBase = model$survival$time_base,
    survCoefs = layout$surv_coefs %||%
      matrix(unname(model$survival$coef), ncol = 1),
    survShape = model$survival$shape,
    fixedCoefs = unname(layout$fixed),
    randEffCov = layout$random_cov %||% unname(model$random_cov),
    cd4Model = c(list(dm = cd4_dm), layout$cd4),
    cd4Data = frame(list(DTime = cd4_time, Age = rep(age, n_cd4),
                         Calendar = rep(calendar, n_cd4))),
    vlModel = c(list(dm = vl_dm), layout$vl),
    vlData = frame(list(DTime = vl_time, Age = rep(age, n_vl),
                        Calendar = rep(calendar, n_vl))),
    randEffModel = c(list(dm = z), layout$randeff),
    randEffData = frame(list(DTime = c(vl_time, cd4_time), Consc = is_cd4,
                             Consr = 1 - is_cd4)),
    residualCov = if (n > dense_up_to) residual else
      diagonal_matrix(residual)
  )
}
  environment()
})
person_indicators <- inputs_reference$person_indicators
person_subject_inputs <- inputs_reference$person_subject_inputs
