# The delay from infection to diagnosis, and from arrival to diagnosis,
# fitted from a register's infection-time posteriors by EM over a monthly
# grid, with the register's window of observation as a truncation.

#' Fit the delay from infection to diagnosis from a register
#'
#' Fits, by group, the distribution of the time from infection to
#' diagnosis, whose hazard may change with calendar time (testing that
#' improves over the years), together with the rate of infections by
#' period, from the dates of diagnosis of a register and each person's
#' posterior of the infection date; and, for migrants infected before they
#' arrived, the time from arrival to diagnosis. It is the first step of
#' [estimate_incidence()].
#'
#' @section The model: Time runs in calendar months. In each group,
#'   infections happen at a rate `lambda_p` per month, constant within each
#'   period `p` (a year or a quarter, argument `by`). A person infected in
#'   month `j` is diagnosed in month `j + m` with the probability that a
#'   hazard `h(u, c) = k rho^k u^(k - 1) exp(eta(c))` first fires then: a
#'   Weibull hazard in the time `u` since infection (`shape` `k`, `rate`
#'   `rho` per year), multiplied by a factor of the calendar month `c`
#'   (`calendar = "trend"`: `eta(c) = beta (c - c0)`, `c0` the middle of the
#'   window, so `beta` is the change of the log hazard per year; a vector of
#'   dates: a factor per calendar period between them, the first period 0;
#'   `"none"`: no change). Only diagnoses between `start` and `end` are in
#'   the register, and the people infected but not diagnosed by `end` are
#'   unseen: the likelihood is that of a Poisson process observed on that
#'   window, `sum_i log sum_j lambda(j) f(d_i - j | j) L_i(j) -
#'   sum_p lambda_p P_p`, where `f` is the probability of the delay,
#'   `P_p` the expected share of the period's infections diagnosed inside
#'   the window, and `L_i(j)` the likelihood of person `i`'s markers for an
#'   infection in month `j`. Given the delay's parameters, the
#'   likelihood is concave in the expected numbers of diagnoses of the
#'   periods, and a damped Newton iteration maximises it (this is the
#'   M-step of the classical EM of back-calculation, solved exactly); the
#'   delay's parameters maximise the resulting profile likelihood (BFGS).
#'   Each person is then spread over the months of infection in proportion
#'   to `lambda f L`: their posterior under the fitted model.
#'
#' @section The prior of `w` and this model: The estimates of
#'   [estimate_infections()] use the model's survival factor `S(w)` as the
#'   prior of `w`, which is the distribution of the time since infection
#'   when infections have happened at a constant rate and the hazard of
#'   diagnosis has not changed over calendar time. Neither holds in a
#'   register with a changing epidemic and improving testing. Here each
#'   person's posterior is divided by that prior (rebuilt from `model` and
#'   the person's covariates and age, at the point estimate of the model's
#'   survival factor), which leaves the likelihood `L_i` of the markers,
#'   and the E-step multiplies it by the fitted `lambda f`: the
#'   infection-time posterior under the fitted incidence and delay, which
#'   [estimate_incidence()] uses throughout. Its column `among_diagnosed`
#'   is that redone posterior summed by period; [expected_infections()]
#'   sums the estimates under the constant prior. How much the two differ
#'   is measured in DEVELOPING.md ("Incidence"). For a person whose
#'   estimate failed, `L_i` is flat over the 30 years before diagnosis:
#'   the person still counts, dated by the delay model alone.
#'
#' @section Migrants: A person with an arrival date was infected before
#'   arrival with the probability `prob_before_arrival` of the estimates
#'   (under the constant-incidence prior), and counts with that weight
#'   among the arrivals, with the delay from arrival to diagnosis, and with
#'   the rest among the infections in the country after the month of
#'   arrival. The delay from arrival to diagnosis has the same form (a
#'   Weibull hazard and the calendar factor) with parameters of its own,
#'   fitted by maximum likelihood truncated to the window. A person marked
#'   as a migrant in the column `migrant` of `people` (when there is one)
#'   but without an arrival date cannot be split: such people are counted
#'   with all their infection in the country, a warning of class
#'   `zentrovaKit_arrival_warning` says how many in each group, and the fit
#'   keeps their number (`missing_arrival`), which `print()` and
#'   [estimate_incidence()] show.
#'
#' @section Uncertainty: The covariance of the delay's parameters is the
#'   inverse curvature of the profile likelihood at its maximum, which
#'   carries the uncertainty of the infection dates (the likelihood
#'   integrates over them) and of the incidence (profiled out). A curvature
#'   that is not positive definite is widened and warned of (class
#'   `zentrovaKit_incidence_warning`). [estimate_incidence()] draws from it.
#'
#' @section Bad input: Each is an error of class `zentrovaKit_incidence_error`
#'   (with a subclass naming the kind) that says what and how many: a window
#'   shorter than three years (`_window_`); diagnoses outside the window, or
#'   a register whose diagnoses stop well before `end` (no diagnosis in
#'   more than a month at the end, where the register's rate expects more
#'   than ten;
#'   `_window_`); a group with fewer than `min_diagnoses` diagnoses
#'   (`_group_`); people of the estimates missing from `people`, or
#'   without a date of diagnosis (`_input_`). Nothing is fitted on a subset.
#'
#' @param estimates A table of estimates from [estimate_infections()] (it
#'   needs the columns `id`, `first_positive`, `posterior` and
#'   `prob_before_arrival`).
#' @param people The register's people table, with the columns `id`,
#'   `birth_date`, the model's covariates (`names(model$covariates)`), the
#'   group columns, `arrival` (a date, `NA` for people born in the
#'   country) and optionally `migrant` (`TRUE` for people born abroad,
#'   whether or not their arrival date is known).
#' @param model The [infection_model()] the estimates were made with.
#' @param group Optional names of columns of `people` that make the groups
#'   (such as `"region"`): each group has its own incidence and delay.
#' @param start,end The register's window: the first and last days on which
#'   its diagnoses were recorded (`Date` or ISO strings). By default the
#'   first and last first positive tests.
#' @param by `"year"` or `"quarter"`: the periods of constant incidence.
#' @param calendar `"trend"`, `"none"`, or a vector of dates that cut the
#'   calendar into periods with a hazard factor of their own.
#' @param min_diagnoses Fewest diagnoses a group must have.
#' @param max_iter,tol Most iterations of the optimiser of the delay's
#'   parameters, and the change of the log likelihood below which the
#'   incidence given them has converged.
#' @return An object of class `delay_model`: per group, the fitted delay
#'   (`theta`, its covariance `cov`), the incidence rates, the arrivals'
#'   delay, the people's rows on the monthly grid, and the settings.
#'   `print()` and `summary()` show the delays; [estimate_incidence()]
#'   turns it into incidence.
#' @seealso [estimate_incidence()], [expected_infections()],
#'   [fit_delay_prior()] (which fits the prior of `w` itself, under
#'   constant incidence).
#' @export
#' @examples
#' \donttest{
#' est <- estimate_infections(example_people, example_measurements,
#'                            example_model)
#' fit <- fit_delay_model(est, example_people, example_model,
#'                        start = "2010-01-01", end = "2024-12-31",
#'                        calendar = "none", min_diagnoses = 20)
#' fit
#' }
fit_delay_model <- function(estimates, people, model, group = NULL,
                            start = NULL, end = NULL,
                            by = c("year", "quarter"), calendar = "trend",
                            min_diagnoses = 50, max_iter = 200,
                            tol = 1e-8) {
  by <- match.arg(by)
  model <- as_infection_model(model)
  min_diagnoses <- check_count(min_diagnoses, "min_diagnoses", 1)
  max_iter <- check_count(max_iter, "max_iter", 1)
  if (!is.data.frame(estimates) || is.null(estimates$id) ||
      is.null(estimates$first_positive)) {
    incidence_error("input", "estimates must be a table of estimates from ",
                    "estimate_infections() with the columns id and ",
                    "first_positive, not ", shape_text(estimates))
  }
  q <- estimates_posterior(estimates, "fit_delay_model()")
  persons <- delay_people(estimates, people, model, group)
  window <- delay_window(persons$diagnosis, start, end)
  calendar <- delay_calendar(calendar, window)
  counts <- tabulate(persons$group, nrow(persons$levels))
  few <- counts < min_diagnoses
  if (any(few)) {
    incidence_error("group", "too few diagnoses for a delay model: ",
                    name_list(sprintf("%s has %d", group_labels(persons$levels)[few],
                                      counts[few])),
                    " (at least min_diagnoses = ", min_diagnoses, " each); ",
                    "merge groups or use fewer group columns")
  }
  missing_arrival <- tabulate(persons$group[persons$missing_arrival],
                              nrow(persons$levels))
  if (any(missing_arrival > 0)) {
    zk_warning("arrival_warning", "missing arrival", sprintf(
      "%d migrants have no arrival date (%s) and are counted with all of their infection in the country",
      sum(missing_arrival), name_list(sprintf("%s: %d",
        group_labels(persons$levels), missing_arrival)[missing_arrival > 0])))
  }
  rows <- delay_rows(q, persons, model, window)
  fits <- lapply(seq_len(nrow(persons$levels)), function(g) {
    fit_delay_group(rows$cells[rows$cells$group == g, ],
                    rows$arrivals[rows$arrivals$group == g, ],
                    window, calendar, by, max_iter, tol,
                    group_labels(persons$levels)[g])
  })
  structure(list(groups = fits, levels = persons$levels,
                 group = group, window = window, by = by,
                 calendar = calendar, people = length(persons$diagnosis),
                 counts = counts, missing_arrival = missing_arrival,
                 without_estimate = sum(!persons$estimated)),
            class = "delay_model")
}

