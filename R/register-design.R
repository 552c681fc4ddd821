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
    fixed = matrix(c(model$cd4, model$vl), ncol = 1),
    # What every subject of the model shares, made once.
    random_cov = unname(model$random_cov),
    residual_var = c(model$residual_var[["vl"]], model$residual_var[["cd4"]]),
    surv_coefs = matrix(unname(model$survival$coef), ncol = 1),
    surv_terms = surv_terms(names(model$survival$coef),
                            unlist(ind, use.names = FALSE))
  )
}

# Where the survival covariates of a person come from: 1 for the
# intercept, the age, or the indicator of that position (`at`).
surv_terms <- function(terms, indicators) {
  list(n = length(terms), intercept = which(terms == "(Intercept)"),
       age = which(terms == "age"),
       indicator = which(terms != "(Intercept)" & terms != "age"),
       at = match(terms[terms != "(Intercept)" & terms != "age"], indicators))
}

# The model's residual covariance is diagonal. Up to this many measurements
# a register subject holds it as the n x n matrix every routine takes;
# above, as the vector of its diagonal, which only the summariser and the
# log-density routines take (a dense matrix would be 0.8 GB at 10,000 and
# 80 GB at 100,000 measurements). The estimates of a register, whose
# subjects never leave the package, hold the vector at every size
# (rule_settings()): filling n x n zeros is what grows fastest with n.
max_dense_measurements <- 10000L

# The most measurements of one register person: the estimate costs about
# 16 ms an evaluation at 100,000 and up to its 20,000 evaluations, so
# beyond that a person costs hours; no monitoring comes near it.
max_person_measurements <- 100000L

# The indicators of many people at once: a matrix with a row per person
# and a column per term, from their levels (a list of vectors by role).
chunk_indicators <- function(levels, terms) {
  columns <- lapply(names(terms), function(role) {
    v <- paste0(role, levels[[role]])
    vapply(terms[[role]], function(term) as.double(v == term),
           numeric(length(v)))
  })
  n <- length(levels[[1]] %||% 0)
  out <- matrix(unlist(columns, use.names = FALSE), nrow = n)
  colnames(out) <- unlist(terms, use.names = FALSE)
  out
}

# Marker values on the model's scale.
apply_scale <- function(x, scale) marker_on_scale(x, scale)

# What the native builder of a chunk's inputs takes from the model: the
# inputs every person shares, the positions of the layout, with the types
# it reads, and the range of the model's data (register_settings()'s, or
# NULL) that every subject carries.
register_input_layout <- function(model, layout, dense_up_to,
                                  data_range = NULL) {
  st <- layout$surv_terms
  list(p_cd4 = as.integer(layout$p_cd4), p_vl = as.integer(layout$p_vl),
       q = as.integer(ncol(model$random_cov)),
       dense_up_to = as.integer(min(dense_up_to, .Machine$integer.max)),
       cd4_indicators = as.integer(layout$cd4_indicators),
       vl_indicators = as.integer(layout$vl_indicators),
       randeff_cd4_intercept = as.integer(layout$randeff_cd4_intercept),
       randeff_vl_intercept = as.integer(layout$randeff_vl_intercept),
       residual_var = as.double(layout$residual_var),
       surv_n = as.integer(st$n), surv_intercept = as.integer(st$intercept),
       surv_age = as.integer(st$age),
       surv_indicator = as.integer(st$indicator),
       surv_at = as.integer(st$at),
       cd4 = layout$cd4, vl = layout$vl, randeff = layout$randeff,
       survCoefs = layout$surv_coefs, survShape = model$survival$shape,
       fixedCoefs = unname(layout$fixed), randEffCov = layout$random_cov,
       scales = model$scales, data_range = data_range)
}

# The subjects of people `which` of a chunk whose rules chunk_rules()
# worked out, from one native call: for each the inputs
# person_subject_inputs() gives (the survival time base moved by the
# person's shift) with the attributes register_subject() gives them when
# the model has no draws; a list by person, NULL for the others.
chunk_inputs <- function(plan, which, settings) {
  out <- vector("list", length(plan$id))
  if (length(which) == 0) return(out)
  out[which] <- native_register_inputs(
    register_input_chunk(plan, which, settings),
    settings$input_layout %||% run_input_layout(settings))
  out
}

# What the native builder takes from the model, for the settings of a run:
# laid out once per run (register_chunk_builder()) and carried by the
# settings to every chunk.
run_input_layout <- function(settings) {
  register_input_layout(settings$model, settings$layout,
                        settings$dense_up_to %||% max_dense_measurements,
                        settings$data_range)
}

# What the native builder takes from a chunk's plan, with the types it
# reads: the chunk's people, their kept rows, what their attributes hold
# (as register_subject() works it out), and the people to build.
register_input_chunk <- function(plan, which, settings) {
  ind <- plan$indicators
  if (is.null(ind)) ind <- matrix(0, length(plan$id), 0)
  origin <- plan$fp - plan$shift * 365.25
  list(which = as.integer(which),
       id = as.character(plan$id), origin = as.double(origin),
       limit_upper = as.double(plan$upper - plan$shift),
       reason = as.character(plan$reason),
       arrival_years = as.double(plan$arrival_years),
       shift = as.double(plan$shift),
       w_true = as.double(plan$w_true - plan$shift),
       n_cd4 = as.integer(plan$n_cd4), n_vl = as.integer(plan$n_vl),
       cd4_start = as.integer(plan$cd4_start),
       vl_start = as.integer(plan$vl_start),
       cd4_time = as.double(plan$cd4_time),
       cd4_value = as.double(plan$cd4_value),
       vl_time = as.double(plan$vl_time),
       vl_value = as.double(plan$vl_value),
       age = as.double(plan$age - plan$shift),
       calendar = as.double(plan$calendar),
       time_base = as.double(settings$model$survival$time_base + plan$shift),
       indicators = ind + 0)
}
