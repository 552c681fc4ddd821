# What a model may hold: magnitudes the computations can carry (refused
# beyond them), and the plausible ranges of its intercepts and of the
# measurements on its declared scales (a doubt, warned about once).

# Values of a marker on a scale of the model (cells/uL or copies/mL in).
marker_on_scale <- function(x, scale) {
  switch(scale, sqrt = sqrt(x), log10 = log10(x), log = log(x),
         identity = x)
}

# Plausible ranges in the markers' own units: a CD4 count in cells per
# microlitre, a viral load in copies per millilitre, and the marker value
# that a model's intercept stands for. A model or a measurement outside
# them is doubted, on whatever scale the model declares.
plausible_units <- list(
  cd4 = c(0, 3600), viral_load = c(1, 1e10),
  cd4_intercept = c(100, 2025), viral_load_intercept = c(10, 1e7),
  survival_shape = c(0.05, 20))

# Sizes a parameter of a model may have: beyond the largest, the squares
# and products of the posterior overflow; below the smallest (other than
# 0) a double is subnormal and keeps too few digits to compute with.
model_magnitudes <- c(smallest = .Machine$double.xmin, largest = 1e100)

# The first parameter of `x` (a named vector, matrix or number) that is too
# large or subnormal, as a message, or NULL.
magnitude_problem <- function(x, name) {
  x <- as.double(x)
  a <- abs(x)
  bad <- which(a > model_magnitudes[["largest"]] |
                 (a > 0 & a < model_magnitudes[["smallest"]]))
  if (!length(bad)) return(NULL)
  v <- x[bad[1]]
  paste0(name, " is ", format(v, digits = 3), ": ",
         if (abs(v) > 1) {
           paste0("a parameter larger than ", model_magnitudes[["largest"]],
                  " in size overflows the computations of the posterior")
         } else {
           paste0("a parameter this close to 0 is a subnormal double that ",
                  "keeps too few digits; give 0 or at least ",
                  format(model_magnitudes[["smallest"]], digits = 3),
                  " in size")
         })
}

# Refuses a model (the list infection_model() builds) with a parameter
# that no computation can carry.
check_model_magnitudes <- function(model) {
  named <- function(x, what) {
    for (term in names(x)) {
      p <- magnitude_problem(x[[term]], paste0(what, " \"", term, "\""))
      if (!is.null(p)) model_error(p)
    }
  }
  named(model$cd4, "cd4 coefficient")
  named(model$vl, "vl coefficient")
  named(model$survival$coef, "survival coefficient")
  for (p in list(
    magnitude_problem(model$random_cov, "an element of random_cov"),
    magnitude_problem(model$residual_var, "a residual variance"),
    magnitude_problem(model$survival$shape, "survival_shape"),
    magnitude_problem(model$survival$time_base, "survival_time_base"))) {
    if (!is.null(p)) model_error(p)
  }
  invisible(model)
}

# The doubts about a model: intercepts outside the plausible ranges on the
# declared scales (the two blocks of coefficients swapped, or fitted on
# another scale), a Weibull shape outside the plausible range.
model_doubts <- function(model) {
  doubts <- character(0)
  at <- reference_point(model)
  intercept <- function(b, marker, range, unit) {
    scale <- model$scales[[marker]]
    on <- marker_on_scale(range, scale)
    if (!(b >= on[1] && b <= on[2])) {
      doubts <<- c(doubts, sprintf(
        "the %s mean of a person infected at %s years in %s is %s, outside %s to %s on its %s scale (%s to %s %s)",
        if (marker == "cd4") "CD4" else "viral-load",
        format(at[["age"]], digits = 3),
        format(round(at[["calendar"]] + model$calendar_origin, 1)),
        format(b, digits = 4),
        format(on[1], digits = 3), format(on[2], digits = 3), scale,
        format(range[1]), format(range[2]), unit))
    }
  }
  intercept(reference_mean(model$cd4, at), "cd4",
            plausible_units$cd4_intercept, "cells/uL")
  intercept(reference_mean(model$vl, at), "vl",
            plausible_units$viral_load_intercept, "copies/mL")
  shape <- model$survival$shape
  range <- plausible_units$survival_shape
  if (shape < range[1] || shape > range[2]) {
    doubts <- c(doubts, sprintf(
      "the Weibull shape of the survival prior is %s, outside %s to %s",
      format(shape, digits = 4), format(range[1]), format(range[2])))
  }
  doubts
}

# The age and calendar time at infection at which a model's means are
# judged: the middle of its data's, or 35 years in 2010.
reference_point <- function(model) {
  r <- model$data_range
  if (is.null(r)) return(c(age = 35, calendar = 2010 - model$calendar_origin))
  c(age = mean(r$age), calendar = mean(r$calendar))
}

# The mean of a marker (its coefficients `b`) at infection for a person of
# the reference levels at `at`, leaving out the terms in time since
# infection: the intercept and the age and calendar splines.
reference_mean <- function(b, at) {
  spline <- function(x, knots) {
    edges <- c(-Inf, knots, Inf)
    vapply(seq_len(length(knots) + 1), function(j) {
      lo <- if (j == 1) 0 else knots[j - 1]
      if (j == 1) min(x, knots[1]) else max(0, min(x, edges[j + 1]) - lo)
    }, numeric(1))
  }
  cols <- c(
    stats::setNames(spline(at[["age"]], native_knots$age),
                    paste0("age_spline", seq_len(length(native_knots$age) + 1))),
    stats::setNames(spline(at[["calendar"]], native_knots$calendar),
                    paste0("calendar_spline",
                           seq_len(length(native_knots$calendar) + 1))))
  terms <- intersect(names(cols), names(b))
  b[["(Intercept)"]] + sum(b[terms] * cols[terms])
}

# One warning about a model's doubts, at the model, never per person.
warn_model_doubts <- function(model) {
  doubts <- model_doubts(model)
  if (length(doubts)) {
    zk_warning("implausible_model", "implausible model",
               "the model looks implausible: ", paste(doubts, collapse = "; "),
               ". Check that the scales (", model$scales[["cd4"]], " CD4, ",
               model$scales[["vl"]], " viral load) are those the model was ",
               "fitted on and that the CD4 and viral-load coefficients are ",
               "not swapped")
  }
  invisible(doubts)
}