# An error about incidence or its delay model, of class
# "zentrovaKit_incidence_<kind>_error".
incidence_error <- function(kind, ...) {
  stop(errorCondition(paste0(...), kind = paste("incidence", kind),
                      call = NULL,
                      class = c(paste0("zentrovaKit_incidence_", kind, "_error"),
                                "zentrovaKit_incidence_error",
                                "zentrovaKit_error")))
}

# "region = Africa" for each row of the groups' levels ("all" for none).
group_labels <- function(levels) {
  if (ncol(levels) == 0) return(rep("all", max(nrow(levels), 1)))
  do.call(paste, c(lapply(names(levels), function(g) {
    v <- levels[[g]]
    paste0(g, " = ", ifelse(is.na(v), "(missing)", as.character(v)))
  }), sep = ", "))
}

# Month index of dates: months since year 0, so that consecutive months
# differ by 1.
month_index <- function(d) {
  lt <- as.POSIXlt(d)
  (lt$year + 1900L) * 12L + lt$mon
}

# The first day of month index i.
month_start <- function(i) {
  as.Date(sprintf("%d-%02d-01", i %/% 12L, i %% 12L + 1L))
}

# The people of the estimates, matched to the people table: their group,
# diagnosis date, age at diagnosis, prior covariates, arrival.
delay_people <- function(estimates, people, model, group) {
  if (!is.data.frame(people) || is.null(people$id)) {
    incidence_error("input", "people must be the register's people table ",
                    "with a column id, not ", shape_text(people))
  }
  need <- c("birth_date", names(model$covariates), group)
  absent <- setdiff(need, names(people))
  if (length(absent) > 0) {
    incidence_error("input", "people has no column ",
                    name_list(dQuote(absent, FALSE)), " (the delay model ",
                    "needs the birth dates, the model's covariates and the ",
                    "group columns)")
  }
  at <- match(as.character(estimates$id), as.character(people$id))
  if (anyNA(at)) {
    incidence_error("input", sum(is.na(at)), " people of the estimates are ",
                    "not in people: ",
                    name_list(estimates$id[is.na(at)], 10))
  }
  p <- people[at, , drop = FALSE]
  diagnosis <- as_dates(estimates$first_positive, "first_positive")
  if (anyNA(diagnosis)) {
    incidence_error("input", sum(is.na(diagnosis)), " people have no date ",
                    "of diagnosis (first_positive): ",
                    name_list(estimates$id[is.na(diagnosis)], 10))
  }
  groups <- person_groups(p, group, nrow(p))
  birth <- as_dates(p$birth_date, "birth_date")
  age <- as.numeric(diagnosis - birth) / 365.25
  arrival <- if (is.null(p$arrival)) rep(as.Date(NA), nrow(p)) else
    as_dates(p$arrival, "arrival")
  migrant <- if (is.null(p$migrant)) !is.na(arrival) else
    as.logical(p$migrant) %in% TRUE | !is.na(arrival)
  before <- as.double(estimates$prob_before_arrival)
  if (is.null(estimates$prob_before_arrival)) before <- rep(NA_real_, nrow(p))
  q <- estimates$posterior
  estimated <- !is.na(q[, 1]) & !is.na(q[, ncol(q)])
  has_arrival <- !is.na(arrival) & arrival <= diagnosis
  # A migrant without an estimate: the share infected before arrival of
  # the group's migrants with one.
  fill <- has_arrival & is.na(before)
  if (any(fill)) {
    mean_before <- tapply(before[has_arrival & !is.na(before)],
                          groups$index[has_arrival & !is.na(before)], mean)
    before[fill] <- mean_before[as.character(groups$index[fill])]
    before[fill & is.na(before)] <- 0.5
  }
  before[!has_arrival] <- 0
  # The covariates of the prior's survival factor, at the point estimate;
  # an unknown level counts as the register's share of the level.
  levels <- lapply(names(model$covariates), function(role) {
    as.character(p[[role]])
  })
  names(levels) <- names(model$covariates)
  terms <- model_terms(model$covariates)$indicators
  ind <- chunk_indicators(levels, terms)
  for (role in names(terms)) {
    gone <- is.na(levels[[role]])
    for (term in terms[[role]]) ind[gone, term] <- mean(ind[!gone, term])
  }
  coef <- model$survival$coef
  lin <- rep(coef[["(Intercept)"]] %||% 0, nrow(p))
  for (term in intersect(colnames(ind), names(coef))) {
    lin <- lin + coef[[term]] * ind[, term]
  }
  age_coef <- coef[["age"]] %||% 0
  lin <- lin + age_coef * age
  list(diagnosis = diagnosis, group = groups$index, levels = groups$levels,
       estimated = estimated, lin = lin, age_coef = age_coef,
       shape = model$survival$shape, time_base = model$survival$time_base,
       arrival = arrival, has_arrival = has_arrival, before = before,
       missing_arrival = migrant & !has_arrival, id = estimates$id)
}

