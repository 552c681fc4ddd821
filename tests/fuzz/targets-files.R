# Fuzz targets of the model file and the register front doors: the model
# reader on mutated files (truncated, duplicated keys, wrong types, huge,
# deeply nested, special files), the writer on awkward places and models,
# and register_subjects() and estimate_infections() on a small register
# with mutated tables, values and models. Their errors and warnings must be
# the package's classed ones, and a person's row never says "error: R".
# Sourced by targets.R; the functions here run in the fuzz child.

# A model with three draws of six parameters, so that the draws field is
# in its files.
fuzz_model_with_draws <- function() {
  zk <- asNamespace("zentrovaKit")
  m <- zentrovaKit::example_model
  names <- c("survival_shape", "survival:age", "cd4:(Intercept)", "vl:time",
             "random_cov[vl:(Intercept),vl:(Intercept)]", "residual_var[vl]")
  p <- zk$model_parameters(m)[names]
  zk$infection_model(m$cd4, m$vl, m$random_cov, m$residual_var,
                     m$survival$coef, m$survival$shape, m$survival$time_base,
                     m$covariates, description = m$description,
                     draws = rbind(p, p * 1.01, p * 0.99))
}

# A fresh folder for a case's files, inside the session's temporary folder
# (which the harness removes).
fuzz_case_folder <- function() {
  folder <- tempfile("case")
  dir.create(folder)
  folder
}

fuzz_fifo <- function(folder) {
  path <- file.path(folder, "fifo")
  if (.Platform$OS.type != "unix" ||
      suppressWarnings(system2("mkfifo", shQuote(path), stdout = FALSE,
                               stderr = FALSE)) != 0) {
    return(file.path(folder, "no-fifo"))
  }
  path
}

# Special places a file name can point to.
fuzz_special_path <- function(folder) {
  choice <- sample(c("fifo", "fifo link", "folder", "missing", "missing folder",
                     "dangling link", "empty", "blank", "dev zero", "dev full",
                     "dev null", "empty path", "trailing slash", "long name"), 1L)
  path <- switch(choice,
    fifo = fuzz_fifo(folder),
    "fifo link" = {
      link <- file.path(folder, "link.json")
      file.symlink(fuzz_fifo(folder), link)
      link
    },
    folder = folder,
    missing = file.path(folder, "missing.json"),
    "missing folder" = file.path(folder, "no", "such", "m.json"),
    "dangling link" = {
      link <- file.path(folder, "dangling.json")
      file.symlink(file.path(folder, "nothing"), link)
      link
    },
    empty = { f <- file.path(folder, "empty.json"); file.create(f); f },
    blank = { f <- file.path(folder, "blank.json"); writeLines("  \n\t", f); f },
    "dev zero" = "/dev/zero", "dev full" = "/dev/full", "dev null" = "/dev/null",
    "empty path" = "",
    "trailing slash" = paste0(folder, "/"),
    "long name" = file.path(folder, paste0(strrep("n", 300), ".json")))
  list(path = path, what = paste("the file is", choice))
}

# The values of a model file's lines that are a key and a scalar.
fuzz_scalar_lines <- function(lines) {
  grep("^\\s*\"[^\"]*\": [^\\[{]", lines)
}

fuzz_odd_json_values <- c(
  "\"text\"", "true", "false", "null", "[]", "{}", "[1, 2]", "{\"a\": 1}",
  "\"\"", "1e999", "-1e999", "1e-999", "5e-324", "1e308", "-0",
  "123456789012345678901234567890", "\"\\u0000\"", "\"\\ud800\"", "NaN",
  "0x10", "2.", ".5", "+1", "26.33671118085981", "4.9406564584124654e-324")

