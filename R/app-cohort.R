# The tables the app and its report show: the register rules applied, the
# estimates as a user downloads them, expected infections by group and the
# migrants' summary, all from the package's own results.

# One row per register rule that touched the register: the rule, the rows
# and people it affected, what happened to them and example ids. `check` is
# a register_subjects() result, `register` the read_register() result it
# was made from (its refused values and duplicate rows), if any.
app_rule_table <- function(check, register = NULL) {
  r <- check$report
  ex <- function(ids) {
    ids <- unique(ids)
    paste0(paste(utils::head(ids, 3), collapse = ", "),
           if (length(ids) > 3) ", ..." else "")
  }
  rows <- list()
  add <- function(rule, n_rows, ids, outcome) {
    if (length(ids) == 0 && n_rows == 0) return()
    rows[[length(rows) + 1L]] <<- data.frame(
      rule = rule, rows = n_rows, people = length(unique(ids)),
      outcome = outcome, examples = ex(ids), stringsAsFactors = FALSE)
  }
  if (!is.null(register)) {
    pr <- register$problems
    if (nrow(pr) > 0) {
      kind <- paste0(pr$table, " column \"", pr$column, "\": ",
                     app_refusal_kind(pr$reason))
      for (k in unique(kind)) {
        hit <- kind == k
        add(k, sum(hit), pr$id[hit][!is.na(pr$id[hit])],
            "value not read (its row kept without it)")
      }
    }
    dup <- register$duplicates
    for (t in unique(dup$table)) {
      d <- dup[dup$table == t, , drop = FALSE]
      add(paste("a", t, "row repeated exactly"), sum(d$rows), d$id,
          "used once")
    }
  }
  counted <- list(
    n_missing = c("a measurement with a missing date, marker or value",
                  "row left out"),
    n_after_treatment = c("a measurement after the start of treatment",
                          "row left out"),
    n_below_limit = c("a viral load below the detection limit",
                      "kept at a fraction of the limit"))
  for (col in names(counted)) {
    k <- r[[col]]
    k[is.na(k)] <- 0L
    add(counted[[col]][1], sum(k), r$id[k > 0], counted[[col]][2])
  }
  if (nrow(check$unmatched) > 0) {
    add("measurements of an id not in the people table",
        sum(check$unmatched$rows), check$unmatched$id, "rows left out")
  }
  refused <- r$status != "ok"
  if (any(refused)) {
    kinds <- app_refusal_kind(r$message[refused])
    for (k in unique(kinds)) {
      ids <- r$id[refused][kinds == k]
      add(k, NA_integer_, ids, "person refused")
    }
  }
  if (length(rows) == 0) {
    return(data.frame(rule = character(), rows = integer(),
                      people = integer(), outcome = character(),
                      examples = character(), stringsAsFactors = FALSE))
  }
  do.call(rbind, rows)
}

# The rule behind a refusal message: the message without the person, the
# quoted values, dates and numbers, so that people refused for the same
# reason share one row.
app_refusal_kind <- function(message) {
  k <- sub("^person \"[^\"]*\": ", "", message)
  k <- gsub("\"[^\"]*\"", "...", k)
  k <- gsub("[0-9]{4}-[0-9]{2}-[0-9]{2}", "<date>", k)
  k <- gsub("(?<![A-Za-z])-?[0-9]+(\\.[0-9]+)?(e[-+]?[0-9]+)?", "<n>", k,
            perl = TRUE)
  k[is.na(k)] <- "refused"
  k
}

# The columns of the estimates a person downloads: those print() shows,
# the message, and the reason for the upper limit.
app_estimate_columns <- function(est) {
  hidden <- setdiff(attr(est, "internal_columns"), "upper_limit_reason")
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
