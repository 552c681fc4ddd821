# The people of a chunk from its plan (chunk_rules()): the subjects of all
# who pass the rules from one native call (chunk_inputs()), with what only
# some need done one by one (the mixture over an unknown level or the
# model's draws, a value the rules let through unbounded, the messages of
# values outside the plausible ranges), and every person's row as columns,
# written for all of them at once.

# The chunk's subjects (NULL for a person without one) and rows
# (rows_to_columns() form).
chunk_people <- function(plan, settings) {
  n <- length(plan$id)
  subjects <- vector("list", n)
  failed <- rep(NA_character_, n)
  doubts <- vector("list", n)
  if (isFALSE(settings$build_subjects)) {
    return(list(subjects = subjects,
                columns = chunk_columns(plan, failed, doubts)))
  }
  ok <- which(plan$ok)
  subjects <- chunk_inputs(plan, ok, settings)
  roles <- colnames(plan$unknown)
  for (i in ok) {
    s <- subjects[[i]]
    unknown <- roles[plan$unknown[i, ]]
    if (!is.null(settings$draws) || length(unknown) > 0 ||
        !is.finite(sum(s$y))) {
      # What the subject's attributes take from the row.
      info <- list(upper_limit = plan$upper[i],
                   upper_limit_reason = plan$reason[i],
                   arrival_years = plan$arrival_years[i],
                   w_true = plan$w_true[i])
      s <- register_subject(settings, plan$id[i], plan$fp[i], plan$shift[i],
                            unknown, info, s)
      if (!is.null(attr(s, "reason"))) {
        failed[i] <- attr(s, "reason")
        subjects[i] <- list(NULL)
        next
      }
      subjects[[i]] <- s
    }
    if (!plan$plausible[i]) {
      doubts[[i]] <- plausibility_doubts(s)
      if (!is.null(doubts[[i]]$error)) subjects[i] <- list(NULL)
    }
  }
  list(subjects = subjects, columns = chunk_columns(plan, failed, doubts))
}

# The person's times against the plausible ranges; the model's doubts were
# told at the model and the values were checked by the rules. What is
# doubtful is the row's warning: the kinds and messages of the warnings,
# or the error of a time no person can have.
plausibility_doubts <- function(s) {
  kinds <- character(0)
  messages <- character(0)
  tryCatch(withCallingHandlers(
    check_plausible(s, nrow(s$vlData), nrow(s$cd4Data), from_model = TRUE),
    warning = function(w) {
      kinds <<- c(kinds, condition_kind(w))
      messages <<- c(messages, conditionMessage(w))
      invokeRestart("muffleWarning")
    }), error = function(e) {
      kinds <<- NULL
      messages <<- e
    })
  if (is.null(kinds)) return(list(error = messages))
  list(kinds = kinds, messages = messages)
}

# The columns of one empty person row, which every chunk's columns start
# from: made at the first use in a session, as they never change and
# making them costs about as much as the rules of a small chunk.
person_columns_prototype <- local({
  proto <- NULL
  function() {
    if (is.null(proto)) {
      proto <<- rows_to_columns(list(register_person_row()), lists = "rules")
    }
    proto
  }
})

# The rows of a chunk's people: the plan's figures and counts for all at
# once, the status, message and problems of those the rules speak of.
# `failed`: why a person's subject could not be built (NA for none);
# `doubts`: plausibility_doubts() by person.
chunk_columns <- function(plan, failed, doubts) {
  n <- length(plan$id)
  proto <- person_columns_prototype()
  cols <- lapply(proto, function(x) {
    if (is.matrix(x)) x[rep(1L, n), , drop = FALSE] else rep(x, n)
  })
  cols$id <- as.character(plan$id)
  dated <- !is.na(plan$fp)
  cols$first_positive[dated] <- plan$fp[dated]
  known <- dated & !is.na(plan$truth)
  cols$infection_date_true[known] <- plan$truth[known]
  cols$w_true[known] <- plan$w_true[known]
  arrived <- !is.na(plan$arrival_years)
  cols$arrival_years[arrived] <- plan$arrival_years[arrived]
  cols$arrival_years_end[arrived] <- plan$arrival_years_end[arrived]
  p <- plan$passed
  cols$upper_limit[p] <- plan$upper[p]
  cols$upper_limit_reason[p] <- plan$reason[p]
  cols$n_missing[p] <- plan$n_missing[p]
  cols$n_after_treatment[p] <- plan$n_after[p]
  cols$n_below_limit[p] <- plan$n_below[p]
  cols$n_refused[p] <- plan$n_refused[p]
  cols$n_before_first_positive[p] <- plan$n_early[p]
  cols$n_cd4[p] <- plan$n_cd4[p]
  cols$n_vl[p] <- plan$n_vl[p]
  cols$lower_limit[p] <- plan$shift[p]
  cols$rules <- plan$rules
  said <- which(lengths(plan$texts) > 0 | !is.na(failed) |
                  lengths(doubts) > 0)
  for (i in said) {
    t <- plan$texts[[i]]
    fatal <- t$text[t$kind == "fatal"]
    notes <- group_notes(t$text[t$kind == "note"])
    kept <- t$text[t$kind == "doubt"]
    who <- if (is.na(plan$id[i])) "person with a missing id" else
      paste0("person ", dQuote(plan$id[i], FALSE))
    if (!is.null(doubts[[i]]$error)) {
      # A time no person can have: the row of an error, as the rules left
      # nothing counted.
      e <- doubts[[i]]$error
      row <- register_person_row(plan$id[i])
      row$status <- paste0("error: ", condition_kind(e))
      row$message <- conditionMessage(e)
      cols <- set_row(cols, i, row)
      next
    }
    if (!is.na(failed[i])) {
      fatal <- paste0("the subject could not be built: ", failed[i])
      notes <- c(notes, kept)
      cols$rules[[i]] <- c(cols$rules[[i]], subject = 1L)
    }
    if (length(fatal) > 0) {
      # The rows left out are named too: they may be why nothing is left.
      cols$problems[i] <- paste(c(fatal, notes), collapse = "; ")
      cols$status[i] <- "error: register"
      cols$message[i] <- paste0(who, ": ", cols$problems[i])
      next
    }
    if (length(notes) + length(kept) > 0) {
      cols$problems[i] <- paste(c(notes, kept), collapse = "; ")
    }
    kinds <- c(if (length(kept)) "implausible value", doubts[[i]]$kinds)
    if (length(kinds) > 0) {
      cols$status[i] <- paste0("warning: ",
                               paste(unique(kinds), collapse = ", "))
      cols$message[i] <- paste0(who, ": ", paste(c(kept, doubts[[i]]$messages),
                                                 collapse = "; "))
    }
  }
  # Each column of its prototype's type, as rows_to_columns() makes them.
  for (col in names(cols)) {
    if (!is.list(cols[[col]]) && typeof(cols[[col]]) != typeof(proto[[col]])) {
      storage.mode(cols[[col]]) <- typeof(proto[[col]])
    }
  }
  cols
}
