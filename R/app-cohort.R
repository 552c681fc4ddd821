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

# expected_infections() for the whole register and, by a people column
# (`group`, one value per row of `est`), for each of its values over the
# same periods: one long table with a column `group` ("all" first).
app_expected_by_group <- function(est, group = NULL, by = "year") {
  whole <- expected_infections(est, by = by)
  out <- cbind(group = "all", as.data.frame(whole), stringsAsFactors = FALSE)
  if (is.null(group)) return(out)
  parts <- as.data.frame(expected_infections(est, by = by, group = group,
                                             from = whole$start[1]))
  parts$group <- as.character(parts$group)
  parts$group[is.na(parts$group)] <- "(unknown)"
  rbind(out, parts[, names(out)])
}

# Migrants: infected_after_arrival() for the whole register and, with a
# group, for each of its values; no rows when nobody has an arrival date
# and an estimate.
app_migrants <- function(est, group = NULL) {
  has <- !is.na(est$prob_before_arrival)
  if (!any(has)) {
    return(data.frame(group = character(), migrants = integer(),
                      expected = numeric(), sd = numeric(), lower = numeric(),
                      upper = numeric(), share = numeric(),
                      share_lower = numeric(), share_upper = numeric()))
  }
  whole <- as.data.frame(infected_after_arrival(est))
  whole <- cbind(group = "all", whole[, setdiff(names(whole), c("group", "level")),
                                      drop = FALSE], stringsAsFactors = FALSE)
  if (is.null(group)) return(whole)
  parts <- as.data.frame(infected_after_arrival(est, group = group))
  parts$group <- as.character(parts$group)
  parts$group[is.na(parts$group)] <- "(unknown)"
  rbind(whole, parts[, names(whole)])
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

# The model's identity: the hash of the model as the package writes it
# (model_hash()), the one the estimates files carry, so that the page, the
# report and every download name the model alike.
app_model_hash <- function(model) model_hash(as_infection_model(model))

# The people of a run who could not be estimated, with the reason: from
# the check when there is one (every person of the register, also those a
# cancel left out), else from the estimates.
app_refused_people <- function(run) {
  rep <- run$check$report
  if (is.null(rep)) rep <- as.data.frame(run$estimates)[, c("id", "status", "message")]
  bad <- startsWith(rep$status, "error")
  data.frame(id = rep$id[bad], reason = app_plain(rep$message[bad]),
             stringsAsFactors = FALSE)
}

# The values of the files that could not be read, each with its file (by
# the name the person knows), row, person, column, value and reason.
app_unread_values <- function(register, names = NULL) {
  p <- as.data.frame(register$problems)
  if (!is.null(names) && nrow(p)) {
    file <- unname(c(people = names[["people"]],
                     measurements = names[["measurements"]])[p$table])
    p$table <- ifelse(is.na(file), p$table, file)
  }
  if (nrow(p)) p$reason <- app_plain(p$reason)
  names(p)[names(p) == "table"] <- "file"
  p
}