# One mutation of a model file's text, written to a new file.
fuzz_mutate_model_file <- function(args, base_lines) {
  folder <- fuzz_case_folder()
  current <- args$file
  lines <- if (is.character(current) && length(current) == 1L &&
               !is.na(current) && grepl("^case.*\\.json$", basename(current)) &&
               file.exists(current) && !dir.exists(current)) {
    readLines(current, warn = FALSE, encoding = "UTF-8")
  } else {
    base_lines
  }
  if (!length(lines)) lines <- base_lines
  file <- file.path(folder, "case.json")
  write_text <- function(x) writeLines(x, file, useBytes = TRUE)
  at <- fuzz_scalar_lines(lines)
  pick <- function(v) v[sample.int(length(v), 1L)]
  op <- sample(c("truncate", "duplicate key", "wrong type", "delete line",
                 "rename key", "unknown field", "version", "huge", "nesting",
                 "bytes", "special", "number"), 1L)
  what <- op
  switch(op,
    truncate = {
      text <- paste(lines, collapse = "\n")
      n <- sample.int(nchar(text, "bytes") + 1L, 1L) - 1L
      writeBin(charToRaw(text)[seq_len(n)], file)
      what <- sprintf("truncated to %d bytes", n)
    },
    "duplicate key" = {
      i <- pick(at)
      copy <- sub(",?$", ",", lines[i])
      if (stats::runif(1L) < 0.5) copy <- sub(": .*$", paste0(": ", pick(fuzz_odd_json_values), ","), copy)
      write_text(append(lines, copy, after = i - 1L))
      what <- sprintf("line %d given twice: %s", i, trimws(copy))
    },
    "wrong type" = {
      i <- pick(at)
      v <- pick(fuzz_odd_json_values)
      comma <- if (endsWith(lines[i], ",")) "," else ""
      lines[i] <- paste0(sub(": .*$", ": ", lines[i]), v, comma)
      write_text(lines)
      what <- sprintf("line %d set to %s", i, trimws(lines[i]))
    },
    "delete line" = {
      i <- sample.int(length(lines), 1L)
      what <- sprintf("line %d deleted: %s", i, trimws(lines[i]))
      write_text(lines[-i])
    },
    "rename key" = {
      i <- pick(grep("^\\s*\"[^\"]*\":", lines))
      key <- sub("^\\s*\"([^\"]*)\":.*$", "\\1", lines[i])
      new <- pick(c(paste0(key, "s"), substr(key, 1L, max(0L, nchar(key) - 1L)),
                    toupper(key), "", paste0(key, "\u00e9")))
      lines[i] <- sub(paste0("\"", key, "\""), paste0("\"", new, "\""),
                      lines[i], fixed = TRUE)
      write_text(lines)
      what <- sprintf("key %s renamed %s", key, new)
    },
    "unknown field" = {
      i <- pick(grep("\\{$", lines))
      write_text(append(lines, "\"zz_unknown\": 1,", after = i))
      what <- sprintf("unknown field after line %d", i)
    },
    version = {
      v <- pick(c("0", "1", "3", "2.5", "-1", "\"2\"", "1e10", "null"))
      i <- grep("^\\s*\"version\":", lines)
      lines[i] <- paste0("  \"version\": ", v, ",")
      write_text(lines)
      what <- paste("version set to", v)
    },
    huge = {
      kind <- sample(c("sparse", "long description", "many draws", "more draws"), 1L)
      what <- paste("huge:", kind)
      if (kind == "sparse") {
        con <- file(file, "wb")
        seek(con, 65 * 2^20, rw = "write")
        writeBin(as.raw(0x7d), con)
        close(con)
      } else if (kind == "long description") {
        i <- grep("^\\s*\"description\":", lines)
        lines[i] <- paste0("  \"description\": \"", strrep("d", 2e6), "\",")
        write_text(lines)
      } else {
        i <- grep("^\\s*\\[[-0-9]", lines)
        rows <- if (length(i)) lines[i] else "[1]"
        rows <- sub(",?$", ",", rows)
        n <- if (kind == "many draws") 1e5 + 1 else 5000
        extra <- rep_len(rows, n)
        write_text(append(lines, extra, after = if (length(i)) i[1] - 1L else 0L))
      }
    },
    nesting = {
      i <- pick(at)
      depth <- pick(c(10L, 1000L, 60000L))
      lines[i] <- paste0(sub(": .*$", ": ", lines[i]), strrep("[", depth),
                         strrep("]", depth), if (endsWith(lines[i], ",")) ",")
      write_text(lines)
      what <- sprintf("line %d nested %d deep", i, depth)
    },
    bytes = {
      text <- charToRaw(paste(lines, collapse = "\n"))
      kind <- sample(c("NUL", "invalid UTF-8", "BOM", "CRLF", "UTF-16"), 1L)
      at_byte <- sample.int(length(text), 1L)
      text <- switch(kind,
        NUL = append(text, as.raw(0), after = at_byte),
        "invalid UTF-8" = append(text, as.raw(0xff), after = at_byte),
        BOM = c(as.raw(c(0xef, 0xbb, 0xbf)), text),
        CRLF = charToRaw(paste(lines, collapse = "\r\n")),
        "UTF-16" = c(as.raw(c(0xff, 0xfe)),
                     as.vector(rbind(text, as.raw(0)))))
      writeBin(text, file)
      what <- paste("bytes:", kind)
    },
    special = {
      s <- fuzz_special_path(folder)
      file <- s$path
      what <- s$what
    },
    number = {
      i <- pick(grep("^\\s*\"[^\"]*\": -?[0-9]", lines))
      v <- pick(c("26.33671118085981", "0.1", "1e-310", "5e-324", "1e308",
                  "-1e308", "0", "1e15", "3.0000000000000004"))
      lines[i] <- paste0(sub(": .*$", ": ", lines[i]), v,
                         if (endsWith(lines[i], ",")) ",")
      write_text(lines)
      what <- sprintf("line %d set to %s", i, trimws(lines[i]))
    })
  args$file <- file
  list(value = args, what = what)
}