# The window of the diagnoses: month indices and dates, checked against
# the dates of diagnosis.
delay_window <- function(diagnosis, start, end) {
  start <- if (is.null(start)) min(diagnosis) else as_dates(start, "start")
  end <- if (is.null(end)) max(diagnosis) else as_dates(end, "end")
  if (length(start) != 1 || length(end) != 1 || is.na(start) || is.na(end)) {
    incidence_error("input", "start and end must be single dates")
  }
  years <- as.numeric(end - start + 1) / 365.25
  if (years < 3) {
    incidence_error("window", "the window from ", format(start), " to ",
                    format(end), " is ", format(round(years, 2)), " years: ",
                    "a delay model needs at least 3 years of diagnoses")
  }
  out <- diagnosis < start | diagnosis > end
  if (any(out)) {
    incidence_error("window", sum(out), " diagnoses are outside the window ",
                    format(start), " to ", format(end), " (from ",
                    format(min(diagnosis)), " to ", format(max(diagnosis)),
                    "): give the register's window, or only its diagnoses ",
                    "in it")
  }
  # Diagnoses that stop before the end: a gap of more than a month at the
  # end, where the register's own rate expects more than ten diagnoses
  # (by chance fewer than e^-10; a rate falling towards the end makes
  # shorter gaps common, so a gap of days never counts).
  rate <- length(diagnosis) / as.numeric(end - start + 1)
  gap <- as.numeric(end - max(diagnosis))
  if (gap > 31 && gap * rate > 10) {
    incidence_error("window", "the diagnoses stop on ", format(max(diagnosis)),
                    ", ", gap, " days before the stated end ", format(end),
                    ", where the register's rate (", format(signif(rate * 30.44, 3)),
                    " a month) expects ", round(gap * rate), ": the register ",
                    "seems incomplete at its end; give the date of its last ",
                    "complete month as end")
  }
  list(start = start, end = end, a = month_index(start), b = month_index(end),
       middle = (month_index(start) + month_index(end)) / 2)
}

