# Values that pass the shape checks but look like a wrong unit or a wrong
# stacking order: warnings against the synthetic model's scales.

# A residual covariance whose reciprocal condition number is below this is
# reported: rounding in the covariance of the measurements can then make it
# fail to factorise.
near_singular_rcond <- 1e-10

# A warning of class `class` (and the classes after it), whose kind in a
# batch row is its first class without the package prefix.
subject_warning <- function(msg, class) {
  kind <- gsub("_", " ", sub("^zentrovaKit_", "", class[1]))
  warning(warningCondition(msg, kind = kind, call = NULL,
                           class = c(class, "zentrovaKit_warning")))
}

# The plausibility warnings share this class besides their own.
implausible_warning <- function(msg, class) {
  subject_warning(msg, c(class, "zentrovaKit_implausible_input"))
}

# The ranges within which the inputs of the synthetic model lie
# (data-raw/model.R): years for Age (at the origin), Calendar (years since
# 2000) and DTime (years from the origin); y holds log10 viral loads
# (copies/mL), then square roots of CD4 counts (cells/uL); the intercepts
# of the two designs are on those scales (plausible_units on the default
# scales). Outside a range is a warning of its own class; a value no
# person can have is an error.
plausible_ranges <- list(
  Age = c(13, 100), Calendar = c(-20, 30), DTime = c(0, 10),
  viral_load = log10(plausible_units$viral_load),
  cd4 = sqrt(plausible_units$cd4),
  cd4_intercept = sqrt(plausible_units$cd4_intercept),
  viral_load_intercept = log10(plausible_units$viral_load_intercept)
)

range_text <- function(range) {
  paste(vapply(range, format, ""), collapse = " to ")
}

value_text <- function(x) format(x, digits = 4)

