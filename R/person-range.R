# Whether an estimate rests on the marker model beyond the range of the data it was fitted to, and the warnings that say so.

# The posterior probability outside the range from which an estimate
# warns: the person is more likely than not infected where the model is
# extrapolated. In simulations the intervals lost coverage against the
# true model's there (and a little from 20%), not below; at 5% nearly every
# register person of a cohort followed for a few years was flagged.
extrapolation_mass <- 0.5

# The offsets at which every covariate of a subject's marker terms lies
# inside `range` (a model's data_range): per covariate the interval of w,
# and their intersection (`lower` > `upper` when there is none). Age and
# calendar time at infection are those at the origin less w; the times
# since infection are the measurement times plus w, held against the
# greatest time only (every trajectory starts at infection, and the
# seroconverters' first measurements are as close to it as their intervals
# allow).
range_window <- function(subject, range) {
  data <- if (nrow(subject$cd4Data) > 0) subject$cd4Data else subject$vlData
  dtime <- c(subject$cd4Data$DTime, subject$vlData$DTime)
  age <- data$Age[1]
  calendar <- data$Calendar[1]
  bounds <- rbind(
    age = c(age - range$age[2], age - range$age[1]),
    calendar = c(calendar - range$calendar[2], calendar - range$calendar[1]),
    time = c(-Inf, if (length(dtime) > 0) range$time[2] - max(dtime) else Inf))
  colnames(bounds) <- c("lower", "upper")
  list(bounds = bounds,
       lower = max(bounds[, "lower"]), upper = min(bounds[, "upper"]))
}

# The warnings for an estimate (a posterior on [limits]) that puts at least
# extrapolation_mass of its probability where the marker model is
# extrapolated: one per covariate (age or calendar time at infection, time
# since infection) outside whose range it puts that much, an empty list if
# none. `range` is the model's data_range with its calendar `origin` (the
# subject's attribute "data_range"); `cdf` is the posterior distribution
# function of w.
range_conditions <- function(subject, range, limits, cdf) {
  if (is.null(range)) return(list())
  b <- range_window(subject, range)$bounds
  lo <- limits[["lower"]]
  hi <- limits[["upper"]]
  mass <- vapply(rownames(b), function(k) {
    if (b[k, "lower"] > b[k, "upper"]) return(1)
    below <- if (b[k, "lower"] > lo) cdf(min(b[k, "lower"], hi)) else 0
    above <- if (b[k, "upper"] < hi) 1 - cdf(max(b[k, "upper"], lo)) else 0
    min(1, max(0, below + above))
  }, numeric(1))
  far <- names(mass)[is.finite(mass) & mass >= extrapolation_mass]
  if (length(far) == 0) return(list())
  year <- function(x) fmt_range(range$origin + x)
  what <- c(
    age = sprintf(paste0("the age at infection lies outside that of the %d ",
                         "people the marker model was fitted to (%s to %s ",
                         "years)"), as.integer(range$people),
                  fmt_range(range$age[1]), fmt_range(range$age[2])),
    calendar = sprintf(paste0("the date of infection lies outside those of ",
                              "the %d people the marker model was fitted ",
                              "to (%s to %s)"), as.integer(range$people),
                       year(range$calendar[1]), year(range$calendar[2])),
    time = sprintf(paste0("a measurement's time since infection is longer ",
                          "than any among the %d people the marker model was ",
                          "fitted to (%s years)"), as.integer(range$people),
                   fmt_range(range$time[2])))
  kinds <- c(age = "age extrapolated", calendar = "calendar extrapolated",
             time = "time extrapolated")
  # The expected loss, from the simulations with a known truth of the
  # fitting notes (a fitted marker model of 500 seroconverters): the rows
  # flagged for age or calendar time covered 45.3/74.8/85.8/92.4% at
  # 50/80/90/95%, against 49.8/79.5/89.9/95.3% under the true model.
  loss <- c(age = extrapolation_loss, calendar = extrapolation_loss,
            time = "")
  lapply(far, function(k) warningCondition(sprintf(paste0(
    "the posterior puts %.3g%% of its mass where %s: there the estimate ",
    "rests on the model's trajectories carried beyond its data%s"),
    100 * mass[[k]], what[[k]], loss[[k]]),
    class = c("zentrovaKit_extrapolation_warning", "zentrovaKit_warning"),
    call = NULL, kind = kinds[[k]], covariate = k, prob_outside = mass[[k]]))
}

fmt_range <- function(x) format(round(x, 1), nsmall = 1)

extrapolation_loss <- paste0(
  " (in simulations the 95% intervals of such people covered about 92% ",
  "rather than 95%, the 80% ones 75%: read the interval as too narrow)")
