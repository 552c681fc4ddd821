# A register estimated block by block for the app: each block through
# estimate_infections(), the progress written to a file the page reads, a
# cancel file looked at between blocks, and what finished kept.

# Runs in a background R process (a future) or in this one. `dir` is the
# session's own folder: "progress.rds" there says how far the run is, and
# a file "cancel" (or the folder's removal, when the session ended) stops it
# after the block in flight. Returns the estimates of the blocks that
# finished, the count of people done and whether it was cancelled; the
# warnings of the blocks are collected, not raised. `after_block(done)` is
# called after each block (the tests cancel through it).
app_run_job <- function(people, measurements, model, rules, level = 0.95,
                        dir = NULL, block_size = NULL, after_block = NULL) {
  n <- nrow(people)
  if (is.null(block_size)) block_size <- max(50L, ceiling(n / 100))
  starts <- seq(1L, max(n, 1L), by = block_size)
  starts <- starts[starts <= n]
  by_person <- split(seq_len(nrow(measurements)),
                     factor(measurements$id, levels = unique(people$id)))
  progress <- function(done, state) {
    if (is.null(dir) || !dir.exists(dir)) return(invisible())
    tmp <- tempfile("progress", tmpdir = dir)
    saveRDS(list(done = done, total = n, state = state, time = Sys.time()),
            tmp)
    file.rename(tmp, file.path(dir, "progress.rds"))
  }
  stopped <- function() {
    !is.null(dir) && (!dir.exists(dir) || file.exists(file.path(dir, "cancel")))
  }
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
    p <- people[idx, , drop = FALSE]
    rows <- unlist(by_person[unique(p$id[!is.na(p$id)])], use.names = FALSE)
    m <- measurements[if (is.null(rows)) integer(0) else rows, , drop = FALSE]
    est <- withCallingHandlers(
      do.call(estimate_infections,
              c(list(p, m, model, level = level), rules)),
      warning = function(w) {
        warnings <<- c(warnings, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    blocks[[length(blocks) + 1L]] <- est
    done <- done + length(idx)
    progress(done, "running")
    if (!is.null(after_block)) after_block(done)
  }
  progress(done, if (cancelled) "cancelled" else "finished")
  list(estimates = app_bind_estimates(blocks), done = done, total = n,
       cancelled = cancelled, warnings = unique(warnings),
       seconds = as.numeric(difftime(Sys.time(), started, units = "secs")))
}

# The blocks' estimates as one table, each person's posterior quantiles
# kept with their row.
app_bind_estimates <- function(blocks) {
  if (length(blocks) == 0) return(NULL)
  internal <- attr(blocks[[1]], "internal_columns")
  q <- do.call(rbind, lapply(blocks, attr, "posterior_quantiles"))
  rows <- do.call(rbind, lapply(blocks, as.data.frame))
  rownames(rows) <- NULL
  new_infection_estimates(rows, internal, q)
}