# With `from_model`, the subject was built from an infection model whose
# doubts were told once, at the model, and whose measurements the register
# rules checked one by one: only the person's times are looked at here.
check_plausible <- function(s, n_vl, n_cd4, from_model = FALSE) {
  r <- plausible_ranges
  ages <- c(s$vlData$Age, s$cd4Data$Age)
  worst_age <- ages[which.max(abs(ages - mean(r$Age)))]
  if (worst_age < 0 || worst_age > 120) {
    input_error("Age must be the age in years at the origin, but it is ",
                exact_text(worst_age), ", which no person can be",
                if (worst_age > 120) sprintf(
                  " (in months it would be %s years, in days %s years)",
                  format(worst_age / 12, digits = 3),
                  format(worst_age / 365.25, digits = 3)))
  }
  if (worst_age < r$Age[1] || worst_age > r$Age[2]) {
    implausible_warning(sprintf(paste0(
      "Age is %s, outside the plausible range %s years of the model: Age is ",
      "the age in years at the origin"), exact_text(worst_age),
      range_text(r$Age)), "zentrovaKit_implausible_age")
  }

  calendar <- c(s$vlData$Calendar, s$cd4Data$Calendar)
  worst <- calendar[which.max(abs(calendar - mean(r$Calendar)))]
  if (abs(worst) > 100) {
    input_error("Calendar must count years since 2000, but it is ",
                exact_text(worst),
                if (worst > 1900) sprintf(
                  ", a calendar year: give %s (the year minus 2000)",
                  exact_text(worst - 2000)))
  }
  if (worst < r$Calendar[1] || worst > r$Calendar[2]) {
    implausible_warning(sprintf(paste0(
      "Calendar is %s, outside the plausible range %s (years since 2000, ",
      "that is %s to %s) of the model"), exact_text(worst),
      range_text(r$Calendar), 2000 + r$Calendar[1], 2000 + r$Calendar[2]),
      "zentrovaKit_implausible_calendar")
  }

  latest <- max(c(s$vlData$DTime, s$cd4Data$DTime))
  days <- sprintf("in days it would be %s years",
                  format(latest / 365.25, digits = 3))
  if (latest > 100) {
    input_error("DTime must count years from the origin, but a measurement ",
                "is ", value_text(latest), " years after it, longer than a ",
                "life (", days, ")")
  }
  if (latest > r$DTime[2]) {
    implausible_warning(sprintf(paste0(
      "DTime reaches %s, beyond the plausible %s years from the origin: ",
      "DTime is in years (%s)"), value_text(latest), format(r$DTime[2]),
      days), "zentrovaKit_implausible_dtime")
  }

  if (from_model) return(invisible(s))
  vl <- s$y[seq_len(n_vl)]
  cd4 <- s$y[n_vl + seq_len(n_cd4)]
  outside <- function(x, range) x[x < range[1] | x > range[2]]
  bad_vl <- outside(vl, r$viral_load)
  bad_cd4 <- outside(cd4, r$cd4)
  if (length(bad_vl) > 0) {
    # Read the other way round: the CD4 counts first, then the viral loads.
    swapped <- n_cd4 > 0 &&
      length(outside(s$y[seq_len(n_cd4)], r$cd4)) == 0 &&
      length(outside(s$y[n_cd4 + seq_len(n_vl)], r$viral_load)) == 0
    implausible_warning(sprintf(paste0(
      "y: the viral loads (the first %d values) should be log10 copies per ",
      "millilitre, within %s, but one is %s%s"), n_vl,
      range_text(r$viral_load), value_text(bad_vl[1]),
      if (swapped) paste0(
        "; the CD4 counts look stacked before the viral loads: y holds the ",
        "viral loads first, then the CD4 counts") else
        "; log10(50000) is 4.7"), "zentrovaKit_implausible_y")
  } else if (length(bad_cd4) > 0) {
    implausible_warning(sprintf(paste0(
      "y: the CD4 counts (the last %d values) should be square roots of ",
      "cells per microlitre, within %s, but one is %s; sqrt(500) is 22.4"),
      n_cd4, range_text(r$cd4), value_text(bad_cd4[1])),
      "zentrovaKit_implausible_y")
  }

  p_cd4 <- nrow(s$fixedCoefs) - ncol(s$vlModel$dm)
  cd4_at <- intercept_column(s$cd4Model, cd4_keys)
  vl_at <- intercept_column(s$vlModel, vl_keys)
  off <- character(0)
  swapped <- FALSE
  if (!is.na(cd4_at)) {
    b <- s$fixedCoefs[cd4_at]
    swapped <- b >= r$viral_load_intercept[1] && b <= r$viral_load_intercept[2]
    if (b < r$cd4_intercept[1] || b > r$cd4_intercept[2]) {
      off <- c(off, sprintf(paste0(
        "the CD4 intercept (coefficient %d) is %s, outside %s of square-root ",
        "CD4 counts"), cd4_at, format(b, digits = 4),
        range_text(r$cd4_intercept)))
    }
  }
  if (!is.na(vl_at)) {
    b <- s$fixedCoefs[p_cd4 + vl_at]
    if (b < r$viral_load_intercept[1] || b > r$viral_load_intercept[2]) {
      off <- c(off, sprintf(paste0(
        "the viral-load intercept (coefficient %d) is %s, outside %s of ",
        "log10 viral loads"), p_cd4 + vl_at, format(b, digits = 4),
        range_text(r$viral_load_intercept)))
    }
  }
  if (length(off) > 0) {
    implausible_warning(paste0(
      "fixedCoefs: ", paste(off, collapse = " and "), ": fixedCoefs holds ",
      "the ", p_cd4, " CD4 coefficients first, then the ",
      ncol(s$vlModel$dm), " viral-load ones",
      if (length(off) == 2 && swapped) "; the two blocks look swapped"),
      "zentrovaKit_implausible_coefficients")
  }
  invisible(s)
}

# The first column of a design's dm that no group lists and that holds 1 in
# every row, or NA.
intercept_column <- function(model, keys) {
  dm <- model[["dm"]]
  if (nrow(dm) == 0) return(NA_integer_)
  grouped <- unlist(model[keys])
  for (j in setdiff(seq_len(ncol(dm)), grouped)) {
    if (all(dm[, j] == 1)) return(j)
  }
  NA_integer_
}
