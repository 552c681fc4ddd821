# The limits of w for one person, and when mass piled at the upper one
# deserves a warning: only when it is a cap the user chose, not the
# person's own limit (the time since the youngest plausible age at
# infection), where the mass is what the model and the data say.

# The settings shared by infection_time() and infection_times().
check_settings <- function(lower, upper, level, rel_tol,
                           rel_tol_name = "rel_tol") {
  lower <- check_limit(lower, "lower")
  upper <- check_limit(upper, "upper")
  if (lower < 0) {
    input_error("lower must be >= 0 (w is the time from infection to the ",
                "origin, which cannot be negative), not ", format(lower))
  }
  if (upper <= lower) {
    input_error("upper must be greater than lower (", format(lower),
                "), not ", format(upper))
  }
  level <- check_probability(level, "level")
  if (!is.numeric(rel_tol) || length(rel_tol) != 1 || !is.finite(rel_tol) ||
      rel_tol <= 0 || rel_tol >= 0.1) {
    input_error(rel_tol_name, " must be a single number between 0 and 0.1, ",
                "not ", if (is.numeric(rel_tol) && length(rel_tol) == 1)
                  format(rel_tol) else shape_text(rel_tol))
  }
  list(lower = lower, upper = upper, level = level,
       rel.tol = as.double(rel_tol))
}

# The settings of infection_time() plus the age limit, checked once for the
# batch; `upper` stays NULL when each person's own limit is to be used.
batch_settings <- function(lower, upper, level, rel_tol, min_age,
                           rel_tol_name = "rel_tol") {
  min_age <- check_age_limit(upper, min_age)
  # infection_time()'s own checks, with a stand-in cap when there is none.
  settings <- check_settings(lower, if (is.null(upper)) lower + 1 else upper,
                             level, rel_tol, rel_tol_name)
  if (is.null(upper)) settings["upper"] <- list(NULL)
  settings["min_age"] <- list(min_age)
  settings
}

# The policy for mass at a limit, in one place: a limit cuts off posterior
# mass when the density there is at least 10% of its maximum. lower = 0 is
# the natural limit (an infection cannot follow the origin), so a density
# that is high there is not flagged.
piled_density <- 0.1

limit_conditions <- function(edge_density, limits,
                             threshold = piled_density) {
  piled <- c(lower = limits[["lower"]] > 0 &&
               edge_density[["lower"]] >= threshold,
             upper = edge_density[["upper"]] >= threshold)
  lapply(names(piled)[piled], function(side) {
    warningCondition(sprintf(paste0(
      "the posterior mass is piled at the %s limit: the density at %s = %s ",
      "is %.3g%% of its maximum, so the limit cuts off posterior mass and ",
      "drives the summaries; consider a %s %s"),
      side, side, format(limits[[side]]), 100 * edge_density[[side]],
      if (side == "upper") "larger" else "smaller", side),
      class = c("zentrovaKit_limit_warning",
                "zentrovaKit_degenerate_posterior", "zentrovaKit_warning"),
      call = NULL, kind = paste(side, "limit"), side = side)
  })
}

check_min_age <- function(min_age) {
  if (!is.null(min_age) && (!is.numeric(min_age) || length(min_age) != 1 ||
                            !is.finite(min_age) || min_age < 0)) {
    input_error("min_age must be NULL or a single finite number of years ",
                ">= 0 (the youngest plausible age at infection), not ",
                if (is.numeric(min_age) && length(min_age) == 1)
                  format(min_age) else shape_text(min_age))
  }
  if (is.null(min_age)) NULL else as.double(min_age)
}


# The upper limit of w of each person: the smallest of the natural bounds
# (the time back to the age min_age, the time back to a last negative test)
# and the cap `upper` (Inf for none), with the reason, "min_age",
# "last_negative" or "upper"; on a tie the natural bound is the reason, so
# mass piled there gives no warning. Vectorised over people (a chunk's
# rules call it once); this is the one rule every front door uses.
upper_limit_of_w <- function(age, min_age, upper = Inf,
                             last_negative = Inf) {
  by_age <- if (is.null(min_age)) Inf else age - min_age
  limit <- pmin(by_age, last_negative, upper)
  reason <- ifelse(by_age <= last_negative & by_age <= upper, "min_age",
                   ifelse(last_negative <= upper, "last_negative", "upper"))
  list(upper = limit, reason = reason)
}

# min_age checked, and that without it there is a cap.
check_age_limit <- function(upper, min_age) {
  min_age <- check_min_age(min_age)
  if (is.null(upper) && is.null(min_age)) {
    input_error("upper must be a number of years when min_age is NULL: ",
                "without an age limit, w needs a cap")
  }
  min_age
}

# The upper limit of w for a validated subject: the cap `upper` (NULL for
# none) or the age at the origin minus min_age (NULL for no age limit),
# whichever is smaller, and whether the cap is the one that binds.
person_limits <- function(subject, lower, upper, min_age) {
  min_age <- check_age_limit(upper, min_age)
  lower <- check_limit(lower, "lower")
  cap <- if (is.null(upper)) Inf else check_limit(upper, "upper")
  own_limits(subject, lower, cap, min_age)
}

# person_limits() for checked settings (`cap` Inf for none), as a batch
# uses it for each person.
own_limits <- function(subject, lower, cap, min_age) {
  # Age is taken at the origin, so every row holds the same value; the
  # smallest is the safe one if a register gave ages per visit.
  age <- min(c(subject$vlData$Age, subject$cd4Data$Age))
  limit <- upper_limit_of_w(age, min_age, cap)
  if (!is.null(min_age) && age - min_age <= lower) {
    input_error("the age at the first positive test (Age = ", format(age),
                ") leaves no time for an infection after min_age = ",
                format(min_age), " with lower = ", format(lower),
                ": Age must exceed min_age + lower")
  }
  list(upper = limit$upper, capped = limit$reason == "upper")
}

# Drops the warning about mass piled at the upper limit when that limit is
# the person's own.
own_limit_policy <- function(fit, capped) {
  if (capped || length(fit$conditions) == 0) return(fit)
  own <- vapply(fit$conditions, function(cond) {
    inherits(cond, "zentrovaKit_limit_warning") && identical(cond$side, "upper")
  }, logical(1))
  fit$conditions <- fit$conditions[!own]
  fit$warnings <- fit$warnings[!own]
  fit
}

# Whether `upper` is a register person's natural upper limit of w (min_age
# or the last negative test): mass piled against it is what the data and
# the bound say, not a cut, so infection_time() does not warn of it.
natural_register_limit <- function(subject, upper) {
  own <- attr(subject, "limits")
  reason <- attr(subject, "upper_limit_reason")
  !is.null(own) && !is.null(reason) && reason != "upper" &&
    isTRUE(upper == own[["upper"]])
}
