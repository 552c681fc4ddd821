# The migrants' answer: how many of those diagnosed after arriving were
# infected after arrival, with an interval, by group.

#' Infections after arrival among migrants
#'
#' For the people with an arrival date, the expected number and share who
#' were infected after they arrived in the country, with an interval, by
#' group: the figure a migrant-health report needs. Each person's
#' probability of infection after arrival is one minus their
#' `prob_before_arrival` (see [estimate_infections()]).
#'
#' @section The interval: Given the posteriors, the number infected after
#'   arrival is a sum of independent Bernoulli variables with the people's
#'   probabilities, which has a Poisson-binomial distribution. `lower` and
#'   `upper` are its equal-tailed quantiles at `(1 - level) / 2` and
#'   `(1 + level) / 2`: the smallest counts whose distribution function
#'   reaches them, so the interval holds at least `level` of the
#'   distribution. The distribution is computed exactly (by convolution)
#'   for up to 20,000 people in a group, and by its normal approximation
#'   with a continuity correction above that, where the two agree to a
#'   person. The shares are the counts divided by the number of migrants.
#'   The interval reflects the uncertainty of the infection times given the
#'   model, not that of the model itself (for that, give the model draws:
#'   see [infection_model()]).
#'
#' @param x A table of estimates with the column `prob_before_arrival`
#'   (from [estimate_infections()], [estimate_infections_db()] or
#'   [read_estimates()]), or any data frame that kept it, such as its
#'   [merge()] with the people table.
#' @param group Optional groups, as for [expected_infections()]: names of
#'   columns of `x`, or a vector or data frame with one value per person.
#' @param level Probability of the interval.
#' @return A data frame of class `c("infected_after_arrival",
#'   "data.frame")`, one row per group with migrants (the group columns
#'   first): `migrants`
#'   (people with an arrival date and an estimate), `expected` (the
#'   expected number infected after arrival), `sd`, `lower`, `upper` (the
#'   interval of the number), `share`, `share_lower`, `share_upper` (the
#'   same divided by `migrants`) and `level`.
#' @seealso [expected_infections()].
#' @export
#' @examples
#' people <- example_people[!is.na(example_people$arrival), ][1:30, ]
#' m <- example_measurements[example_measurements$id %in% people$id, ]
#' est <- estimate_infections(people, m, example_model)
#' infected_after_arrival(est)
#' both <- merge(est, people[, c("id", "gender")], by = "id")
#' after <- infected_after_arrival(both, group = "gender")
#' after
#' if (requireNamespace("ggplot2", quietly = TRUE)) ggplot2::autoplot(after)
infected_after_arrival <- function(x, group = NULL, level = 0.95) {
  if (!is.data.frame(x) || is.null(x$prob_before_arrival)) {
    input_error("x must be estimates with the column prob_before_arrival ",
                "(from estimate_infections()), not ", shape_text(x))
  }
  level <- check_probability(level, "level")
  n <- nrow(x)
  groups <- person_groups(x, group, n)
  p_after <- 1 - as.double(x$prob_before_arrival)
  known <- !is.na(p_after)
  rows <- lapply(seq_len(nrow(groups$levels)), function(g) {
    p <- p_after[known & groups$index == g]
    bounds <- poisson_binomial_interval(p, level)
    m <- length(p)
    share <- function(v) if (m > 0) v / m else NA_real_
    data.frame(migrants = m, expected = sum(p), sd = sqrt(sum(p * (1 - p))),
               lower = bounds[[1]], upper = bounds[[2]],
               share = share(sum(p)), share_lower = share(bounds[[1]]),
               share_upper = share(bounds[[2]]), level = level)
  })
  out <- do.call(rbind, rows)
  if (!is.null(group)) {
    # Only the groups that have migrants.
    out <- cbind(groups$levels, out)[out$migrants > 0, , drop = FALSE]
  }
  rownames(out) <- NULL
  structure(out, class = c("infected_after_arrival", "data.frame"),
            groups = if (is.null(group)) NULL else names(groups$levels),
            not_migrants = sum(!known))
}

# The equal-tailed interval of a sum of independent Bernoulli variables
# with probabilities p: exactly by convolution up to 20,000 of them,
# otherwise by the normal approximation with a continuity correction.
poisson_binomial_interval <- function(p, level) {
  tails <- c((1 - level) / 2, (1 + level) / 2)
  # People certain either way shift the count and add no spread.
  sure <- sum(p >= 1)
  p <- p[p > 0 & p < 1]
  if (length(p) == 0) return(c(sure, sure))
  if (length(p) <= 20000) {
    d <- 1
    for (pi in p) d <- c(d * (1 - pi), 0) + c(0, d * pi)
    cdf <- cumsum(d)
    # The smallest count whose distribution function reaches each tail.
    k <- vapply(tails, function(t) {
      which(cdf >= t - 1e-12)[1] - 1L
    }, integer(1))
    return(sure + as.double(k))
  }
  mu <- sum(p)
  s <- sqrt(sum(p * (1 - p)))
  sure + pmin(pmax(ceiling(mu + s * stats::qnorm(tails) - 0.5), 0), length(p))
}

#' @rdname infected_after_arrival
#' @param digits Significant digits to print.
#' @param ... Ignored.
#' @export
print.infected_after_arrival <- function(x, digits = 3, ...) {
  cat(sprintf("Infections after arrival among %d migrants%s, with %s%% intervals\n",
              sum(x$migrants), if (is.null(attr(x, "groups"))) "" else
                paste0(", by ", paste(attr(x, "groups"), collapse = ", ")),
              format(100 * x$level[1])))
  frame <- answer_frame(x)
  frame$level <- NULL
  print(frame, digits = digits, row.names = FALSE)
  invisible(x)
}

#' @rdname infected_after_arrival
#' @param object An `infected_after_arrival` object.
#' @exportS3Method ggplot2::autoplot
autoplot.infected_after_arrival <- function(object, ...) {
  gg <- asNamespace("ggplot2")
  .data <- gg$.data
  groups <- attr(object, "groups")
  frame <- answer_frame(object)
  frame$label <- if (is.null(groups)) "all migrants" else
    do.call(paste, c(lapply(frame[groups], function(v) {
      ifelse(is.na(v), "(missing)", as.character(v))
    }), sep = ", "))
  frame$label <- sprintf("%s (%d)", frame$label, frame$migrants)
  gg$ggplot(frame, gg$aes(x = .data$label, y = .data$share)) +
    gg$geom_col(fill = "lightsteelblue2", colour = "steelblue4") +
    gg$geom_errorbar(gg$aes(ymin = .data$share_lower,
                            ymax = .data$share_upper), width = 0.25) +
    gg$scale_y_continuous(labels = function(v) paste0(100 * v, "%"),
                          limits = c(0, 1)) +
    gg$labs(x = NULL, y = "share infected after arrival",
            title = "Migrants infected after arrival",
            subtitle = sprintf("expected share with its %s%% interval (number of migrants in brackets)",
                               format(100 * frame$level[1])))
}