# The calendar factor of the hazard: a function of theta's calendar part
# and month indices.
delay_calendar <- function(calendar, window) {
  if (is.character(calendar) && length(calendar) == 1 &&
      calendar %in% c("trend", "none")) {
    return(list(kind = calendar, n = if (calendar == "trend") 1L else 0L,
                breaks = NULL))
  }
  breaks <- tryCatch(as_dates(calendar, "calendar"), error = function(e) {
    incidence_error("input", "calendar must be \"trend\", \"none\" or a ",
                    "vector of dates, not ", shape_text(calendar))
  })
  breaks <- sort(unique(month_index(breaks)))
  inside <- breaks > window$a & breaks <= window$b
  if (!all(inside) || length(breaks) == 0) {
    incidence_error("input", "the dates of calendar must be inside the ",
                    "window, after its first month")
  }
  list(kind = "periods", n = length(breaks), breaks = breaks)
}

# eta(c) for months c under the calendar part `beta` of theta.
calendar_effect <- function(beta, months, calendar, window) {
  switch(calendar$kind,
         none = numeric(length(months)),
         trend = beta[[1]] * (months - window$middle) / 12,
         periods = c(0, beta)[findInterval(months, calendar$breaks) + 1L])
}

# Every person's cells on the monthly grid: infection month j, delay m in
# months, the log likelihood of the markers log L (posterior over prior,
# up to a constant), and the person's weight in the country (1 minus the
# probability of infection before arrival); and the migrants' arrivals.
delay_rows <- function(q, persons, model, window) {
  n <- nrow(q)
  d <- month_index(persons$diagnosis)
  fp <- as.numeric(persons$diagnosis)
  horizon <- 30 * 12
  upper <- ifelse(persons$estimated, q[, ncol(q)], 30)
  span <- pmin(ceiling(upper * 12) + 1L, horizon)
  # Migrants: infection in the country from the month of arrival on.
  arrive <- month_index(persons$arrival)
  span <- ifelse(persons$has_arrival, pmin(span, d - arrive), span)
  person <- rep(seq_len(n), span + 1L)
  m <- sequence(span + 1L) - 1L
  j <- d[person] - m
  # Month starts from a table of the months met, not one date per cell.
  all_months <- seq(min(j), max(j) + 1L)
  starts_of <- as.numeric(month_start(all_months))
  w_lo <- pmax((fp[person] - starts_of[j - all_months[1] + 2L]) / 365.25, 0)
  w_hi <- (fp[person] - starts_of[j - all_months[1] + 1L]) / 365.25
  probs <- seq(0, 1, length.out = ncol(q))
  post <- numeric(length(person))
  starts <- c(0L, cumsum(span + 1L))
  for (i in which(persons$estimated)) {
    k <- (starts[i] + 1L):starts[i + 1L]
    post[k] <- quantile_row_cdf(q[i, ], probs, w_hi[k]) -
      quantile_row_cdf(q[i, ], probs, w_lo[k])
  }
  none <- !persons$estimated[person]
  post[none] <- w_hi[none] - w_lo[none]
  mid <- (w_lo + w_hi) / 2
  log_prior <- -(persons$time_base[1] + mid)^persons$shape *
    exp(persons$lin[person] - persons$age_coef * mid) + log(w_hi - w_lo)
  log_prior[none] <- log(w_hi[none] - w_lo[none])
  keep <- post > 0 & w_hi > w_lo
  cells <- data.frame(person = person[keep], j = j[keep], m = m[keep],
                      log_l = log(post[keep]) - log_prior[keep],
                      group = persons$group[person[keep]])
  # A person with nothing left (all mass before arrival) keeps the month
  # of arrival, with no weight in the country.
  gone <- setdiff(seq_len(n), unique(cells$person))
  if (length(gone) > 0) {
    cells <- rbind(cells, data.frame(person = gone, j = d[gone], m = 0L,
                                     log_l = 0, group = persons$group[gone]))
    persons$before[gone] <- pmax(persons$before[gone], 1)
  }
  cells <- cells[order(cells$person, cells$m), ]
  cells$weight <- 1 - persons$before[cells$person]
  arrivals <- data.frame(person = which(persons$has_arrival),
                         a = arrive[persons$has_arrival],
                         m = (d - arrive)[persons$has_arrival],
                         weight = persons$before[persons$has_arrival],
                         group = persons$group[persons$has_arrival])
  list(cells = cells, arrivals = arrivals[arrivals$weight > 0, ])
}

