# A quick slice of the fuzz corpus in this process (tools/fuzz.R runs the
# whole of it in child processes), and the harness's own detection of
# crashes, empty error messages and printing.
source(test_path("..", "fuzz", "fuzz.R"), local = TRUE)

test_that("malformed calls end in a value or an error and change nothing", {
  results <- fuzz_in_process(fuzz_load_targets(), calls = 40L, seed = 2L)
  bad <- results[nzchar(results$problem), , drop = FALSE]
  expect_identical(nrow(bad), 0L,
                   info = paste(bad$target, bad$index, bad$problem, bad$log,
                                collapse = "\n"))
  expect_true(all(results$status[results$index == 0L] == "value"))
  expect_gt(sum(results$status == "error"), 100L)
})

test_that("the harness blames a crash, a silent error or printing on its case", {
  skip_on_cran()
  targets_file <- tempfile(fileext = ".R")
  on.exit(unlink(targets_file))
  writeLines(c(
    "fuzz_targets <- function() list(fuzz_target('faulty', function(x) {",
    "  if (is.character(x) || is.complex(x)) tools::pskill(Sys.getpid(), 11L)",
    "  if (is.null(x)) stop('')",
    "  if (is.list(x)) cat('printed\\n')",
    "  x",
    "}, list(x = 1)))"), targets_file)
  run <- fuzz_run(calls = 60L, seed = 5L, jobs = 1L, batch = 61L,
                  target_files = targets_file, timeout = 120)
  target <- fuzz_load_targets(targets_file)$faulty
  kinds <- vapply(0:60, function(i) {
    args <- fuzz_case(target, i, 5L)$args
    if (!"x" %in% names(args)) return("other")
    x <- args$x
    if (is.character(x) || is.complex(x)) "crash" else if (is.null(x)) "silent" else
      if (is.list(x)) "print" else "other"
  }, "")
  indices <- 0:60
  expect_gt(sum(kinds == "crash"), 0L)
  expect_setequal(vapply(run$crashes, `[[`, 0L, "index"), indices[kinds == "crash"])
  expect_setequal(run$results$index, indices[kinds != "crash"])
  silent <- run$results$index[grepl("error without a message", run$results$problem)]
  expect_setequal(silent, indices[kinds == "silent"])
  expect_setequal(vapply(run$printed, `[[`, 0L, "index"), indices[kinds == "print"])
  expect_false(utils::capture.output(ok <- fuzz_report(run))[[1L]] == "")
  expect_false(ok)
})

test_that("the harness finds a created seed and a failure reported as success", {
  target <- fuzz_target("sloppy", function(x) {
    # Creates .Random.seed where there was none, as an RNG scope does.
    if (is.logical(x) && !exists(".Random.seed", envir = globalenv(),
                                 inherits = FALSE)) set.seed(NULL)
    list(value = if (is.complex(x)) NaN else 1, errorCode = 0L)
  }, list(x = 1), check = function(v) {
    if (is.nan(v$value) && v$errorCode == 0L) "NaN with code 0"
  })
  results <- fuzz_in_process(list(target), calls = 300L, seed = 3L)
  kinds <- vapply(0:300, function(i) {
    args <- fuzz_case(target, i, 3L)$args
    x <- if ("x" %in% names(args)) args$x else 1
    if (length(args) != 1L || !identical(names(args), "x")) "other" else
      if (is.logical(x)) "seed" else if (is.complex(x)) "nan" else "other"
  }, "")
  seeded <- results$index[grepl("changed .Random.seed", results$problem)]
  expect_setequal(seeded, (0:300)[kinds == "seed" & (0:300) %% 2L == 1L])
  expect_gt(length(seeded), 0L)
  nan <- results$index[grepl("NaN with code 0", results$problem)]
  expect_setequal(nan, (0:300)[kinds == "nan"])
  expect_gt(length(nan), 0L)
})
