# expected_infections(): when the people diagnosed so far were infected, by
# calendar period, from each person's posterior.

#' When the diagnosed were infected
#'
#' The expected number of infections among the people diagnosed so far, by
#' calendar year, quarter or month of infection, and by group (any column
#' of the people, such as gender, region or transmission): for each period,
#' the sum over
#' people of each person's posterior probability that their infection fell
#' in that period. A person whose posterior is spread over three years
#' contributes a fraction to each; the column `expected` adds up to the
#' number of people estimated.
#'
#' @section What this is, and what it is not: It describes the people in
#'   the register: when those diagnosed so far were infected. It is **not
#'   incidence**. People infected in a period but not yet diagnosed are
#'   missing from it, and since the time from infection to diagnosis is
#'   often several years, the most recent periods are the most incomplete:
#'   a fall in the last years of the figure is what a constant, or rising,
#'   incidence looks like in a register. Estimating incidence needs, in
#'   addition, a model of the delay from infection to diagnosis among those
#'   not yet diagnosed (back-calculation), which this function does not
#'   attempt.
#'
#' @section The figures: A person's infection date is the date of the first
#'   positive test minus `w` years (365.25 days each), so the probability of
#'   a period `[start, end)` is `P((first_positive - end) < w <=
#'   (first_positive - start))` in years. For a list of [infection_time()]
#'   fits it is computed exactly from [prob_infected_before()]; for a batch
#'   it is interpolated linearly in the posterior quantiles of `w` at every
#'   1% that the batch carries (its column `posterior`), which
#'   puts at most 0.01 of one person's mass on the wrong side of a period's
#'   end. `sd` is the standard deviation of the number of infections in the
#'   period given the posteriors, `sqrt(sum(p * (1 - p)))` for people
#'   infected independently: the spread of the true count around `expected`
#'   when the model holds.
#'
#' @param x The estimates: a table of estimates (from [infection_times()],
#'   [estimate_infections()] or [read_estimates()], or any data frame that
#'   kept their column `posterior`, such as their [merge()] with the people
#'   table), or a list of `infection_time` objects (from [infection_time()]).
#' @param first_positive Dates of the first positive test, one per person
#'   (`Date` or ISO strings); by default the column `first_positive` of `x`.
#'   Required for a list of fits and for a batch without that column.
#' @param by `"year"`, `"quarter"` or `"month"` of infection.
#' @param from Optional first date to show (`Date` or an ISO string): the
#'   periods start with the one that holds it. By default the first period
#'   is the one in which the expected count, added up from the earliest
#'   possible infection date, reaches 1% of the people; the mass of the
#'   periods left out is in the attribute `"earlier"`.
#' @param group Optional groups: names of columns of `x` (such as
#'   `"region"` after merging the estimates with the people table), or a
#'   vector or data frame with one value (row) per person. The answer then
#'   has one block of periods per group, the same periods for every group,
#'   with the group columns first; a missing value is a group of its own.
#' @return A data frame of class `c("expected_infections", "data.frame")`,
#'   one row per period from the first one (see `from`) to the one holding
#'   the last first positive test: `period` (such as
#'   `"2019"` or `"2019 Q3"`), `start` and `end` (Dates; the period is
#'   `[start, end)`), `expected`, `sd`, and `diagnosed`, the number of first
#'   positive tests in the period. The attribute `"people"` is the number of
#'   people counted, `"earlier"` their expected infections before the first
#'   period (so that `sum(expected)` and `"earlier"` add up to `"people"`),
#'   and `"not_estimated"` the number of people left out because they have
#'   no estimate. With groups, `"people"` and `"earlier"` have one value per
#'   group (in the order of the blocks) and `"groups"` names the group
#'   columns.
#' @seealso [plot.expected_infections()], [infected_after_arrival()].
#' @export
#' @examples
#' res <- infection_times(example_cohort[1:40])
#' # Made-up dates of the first positive tests:
#' first_positive <- as.Date("2015-01-01") + seq(0, by = 45, length.out = 40)
#' counts <- expected_infections(res, first_positive)
#' counts
#' plot(counts)
#' expected_infections(res, first_positive, by = "quarter")[1:6, ]
#' # By group: any vector with one value per person, or a column of x.
#' sex <- rep(c("female", "male"), length.out = 40)
#' by_sex <- expected_infections(res, first_positive, group = sex)
#' by_sex
#' plot(by_sex)
expected_infections <- function(x, first_positive = NULL,
                                by = c("year", "quarter", "month"),
                                from = NULL, group = NULL) {
  periods <- c("year", "quarter", "month")
  if (!is.character(by) || length(by) < 1 || !(by[1] %in% periods)) {
    input_error("by must be \"year\", \"quarter\" or \"month\", not ",
                if (is.character(by) && length(by) == 1) dQuote(by, FALSE)
                else shape_text(by))
  }
  by <- by[1]
  people <- infection_cdfs(x)
  n <- length(people$cdf)
  groups <- person_groups(x, group, n)
  if (is.null(first_positive)) {
    first_positive <- if (is.data.frame(x)) x$first_positive
    if (is.null(first_positive)) {
      input_error("first_positive is needed: give the dates of the first ",
                  "positive tests, one per person (", n, ")")
    }
  }
  first_positive <- as_dates(first_positive, "first_positive")
  if (length(first_positive) != n) {
    input_error("first_positive must have one date per person (", n,
                "), not ", length(first_positive))
  }
  ok <- people$estimated & !is.na(first_positive)
  fp <- as.numeric(first_positive[ok])
  cdf <- people$cdf[ok]
  upper <- people$upper[ok]
  if (!any(ok)) {
    input_error("no person has both an estimate and a first positive date")
  }
  which_group <- groups$index[ok]
  n_groups <- nrow(groups$levels)
  earliest <- min(fp - 365.25 * upper)
  if (!is.null(from)) {
    from <- as_dates(from, "from")
    if (length(from) != 1 || is.na(from)) {
      input_error("from must be a single date, not ", shape_text(from))
    }
    earliest <- min(as.numeric(from), max(fp))
  }
  starts <- period_starts(earliest, max(fp), by)
  bounds <- as.numeric(starts)
  k_all <- length(bounds) - 1L
  # Sums per group, never a matrix of people by periods: the expected
  # count, the sum of p (1 - p) for its variance, and the mass before the
  # first boundary.
  expected <- matrix(0, n_groups, k_all)
  variance <- matrix(0, n_groups, k_all)
  before <- numeric(n_groups)
  for (i in seq_along(fp)) {
    # w at each period boundary, then the mass between neighbours; the
    # boundaries run forward in time, so w runs backward.
    f <- cdf[[i]]((fp[i] - bounds) / 365.25)
    m <- pmax(f[-length(f)] - f[-1], 0)
    g <- which_group[i]
    expected[g, ] <- expected[g, ] + m
    variance[g, ] <- variance[g, ] + m * (1 - m)
    before[g] <- before[g] + (1 - f[1])
  }
  first <- 1L
  if (is.null(from)) {
    cumulative <- cumsum(colSums(expected))
    first <- max(1L, min(which(cumulative >= 0.01 * length(fp))))
  }
  earlier <- before + rowSums(expected[, seq_len(first - 1L), drop = FALSE])
  keep <- first:k_all
  starts <- starts[first:length(starts)]
  bounds <- bounds[first:length(bounds)]
  k <- length(bounds) - 1L
  blocks <- lapply(seq_len(n_groups), function(g) {
    data.frame(
      period = period_labels(starts[-length(starts)], by),
      start = starts[-length(starts)], end = starts[-1],
      expected = expected[g, keep], sd = sqrt(variance[g, keep]),
      diagnosed = as.integer(tabulate(findInterval(fp[which_group == g],
                                                   bounds), k)),
      stringsAsFactors = FALSE)
  })
  out <- do.call(rbind, blocks)
  counted <- as.integer(tabulate(which_group, n_groups))
  if (!is.null(group)) {
    labels <- groups$levels[rep(seq_len(n_groups), each = k), , drop = FALSE]
    out <- cbind(labels, out)
  } else {
    earlier <- earlier[[1]]
    counted <- counted[[1]]
  }
  rownames(out) <- NULL
  structure(out, class = c("expected_infections", "data.frame"),
            people = counted, earlier = earlier,
            not_estimated = n - length(fp), by = by,
            groups = if (is.null(group)) NULL else names(groups$levels))
}