# The model read is a model, and goes through a file again unchanged.
fuzz_check_model_read <- function(value) {
  zk <- asNamespace("zentrovaKit")
  if (!inherits(value, "infection_model")) return("a value that is not an infection_model")
  f <- tempfile(fileext = ".json")
  on.exit(unlink(f))
  back <- tryCatch({
    zk$write_infection_model(value, f)
    zk$read_infection_model(f)
  }, error = function(e) e)
  if (inherits(back, "error")) {
    return(paste("the model read does not go through a file again:",
                 conditionMessage(back)))
  }
  if (!identical(back, value)) "the model read does not come back identical from a file"
}

fuzz_problem <- function(msg) {
  stop(structure(class = c("fuzz_problem", "error", "condition"),
                 list(message = msg, call = NULL)))
}

# Writes and checks what is left: after an error, the old file and the rest
# of the folder as they were; after a value, a file that reads back as the
# model.
fuzz_write_checked <- function(model, file) {
  zk <- asNamespace("zentrovaKit")
  ours <- is.character(file) && length(file) == 1L && !is.na(file) &&
    nzchar(file) && startsWith(file, tempdir())
  folder <- if (ours) dirname(file)
  listing <- function() {
    if (is.null(folder) || !dir.exists(folder)) return(NULL)
    sort(list.files(folder, all.files = TRUE, no.. = TRUE))
  }
  regular <- ours && file.exists(file) && !dir.exists(file) &&
    !grepl("fifo", basename(file)) && !grepl("fifo", Sys.readlink(file))
  content <- function() if (regular) readBin(file, "raw", file.size(file) + 1)
  before <- listing()
  old <- content()
  out <- tryCatch(zk$write_infection_model(model, file), error = function(e) e)
  if (inherits(out, "error")) {
    if (!identical(listing(), before)) {
      fuzz_problem("a failed write left a file behind or removed one")
    }
    if (!identical(content(), old)) fuzz_problem("a failed write changed the old file")
    stop(out)
  }
  back <- tryCatch(zk$read_infection_model(file), error = function(e) e)
  if (inherits(back, "error")) {
    fuzz_problem(paste("the write reported success, but the file does not read back:",
                       conditionMessage(back)))
  }
  if (!identical(back, zk$as_infection_model(model))) {
    fuzz_problem("the file written does not read back identical to the model")
  }
  if (ours && !identical(setdiff(listing(), before), setdiff(basename(file), before))) {
    fuzz_problem("the write left a file besides the target")
  }
  out
}

