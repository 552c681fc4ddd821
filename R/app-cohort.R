# The tables the app and its report show: the estimates as a user
# downloads them, expected infections by group and the
# migrants' summary, all from the package's own results.

# The columns of the estimates a person downloads: those print() shows,
# the message, and the reason for the upper limit (not the matrix column
# of posterior quantiles, which a table shows as 101 columns).
app_estimate_columns <- function(est) {
  hidden <- c(setdiff(attr(est, "internal_columns"), "upper_limit_reason"),
              "posterior")
  frame <- as.data.frame(est)
  frame[, setdiff(names(frame), hidden), drop = FALSE]
}

# expected_infections() for the whole register and for each value of a
# people column (`group`, one value per row of `est`): one long table with
# a column `group`, every group over the same periods.
app_expected_by_group <- function(est, group = NULL, by = "year") {
  whole <- expected_infections(est, by = by)
  out <- cbind(group = "all", as.data.frame(whole), stringsAsFactors = FALSE)
  if (is.null(group)) return(out)
  from <- whole$start[1]
  values <- sort(unique(stats::na.omit(as.character(group))))
  parts <- lapply(values, function(g) {
    keep <- which(as.character(group) == g & !is.na(est$median))
    if (length(keep) == 0) return(NULL)
    e <- expected_infections(est[keep, ], by = by, from = from)
    cbind(group = g, as.data.frame(e), stringsAsFactors = FALSE)
  })
  do.call(rbind, c(list(out), parts))
}

# Migrants: among people with an arrival date and an estimate, the expected
# number and share infected after arrival (the sum of 1 -
# prob_before_arrival), overall and by group, with the standard deviation
# of the count for independent people.
app_migrants <- function(est, group = NULL) {
  one <- function(keep, label) {
    p <- est$prob_before_arrival[keep]
    p <- p[!is.na(p)]
    if (length(p) == 0) return(NULL)
    after <- sum(1 - p)
    data.frame(group = label, migrants = length(p),
               expected_after_arrival = after,
               sd = sqrt(sum(p * (1 - p))),
               share_after_arrival = after / length(p),
               stringsAsFactors = FALSE)
  }
  rows <- list(one(rep(TRUE, nrow(est)), "all"))
  if (!is.null(group)) {
    g <- as.character(group)
    for (v in sort(unique(stats::na.omit(g)))) {
      rows[[length(rows) + 1L]] <- one(!is.na(g) & g == v, v)
    }
  }
  out <- do.call(rbind, rows)
  if (is.null(out)) {
    out <- data.frame(group = character(), migrants = integer(),
                      expected_after_arrival = numeric(), sd = numeric(),
                      share_after_arrival = numeric())
  }
  out
}

# The terms of a model as one table: each term with its CD4, viral-load and
# survival coefficient (NA where the term is not in that part).
app_model_terms <- function(model) {
  terms <- unique(c(names(model$cd4), names(model$vl),
                    names(model$survival$coef)))
  pick <- function(x) unname(x[terms])
  data.frame(term = terms, cd4 = pick(model$cd4), viral_load = pick(model$vl),
             survival = pick(model$survival$coef), stringsAsFactors = FALSE)
}

# A short hash of a model file (or of the model written as one), so that a
# report says exactly which model made the estimates.
app_model_hash <- function(file) unname(tools::md5sum(file))
