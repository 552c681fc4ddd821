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
