# Simulates a synthetic surveillance register from an infection_model:
# a people table and a long measurements table, with each person's true
# infection date. Sourced by data-raw/example_register.R (the shipped
# example) and data-raw/large_register.R (the benchmark register). Needs
# the package installed and tests/testthat/helper-reference.R (the pure-R
# mean and covariance of a person's measurements).
source(file.path("tests", "testthat", "helper-reference.R"))
library(zentrovaKit)

# The prior of w (the model's survival factor) on [0, upper], drawn by
# inverting its cumulative distribution on a grid.
sim_draw_offset <- function(model, age, indicators, upper) {
  w <- seq(0, upper, length.out = 4001)
  s <- model$survival
  x <- vapply(names(s$coef), function(term) {
    if (term == "(Intercept)") 1 else if (term == "age") 0 else
      indicators[[term]]
  }, numeric(1))
  lin <- sum(x * s$coef) + s$coef[["age"]] * (age - w)
  dens <- exp(-(s$time_base + w)^s$shape * exp(lin))
  cdf <- c(0, cumsum((dens[-1] + dens[-length(dens)]) / 2))
  stats::approx(cdf / cdf[length(cdf)], w, xout = stats::runif(1),
                ties = "ordered")$y
}

sim_register <- function(n, model, prefix = "P", today = as.Date("2026-06-30"),
                         min_age = 12) {
  day <- 365.25
  first <- as.Date("2010-01-01")
  last <- as.Date("2024-12-31")
  layout <- zentrovaKit:::model_layout(model)
  people <- vector("list", n)
  meas <- vector("list", n)
  for (i in seq_len(n)) {
    id <- sprintf("%s%05d", prefix, i)
    fp <- first + floor(stats::runif(1) * as.numeric(last - first + 1))
    age <- stats::runif(1, 18, 68)
    birth <- fp - round(age * day)
    age <- as.numeric(fp - birth) / day
    male <- stats::runif(1) < 0.7
    levels <- list(gender = if (male) "Male" else "Female",
                   region = if (stats::runif(1) < 0.3) "Africa" else "Europe",
                   transmission = if (male && stats::runif(1) < 0.6) "MSM"
                                  else "Heterosexual")
    ind <- person_indicators(model, levels)
    w <- sim_draw_offset(model, age, ind, age - min_age)
    infection <- fp - round(w * day)
    w <- as.numeric(fp - infection) / day
    # A last negative test for one person in four, some time before the
    # infection; an arrival date for most people born in Africa.
    last_negative <- as.Date(NA)
    if (stats::runif(1) < 0.25) {
      ln <- infection - round(stats::rexp(1, 1 / 1.5) * day) - 1
      if (ln > max(birth + round(min_age * day), as.Date("1980-01-01"))) {
        last_negative <- ln
      }
    }
    arrival <- as.Date(NA)
    if (levels$region == "Africa" && stats::runif(1) < 0.8) {
      arrival <- max(fp - round(stats::runif(1, 0, 12) * day), birth + 1)
    }
    # Visits over the first 0.2 to 2 years (never after `today`), a CD4
    # count and a viral load at most of them; treatment starts for some
    # people during the follow-up.
    span <- min(stats::runif(1, 0.2, 2), as.numeric(today - fp) / day)
    visits <- sort(unique(c(0, round(stats::runif(sample(1:6, 1) - 1, 0,
                                                  span) * day))))
    has_cd4 <- stats::runif(length(visits)) < 0.9
    has_vl <- stats::runif(length(visits)) < 0.8
    has_cd4[1] <- TRUE
    if (stats::runif(1) < 0.05) has_vl[] <- FALSE
    treatment <- as.Date(NA)
    if (length(visits) > 2 && stats::runif(1) < 0.15) {
      treatment <- fp + visits[length(visits) - 1] + 1
    }
    cd4_t <- visits[has_cd4] / day
    vl_t <- visits[has_vl] / day
    inputs <- person_subject_inputs(
      model, layout, age, as.numeric(fp - as.Date("2000-01-01")) / day,
      levels, cd4_t, numeric(length(cd4_t)), vl_t, numeric(length(vl_t)))
    mom <- ref_moments(w, inputs)
    y <- drop(mom$mean + t(chol(mom$covariance)) %*%
                stats::rnorm(length(inputs$y)))
    vl <- 10^y[seq_along(vl_t)]
    cd4 <- pmax(y[length(vl_t) + seq_along(cd4_t)], 0)^2
    limit <- if (stats::runif(1) < 0.2) 20 else 50
    below <- vl < limit
    m <- data.frame(
      id = id,
      date = fp + c(visits[has_cd4], visits[has_vl]),
      marker = rep(c("cd4", "vl"), c(length(cd4_t), length(vl_t))),
      value = c(round(cd4), ifelse(below, NA, signif(vl, 3))),
      below_limit = c(rep(FALSE, length(cd4_t)), below),
      detection_limit = c(rep(NA, length(cd4_t)), rep(limit, length(vl_t))),
      stringsAsFactors = FALSE)
    # A few missing values, as registers have.
    m$value[stats::runif(nrow(m)) < 0.01] <- NA
    meas[[i]] <- m
    people[[i]] <- data.frame(
      id = id, first_positive = fp, birth_date = birth,
      gender = levels$gender, region = levels$region,
      transmission = levels$transmission, arrival = arrival,
      last_negative = last_negative, treatment_start = treatment,
      infection_date_true = infection, stringsAsFactors = FALSE)
  }
  people <- do.call(rbind, people)
  meas <- do.call(rbind, meas)
  # Registers are not sorted by person.
  meas <- meas[sample(nrow(meas)), ]
  rownames(meas) <- NULL
  list(people = people, measurements = meas)
}