# The groups of the people: `index`, the group of each person, and
# `levels`, a data frame with one row per group (sorted, a missing value a
# group of its own). `group` is NULL (one group), names of columns of x,
# or values (a vector or data frame) with one per person.
person_groups <- function(x, group, n) {
  if (is.null(group)) {
    return(list(index = rep(1L, n), levels = data.frame(row.names = 1L)))
  }
  if (is.character(group) && !is.data.frame(x) && length(group) != n) {
    input_error("group names columns, which needs x to be a data frame")
  }
  if (is.character(group) && is.data.frame(x) &&
      (length(group) != n || all(group %in% names(x)))) {
    missing <- setdiff(group, names(x))
    if (length(missing) > 0) {
      input_error("group must name columns of x or give one value per ",
                  "person (", n, "); x has no column ",
                  name_list(dQuote(missing, FALSE)), " (merge the ",
                  "estimates with the people table to add it)")
    }
    values <- as.data.frame(x)[group]
  } else if (is.data.frame(group)) {
    values <- group
  } else if (is.atomic(group) && is.null(dim(group))) {
    values <- data.frame(group = group, stringsAsFactors = FALSE)
  } else {
    input_error("group must be column names, a vector or a data frame, ",
                "not ", shape_text(group))
  }
  values <- as.data.frame(lapply(values, function(v) {
    if (is.factor(v)) as.character(v) else v
  }), stringsAsFactors = FALSE, optional = TRUE)
  if (nrow(values) != n) {
    input_error("group must have one value per person (", n, "), not ",
                nrow(values))
  }
  key <- do.call(paste, c(lapply(values, function(v) {
    ifelse(is.na(v), "\001", as.character(v))
  }), sep = "\002"))
  ord <- do.call(order, c(unname(as.list(values)), na.last = TRUE))
  first <- ord[!duplicated(key[ord])]
  levels <- values[first, , drop = FALSE]
  rownames(levels) <- NULL
  list(index = match(key, key[first]), levels = levels)
}

