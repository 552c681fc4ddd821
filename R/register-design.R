# From a model and one person's times and values to the fourteen posterior inputs.

# Column positions of the design groups, worked out once per model from the
# term names, so that no position is ever written by hand.
model_layout <- function(model) {
  terms <- model_terms(model$covariates)
  ind <- terms$indicators
  age <- paste0("age_spline", seq_len(group_widths[["colsAge"]]))
  groups <- function(names, with_log) {
    pos <- function(x) as.integer(match(x, names))
    # A covariate the model does not have gives no product columns either.
    prefix <- function(p, x) if (length(x) == 0) character(0) else paste0(p, x)
    out <- list(
      colsDTime = pos("time"),
      colsLogDTime = if (with_log) pos("log_time"),
      colsAge = pos(age),
      colsCalendar = pos(paste0("calendar_spline",
                                seq_len(group_widths[["colsCalendar"]]))),
      colsGender = pos(ind$gender), colsRegion = pos(ind$region),
      colsTrans = pos(ind$transmission),
      colsDTimeGender = pos(prefix("time:", ind$gender)),
      colsDTimeRegion = pos(prefix("time:", ind$region)),
      colsDTimeTrans = pos(prefix("time:", ind$transmission)),
      colsDTimeAge = pos(prefix("time:", age)))
    if (!with_log) out$colsLogDTime <- NULL
    if (with_log) {
      out <- c(out, list(
        colsLogDTimeGender = pos(prefix("log_time:", ind$gender)),
        colsLogDTimeRegion = pos(prefix("log_time:", ind$region)),
        colsLogDTimeTrans = pos(prefix("log_time:", ind$transmission)),
        colsLogDTimeAge = pos(prefix("log_time:", age))))
    }
    out
  }
  re <- colnames(model$random_cov)
  re_pos <- function(x) as.integer(stats::na.omit(match(x, re)))
  list(
    cd4 = groups(names(model$cd4), FALSE),
    vl = groups(names(model$vl), TRUE),
    p_cd4 = length(model$cd4), p_vl = length(model$vl),
    indicator_terms = ind,
    cd4_indicators = match(unlist(ind, use.names = FALSE), names(model$cd4)),
    vl_indicators = match(unlist(ind, use.names = FALSE), names(model$vl)),
    randeff = list(colsDTimeConsc = re_pos("cd4:time"),
                   colsDTimeConsr = re_pos("vl:time"),
                   colsLogDTimeConsr = re_pos("vl:log_time")),
    randeff_cd4_intercept = re_pos("cd4:(Intercept)"),
    randeff_vl_intercept = re_pos("vl:(Intercept)"),
    fixed = matrix(c(model$cd4, model$vl), ncol = 1)
  )
}

# The most measurements of one register person: the model's residual
# covariance is diagonal, but it reaches the native routines as a dense
# n x n matrix (and their workspace holds another), 1.6 GB at this size.
max_person_measurements <- 10000L

# A data frame of equally long columns, without data.frame()'s checks,
# which cost more than the rest of building a subject.
frame <- function(columns) {
  structure(columns, class = "data.frame",
            row.names = .set_row_names(length(columns[[1]])))
}

# Indicator values (0/1, named by term) of one person's levels.
person_indicators <- function(model, levels,
                              terms = model_terms(model$covariates)$indicators) {
  unlist(lapply(names(terms), function(role) {
    stats::setNames(as.double(paste0(role, levels[[role]]) == terms[[role]]),
                    terms[[role]])
  }), use.names = TRUE)
}

# Marker values on the model's scale.
apply_scale <- function(x, scale) marker_on_scale(x, scale)

# The fourteen inputs of one person. Times are in years: cd4_time and
# vl_time since the first positive test, age at that test and calendar in
# years since the model's origin; values are already on the model's scales.
# The rows are stacked viral loads first, as the posterior routines expect.
person_subject_inputs <- function(model, layout, age, calendar, levels,
                                  cd4_time, cd4_value, vl_time, vl_value) {
  ind <- person_indicators(model, levels, layout$indicator_terms)
  n_cd4 <- length(cd4_time)
  n_vl <- length(vl_time)
  n <- n_cd4 + n_vl
  base <- function(rows, p, positions) {
    dm <- matrix(0, rows, p)
    dm[, 1] <- 1
    if (length(positions) > 0) {
      dm[, positions] <- rep(ind, each = rows)
    }
    dm
  }
  person <- function(times) {
    frame(list(DTime = times, Age = rep(age, length(times)),
               Calendar = rep(calendar, length(times))))
  }
  is_cd4 <- rep(c(0, 1), c(n_vl, n_cd4))
  q <- ncol(model$random_cov)
  z <- matrix(0, n, q)
  z[, layout$randeff_cd4_intercept] <- is_cd4
  z[, layout$randeff_vl_intercept] <- 1 - is_cd4
  surv_names <- names(model$survival$coef)
  surv <- vapply(surv_names, function(term) {
    if (term == "(Intercept)") 1 else if (term == "age") age else
      ind[[term]]
  }, numeric(1))
  list(
    y = c(vl_value, cd4_value),
    survCovariates = matrix(unname(surv), 1),
    survTimeBase = model$survival$time_base,
    survCoefs = matrix(unname(model$survival$coef), ncol = 1),
    survShape = model$survival$shape,
    fixedCoefs = unname(layout$fixed),
    randEffCov = unname(model$random_cov),
    cd4Model = c(list(dm = base(n_cd4, layout$p_cd4,
                                layout$cd4_indicators)), layout$cd4),
    cd4Data = person(cd4_time),
    vlModel = c(list(dm = base(n_vl, layout$p_vl, layout$vl_indicators)),
                layout$vl),
    vlData = person(vl_time),
    randEffModel = c(list(dm = z), layout$randeff),
    randEffData = frame(list(DTime = c(vl_time, cd4_time), Consc = is_cd4,
                             Consr = 1 - is_cd4)),
    residualCov = diag(rep(c(model$residual_var[["vl"]],
                             model$residual_var[["cd4"]]), c(n_vl, n_cd4)),
                       n)
  )
}