# The delay's probabilities on the grid of infection (or arrival) months
# `first`..window$b and delays 0..: log f(m | j) as a matrix with a row per
# month and a column per delay, and P_j, the probability of a diagnosis
# inside the window. theta = (log rate, log shape, calendar part).
delay_grid <- function(theta, first, window, calendar) {
  rate <- exp(theta[[1]])
  shape <- exp(theta[[2]])
  beta <- theta[-(1:2)]
  months <- first:window$b
  n <- length(months)
  u <- (0:n) / 12
  base <- diff((rate * u)^shape)
  cal <- calendar_effect(beta, first + 0:(2 * n), calendar, window)
  index <- outer(seq_len(n), seq_len(n), "+") - 1L
  dh <- matrix(base[col(index)] * exp(cal[index]), n, n)
  h <- dh
  h[] <- 0
  if (n > 1) {
    for (k in 2:n) h[, k] <- h[, k - 1] + dh[, k - 1]
  }
  log_f <- -h + log1p(-exp(-dh))
  # The cumulative hazard at the start of month `last + 1` for each row, so
  # that the probabilities of the window are differences of survivals
  # computed on the log scale: most of the infections of long ago were
  # diagnosed before the window, and 1 - S would lose them to rounding.
  hazard_to <- function(last) {
    k <- last - months + 1L
    out <- numeric(n)
    ok <- k >= 1
    kk <- pmin(k[ok], n)
    out[ok] <- h[cbind(which(ok), kk)] + dh[cbind(which(ok), kk)]
    out
  }
  before <- hazard_to(window$a - 1L)
  through <- hazard_to(window$b)
  log_p <- -before + log1p(-exp(-(through - before)))
  log_p[through <= before] <- -Inf
  list(log_f = log_f, log_p = log_p, p = exp(log_p), first = first,
       months = months, survival_end = exp(-through))
}