# For every person, whether they have an estimate, the posterior
# distribution function of w and the upper limit of w.
infection_cdfs <- function(x) {
  if (inherits(x, "infection_estimates") || is.data.frame(x)) {
    q <- estimates_posterior(x, "expected_infections()")
    estimated <- !is.na(q[, 1]) & !is.na(q[, ncol(q)])
    probs <- seq(0, 1, length.out = ncol(q))
    cdf <- lapply(seq_len(nrow(q)), function(i) {
      qi <- q[i, ]
      function(t) quantile_row_cdf(qi, probs, t)
    })
    return(list(cdf = cdf, estimated = estimated, upper = q[, ncol(q)]))
  }
  if (is.list(x) && length(x) > 0 &&
      all(vapply(x, inherits, logical(1), "infection_time"))) {
    estimated <- vapply(x, function(f) !is.null(f$grid) && !is.na(f$median),
                        logical(1))
    cdf <- lapply(x, function(f) {
      force(f)
      function(t) 1 - prob_infected_before(f, t)
    })
    upper <- vapply(x, function(f) f$limits[["upper"]], numeric(1))
    return(list(cdf = unname(cdf), estimated = unname(estimated),
                upper = unname(upper)))
  }
  input_error("x must be a batch of estimates (from infection_times()) or ",
              "a list of infection_time objects, not ", shape_text(x))
}

# The distribution function at t of the distribution whose quantiles at
# `probs` are `q`, linear between them: where several quantiles coincide
# (a point of mass) the last of them counts, so the function stays
# right-continuous.
quantile_row_cdf <- function(q, probs, t) {
  i <- findInterval(t, q)
  out <- numeric(length(t))
  inside <- i > 0 & i < length(q)
  j <- i[inside]
  out[inside] <- probs[j] + (t[inside] - q[j]) / (q[j + 1L] - q[j]) *
    (probs[j + 1L] - probs[j])
  out[i >= length(q)] <- 1
  out[is.na(t)] <- NA_real_
  out
}

# Dates from Date objects or ISO strings; anything else is an input error.
as_dates <- function(x, name) {
  if (inherits(x, "Date")) return(x)
  if (is.character(x) || is.factor(x)) {
    d <- as.Date(as.character(x), optional = TRUE)
    bad <- which(is.na(d) & !is.na(x))
    if (length(bad) > 0) {
      input_error(name, " must hold dates (Date or \"YYYY-MM-DD\"), but ",
                  "element ", bad[1], " is ", dQuote(as.character(x[bad[1]]),
                                                      FALSE))
    }
    return(d)
  }
  input_error(name, " must be a vector of dates (Date or \"YYYY-MM-DD\"), ",
              "not ", shape_text(x))
}

