# Ctrl-C during a run, sent as a real SIGINT to a child R process: under a
# sequential plan and on two multisession workers, in memory and into a
# database, the run stops, keeps what finished and ends with an interrupt
# condition that the caller catches; without a handler, a script ends as R
# ends at any interrupt.

skip_on_cran()
skip_if_not_installed("callr")
skip_if_not_installed("future")
skip_if_not_installed("RSQLite")

interrupt_today <- as.Date("2030-01-01")

# 20 copies of the example register under new ids (6,000 people), with
# the 30-draw model: about 12 s on one core, so that the interrupt comes
# mid-run.
interrupt_register <- function() {
  copy <- function(d, k) transform(d, id = paste0(id, "_", k))
  list(people = do.call(rbind, lapply(1:20, copy, d = example_people)),
       measurements = do.call(rbind, lapply(1:20, copy,
                                            d = example_measurements)))
}

# A child that runs one entry under one plan and, when interrupted, hands
# back what the condition carries; it writes the people done so far
# (progress steps) to `started`, so that the parent strikes mid-run.
interrupt_child <- function(entry, plan, reg, model, file, started) {
  callr::r_bg(function(entry, plan, reg, model, file, started, today) {
    suppressPackageStartupMessages(library(zentrovaKit))
    options(progressr.enable = TRUE)
    if (plan == "multisession") {
      future::plan(future::multisession, workers = 2)
    } else {
      future::plan(future::sequential)
    }
    run <- function() {
      if (entry == "memory") {
        estimate_infections(reg$people, reg$measurements, model,
                            today = today)
      } else {
        estimate_infections_db(file, model, chunk_size = 250, today = today)
      }
    }
    steps <- 0
    got <- tryCatch(withCallingHandlers(
      list(finished = run()),
      progression = function(p) {
        if (isTRUE(p$amount > 0)) {
          steps <<- steps + p$amount
          writeLines(format(steps), started)
        }
      },
      warning = function(w) invokeRestart("muffleWarning")),
      interrupt = function(e) list(class = class(e), partial = e$partial))
    # R and the workers go on working after the interrupt.
    got$after <- estimate_infections(reg$people[1:3, ], reg$measurements,
                                     model, today = today)$status
    got
  }, list(entry = entry, plan = plan, reg = reg, model = model, file = file,
          started = started, today = interrupt_today))
}

wait_for_steps <- function(file, enough, child, timeout = 120) {
  deadline <- Sys.time() + timeout
  steps <- function() {
    n <- suppressWarnings(as.numeric(tryCatch(readLines(file, 1),
                                              error = function(e) "0")))
    if (length(n) == 1 && !is.na(n)) n else 0
  }
  while (steps() < enough && child$is_alive() && Sys.time() < deadline) {
    Sys.sleep(0.02)
  }
  # Out of the child's progress handler, which runs outside the run's own
  # handlers, before the interrupt comes.
  Sys.sleep(0.2)
}

test_that("an interrupt stops a run under every plan, keeps what finished and reaches the caller", {
  reg <- interrupt_register()
  model <- slow_model()
  old <- options(zentrovaKit.future = FALSE)
  on.exit(options(old))
  # The uninterrupted estimates of a few people.
  reference <- function(ids) {
    suppressWarnings(estimate_infections(
      reg$people[match(ids, reg$people$id), ],
      reg$measurements[reg$measurements$id %in% ids, ], model,
      today = interrupt_today))
  }
  cases <- expand.grid(entry = c("memory", "database"),
                       plan = c("sequential", "multisession"),
                       stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    entry <- cases$entry[i]
    plan <- cases$plan[i]
    label <- paste(entry, plan)
    file <- sqlite_register(reg$people, reg$measurements)
    started <- tempfile()
    child <- interrupt_child(entry, plan, reg, model, file, started)
    on.exit(child$kill(), add = TRUE)
    # Enough people done that a block has surely finished: in memory
    # blocks of 300 one after another, or of 3000 and 1500 side by side
    # on two workers; in the database every chunk of 250 is written
    # before its step.
    enough <- if (entry == "database") 250 else
      if (plan == "sequential") 600 else 4500
    wait_for_steps(started, enough, child)
    child$interrupt()
    child$wait(60000)
    expect_false(child$is_alive(), label = label)
    out <- child$get_result()
    expect_null(out$finished, label = label)
    expect_true("zentrovaKit_interrupt" %in% out$class, label = label)
    expect_true("interrupt" %in% out$class, label = label)
    expect_identical(out$after, rep("ok", 3), label = label)
    if (entry == "memory") {
      # One row per person; those done are the uninterrupted estimates.
      part <- out$partial
      expect_identical(part$id, reg$people$id, label = label)
      done <- part$status != "error: interrupted"
      expect_gt(sum(done), 0)
      expect_gt(sum(!done), 0)
      some <- utils::head(which(done), 20)
      ref <- reference(part$id[some])
      expect_identical(part$median[some], ref$median, label = label)
      expect_identical(part$status[some], ref$status, label = label)
    } else {
      # The rows written stay, and the counts say what is left.
      run <- out$partial
      expect_true(run$interrupted, label = label)
      kept <- stored_rows(file)
      expect_gt(kept, 0)
      expect_identical(run$estimated, kept, label = label)
      expect_identical(run$not_reached, nrow(reg$people) - kept,
                       label = label)
      got <- utils::head(read_estimates(file), 20)
      ref <- reference(got$id)
      expect_identical(got$median, ref$median, label = label)
      expect_identical(got$status, ref$status, label = label)
    }
  }
})

test_that("a script that catches the interrupt of a run goes on", {
  reg <- interrupt_register()
  data <- tempfile(fileext = ".rds")
  saveRDS(list(reg = reg, model = slow_model()), data)
  for (plan in c("sequential", "multisession")) {
    script <- tempfile(fileext = ".R")
    started <- tempfile()
    writeLines(c(
      "suppressPackageStartupMessages(library(zentrovaKit))",
      "options(progressr.enable = TRUE)",
      if (plan == "multisession")
        "future::plan(future::multisession, workers = 2)",
      sprintf("d <- readRDS(%s)", deparse(data)),
      "est <- tryCatch(withCallingHandlers(",
      "  estimate_infections(d$reg$people, d$reg$measurements, d$model,",
      "                      today = as.Date('2030-01-01')),",
      sprintf("  progression = function(p) if (isTRUE(p$amount > 0)) writeLines('1', %s),",
              deparse(started)),
      "  warning = function(w) invokeRestart('muffleWarning')),",
      "  interrupt = function(e) e$partial)",
      "cat('the script went on with', nrow(est), 'rows\\n')"), script)
    p <- processx::process$new(file.path(R.home("bin"), "Rscript"), script,
                               stdout = "|", stderr = "|")
    on.exit(p$kill(), add = TRUE)
    wait_for_steps(started, 1, p)
    p$interrupt()
    p$wait(60000)
    expect_false(p$is_alive(), label = plan)
    expect_identical(p$get_exit_status(), 0L, label = plan)
    text <- paste(p$read_all_output(), p$read_all_error())
    expect_match(text, "the script went on with 6000 rows", label = plan)
    expect_false(grepl("Execution halted", text), label = plan)
  }
})