# log(sum(exp(x))) by integer key 1..n.
log_sum_by <- function(x, key, n) {
  top <- sum_by_max(x, key, n)
  top[!is.finite(top)] <- 0
  log(sum_by(exp(x - top[key]), key, n)) + top
}

# The truncated log likelihood of delays given as weighted counts N(j, m)
# (a data frame with j, m, n) in periods `bin` of the months.
delay_loglik <- function(theta, counts, first, window, calendar, bin) {
  g <- delay_grid(theta, first, window, calendar)
  rows <- counts$j - first + 1L
  lf <- g$log_f[cbind(rows, counts$m + 1L)]
  n_bin <- sum_by(counts$n, bin[rows], max(bin))
  log_p_bin <- log_sum_by(g$log_p, bin, max(bin))
  used <- n_bin > 0
  sum(counts$n * lf) - sum(n_bin[used] * log_p_bin[used])
}

delay_optimise <- function(theta, counts, first, window, calendar, bin,
                           hessian = FALSE, maxit = 100) {
  f <- function(th) {
    v <- -delay_loglik(th, counts, first, window, calendar, bin)
    if (!is.finite(v)) 1e300 else v
  }
  stats::optim(theta, f, method = "BFGS", hessian = hessian,
               control = list(maxit = maxit, reltol = 1e-10))
}

# The periods (a year or a quarter) of month indices, as integers.
period_of <- function(months, by) {
  if (by == "year") months %/% 12L else months %/% 3L
}

# Sums of x by integer key, for keys 1..n.
sum_by <- function(x, key, n) {
  out <- numeric(n)
  s <- rowsum(x, key, reorder = TRUE)
  out[as.integer(rownames(s))] <- s[, 1]
  out
}

# One group's fit: the delay's parameters maximise the profile likelihood,
# in which the incidence of every period is at its maximum given them
# (profile_incidence()); then the arrivals' delay.
fit_delay_group <- function(cells, arrivals, window, calendar, by, max_iter,
                            tol, label) {
  first <- max(min(cells$j), window$a - 30L * 12L)
  cells <- cells[cells$j >= first, ]
  months <- first:window$b
  bin <- period_of(months, by)
  bin <- bin - bin[1] + 1L
  n_bin <- max(bin)
  person <- match(cells$person, unique(cells$person))
  setup <- list(cells = cells, row = cells$j - first + 1L,
                cell_bin = bin[cells$j - first + 1L], person = person,
                n_person = max(person),
                weight = cells$weight[!duplicated(person)],
                first = first, bin = bin, n_bin = n_bin)
  start <- c(log(1 / 4), log(1.2), numeric(calendar$n))
  mu <- NULL
  profile <- function(theta) {
    out <- profile_incidence(theta, setup, window, calendar, mu, tol)
    if (is.finite(out$value)) mu <<- out$mu
    out$value
  }
  objective <- function(th) {
    v <- -profile(th)
    if (is.finite(v)) v else 1e300
  }
  curvature <- function(theta, at) {
    # Steps of 0.01 on the log scale: the profile's incidence is found to
    # 1e-10 of the log likelihood, far below what they change.
    stats::optimHess(theta, function(th) {
      -profile_incidence(th, setup, window, calendar, at$mu, tol * 1e-2)$value
    }, control = list(ndeps = rep(1e-2, length(theta))))
  }
  opt <- stats::optim(start, objective, method = "BFGS",
                      control = list(maxit = max_iter, reltol = 1e-10))
  at <- profile_incidence(opt$par, setup, window, calendar, NULL, tol)
  hessian <- curvature(opt$par, at)
  if (any(eigen(hessian, symmetric = TRUE, only.values = TRUE)$values <= 0)) {
    # BFGS on differences of the profile can stop at a saddle of it:
    # Nelder-Mead leaves it, and BFGS polishes again.
    opt <- stats::optim(opt$par, objective, method = "Nelder-Mead",
                        control = list(maxit = 300, reltol = 1e-9))
    opt <- stats::optim(opt$par, objective, method = "BFGS",
                        control = list(maxit = max_iter, reltol = 1e-10))
    at <- profile_incidence(opt$par, setup, window, calendar, NULL, tol)
    hessian <- curvature(opt$par, at)
  }
  theta <- opt$par
  mu <- at$mu
  cov <- curvature_inverse(hessian, label, "infection to diagnosis")
  names(theta) <- delay_names(calendar)
  dimnames(cov) <- list(names(theta), names(theta))
  # The arrivals' delay: exact months, weighted by the probability of
  # infection before arrival.
  arrival_fit <- NULL
  if (nrow(arrivals) > 0 && sum(arrivals$weight) >= 5) {
    a_first <- min(arrivals$a)
    a_bin <- period_of(a_first:window$b, by)
    a_bin <- a_bin - a_bin[1] + 1L
    ac <- data.frame(j = arrivals$a, m = arrivals$m, n = arrivals$weight)
    ao <- delay_optimise(c(log(1 / 3), log(1.1), numeric(calendar$n)), ac,
                         a_first, window, calendar, a_bin, hessian = TRUE)
    nb <- max(a_bin)
    a_cov <- curvature_inverse(ao$hessian, label, "arrival to diagnosis")
    names(ao$par) <- names(theta)
    dimnames(a_cov) <- dimnames(cov)
    arrival_fit <- list(
      theta = ao$par, cov = a_cov, first = a_first, bin = a_bin,
      log_rate = log(pmax(sum_by(arrivals$weight,
                                 a_bin[arrivals$a - a_first + 1L], nb),
                          1e-10)) -
        log_sum_by(delay_grid(ao$par, a_first, window, calendar)$log_p,
                   a_bin, nb),
      converged = ao$convergence == 0)
  }
  setup$cells$r <- at$r
  list(label = label, theta = theta, cov = cov, log_lambda = at$log_lambda,
       mu = at$mu,
       loglik = at$value, setup = setup, arrivals = arrivals,
       arrival = arrival_fit, iterations = opt$counts[[1]],
       converged = opt$convergence == 0)
}