# Starts of the periods from the one holding `from` to the one after the
# one holding `to` (days since 1970).
period_starts <- function(from, to, by) {
  lt <- as.POSIXlt(as.Date(c(from, to), origin = "1970-01-01"))
  year <- lt$year + 1900
  if (by == "year") {
    return(as.Date(sprintf("%d-01-01", seq(year[1], year[2] + 1))))
  }
  # Months counted from 0 (POSIXlt's mon), so that a quarter is mon %/% 3.
  size <- if (by == "quarter") 3L else 1L
  per_year <- 12L %/% size
  part <- lt$mon %/% size
  index <- seq(year[1] * per_year + part[1], year[2] * per_year + part[2] + 1)
  as.Date(sprintf("%d-%02d-01", index %/% per_year,
                  size * (index %% per_year) + 1L))
}

period_labels <- function(starts, by) {
  lt <- as.POSIXlt(starts)
  switch(by,
         year = as.character(lt$year + 1900),
         quarter = sprintf("%d Q%d", lt$year + 1900, lt$mon %/% 3 + 1),
         month = sprintf("%d-%02d", lt$year + 1900, lt$mon + 1))
}

#' @rdname plot.expected_infections
#' @export
print.expected_infections <- function(x, digits = 3, ...) {
  people <- sum(attr(x, "people"))
  groups <- attr(x, "groups")
  cat(sprintf("Expected infections among the %d %s diagnosed, by %s of infection%s\n",
              people, if (identical(people, 1L)) "person" else "people",
              attr(x, "by"), if (is.null(groups)) "" else
                paste0(" and ", paste(groups, collapse = ", "))))
  cat("(infection dates of those diagnosed so far, not incidence: people not yet\n",
      "diagnosed are missing, most of all from the recent periods)\n", sep = "")
  frame <- answer_frame(x)
  print(frame, digits = digits, row.names = FALSE)
  earlier <- sum(attr(x, "earlier"))
  if (isTRUE(earlier > 0)) {
    cat(sprintf("and %s expected before %s\n",
                format(earlier, digits = digits), format(x$start[1])))
  }
  if (isTRUE(attr(x, "not_estimated") > 0)) {
    cat(sprintf("%d people without an estimate or a first positive date are not counted\n",
                attr(x, "not_estimated")))
  }
  invisible(x)
}

# A cohort answer (expected infections, infections after arrival) as the
# plain data frame of its columns, for printing and plotting.
answer_frame <- function(x) {
  as.data.frame(unclass(x)[names(x)], stringsAsFactors = FALSE,
                optional = TRUE)
}

# The blocks of a grouped table, each with its label ("region = Europe").
expected_blocks <- function(x) {
  groups <- attr(x, "groups")
  frame <- answer_frame(x)
  if (is.null(groups)) return(list(list(label = NULL, rows = frame)))
  key <- do.call(paste, c(lapply(groups, function(g) {
    v <- frame[[g]]
    paste0(g, ": ", ifelse(is.na(v), "(missing)", as.character(v)))
  }), sep = ", "))
  lapply(unique(key), function(k) {
    list(label = k, rows = frame[key == k, , drop = FALSE])
  })
}

#' Plot the expected infections among the diagnosed
#'
#' Bars of the expected number of infections among the people diagnosed so
#' far, by period of infection, with whiskers of two standard deviations,
#' and the number of diagnoses in each period as a line. The caption says
#' that the figure is not incidence (see [expected_infections()]). With
#' groups, one panel per group on a common scale; `autoplot()` draws the
#' same with 'ggplot2', a facet per group.
#'
#' @param x An `expected_infections` object.
#' @param main,xlab,ylab Title and axis labels.
#' @param col,border Colours of the bars.
#' @param diagnosed Whether to draw the diagnoses per period.
#' @param digits Significant digits to print.
#' @param ... Further arguments to [graphics::plot()] (`plot()`); ignored
#'   by `print()`.
#' @return `x`, invisibly.
#' @export
#' @examples
#' res <- infection_times(example_cohort[1:30])
#' counts <- expected_infections(res, as.Date("2018-06-30") + 30 * (1:30))
#' plot(counts)
plot.expected_infections <- function(x, main = NULL,
                                     xlab = paste(attr(x, "by"), "of infection"),
                                     ylab = "people", col = "lightsteelblue2",
                                     border = "steelblue4", diagnosed = TRUE,
                                     ...) {
  if (nrow(x) == 0) zk_error("input", "there are no periods to plot")
  blocks <- expected_blocks(x)
  draw <- function(rows, main, people, top = NULL) {
    plot_expected_block(rows, main, xlab, ylab, col, border, diagnosed,
                        people, top, ...)
  }
  if (length(blocks) == 1) {
    draw(blocks[[1]]$rows, main, sum(attr(x, "people")))
    return(invisible(x))
  }
  # One panel per group, on a common scale.
  old <- graphics::par(mfrow = grDevices::n2mfrow(length(blocks)),
                       mar = c(4, 4, 3.5, 1))
  on.exit(graphics::par(old))
  top <- max(vapply(blocks, function(b) {
    max(c(b$rows$expected + 2 * b$rows$sd,
          if (diagnosed) b$rows$diagnosed), na.rm = TRUE)
  }, numeric(1)))
  people <- attr(x, "people")
  for (i in seq_along(blocks)) {
    b <- blocks[[i]]
    label <- sprintf("%s (%d people)", b$label, people[i])
    draw(b$rows, if (is.null(main)) label else paste(main, label, sep = ": "),
         people[i], top)
  }
  invisible(x)
}

