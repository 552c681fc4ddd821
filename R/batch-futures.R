# Chunks of a batch run on futures, a few at a time, so that one chunk
# that fails (a worker that died, an error) costs that chunk, not the
# batch, and an interrupt keeps what has finished.

# Runs `worker` on chunks 1..n. The input of chunk k is made by
# `fetch(k)` in the calling process, at most one chunk ahead, and at most
# as many chunks are in flight as there are workers (one with sequential
# futures or without 'future'), so the caller never holds more inputs than
# that. `done(k, value)` is called in the calling process as
# each chunk finishes, in the order they finish. A chunk whose evaluation
# fails (its worker died, or the worker function raised an error) is sent
# `retries` more times; if it still fails, `failed(k, reason)` is called
# with the reason as text. An interrupt (SIGINT, Ctrl-C) stops the run:
# the chunks in flight are cancelled and what has finished stays done.
# Returns the counts: list(completed, retried (chunk numbers), failed
# (chunk numbers), interrupted).
run_chunks <- function(n, fetch, worker, done, failed, retries = 1L) {
  state <- new.env(parent = emptyenv())
  state$retried <- integer(0)
  state$failed <- integer(0)
  state$completed <- 0L
  state$interrupted <- FALSE
  state$running <- list()
  use_future <- use_futures()
  attempt_failed <- function(k, attempt, reason) {
    if (attempt <= retries) {
      state$retried <- union(state$retried, k)
      return(TRUE)
    }
    state$failed <- c(state$failed, k)
    failed(k, reason)
    FALSE
  }
  finish <- function(k, value) {
    state$completed <- state$completed + 1L
    done(k, value)
  }
  tryCatch({
    if (use_future) {
      run_on_futures(n, fetch, worker, finish, attempt_failed, state)
    } else {
      for (k in seq_len(n)) {
        input <- fetch(k)
        attempt <- 1L
        repeat {
          out <- tryCatch(list(ok = TRUE, value = worker(input)),
                          error = function(e) list(ok = FALSE,
                                                   reason = reason_text(e)))
          if (out$ok) {
            finish(k, out$value)
            break
          }
          if (!attempt_failed(k, attempt, out$reason)) break
          attempt <- attempt + 1L
        }
      }
    }
  }, interrupt = function(cond) {
    state$interrupted <- TRUE
    # The futures in flight are cancelled (their workers interrupted) and
    # collected, so that the workers are free for the next call and their
    # cancellation is not reported there.
    suspendInterrupts(for (r in state$running) {
      if (!inherits(r$future, "error")) {
        try(future::cancel(r$future), silent = TRUE)
        # (The worker's own interrupt comes back with the value.)
        tryCatch(suppressMessages(suppressWarnings(future::value(r$future))),
                 error = function(e) NULL, interrupt = function(e) NULL)
      }
    })
  })
  list(completed = state$completed, retried = state$retried,
       failed = state$failed, interrupted = state$interrupted)
}

run_on_futures <- function(n, fetch, worker, finish, attempt_failed, state) {
  slots <- max(1L, as.integer(future::nbrOfWorkers()))
  # A future that cannot even be started (its worker died while being
  # launched) is a failed attempt like any other.
  submit <- function(k, input, attempt) {
    f <- tryCatch(future::future(worker(input),
                                 globals = list(worker = worker,
                                                input = input),
                                 packages = "zentrovaKit", seed = FALSE),
                  error = function(e) e)
    state$running[[length(state$running) + 1L]] <-
      list(k = k, input = input, attempt = attempt, future = f)
  }
  # The next chunk's input is read while the workers compute, and a
  # freed worker gets its next chunk before the finished one is handed to
  # done(), so that reading and writing overlap the estimation.
  next_k <- 1L
  ahead <- NULL
  fill <- function() {
    while (next_k <= n && length(state$running) < slots) {
      input <- if (is.null(ahead)) fetch(next_k) else ahead
      ahead <<- NULL
      submit(next_k, input, 1L)
      next_k <<- next_k + 1L
    }
  }
  while (next_k <= n || length(state$running) > 0) {
    fill()
    if (is.null(ahead) && next_k <= n) ahead <- fetch(next_k)
    # Asked without waiting: by default a cluster future waits a while
    # for its worker on every call, and with one call per running future
    # per round a freed worker would wait for all of them.
    # An interrupt is held off while a worker's message is read (it would
    # leave the rest of the message in the connection, and the worker
    # unusable) and taken at the sleep below.
    ready <- suspendInterrupts(vapply(state$running, function(r) {
      inherits(r$future, "error") ||
        isTRUE(tryCatch(future::resolved(r$future, timeout = 0),
                        error = function(e) TRUE))
    }, logical(1)))
    if (!any(ready)) {
      Sys.sleep(0.002)
      next
    }
    finished <- state$running[ready]
    state$running <- state$running[!ready]
    outs <- suspendInterrupts(lapply(finished, function(r) {
      if (inherits(r$future, "error")) {
        list(ok = FALSE, reason = reason_text(r$future))
      } else {
        tryCatch(list(ok = TRUE, value = future::value(r$future)),
                 error = function(e) list(ok = FALSE,
                                          reason = reason_text(e)))
      }
    }))
    for (i in seq_along(finished)) {
      r <- finished[[i]]
      if (!outs[[i]]$ok && attempt_failed(r$k, r$attempt, outs[[i]]$reason)) {
        submit(r$k, r$input, r$attempt + 1L)
      }
    }
    fill()
    for (i in seq_along(finished)) {
      if (outs[[i]]$ok) finish(finished[[i]]$k, outs[[i]]$value)
    }
  }
}

# Whether chunks go to futures: 'future' installed, not turned off, and a
# plan that evaluates elsewhere. A sequential future evaluates in this
# process and takes an interrupt as the failure of its chunk, which would
# then be sent again; so under a sequential plan the chunks run here
# directly, where an interrupt stops the run.
use_futures <- function() {
  isTRUE(getOption("zentrovaKit.future", TRUE)) &&
    requireNamespace("future", quietly = TRUE) &&
    !inherits(future::plan("next"), "sequential")
}

# The reason of a failed chunk: the class of the condition (such as
# FutureInterruptError for a worker that died) and its message.
reason_text <- function(e) {
  msg <- gsub("\\s+", " ", conditionMessage(e))
  paste0(class(e)[1], ": ", msg)
}
