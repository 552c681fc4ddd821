# From a fitted delay model to incidence, arrivals with undiagnosed
# infection and the undiagnosed population, by period and group, with
# intervals from draws.

#' Incidence, infected arrivals and the undiagnosed, from a register
#'
#' From a [fit_delay_model()], per period (year or quarter, as fitted) and
#' group: the number of infections in the country (for migrants, only
#' those after arrival), the number of people who arrived already infected
#' and undiagnosed, the number living with undiagnosed infection at the
#' period's end, the diagnoses in the period, and the infections dated to
#' the period among the people diagnosed so far, each with an interval.
#'
#' @section How it is computed: The point estimates are those of the fit:
#'   the incidence rate of each period times its length; the undiagnosed
#'   at the end of month `e` are the diagnosed whose infection (or
#'   arrival) the fit dates to `e` or before and whose diagnosis came after
#'   it, plus the infections of every month up to `e` times the fitted
#'   probability of no diagnosis by the window's end. Each of `draws` draws
#'   then (1) draws the delay's parameters from their normal approximation
#'   (the curvature of the profile likelihood, which carries the
#'   uncertainty of the infection dates and of the incidence), (2) refits
#'   the incidence given them and draws every diagnosed person's month of
#'   infection (and, for migrants, whether it was before arrival) from
#'   their posterior, (3) draws each period's rate from its Gamma posterior
#'   given those counts, and (4) adds Poisson counts of the people not
#'   diagnosed in the window. The interval is the equal-tailed quantiles
#'   of these draws: it is for the number that happened, not for a rate.
#'
#' @section What the estimates assume: The register holds every diagnosis
#'   made between the window's start and end (a register that misses some
#'   makes incidence too low by the same share); nobody leaves (by death or
#'   emigration) before being diagnosed, so that the undiagnosed are the
#'   infected not diagnosed yet, and the estimates of recent years are of
#'   people who would be diagnosed here in time; the delay's hazard has the
#'   fitted form and changes with calendar time only as `calendar` lets
#'   it; migrants infected before arrival are counted when they arrive and
#'   not in the country's incidence (see [fit_delay_model()], section
#'   "Migrants", for those without an arrival date).
#'
#' @section Flags: `share_diagnosed` is the expected share of the period's
#'   infections that are diagnosed in the window. Below `recent` the row's
#'   `flag` is `"recent"`: most of those infected then are not diagnosed
#'   yet, and the estimate rests on the delay model (its interval is wide).
#'   Below `informed` the period cannot be estimated: `infections` and its
#'   interval are `NA` and `reason` says why; so are the undiagnosed when
#'   more than half of their estimate comes from such periods.
#'
#' @param fit A [fit_delay_model()].
#' @param draws Number of draws for the intervals.
#' @param level Probability of the intervals.
#' @param recent,informed Shares of the period's infections diagnosed in the
#'   window below which a period is flagged recent, or not estimated.
#' @param seed Optional seed for the draws.
#' @return A data frame of class `c("incidence_estimates", "data.frame")`,
#'   one row per group and period of the window: the group columns,
#'   `period`, `start`, `end`, `diagnoses`, `among_diagnosed` (infections
#'   dated to the period among the people diagnosed in the window, under
#'   the fitted incidence and delay), `infections`, `infections_lower`,
#'   `infections_upper`, `arrivals`, `arrivals_lower`, `arrivals_upper`,
#'   `undiagnosed`, `undiagnosed_lower`, `undiagnosed_upper` (at the
#'   period's end), `share_diagnosed`, `flag` and `reason`.
#' @seealso [fit_delay_model()], [expected_infections()],
#'   [plot.incidence_estimates()].
#' @export
#' @examples
#' \donttest{
#' est <- estimate_infections(example_people, example_measurements,
#'                            example_model)
#' fit <- fit_delay_model(est, example_people, example_model,
#'                        start = "2010-01-01", end = "2024-12-31",
#'                        calendar = "none", min_diagnoses = 20)
#' inc <- estimate_incidence(fit, draws = 50, seed = 1)
#' inc[, c("period", "diagnoses", "infections", "infections_lower",
#'         "infections_upper", "undiagnosed", "flag")]
#' plot(inc)
#' }
estimate_incidence <- function(fit, draws = 200, level = 0.95, recent = 0.5,
                               informed = 0.05, seed = NULL) {
  if (!inherits(fit, "delay_model")) {
    incidence_error("input", "fit must be a delay model from ",
                    "fit_delay_model(), not ", shape_text(fit))
  }
  draws <- check_count(draws, "draws", 10)
  level <- check_probability(level, "level")
  recent <- check_probability(recent, "recent")
  informed <- check_probability(informed, "informed")
  if (!is.null(seed)) {
    had <- exists(".Random.seed", globalenv())
    old <- if (had) get(".Random.seed", globalenv())
    on.exit(if (had) assign(".Random.seed", old, globalenv()) else
      rm(".Random.seed", envir = globalenv()), add = TRUE)
    set.seed(seed)
  }
  blocks <- lapply(seq_along(fit$groups), function(g) {
    rows <- incidence_group(fit$groups[[g]], fit, draws, level, recent,
                            informed)
    if (ncol(fit$levels) > 0) {
      rows <- cbind(fit$levels[rep(g, nrow(rows)), , drop = FALSE], rows)
    }
    rows
  })
  out <- do.call(rbind, blocks)
  rownames(out) <- NULL
  structure(out, class = c("incidence_estimates", "data.frame"),
            groups = names(fit$levels), by = fit$by, level = level,
            draws = draws, window = fit$window[c("start", "end")],
            missing_arrival = fit$missing_arrival,
            without_estimate = fit$without_estimate)
}