# Given the delay's parameters, the incidence of every period at its
# maximum. With mu_b the expected number of the period's infections
# diagnosed in the window, the log likelihood is
# sum_i w_i log(sum_b C_ib mu_b) - sum_b mu_b, concave in mu, with C_ib
# the person's likelihood of an infection in period b divided by P_b; a
# damped Newton iteration finds its maximum. Returns the value, mu, the
# log incidence per month of each period and each cell's posterior r
# (summing to the person's weight in the country).
profile_incidence <- function(theta, setup, window, calendar, mu = NULL,
                              tol = 1e-8) {
  g <- delay_grid(theta, setup$first, window, calendar)
  log_p_bin <- log_sum_by(g$log_p, setup$bin, setup$n_bin)
  a <- setup$cells$log_l + g$log_f[cbind(setup$row, setup$cells$m + 1L)] -
    log_p_bin[setup$cell_bin]
  top <- sum_by_max(a, setup$person, setup$n_person)
  if (any(!is.finite(top))) {
    return(list(value = -Inf))
  }
  e <- exp(a - top[setup$person])
  n_person <- setup$n_person
  k <- setup$n_bin
  cmat <- matrix(0, n_person, k)
  s <- rowsum(e, setup$person * (k + 1) + setup$cell_bin)
  key <- as.numeric(rownames(s))
  cmat[cbind(key %/% (k + 1), key %% (k + 1))] <- s[, 1]
  w <- setup$weight
  used <- colSums(cmat) > 0
  cm <- cmat[, used, drop = FALSE]
  m <- if (is.null(mu)) rep(sum(w) / sum(used), sum(used)) else
    pmax(mu[used], 1e-8)
  value_of <- function(m) sum(w * log(drop(cm %*% m))) - sum(m)
  v <- value_of(m)
  # A few EM steps make a safe start, then Newton.
  for (i in 1:3) {
    m <- m * drop(crossprod(cm, w / drop(cm %*% m)))
  }
  v <- value_of(m)
  for (iter in 1:100) {
    sv <- drop(cm %*% m)
    grad <- drop(crossprod(cm, w / sv)) - 1
    hess <- -crossprod(cm * sqrt(w) / sv)
    step <- tryCatch(-solve(hess - diag(1e-10, ncol(hess)), grad),
                     error = function(e) grad * m)
    t <- 1
    # Keep mu positive: a period pushed to 0 stays near it.
    neg <- step < 0
    if (any(neg)) t <- min(1, 0.95 * min(-m[neg] / step[neg]))
    repeat {
      cand <- m + t * step
      vc <- value_of(cand)
      if (is.finite(vc) && vc >= v - 1e-12) break
      t <- t / 2
      if (t < 1e-10) {
        cand <- m
        vc <- v
        break
      }
    }
    done <- abs(vc - v) < tol && max(abs(grad) * m) < 1e-6
    m <- cand
    v <- vc
    if (done) break
  }
  mu_all <- numeric(k)
  mu_all[used] <- m
  # Cell posteriors: C_ib mu_b spread back over the cells of the period.
  r <- e * mu_all[setup$cell_bin]
  total <- sum_by(r, setup$person, n_person)
  # A person dated only to periods pushed to no incidence keeps the
  # shape of their own likelihood.
  none <- !(total > 0)
  if (any(none)) {
    r[none[setup$person]] <- e[none[setup$person]]
    total <- sum_by(r, setup$person, n_person)
  }
  r <- r / total[setup$person] * w[setup$person]
  # One EM step from the maximum: the periods' expected diagnoses are then
  # exactly the sums of the people's posteriors, as the reports add them.
  mu_all <- sum_by(r, setup$cell_bin, k)
  value <- v + sum(w * top)
  list(value = value, mu = mu_all, log_lambda = log(mu_all) - log_p_bin,
       r = r, grid = g, log_p_bin = log_p_bin)
}