fuzz_mutate_model_write <- function(args) {
  folder <- fuzz_case_folder()
  op <- sample(c("place", "place", "existing", "link", "coefficient",
                 "description", "draws"), 1L)
  what <- op
  switch(op,
    place = {
      s <- fuzz_special_path(folder)
      args$file <- s$path
      what <- s$what
    },
    existing = {
      f <- file.path(folder, "old.json")
      writeLines("old content", f)
      args$file <- f
      what <- "the file exists"
    },
    link = {
      f <- file.path(folder, "target.json")
      writeLines("old content", f)
      link <- file.path(folder, "link.json")
      file.symlink(f, link)
      args$file <- link
      what <- "the file is a link to a file"
    },
    coefficient = {
      m <- args$model
      if (inherits(m, "infection_model") && is.numeric(m$cd4) && length(m$cd4)) {
        v <- sample(c(26.336711180859808, 1 / 3, 5e-324, 1e300, -0.1 * 3,
                      .Machine$double.eps), 1L)
        m$cd4[sample.int(length(m$cd4), 1L)] <- v
        args$model <- m
        what <- paste("a CD4 coefficient set to", format(v, digits = 17))
      }
    },
    description = {
      m <- args$model
      if (is.list(m)) {
        m$description <- sample(c("\"quoted\" \\ back\nslash", "\u00e4\u4e2d\U0001f600",
                                  strrep("x", 1e6), ""), 1L)
        args$model <- m
      }
    },
    draws = {
      m <- args$model
      if (inherits(m, "infection_model")) {
        p <- asNamespace("zentrovaKit")$model_parameters(m)
        keep <- grepl("^(cd4|vl):", names(p))
        n <- sample(c(1L, 1000L), 1L)
        d <- matrix(rep(p[keep], each = n), n, dimnames = list(NULL, names(p)[keep]))
        d[] <- d + stats::rnorm(length(d)) * 10^stats::runif(length(d), -12, 1)
        m$draws <- zentrovaKit::parameter_draws(d)
        args$model <- m
        what <- sprintf("%d varied draws", n)
      }
    })
  list(value = args, what = what)
}

# ---------------------------------------------------------------------------
# The register front doors.

fuzz_register <- function(n = 3L) {
  people <- zentrovaKit::example_people[seq_len(n), ]
  measurements <- zentrovaKit::example_measurements[
    zentrovaKit::example_measurements$id %in% people$id, ]
  rownames(measurements) <- NULL
  list(people = people, measurements = measurements)
}