plot_expected_block <- function(x, main, xlab, ylab, col, border, diagnosed,
                                people, top = NULL, ...) {
  if (is.null(main)) {
    main <- sprintf("When the %d diagnosed were infected", people)
  }
  left <- as.numeric(x$start)
  right <- as.numeric(x$end)
  high <- x$expected + 2 * x$sd
  if (is.null(top)) top <- max(c(high, if (diagnosed) x$diagnosed),
                               na.rm = TRUE)
  graphics::plot(range(c(left, right)), c(0, 1.1 * top), type = "n",
                 xaxt = "n", main = main, xlab = xlab, ylab = ylab,
                 xaxs = "i", ...)
  graphics::rect(left, 0, right, x$expected, col = col, border = border)
  mid <- (left + right) / 2
  graphics::segments(mid, pmax(x$expected - 2 * x$sd, 0), mid, high,
                     col = grDevices::adjustcolor(border, 0.5))
  if (diagnosed) {
    graphics::lines(mid, x$diagnosed, type = "b", pch = 20, col = "firebrick")
  }
  ticks <- pretty(as.Date(range(c(left, right)), origin = "1970-01-01"))
  graphics::axis(1, at = as.numeric(ticks), labels = format(ticks, "%Y"))
  graphics::legend("topleft", bty = "n", cex = 0.8,
                   legend = c("expected infections (+/- 2 sd)",
                              if (diagnosed) "diagnoses"),
                   fill = c(col, if (diagnosed) NA),
                   border = c(border, if (diagnosed) NA),
                   col = c(NA, if (diagnosed) "firebrick"),
                   lty = c(NA, if (diagnosed) 1),
                   pch = c(NA, if (diagnosed) 20))
  graphics::mtext(paste("Not incidence: those infected but not yet",
                        "diagnosed are missing,\nmost of all in recent periods"),
                  side = 3, line = 0.1, cex = 0.65)
  invisible(x)
}

#' @rdname plot.expected_infections
#' @param object An `expected_infections` object.
#' @exportS3Method ggplot2::autoplot
autoplot.expected_infections <- function(object, ...) {
  gg <- asNamespace("ggplot2")
  .data <- gg$.data
  groups <- attr(object, "groups")
  frame <- answer_frame(object)
  frame$low <- pmax(frame$expected - 2 * frame$sd, 0)
  frame$high <- frame$expected + 2 * frame$sd
  frame$mid <- frame$start + (frame$end - frame$start) / 2
  plot <- gg$ggplot(frame) +
    gg$geom_rect(gg$aes(xmin = .data$start, xmax = .data$end, ymin = 0,
                        ymax = .data$expected),
                 fill = "lightsteelblue2", colour = "steelblue4") +
    gg$geom_linerange(gg$aes(x = .data$mid, ymin = .data$low,
                             ymax = .data$high), colour = "steelblue4",
                      alpha = 0.35, linewidth = 0.3) +
    gg$geom_point(gg$aes(x = .data$mid, y = .data$diagnosed),
                  colour = "firebrick", size = 0.9) +
    gg$labs(x = paste(attr(object, "by"), "of infection"), y = "people",
            title = "When the diagnosed were infected",
            subtitle = paste("bars: expected infections (+/- 2 sd); dots:",
                             "diagnoses. Not incidence: those infected but",
                             "not yet diagnosed are missing"))
  if (!is.null(groups)) {
    plot <- plot + gg$facet_wrap(groups, labeller = gg$label_both)
  }
  plot
}