delay_names <- function(calendar) {
  c("log_rate", "log_shape", switch(calendar$kind, none = character(0),
                                    trend = "trend",
                                    periods = paste0("period_", seq_len(calendar$n) + 1L)))
}

# The largest of x by integer key 1..n.
sum_by_max <- function(x, key, n) {
  out <- rep(-Inf, n)
  s <- tapply(x, key, max)
  out[as.integer(names(s))] <- s
  out
}

# One cell per person drawn with the probabilities r (cells sorted by
# person): the index of the drawn cell.
impute_cells <- function(r, person, n_person) {
  total <- sum_by(r, person, n_person)
  within <- r / total[person]
  # A person whose cells all have no weight (every one of their months in
  # a period the fit gives no incidence) is spread evenly over them.
  flat <- !(total > 0)
  if (any(flat)) {
    count <- tabulate(person, n_person)
    within[flat[person]] <- 1 / count[person[flat[person]]]
  }
  cum <- person - 1 + stats::ave(within, person, FUN = cumsum)
  u <- seq_len(n_person) - 1 + stats::runif(n_person) * (1 - 1e-12)
  pmin(findInterval(u, cum) + 1L, length(r))
}

# The covariance from the curvature at the maximum. A curvature that is
# not positive definite (a direction the register cannot determine) has
# its small or negative eigenvalues raised to 1e-4 of the largest, which
# makes the draws wide in that direction, and says so.
curvature_inverse <- function(h, label, what) {
  h <- (h + t(h)) / 2
  e <- eigen(h, symmetric = TRUE)
  floor <- 1e-4 * max(abs(e$values))
  if (any(!is.finite(e$values)) || any(e$values < floor)) {
    zk_warning("incidence_warning", "delay curvature", sprintf(
      "the delay from %s of %s is poorly determined (its likelihood is flat or not curved in a direction of its parameters): its draws are widened there, and its intervals are to be read with care",
      what, label))
    e$values <- pmax(e$values, floor)
  }
  e$vectors %*% (t(e$vectors) / e$values)
}

#' @rdname fit_delay_model
#' @param x A `delay_model`.
#' @param ... Ignored.
#' @export
print.delay_model <- function(x, ...) {
  cat(sprintf("Delay from infection to diagnosis, fitted on %d diagnoses from %s to %s\n",
              x$people, format(x$window$start), format(x$window$end)))
  cat(sprintf("calendar factor of the hazard: %s; incidence constant within each %s\n",
              x$calendar$kind, x$by))
  for (g in x$groups) {
    med <- delay_median(g$theta, x$calendar, x$window)
    cat(sprintf("%s: median delay %.1f years (hazard in the window's middle)%s; %d EM iterations%s\n",
                g$label, med,
                if (x$calendar$kind == "trend")
                  sprintf(", hazard x %.2f a year", exp(g$theta[["trend"]])) else "",
                g$iterations, if (g$converged) "" else " (not converged)"))
    if (!is.null(g$arrival)) {
      cat(sprintf("  from arrival to diagnosis: median %.1f years\n",
                  delay_median(g$arrival$theta, x$calendar, x$window)))
    }
  }
  if (sum(x$missing_arrival) > 0) {
    cat(sprintf("%d migrants without an arrival date counted as infected in the country\n",
                sum(x$missing_arrival)))
  }
  if (x$without_estimate > 0) {
    cat(sprintf("%d people without an estimate dated by the delay model alone\n",
                x$without_estimate))
  }
  invisible(x)
}

# The median of the delay with the calendar factor of the window's middle.
delay_median <- function(theta, calendar, window) {
  eta <- calendar_effect(theta[-(1:2)], window$middle, calendar, window)
  rate <- exp(theta[[1]])
  shape <- exp(theta[[2]])
  (log(2) / exp(eta))^(1 / shape) / rate
}