# Values of a register that its rules must name or handle.
fuzz_mutate_register <- function(args) {
  op <- sample(c("value", "value", "date", "marker", "person", "model"), 1L)
  what <- op
  pick <- function(v) v[sample.int(length(v), 1L)]
  m <- args$measurements
  p <- args$people
  ok_m <- is.data.frame(m) && nrow(m) > 0
  ok_p <- is.data.frame(p) && nrow(p) > 0
  switch(op,
    value = if (ok_m && "value" %in% names(m)) {
      i <- sample.int(nrow(m), 1L)
      v <- pick(list(1e10, 1e300, 1e308, -1, 0, 5e-324, Inf, NaN, NA, 1e-300,
                     2e9, 4999, 5001, 9.99, 1e7, "<50", "< 20", "abc", "",
                     "1e400", " 350 "))
      col <- m$value
      if (is.character(v) && !is.character(col)) col <- as.character(col)
      col[i] <- v
      m$value <- col
      args$measurements <- m
      what <- sprintf("value of row %d (%s) set to %s", i, m$marker[i], format(v))
    },
    date = if (ok_m && "date" %in% names(m)) {
      i <- sample.int(nrow(m), 1L)
      v <- pick(c("1900-01-01", "2999-12-31", "2019-02-30", "", "14/03/2019",
                  "2019", "NA"))
      col <- as.character(m$date)
      col[i] <- v
      m$date <- col
      args$measurements <- m
      what <- sprintf("date of row %d set to %s", i, v)
    },
    marker = if (ok_m && "marker" %in% names(m)) {
      i <- sample.int(nrow(m), 1L)
      v <- pick(c("CD4", "vl ", "", NA, "rna"))
      m$marker[i] <- v
      args$measurements <- m
      what <- sprintf("marker of row %d set to %s", i, v)
    },
    person = if (ok_p) {
      i <- sample.int(nrow(p), 1L)
      col <- pick(intersect(c("first_positive", "birth_date", "gender", "region",
                              "transmission", "arrival", "last_negative",
                              "treatment_start", "id"), names(p)))
      v <- pick(list("", NA, "Unknown", "1850-01-01", "2100-01-01", "x", 12,
                     " P00001"))
      x <- p[[col]]
      if (!is.character(x)) x <- as.character(x)
      x[i] <- if (is.na(v[[1]])) NA else as.character(v[[1]])
      p[[col]] <- x
      args$people <- p
      what <- sprintf("%s of person %d set to %s", col, i, format(v))
    },
    model = if (inherits(args$model, "infection_model")) {
      mod <- args$model
      part <- pick(c("cd4", "vl", "survival shape", "survival coef", "random",
                     "residual"))
      v <- pick(c(1e308, -1e308, 1e200, 1e-320, 1e-300, 1e10, 0, 1e-8))
      switch(part,
        cd4 = mod$cd4[sample.int(length(mod$cd4), 1L)] <- v,
        vl = mod$vl[sample.int(length(mod$vl), 1L)] <- v,
        "survival shape" = mod$survival$shape <- abs(v),
        "survival coef" = mod$survival$coef[sample.int(length(mod$survival$coef), 1L)] <- v,
        random = { j <- sample.int(ncol(mod$random_cov), 1L); mod$random_cov[j, j] <- abs(v) },
        residual = mod$residual_var[sample.int(2L, 1L)] <- abs(v))
      args$model <- mod
      what <- sprintf("model %s set to %s", part, format(v))
    })
  list(value = args, what = what)
}

# No person's row holds an error that is not the package's own, and a row
# that says "ok" has finite figures.
fuzz_check_rows <- function(rows) {
  if (!is.data.frame(rows) || !"status" %in% names(rows)) {
    return("a value without a status column")
  }
  base <- which(rows$status == "error: R")
  if (length(base)) {
    return(sprintf("person %s: error: R (%s)", rows$id[base[1]], rows$message[base[1]]))
  }
  figures <- intersect(c("median", "interval_lower", "interval_upper"), names(rows))
  if (length(figures)) {
    ok <- rows$status == "ok"
    bad <- which(ok & !stats::complete.cases(rows[figures]))
    if (length(bad)) return(sprintf("person %s: status ok without an estimate", rows$id[bad[1]]))
  }
  NULL
}

fuzz_file_targets <- function() {
  zk <- asNamespace("zentrovaKit")
  model_file <- tempfile("model", fileext = ".json")
  zk$write_infection_model(fuzz_model_with_draws(), model_file)
  base_lines <- readLines(model_file, encoding = "UTF-8")
  reg <- fuzz_register(3L)
  register_args <- list(people = reg$people, measurements = reg$measurements,
                        model = zentrovaKit::example_model)
  estimate_args <- c(fuzz_register(2L), list(model = zentrovaKit::example_model))
  list(
    fuzz_target("read_infection_model", zk$read_infection_model,
                list(file = model_file), classed = TRUE,
                check = fuzz_check_model_read,
                mutate = function(args) fuzz_mutate_model_file(args, base_lines)),
    fuzz_target("write_infection_model", fuzz_write_checked,
                list(model = fuzz_model_with_draws(),
                     file = file.path(fuzz_case_folder(), "model.json")),
                classed = TRUE, mutate = fuzz_mutate_model_write),
    fuzz_target("register_subjects", zk$register_subjects, register_args,
                classed = TRUE, mutate = fuzz_mutate_register,
                check = function(value) fuzz_check_rows(value$report)),
    fuzz_target("estimate_infections", zk$estimate_infections, estimate_args,
                classed = TRUE, mutate = fuzz_mutate_register,
                check = fuzz_check_rows)
  )
}
