# Simulated surveillance registers with a known truth, for the tests of the
# delay model and of incidence, and for inst/scripts/incidence_recovery.R:
# infections from an incidence curve by group, diagnosis after a delay whose
# hazard grows as testing improves over calendar time, migrants who arrive
# infected (and are diagnosed some time after arrival) or uninfected, the
# markers of the diagnosed drawn from the marker model (sim_markers() of
# helper-fit.R), and the truth beside: every infection, diagnosed in the
# window or not. Needs helper-reference.R and helper-fit.R.

# The relative incidence at decimal years t: a rise to a peak in 2010, a
# fall, and a step down by a third from 2019 (say, pre-exposure
# prophylaxis), never below 0.35 of the peak.
sim_incidence_curve <- function(t) {
  (0.35 + exp(-0.5 * ((t - 2010) / 5)^2)) * ifelse(t >= 2019, 2 / 3, 1)
}

# The relative rate of arrivals of people already infected: growing
# linearly over the years.
sim_arrival_curve <- function(t) pmax(0.2, 1 + 0.08 * (t - 2012))

# Delays drawn from the hazard k rho^k u^(k - 1) exp(beta (s + u - 2018)),
# s the calendar year the delay starts: a Weibull hazard multiplied by a
# calendar trend. The cumulative hazard is exp(beta (s - 2018)) rho^k G(u)
# with G(u) = integral_0^u k x^(k - 1) exp(beta x) dx, which does not depend
# on s, so one table of G inverts it for every delay.
sim_delays <- function(s, shape, rate, beta, horizon = 80) {
  u <- seq(0, horizon, by = 0.002)
  mid <- (u[-1] + u[-length(u)]) / 2
  g <- c(0, cumsum(diff(u^shape) * exp(beta * mid)))
  target <- stats::rexp(length(s)) * exp(-beta * (s - 2018)) / rate^shape
  out <- stats::approx(g, u, xout = target, rule = 2)$y
  out[target > g[length(g)]] <- Inf
  out
}

