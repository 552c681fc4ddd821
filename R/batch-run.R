# Running a worker over the people of a batch (sequentially or through
# future.apply, with progressr), keeping each person's conditions in their
# row, and the batch's closing warning.

# Runs a worker over the items of a batch through future.apply when it is
# installed (so that future::plan() alone decides where), with lapply()
# otherwise, and with a 'progressr' progressor of `steps` steps that
# make_worker() builds into the worker. A future takes at least `per_future`
# items (starting a future costs tens of milliseconds).
batch_lapply <- function(items, steps, make_worker, per_future = 1L) {
  use_progress <- requireNamespace("progressr", quietly = TRUE)
  step <- if (use_progress) progressr::progressor(steps = steps) else
    function(...) invisible(NULL)
  worker <- make_worker(step)
  use_future <- isTRUE(getOption("zentrovaKit.future", TRUE)) &&
    requireNamespace("future.apply", quietly = TRUE)
  if (use_future) {
    # The estimates draw no random numbers, and future is left to check it.
    # Up to four futures per worker rather than one, each taken by the next
    # free worker, so that a worker slowed by other work on its core holds
    # up only its last share; fewer when the items are few.
    workers <- max(1, future::nbrOfWorkers())
    scheduling <- max(1, min(getOption("zentrovaKit.scheduling", 4),
                             length(items) %/% (workers * per_future)))
    future.apply::future_lapply(items, worker, future.seed = FALSE,
                                future.packages = "zentrovaKit",
                                future.scheduling = scheduling)
  } else {
    lapply(items, worker)
  }
}

# Runs a worker over the items 1..n of a batch in blocks, on futures
# through run_chunks() (as many blocks in flight as there are workers, the
# next block's input made while they compute) or in this process, and
# returns the blocks' values in their order. `fetch(i)` makes the input of
# the items i in the calling process; make_worker(step) builds the worker,
# with a 'progressr' progressor of n steps. Each block is about
# 1/workers of the items left, between `min_block` and `max_block`, in
# whole numbers of `unit` items: the first blocks are large and the last
# ones small, so that a worker pays the start of a future a few times only
# and the workers finish together, and no block (a worker's memory) grows
# with the batch. A block that fails is run once more; if it
# fails again the batch stops with its reason. With `done`, each block's
# value goes to done(items, value) as it arrives (while the others are
# computed) instead of being kept, and NULL is returned. An interrupt
# stops the batch (the blocks in flight are cancelled) and reaches the
# caller as an interrupt condition whose field `partial` is
# partial(items done), or NULL without `partial`.
batch_blocks <- function(n, fetch, make_worker, min_block, max_block,
                         unit = 1L, done = NULL, partial = NULL) {
  step <- if (requireNamespace("progressr", quietly = TRUE)) {
    progressr::progressor(steps = n)
  } else {
    no_step
  }
  worker <- make_worker(step)
  use_future <- use_futures()
  workers <- if (use_future) max(1L, as.integer(future::nbrOfWorkers())) else
    1L
  # In this process a block costs nothing to start, and it is what an
  # interrupt keeps: blocks of the smallest size.
  if (!use_future) max_block <- min_block
  sizes <- block_sizes(n, workers, min_block, max_block, unit)
  ends <- cumsum(sizes)
  starts <- ends - sizes + 1L
  values <- if (is.null(done)) vector("list", length(sizes))
  reasons <- character(length(sizes))
  finished <- logical(length(sizes))
  ran <- run_chunks(
    length(sizes), function(k) fetch(starts[k]:ends[k]), worker,
    done = function(k, value) {
      if (is.null(done)) values[[k]] <<- value else
        done(starts[k]:ends[k], value)
      finished[k] <<- TRUE
    },
    failed = function(k, reason) reasons[k] <<- reason)
  if (ran$interrupted) {
    # run_chunks() caught the interrupt to cancel the blocks in flight; it
    # still ends the call, with what had finished.
    items <- unlist(lapply(which(finished), function(k) starts[k]:ends[k]))
    resignal_interrupt(
      sprintf("interrupted: %d of %d done", length(items), n),
      partial = if (!is.null(partial)) partial(as.integer(items)))
  }
  if (length(ran$failed) > 0) {
    k <- ran$failed[1]
    zk_error("batch", "the people ", starts[k], " to ", ends[k], " of ", n,
             " have no estimate: their block failed twice (", reasons[k], ")",
             if (length(ran$failed) > 1)
               sprintf(" (and %d more blocks)", length(ran$failed) - 1))
  }
  values
}

# Defined here rather than where it is used, so that a worker closure that
# carries it does not carry that frame too.
no_step <- function(...) invisible(NULL)

# Block sizes for n items on `workers` workers: each about 1/workers of
# what is left, between min_block and max_block, in whole units, the last
# one what remains.
block_sizes <- function(n, workers, min_block, max_block, unit = 1L) {
  n_units <- ceiling(n / unit)
  min_units <- max(1, ceiling(min_block / unit))
  max_units <- max(min_units, floor(max_block / unit))
  sizes <- numeric(0)
  left <- n_units
  while (left > 0) {
    size <- min(left, max_units, max(min_units, ceiling(left / workers)))
    sizes <- c(sizes, size)
    left <- left - size
  }
  sizes <- as.integer(sizes * unit)
  if (length(sizes) > 0) sizes[length(sizes)] <- sizes[length(sizes)] -
    as.integer(n_units * unit - n)
  sizes
}

# Evaluates `expr`, which returns the caller's `row`, and keeps the
# conditions it raises in the row: an error as "error: <kind>" with its
# message (in the row as the caller had it then), warnings as
# "warning: <kinds>" with their messages. Warnings for which `skip` is TRUE
# are dropped. `expr` is evaluated in the caller's frame, so what it
# assigns there is visible to `skip`.
row_conditions <- function(expr, skip = function(w) FALSE,
                           env = parent.frame()) {
  kinds <- character(0)
  messages <- character(0)
  result <- tryCatch(
    withCallingHandlers(expr, warning = function(w) {
      if (!skip(w)) {
        kinds <<- c(kinds, condition_kind(w))
        messages <<- c(messages, conditionMessage(w))
      }
      invokeRestart("muffleWarning")
    }),
    error = function(e) {
      row <- get("row", envir = env)
      row$status <- paste0("error: ", condition_kind(e))
      row$message <- conditionMessage(e)
      row
    })
  # Warnings the row already had (the register rules') are kept with the
  # new ones.
  if (length(kinds) > 0 && (result$status == "ok" ||
                            startsWith(result$status, "warning: "))) {
    had <- result$status != "ok"
    kinds <- c(if (had) strsplit(sub("^warning: ", "", result$status),
                                 ", ", fixed = TRUE)[[1]], kinds)
    messages <- c(if (had && !is.na(result$message)) result$message, messages)
    result$status <- paste0("warning: ", paste(unique(kinds), collapse = ", "))
    result$message <- paste(unique(messages), collapse = "; ")
  }
  result
}

# The batch's closing warning, when some person failed or warned.
batch_warning <- function(x) {
  failed <- sum(startsWith(x$status, "error"))
  warned <- sum(startsWith(x$status, "warning"))
  if (failed > 0 || warned > 0) {
    zk_warning("batch_warning", "batch", sprintf(
      "of %d subjects, %d failed and %d gave warnings: see the status and message columns, or summary()",
      nrow(x), failed, warned))
  }
}