# The rows of one group.
incidence_group <- function(gf, fit, draws, level, recent, informed) {
  window <- fit$window
  calendar <- fit$calendar
  s <- gf$setup
  months <- s$first:window$b
  bin <- s$bin
  n_bin <- s$n_bin
  cells <- s$cells
  d_month <- cells$j + cells$m
  first_cell <- !duplicated(s$person)
  person_d <- d_month[first_cell]
  # The reported periods: those holding a month of the window.
  shown <- sort(unique(bin[months >= window$a]))
  month_of_bin <- split(months, bin)
  ends <- vapply(shown, function(b) max(month_of_bin[[b]]), numeric(1))
  starts <- vapply(shown, function(b) min(month_of_bin[[b]]), numeric(1))
  n_months <- tabulate(bin, n_bin)
  arr <- gf$arrival
  # Counts of the people (or arrivals) whose month k lies at or before a
  # period's end and whose diagnosis lies after it.
  pending <- function(k, d) {
    vapply(ends, function(e) sum(k <= e & d > e), numeric(1))
  }
  pending_weighted <- function(k, d, w) {
    vapply(ends, function(e) sum(w[k <= e & d > e]), numeric(1))
  }
  # The never-diagnosed-in-window part of the undiagnosed at each end.
  unseen <- function(log_rate, grid, bins, first) {
    mon <- first + seq_along(grid$survival_end) - 1L
    per <- exp(log_rate[bins]) * grid$survival_end
    vapply(ends, function(e) sum(per[mon <= e]), numeric(1))
  }
  arrivals_of <- function(log_rate, grid, a_bin) {
    total <- exp(log_rate) * tabulate(a_bin, max(a_bin))
    # Arrival periods are counted on their own grid; map by calendar.
    a_months <- arr$first + seq_along(a_bin) - 1L
    vapply(shown, function(b) {
      mm <- month_of_bin[[b]]
      sum(exp(log_rate[a_bin[a_months %in% mm]]))
    }, numeric(1))
  }
  # Point estimates.
  g0 <- delay_grid(gf$theta, s$first, window, calendar)
  infections <- exp(gf$log_lambda[shown]) * n_months[shown]
  among <- sum_by(cells$r, s$cell_bin, n_bin)[shown]
  und <- pending_weighted(cells$j, d_month, cells$r) +
    unseen(gf$log_lambda, g0, bin, s$first)
  arrivals <- numeric(length(shown))
  if (!is.null(arr)) {
    ga <- delay_grid(arr$theta, arr$first, window, calendar)
    arrivals <- arrivals_of(arr$log_rate, ga, arr$bin)
    und <- und + pending_weighted(gf$arrivals$a, gf$arrivals$a + gf$arrivals$m,
                                  gf$arrivals$weight) +
      unseen(arr$log_rate, ga, arr$bin, arr$first)
  }
  share <- exp(log_sum_by(g0$log_p, bin, n_bin))[shown] / n_months[shown]
  diagnoses <- vapply(shown, function(b) {
    sum(bin[pmax(person_d - s$first + 1L, 1L)] == b)
  }, numeric(1))
  # Draws.
  chol_of <- function(v) {
    tryCatch(chol(v), error = function(e) diag(sqrt(pmax(diag(v), 0)),
                                               nrow(v)))
  }
  u_theta <- chol_of(gf$cov)
  u_arr <- if (!is.null(arr)) chol_of(arr$cov)
  k <- length(shown)
  sims <- list(infections = matrix(NA_real_, draws, k),
               arrivals = matrix(0, draws, k),
               undiagnosed = matrix(NA_real_, draws, k))
  arrival_person <- match(gf$arrivals$person, cells$person[first_cell])
  mu <- NULL
  for (b in seq_len(draws)) {
    theta <- gf$theta + drop(crossprod(u_theta, stats::rnorm(length(gf$theta))))
    prof <- profile_incidence(theta, s, window, calendar, gf$mu %||% mu)
    if (!is.finite(prof$value)) next
    pick <- impute_cells(prof$r, s$person, s$n_person)
    in_country <- stats::runif(s$n_person) < s$weight
    took <- pick[in_country]
    n_in <- tabulate(s$cell_bin[took], n_bin)
    p_bin <- exp(prof$log_p_bin)
    rate <- stats::rgamma(n_bin, n_in + 0.5, rate = pmax(p_bin, 1e-300))
    miss <- n_months - p_bin
    sims$infections[b, ] <- n_in[shown] +
      stats::rpois(k, pmin(rate[shown] * miss[shown], 1e12))
    u <- pending(cells$j[took], d_month[took]) +
      stats::rpois(k, pmin(unseen(log(rate), prof$grid, bin, s$first), 1e12))
    if (!is.null(arr)) {
      th_a <- arr$theta + drop(crossprod(u_arr, stats::rnorm(length(arr$theta))))
      ga <- delay_grid(th_a, arr$first, window, calendar)
      came <- !in_country[arrival_person]
      came[is.na(came)] <- FALSE
      a_k <- gf$arrivals$a[came]
      a_d <- a_k + gf$arrivals$m[came]
      nb <- max(arr$bin)
      n_a <- tabulate(arr$bin[a_k - arr$first + 1L], nb)
      pa <- exp(log_sum_by(ga$log_p, arr$bin, nb))
      a_rate <- stats::rgamma(nb, n_a + 0.5, rate = pmax(pa, 1e-300))
      a_months <- arr$first + seq_along(arr$bin) - 1L
      per_month_unseen <- a_rate[arr$bin] * (1 - ga$p)
      a_bins_cal <- period_of(a_months, fit$by)
      shown_cal <- period_of(starts, fit$by)
      n_a_cal <- vapply(shown_cal, function(pc) {
        sum(period_of(a_k, fit$by) == pc)
      }, numeric(1))
      sims$arrivals[b, ] <- n_a_cal + stats::rpois(k, vapply(shown_cal, function(pc) {
        sum(per_month_unseen[a_bins_cal == pc])
      }, numeric(1)))
      u <- u + pending(a_k, a_d) +
        stats::rpois(k, unseen(log(a_rate), ga, arr$bin, arr$first))
    }
    sims$undiagnosed[b, ] <- u
  }
  tails <- c((1 - level) / 2, (1 + level) / 2)
  band <- function(x) {
    t(apply(x, 2, function(v) stats::quantile(v, tails, na.rm = TRUE,
                                               names = FALSE)))
  }
  bi <- band(sims$infections)
  ba <- band(sims$arrivals)
  bu <- band(sims$undiagnosed)
  flag <- ifelse(share < recent, "recent", "")
  reason <- rep(NA_character_, k)
  blank <- share < informed
  reason[blank] <- sprintf(
    "only %.1f%% of the infections of this period are expected to be diagnosed in the window",
    100 * share[blank])
  # The undiagnosed resting mostly on periods the data cannot inform.
  weak <- vapply(seq_len(k), function(i) {
    low <- exp(log_sum_by(g0$log_p, bin, n_bin)) / n_months < informed
    per <- exp(gf$log_lambda[bin]) * g0$survival_end
    e <- ends[i]
    total <- sum(per[months <= e])
    total > 0 && sum(per[months <= e & low[bin]]) > 0.5 * und[i]
  }, logical(1))
  out <- data.frame(
    period = period_labels(month_start(starts), fit$by),
    start = month_start(starts), end = month_start(ends + 1L),
    diagnoses = as.integer(diagnoses), among_diagnosed = among,
    infections = infections, infections_lower = bi[, 1],
    infections_upper = bi[, 2], arrivals = arrivals,
    arrivals_lower = ba[, 1], arrivals_upper = ba[, 2],
    undiagnosed = und, undiagnosed_lower = bu[, 1],
    undiagnosed_upper = bu[, 2], share_diagnosed = share, flag = flag,
    reason = reason, stringsAsFactors = FALSE)
  out[blank, c("infections", "infections_lower", "infections_upper")] <- NA
  if (any(weak & !blank)) {
    out$reason[weak & !blank] <- "most of the undiagnosed were infected in periods the data cannot inform"
  }
  out[weak, c("undiagnosed", "undiagnosed_lower", "undiagnosed_upper")] <- NA
  out
}