# A register of about n_diagnoses people diagnosed between start and end,
# in two regions (Europe, Africa; Africa holds the migrants), with the
# model's other covariates drawn at random. `delay` and `arrival_delay`
# give each region's Weibull shape and rate (per year) of the time to
# diagnosis, `beta` the calendar trend of the hazard of diagnosis (per
# year). A share `missing_arrival` of the migrants has no arrival date in
# the register. Returns list(people, measurements, infections, start, end):
# `infections` is the truth, every infection with its region, date,
# arrival, whether it happened before arrival, and diagnosis date (Inf
# years, NA, when never diagnosed).
sim_surveillance <- function(n_diagnoses = 400, model = example_model,
                             start = as.Date("2012-01-01"),
                             end = as.Date("2023-12-31"),
                             share = c(Europe = 0.6, Africa = 0.4),
                             delay = list(Europe = c(1.3, 1 / 4),
                                          Africa = c(1.3, 1 / 5.5)),
                             arrival_delay = c(1.1, 1 / 2.5), beta = 0.08,
                             arrivals = 0.5, missing_arrival = 0,
                             n_visits = 3, history = 30, prefix = "S") {
  day <- 365.25
  year_of <- function(d) 1970 + as.numeric(d) / day
  a <- year_of(start)
  b <- year_of(end + 1)
  first <- a - history
  # Infections in the country by region, and infected arrivals to Africa,
  # from inhomogeneous Poisson processes by thinning, at a scale that gives
  # more diagnoses in the window than asked; they are thinned to the target
  # at the end.
  draw_times <- function(count, curve) {
    t <- stats::runif(count, first, b)
    t[stats::runif(count) < curve(t) / 1.4]
  }
  scale <- 12 * n_diagnoses / (b - first)
  repeat {
    parts <- lapply(names(share), function(r) {
      t <- draw_times(stats::rpois(1, scale * share[[r]] * (b - first)),
                      sim_incidence_curve)
      d <- t + sim_delays(t, delay[[r]][1], delay[[r]][2], beta)
      data.frame(region = rep(r, length(t)), infection = t,
                 arrival = rep(NA_real_, length(t)),
                 before_arrival = rep(FALSE, length(t)), diagnosis = d)
    })
    # Migrants infected after arrival: most of Africa's infections in the
    # country are of people who arrived some years before.
    af <- parts[[2]]
    came <- stats::runif(nrow(af)) < 0.7
    af$arrival[came] <- af$infection[came] - stats::runif(sum(came), 0, 10)
    parts[[2]] <- af
    t <- draw_times(stats::rpois(1, scale * arrivals * (b - first)),
                    function(t) sim_arrival_curve(t) / 3)
    infected <- t - stats::runif(length(t), 0, 6)
    d <- t + sim_delays(t, arrival_delay[1], arrival_delay[2], beta)
    parts[[3]] <- data.frame(region = rep("Africa", length(t)),
                             infection = infected, arrival = t,
                             before_arrival = rep(TRUE, length(t)),
                             diagnosis = d)
    all <- do.call(rbind, parts)
    seen <- all$diagnosis >= a & all$diagnosis < b
    if (sum(seen) >= n_diagnoses) break
    scale <- 2 * scale
  }
  # Thinning every infection with the same probability keeps a Poisson
  # process, so the truth is the thinned set.
  all <- all[stats::runif(nrow(all)) < n_diagnoses / sum(seen), ]
  all <- all[order(all$infection), ]
  rownames(all) <- NULL
  seen <- which(all$diagnosis >= a & all$diagnosis < b)
  layout <- zentrovaKit:::model_layout(model)
  n <- length(seen)
  people <- vector("list", n)
  meas <- vector("list", n)
  as_date <- function(y) as.Date(floor((y - 1970) * day), origin = "1970-01-01")
  for (k in seq_len(n)) {
    row <- all[seen[k], ]
    id <- sprintf("%s%05d", prefix, k)
    infection <- as_date(row$infection)
    fp <- as_date(row$diagnosis)
    w <- as.numeric(fp - infection) / day
    age_infected <- stats::runif(1, 18, 55)
    birth <- infection - round(age_infected * day)
    age <- as.numeric(fp - birth) / day
    male <- stats::runif(1) < 0.65
    levels <- list(gender = if (male) "Male" else "Female",
                   region = row$region,
                   transmission = if (male && stats::runif(1) < 0.6) "MSM"
                                  else "Heterosexual")
    levels <- levels[names(model$covariates)]
    t <- sort(unique(round(c(0, stats::runif(n_visits - 1, 0.02, 1)) * day))) / day
    y <- sim_markers(model, layout, age, fp, levels, t, t, w)
    below <- y$vl < 50
    meas[[k]] <- data.frame(
      id = id, date = fp + round(c(t, t) * day),
      marker = rep(c("vl", "cd4"), each = length(t)),
      value = c(ifelse(below, NA, signif(y$vl, 4)), round(y$cd4)),
      below_limit = c(below, rep(FALSE, length(t))),
      stringsAsFactors = FALSE)
    arrival <- if (is.na(row$arrival)) as.Date(NA) else
      min(as_date(row$arrival), fp)
    people[[k]] <- data.frame(
      id = id, first_positive = fp, birth_date = birth,
      as.data.frame(levels, stringsAsFactors = FALSE), arrival = arrival,
      migrant = !is.na(row$arrival), infection_date_true = infection,
      stringsAsFactors = FALSE)
  }
  people <- do.call(rbind, people)
  lost <- people$migrant & stats::runif(n) < missing_arrival
  people$arrival[lost] <- as.Date(NA)
  all$diagnosis[!is.finite(all$diagnosis)] <- NA
  list(people = people, measurements = do.call(rbind, meas),
       infections = all, start = start, end = end)
}

# The truth of a simulated register by year and region: infections in the
# country (for migrants only after arrival), arrivals of people infected
# and undiagnosed, the number living with undiagnosed infection at each
# year's end (infected, or arrived infected, by then and diagnosed later
# or never), and the diagnoses in the year.
sim_truth_by_year <- function(sim) {
  inf <- sim$infections
  a <- as.POSIXlt(sim$start)$year + 1900
  b <- as.POSIXlt(sim$end)$year + 1900
  rows <- expand.grid(year = a:b, region = c("Europe", "Africa"),
                      stringsAsFactors = FALSE)
  diagnosis <- ifelse(is.na(inf$diagnosis), Inf, inf$diagnosis)
  came_in <- ifelse(inf$before_arrival, inf$arrival, inf$infection)
  for (i in seq_len(nrow(rows))) {
    y <- rows$year[i]
    r <- inf$region == rows$region[i]
    rows$infections[i] <- sum(r & !inf$before_arrival & inf$infection >= y &
                                inf$infection < y + 1)
    rows$arrivals[i] <- sum(r & inf$before_arrival & inf$arrival >= y &
                              inf$arrival < y + 1)
    rows$undiagnosed[i] <- sum(r & came_in < y + 1 & diagnosis >= y + 1)
    rows$diagnoses[i] <- sum(r & diagnosis >= y & diagnosis < y + 1)
  }
  rows
}
