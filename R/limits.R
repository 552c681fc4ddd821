# The limits of w for one person, and when mass piled at the upper one
# deserves a warning: only when it is a cap the user chose, not the
# person's own limit (the time since the youngest plausible age at
# infection), where the mass is what the model and the data say.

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

# The upper limit of w for a validated subject: the cap `upper` (NULL for
# none) or the age at the origin minus min_age (NULL for no age limit),
# whichever is smaller, and whether the cap is the one that binds.
person_limits <- function(subject, lower, upper, min_age) {
  min_age <- check_min_age(min_age)
  if (is.null(upper) && is.null(min_age)) {
    input_error("upper must be a number of years when min_age is NULL: ",
                "without an age limit, w needs a cap")
  }
  lower <- check_limit(lower, "lower")
  cap <- if (is.null(upper)) Inf else check_limit(upper, "upper")
  own <- Inf
  if (!is.null(min_age)) {
    # Age is taken at the origin, so every row holds the same value; the
    # smallest is the safe one if a register gave ages per visit.
    age <- min(c(subject$vlData$Age, subject$cd4Data$Age))
    own <- age - min_age
    if (own <= lower) {
      input_error("the age at the first positive test (Age = ", format(age),
                  ") leaves no time for an infection after min_age = ",
                  format(min_age), " with lower = ", format(lower),
                  ": Age must exceed min_age + lower")
    }
  }
  list(upper = min(cap, own), capped = cap < own)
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