#' @rdname estimate_incidence
#' @param x An `incidence_estimates` object.
#' @param digits Significant digits to print.
#' @param ... Ignored by `print()`; further arguments to
#'   [graphics::plot()] by `plot()`.
#' @export
print.incidence_estimates <- function(x, digits = 3, ...) {
  w <- attr(x, "window")
  cat(sprintf("Incidence by %s from the diagnoses of %s to %s, with %s%% intervals from %d draws\n",
              attr(x, "by"), format(w$start), format(w$end),
              format(100 * attr(x, "level")), attr(x, "draws")))
  frame <- answer_frame(x)
  frame$start <- frame$end <- frame$reason <- NULL
  print(frame, digits = digits, row.names = FALSE)
  if (any(x$flag == "recent")) {
    cat("recent: fewer than half of the period's infections are diagnosed yet; the estimate rests on the delay model\n")
  }
  if (any(!is.na(x$reason))) {
    cat("not estimated: ", paste(unique(stats::na.omit(x$reason)), collapse = "; "),
        "\n", sep = "")
  }
  if (sum(attr(x, "missing_arrival")) > 0) {
    cat(sprintf("%d migrants without an arrival date are counted as infected in the country\n",
                sum(attr(x, "missing_arrival"))))
  }
  invisible(x)
}
