# Files written whole or not at all: refused targets, failed writers, a full
# disk (a small tmpfs mounted for the test), links and permissions.

write_atomically <- zentrovaKit:::write_atomically
text_writer <- function(text) function(con) writeLines(text, con)

# Nothing but the expected files in a folder: no temporary file left over.
expect_only <- function(folder, files) {
  expect_setequal(list.files(folder, all.files = TRUE, no.. = TRUE), files)
}

test_that("a target that is not a regular file, or has no folder, is refused before anything is written", {
  folder <- tempfile("atomic")
  dir.create(folder)
  on.exit(unlink(folder, recursive = TRUE))
  cases <- list(
    list("", "the path is empty"),
    list(folder, "it is a folder, not a regular file"),
    list(file.path(folder, "no", "x.json"), "its folder \".*no\" does not exist"))
  if (.Platform$OS.type == "unix") {
    fifo <- file.path(folder, "fifo")
    if (system2("mkfifo", fifo) == 0) {
      cases <- c(cases, list(list(fifo, "it is a FIFO, not a regular file")))
    }
    for (device in c("/dev/full", "/dev/null")) {
      if (file.exists(device)) {
        cases <- c(cases, list(list(device, "it is a character device")))
      }
    }
    if (dir.exists("/proc/self")) {
      cases <- c(cases, list(list("/proc/x.json", "no file can be made in its folder \"/proc\"")))
    }
  }
  for (case in cases) {
    called <- FALSE
    err <- tryCatch(write_atomically(case[[1]], function(con) called <<- TRUE),
                    error = identity)
    expect_s3_class(err, "zentrovaKit_file_error")
    expect_match(conditionMessage(err),
                 paste0("^cannot write \"", if (nzchar(case[[1]])) ".+", "\": ", case[[2]]))
    expect_false(called)
  }
  expect_only(folder, if (exists("fifo")) "fifo" else character())
  # The model writer says the same, with the path, for a device.
  if (file.exists("/dev/full")) {
    expect_error(write_infection_model(example_model, "/dev/full"),
                 "cannot write \"/dev/full\": it is a character device",
                 class = "zentrovaKit_file_error")
  }
})

test_that("a writer that fails or warns leaves the old file as it was", {
  folder <- tempfile("atomic")
  dir.create(folder)
  on.exit(unlink(folder, recursive = TRUE))
  f <- file.path(folder, "x.txt")
  writeLines("old", f)
  writers <- list(
    list(function(con) { writeLines("half", con); stop("out of luck") }, "writing failed \\(out of luck\\)"),
    list(function(con) { writeLines("half", con); warning("hm") }, "writing failed \\(hm\\)"),
    list(function(con) { writeLines("half", con); zentrovaKit:::zk_error("input", "own") }, "^own$"))
  for (w in writers) {
    expect_error(write_atomically(f, w[[1]]), w[[2]])
    expect_identical(readLines(f), "old")
    expect_only(folder, "x.txt")
  }
  expect_identical(write_atomically(f, text_writer("new")), f)
  expect_identical(readLines(f), "new")
  expect_only(folder, "x.txt")
})

test_that("a link is followed and the permissions are kept", {
  skip_on_os("windows")
  folder <- tempfile("atomic")
  dir.create(folder)
  on.exit(unlink(folder, recursive = TRUE))
  f <- file.path(folder, "x.txt")
  writeLines("old", f)
  Sys.chmod(f, "600", use_umask = FALSE)
  link <- file.path(folder, "link.txt")
  file.symlink(f, link)
  write_atomically(link, text_writer("new"))
  expect_true(nzchar(Sys.readlink(link)))
  expect_identical(readLines(f), "new")
  expect_identical(format(file.mode(f)), "600")
})

test_that("a full disk fails the write, at write or at close, and leaves the old file", {
  skip_on_os(c("windows", "mac"))
  mount <- tempfile("tmpfs")
  dir.create(mount)
  on.exit(unlink(mount, recursive = TRUE))
  mounted <- suppressWarnings(system2("mount", c("-t", "tmpfs", "-o", "size=256k",
                                                 "tmpfs", mount),
                                      stdout = FALSE, stderr = FALSE))
  skip_if(mounted != 0, "mounting a tmpfs is not permitted here")
  on.exit(system2("umount", mount), add = TRUE, after = FALSE)
  f <- file.path(mount, "model.json")
  write_infection_model(example_model, f)
  old <- readBin(f, "raw", file.size(f))
  # Fill the rest of the disk (a bounded loop: 256 kB need 4 blocks).
  con <- file(file.path(mount, "filler"), "wb")
  filled <- FALSE
  for (i in 1:64) {
    filled <- tryCatch({
      writeLines(strrep("f", 2^16), con)
      FALSE
    }, error = function(e) TRUE)
    if (filled) break
  }
  suppressWarnings(try(close(con), silent = TRUE))
  expect_true(filled)
  m <- example_model
  m$description <- "a newer model"
  # A file that fits in the connection's buffer fails only at close; a
  # large one fails while it is written.
  big <- m
  big$description <- strrep("b", 2^19)
  connections <- nrow(showConnections())
  for (model in list(m, big)) {
    err <- tryCatch(write_infection_model(model, f), error = identity)
    expect_s3_class(err, "zentrovaKit_file_error")
    expect_match(conditionMessage(err),
                 paste0("cannot write \"", f, "\": .*failed \\(.*No space left on device"))
    expect_identical(readBin(f, "raw", file.size(f) + 1), old)
    expect_identical(read_infection_model(f), example_model)
    expect_only(mount, c("model.json", "filler"))
    # The failed connection was closed, not left open.
    expect_identical(nrow(showConnections()), connections)
  }
  # Once there is room again, the write goes through.
  unlink(file.path(mount, "filler"))
  write_infection_model(m, f)
  expect_identical(read_infection_model(f)$description, "a newer model")
})
