# Files written whole or not at all: the content goes to a temporary file
# beside the target, which is renamed over the target once it is complete,
# so that a failure leaves the old file as it was and a reader never sees
# half of one.

# The kind of entry at a path, symbolic links followed: "missing",
# "regular file", "folder", "FIFO", "character device", "block device",
# "socket", "special file" or "unreachable (<reason>)".
file_kind <- function(path) {
  # path.expand() warns on a path too long to expand and returns it as it
  # is, which stat() then finds too long.
  native_file_kind(enc2native(suppressWarnings(path.expand(path))))
}

# "a FIFO", "a folder", ..., or "out of reach (Permission denied)".
kind_text <- function(kind) {
  if (startsWith(kind, "unreachable")) {
    return(sub("^unreachable", "out of reach", kind))
  }
  paste("a", kind)
}

# An error of class "zentrovaKit_file_error" about writing `path`.
file_write_error <- function(path, ...) {
  zk_error("file", "cannot write ", dQuote(path, FALSE), ": ", ...)
}

# Writes the file `path` through `writer`, a function of one argument that
# writes everything to the connection it is given (opened in binary mode on
# a temporary file in the folder of `path`). Only when the writer returned,
# raised no warning and the connection closed cleanly (a full disk often
# shows only at close) is the temporary file renamed over `path`; otherwise
# it is removed, the old file is left untouched and the call ends in a
# "zentrovaKit_file_error" naming `path` and the reason. A target that
# exists and is not a regular file (a folder, a device such as /dev/full, a
# FIFO) is refused before anything is written: a rename would replace it.
# A symbolic link is followed, so the file it points to is replaced and the
# link stays; the new file keeps the permissions of the old one.
# Returns `path`, invisibly.
write_atomically <- function(path, writer) {
  if (!is.character(path) || length(path) != 1 || is.na(path)) {
    zk_error("input", "file must be a single path, not ", shape_text(path))
  }
  if (!nzchar(path)) file_write_error(path, "the path is empty")
  check_path_length(path, file_write_error)
  target <- path.expand(path)
  kind <- file_kind(target)
  if (kind == "missing") {
    folder <- dirname(target)
    folder_kind <- file_kind(folder)
    if (folder_kind != "folder") {
      file_write_error(path, "its folder ", dQuote(folder, FALSE),
                       if (folder_kind == "missing") " does not exist" else
                         paste0(" is ", kind_text(folder_kind),
                                ", not a folder"))
    }
  } else if (kind != "regular file") {
    file_write_error(path, "it is ", kind_text(kind), ", not a regular ",
                     "file, and only a regular file is replaced")
  } else if (nzchar(Sys.readlink(target))) {
    target <- normalizePath(target)
  }
  folder <- dirname(target)
  temp <- tempfile(paste0(".", basename(target), "."), tmpdir = folder,
                   fileext = ".part")
  # The reason a connection failed comes as a warning before its error.
  reason <- NULL
  note <- function(w) {
    reason <<- conditionMessage(w)
    invokeRestart("muffleWarning")
  }
  con <- withCallingHandlers(
    tryCatch(file(temp, open = "wb"), error = function(e) NULL),
    warning = note)
  if (is.null(con)) {
    file_write_error(path, "no file can be made in its folder ",
                     dQuote(folder, FALSE),
                     if (!is.null(reason)) paste0(" (", os_reason(reason),
                                                  ")"))
  }
  open <- TRUE
  renamed <- FALSE
  on.exit({
    # A warning muffled rather than caught, so that close() finishes and
    # frees the connection.
    if (open) suppressWarnings(try(close(con), silent = TRUE))
    if (!renamed) unlink(temp)
  })
  failed <- function(stage) {
    function(e) {
      if (inherits(e, "zentrovaKit_error")) stop(e)
      file_write_error(path, stage, " failed (",
                       os_reason(conditionMessage(e)), "); the old file, ",
                       "if any, is unchanged")
    }
  }
  tryCatch(writer(con), warning = failed("writing"), error = failed("writing"))
  # A full disk often shows only here, as a warning of close() and its
  # status; the warning is noted, not caught, so that close() finishes.
  reason <- NULL
  status <- tryCatch({
    open <- FALSE
    withCallingHandlers(close(con), warning = note)
  }, error = failed("closing the file"))
  if (!is.null(reason) || (is.numeric(status) && length(status) == 1 &&
                           !is.na(status) && status != 0)) {
    file_write_error(path, "closing the file failed (",
                     if (is.null(reason)) "is the disk full?" else
                       os_reason(reason), "); the old file, if any, is ",
                     "unchanged")
  }
  if (kind == "regular file") {
    mode <- file.mode(target)
    if (!is.na(mode)) Sys.chmod(temp, mode, use_umask = FALSE)
  }
  reason <- NULL
  renamed <- withCallingHandlers(file.rename(temp, target), warning = note)
  if (!renamed) {
    file_write_error(path, "the finished file could not replace it",
                     if (!is.null(reason)) paste0(" (", os_reason(reason),
                                                  ")"))
  }
  invisible(path)
}

# Paths longer than any file system takes are refused before R's own
# functions warn about them.
max_path_bytes <- 4096

check_path_length <- function(path, fail) {
  if (nchar(path, "bytes") > max_path_bytes) {
    fail(substr(path, 1, 60), "...: the path is ", nchar(path, "bytes"),
         " bytes long, longer than any file system takes (",
         max_path_bytes, ")")
  }
}

# The operating system's part of a base R message about a file ("cannot
# open file 'x': Permission denied" gives "Permission denied").
os_reason <- function(message) {
  message <- trimws(message)
  part <- sub("^.*:[[:space:]]*", "", message)
  if (nzchar(part)) part else message
}

# Refuses, before anything is opened, a file to read that is missing, is
# not a regular file (a folder, a FIFO, which would make a reader wait for
# ever, a device, which would fill the memory, a socket) or holds more
# than `max_bytes`. `what` names the file for the person ("the people
# file", "the mapping file"); `fail` raises the caller's classed error
# from the pieces of the message. Symbolic links are followed. Returns
# the size in bytes, invisibly.
check_input_file <- function(path, what, max_bytes,
                             fail = function(...) zk_error("file", ...)) {
  if (!is.character(path) || length(path) != 1 || is.na(path) ||
      !nzchar(path)) {
    fail(what, " must be the path of a file, not ", shape_text(path))
  }
  check_path_length(path, function(...) fail(what, " ", ...))
  kind <- file_kind(path)
  if (kind == "missing") {
    fail(what, " ", dQuote(path, FALSE), " does not exist")
  }
  if (kind != "regular file") {
    fail(what, " ", dQuote(path, FALSE), " is ", kind_text(kind),
         ", not a regular file: only a regular file is read")
  }
  size <- file.size(path)
  if (is.na(size)) fail(what, " ", dQuote(path, FALSE), ": its size cannot be read")
  if (size > max_bytes) {
    fail(what, " ", dQuote(path, FALSE), " holds ", format(size, big.mark = ","),
         " bytes, more than the ", format(max_bytes, big.mark = ",",
                                          scientific = FALSE),
         " bytes such a file may hold")
  }
  invisible(size)
}
