# A register estimated block by block for the app: each block through
# estimate_infections(), the progress written to a file the page reads, a
# cancel file looked at between blocks, and what finished kept.

# Runs in a background R process (a future) or in this one, on a
# read_register() result. `dir` is the
# session's own folder: "progress.json" there says how far the run is, and
# a file "cancel" (or the folder's removal, when the session ended) stops it
# after the block in flight. Returns the estimates of the blocks that
# finished, the count of people done and whether it was cancelled; the
# warnings of the blocks are collected, not raised. `after_block(done)` is
# called after each block (the tests cancel through it).
app_run_job <- function(register, model, level = 0.95, interval = "equal-tailed",
                        dir = NULL, block_size = NULL, after_block = NULL) {
  people <- register$people
  n <- nrow(people)
  if (is.null(block_size)) block_size <- max(50L, ceiling(n / 100))
  starts <- seq(1L, max(n, 1L), by = block_size)
  starts <- starts[starts <= n]
  by_person <- split(seq_len(nrow(register$measurements)),
                     factor(register$measurements$id,
                            levels = unique(people$id)))
  progress <- function(done, state) {
    if (is.null(dir) || !dir.exists(dir)) return(invisible())
    # The folder goes when the session ends (a reload, a closed tab): the
    # run then stops at the next block, and a write into the folder that
    # just went is no failure of the run.
    tmp <- tempfile("progress", tmpdir = dir)
    tryCatch({
      writeLines(jsonlite::toJSON(list(done = done, total = n,
                                       state = state), auto_unbox = TRUE),
                 tmp)
      file.rename(tmp, file.path(dir, "progress.json"))
    }, error = function(e) NULL, warning = function(w) NULL)
  }
  stopped <- function() {
    !is.null(dir) && (!dir.exists(dir) || file.exists(file.path(dir, "cancel")))
  }
  # A person whose level is unknown is estimated over the levels weighted
  # by the whole register's frequencies, not by those of the block.
  weights <- register_level_weights(as_infection_model(model), people)
  blocks <- list()
  warnings <- character()
  done <- 0L
  cancelled <- FALSE
  started <- Sys.time()
  progress(0L, "running")
  for (s in starts) {
    if (stopped()) {
      cancelled <- TRUE
      break
    }
    idx <- s:min(n, s + block_size - 1L)
    est <- withCallingHandlers(
      estimate_infections(app_register_rows(register, idx, by_person), NULL,
                          model, level = level, interval = interval,
                          level_weights = weights),
      warning = function(w) {
        # A block's count of failures is said once for the run, from the
        # statuses; other warnings (a cap cutting off mass) are kept.
        if (!inherits(w, "zentrovaKit_batch_warning")) {
          warnings <<- c(warnings, conditionMessage(w))
        }
        invokeRestart("muffleWarning")
      })
    blocks[[length(blocks) + 1L]] <- est
    done <- done + length(idx)
    progress(done, "running")
    if (!is.null(after_block)) after_block(done)
  }
  progress(done, if (cancelled) "cancelled" else "finished")
  list(estimates = app_bind_estimates(blocks), level_weights = weights,
       done = done, total = n,
       cancelled = cancelled, warnings = unique(warnings),
       seconds = as.numeric(difftime(Sys.time(), started, units = "secs")))
}

# The people rows `idx` of a read register with their measurements (rows
# by person from `by_person`, as split() gives them), the rest of what the
# reader found kept, so that the estimates of a block are those of the
# whole register for these people.
app_register_rows <- function(register, idx, by_person = NULL) {
  p <- register$people[idx, , drop = FALSE]
  m <- register$measurements
  rows <- if (is.null(by_person)) which(!is.na(m$id) & m$id %in% p$id) else
    unlist(by_person[unique(p$id[!is.na(p$id)])], use.names = FALSE)
  register$people <- p
  register$measurements <- m[if (is.null(rows)) integer(0) else sort(rows), ,
                             drop = FALSE]
  register
}

# The blocks' estimates as one table; each person's posterior quantiles,
# the column `posterior`, come along with their row.
app_bind_estimates <- function(blocks) {
  if (length(blocks) == 0) return(NULL)
  internal <- attr(blocks[[1]], "internal_columns")
  rows <- do.call(rbind, lapply(blocks, as.data.frame))
  rownames(rows) <- NULL
  out <- new_infection_estimates(rows, internal)
  attr(out, "level_weights") <- attr(blocks[[1]], "level_weights")
  out
}
