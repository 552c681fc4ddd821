# Seeded fuzzing of zentrovaKit's functions: a generator of malformed calls,
# the checks every call must pass, and a driver that runs batches of calls in
# child R processes so that a crash is caught and blamed on its call.
#
# A call passes when it ends in a value or in an R error whose message is not
# empty, leaves its arguments identical() to deep copies taken before it,
# leaves the RNG state, the global environment, the options, the
# environment variables, the working directory and the open connections as
# they were, and prints nothing. Case `index` of a target depends only on the seed, the target's
# name and the index, so any case can be replayed alone (fuzz_replay()).
# Case 0 is the target's valid arguments, unchanged: it must give a value.
#
# Used by tools/fuzz.R (the command line), tools/memcheck.R (valgrind and
# sanitizer runs) and tests/testthat/test-robustness-fuzz.R (a small in-process subset).

# `args` is a named list with which `fun` returns a value. A function that
# draws random numbers says so with `uses_rng = TRUE`; for the others a call
# must leave .Random.seed as it was, present or absent (the harness removes
# it before every other case). `check`, when given, is a function of a
# call's value that returns a problem (a string) or NULL, for failures
# reported as success; `fun` itself may also raise a condition of class
# "fuzz_problem" for one that only it can see (a file left behind).
# `mutate`, when given, is a function of the arguments that returns
# list(value = <mutated arguments>, what = <log text>): the target's own
# mutations (malformed files, say), used for about half of the steps. With
# `classed = TRUE` every error must be one of the package's classed errors
# and every warning one of its classed warnings.
fuzz_target <- function(name, fun, args, uses_rng = FALSE, check = NULL,
                        mutate = NULL, classed = FALSE) {
  stopifnot(is.character(name), length(name) == 1L, is.function(fun),
            is.list(args), !is.null(names(args)),
            is.null(check) || is.function(check),
            is.null(mutate) || is.function(mutate), is.logical(classed))
  list(name = name, fun = fun, args = args, uses_rng = uses_rng, check = check,
       mutate = mutate, classed = classed)
}

# The directory of this file, as source() saw it (the child process and the
# default target list live beside it).
fuzz_home <- local({
  home <- NA_character_
  for (f in rev(sys.frames())) {
    if (is.character(f$ofile)) {
      home <- dirname(normalizePath(f$ofile))
      break
    }
  }
  home
})
# The routine targets, those of the model file and the register, and the
# register's CSV reader.
fuzz_default_target_files <- function() {
  file.path(fuzz_dir(), c("targets.R", "targets-files.R", "targets-csv.R"))
}
fuzz_dir <- function() {
  if (is.na(fuzz_home)) stop("source() tests/fuzz/fuzz.R to use it")
  fuzz_home
}

# ---------------------------------------------------------------------------
# Describing values and places, for the mutation log and reports.

fuzz_describe <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.environment(x)) return("<environment>")
  if (is.language(x)) return(paste0("<", typeof(x), ">"))
  if (is.function(x)) return("<function>")
  if (is.data.frame(x)) {
    return(sprintf("<data.frame of %d rows: %s>", .row_names_info(x, 2L),
                   paste(sprintf("%s:%s", fuzz_names(x), vapply(x, typeof, "")),
                         collapse = ", ")))
  }
  if (typeof(x) == "list") {
    return(sprintf("<list of %d: %s>", length(x),
                   paste(utils::head(fuzz_names(x), 6L), collapse = ", ")))
  }
  d <- dim(x)
  if (!is.null(d)) {
    return(sprintf("<%s array %s>", typeof(x), paste(d, collapse = " x ")))
  }
  if (is.atomic(x) && length(x) <= 6L) {
    text <- paste(deparse(x, width.cutoff = 200L), collapse = " ")
    if (nchar(text) <= 120L) return(text)
  }
  sprintf("<%s of length %d>", typeof(x), length(x))
}

fuzz_names <- function(x) {
  n <- names(x)
  if (is.null(n)) n <- rep("", length(x))
  n[is.na(n)] <- "<NA>"
  ifelse(nzchar(n), n, sprintf("[[%d]]", seq_along(x)))
}

fuzz_path_text <- function(args, path) {
  text <- "args"
  node <- args
  for (i in path) {
    n <- names(node)
    text <- if (!is.null(n) && !is.na(n[i]) && nzchar(n[i]) &&
                sum(n == n[i], na.rm = TRUE) == 1L &&
                make.names(n[i]) == n[i]) {
      paste0(text, "$", n[i])
    } else {
      sprintf("%s[[%d]]", text, i)
    }
    node <- .subset2(node, i)
  }
  text
}

# ---------------------------------------------------------------------------
# Reaching into nested argument lists without S3 dispatch, so that data
# frames can be made malformed (a short column, a list column, ...).

fuzz_get <- function(x, path) {
  for (i in path) x <- .subset2(x, i)
  x
}

fuzz_set <- function(x, path, value) {
  i <- path[[1L]]
  if (length(path) > 1L) value <- fuzz_set(.subset2(x, i), path[-1L], value)
  cls <- oldClass(x)
  oldClass(x) <- NULL
  x[i] <- list(value)
  oldClass(x) <- cls
  x
}

# A random place in the arguments: an argument, or an element of a list or
# data frame argument, up to three levels down.
fuzz_pick_path <- function(args) {
  path <- integer()
  node <- args
  repeat {
    if (length(node) == 0L) break
    i <- sample.int(length(node), 1L)
    path <- c(path, i)
    node <- .subset2(node, i)
    if (typeof(node) != "list" || length(node) == 0L || length(path) >= 3L ||
        stats::runif(1L) > 0.6) break
  }
  path
}

# ---------------------------------------------------------------------------
# Values of the wrong kind, for any position.

fuzz_junk <- list(
  "NULL" = function() NULL,
  "character" = function() c("1", "2.5"),
  "empty character" = function() character(0),
  "NA character" = function() NA_character_,
  "long string" = function() strrep("x", 1e5),
  "list" = function() list(1, "a", NULL),
  "named list" = function() list(a = 1, b = 2),
  "empty list" = function() list(),
  "nested list" = function() list(list(list(1))),
  "closure" = function() function(x) x,
  "builtin" = function() sum,
  "environment" = function() {
    e <- new.env(parent = emptyenv())
    assign("dm", matrix(1, 2, 2), envir = e)
    assign("DTime", 1, envir = e)
    e
  },
  "empty environment" = function() emptyenv(),
  "complex" = function() c(1 + 2i, NA, 3i),
  "complex scalar" = function() 2 + 0i,
  "raw" = function() as.raw(c(0, 1, 255)),
  "empty raw" = function() raw(0),
  "factor" = function() factor(c("b", "a", NA)),
  "numeric factor" = function() factor(c(3, 1, 2)),
  "logical" = function() c(TRUE, NA, FALSE),
  "TRUE" = function() TRUE,
  "NA" = function() NA,
  "integer" = function() c(1L, NA, 3L),
  "integer sequence" = function() 1:5,
  "empty double" = function() numeric(0),
  "empty integer" = function() integer(0),
  "NA_real_" = function() NA_real_,
  "NaN" = function() NaN,
  "Inf" = function() Inf,
  "-Inf" = function() -Inf,
  "zero" = function() 0,
  "huge double" = function() stats::runif(1e5),
  "huge NA" = function() rep(NA_real_, 1e5),
  # Evaluating either would show: the first is unbound, the second leaves a
  # variable in the global environment.
  "symbol" = function() quote(fuzz_unbound_symbol),
  "call" = function() fuzz_evaluating_call,
  # Code one and two levels down, where a conversion to a data frame that
  # hands the elements to do.call() would run it.
  "list holding a call" = function() list(DTime = fuzz_evaluating_call, Age = 30),
  "nested call" = function() list(DTime = list(fuzz_evaluating_call)),
  "environment with an active binding" = function() {
    e <- new.env(parent = emptyenv())
    makeActiveBinding("dm", function() eval(fuzz_evaluating_call), e)
    makeActiveBinding("DTime", function() eval(fuzz_evaluating_call), e)
    e
  },
  "long integer" = function() seq_len(2e5),
  "expression" = function() expression(1 + 1),
  "pairlist" = function() as.pairlist(list(a = 1, b = 2)),
  "formula" = function() stats::as.formula("y ~ x", env = emptyenv()),
  "character data frame" = function() data.frame(a = c("x", "y")),
  "empty data frame" = function() data.frame(),
  "character matrix" = function() matrix(c("a", "b", "c", "d"), 2),
  "list matrix" = function() matrix(list(1, 2, 3, 4), 2),
  "logical matrix" = function() matrix(c(TRUE, NA, FALSE, TRUE), 2),
  "complex matrix" = function() matrix(1i, 2, 2),
  "3-d array" = function() array(1, c(2, 2, 2)),
  "0 x 0 matrix" = function() matrix(numeric(0), 0, 0),
  "0 x 3 matrix" = function() matrix(numeric(0), 0, 3),
  "classed list" = function() structure(list(1), class = "fuzz_object"),
  "vector classed as a data frame" = function() {
    structure(c(DTime = 0, Age = 30, Calendar = 18, Consc = 1, Consr = 0),
              class = "data.frame")
  },
  "Date" = function() as.Date("2020-02-29"),
  "external pointer" = function() methods::new("externalptr")
)

fuzz_evaluating_call <- quote(assign(".fuzz_evaluated", TRUE, envir = globalenv()))

# A copy of x whose dim attribute claims `dim` (as a corrupted .rds file can
# hold one: `attr<-` refuses to build it, unserialize() does not).
fuzz_lying_dim <- function(x, dim) {
  text <- rawToChar(serialize(matrix(as.double(x), 1L), NULL, ascii = TRUE))
  lines <- strsplit(text, "\n", fixed = TRUE)[[1L]]
  at <- which(lines == "dim")
  lines[at + 3:4] <- as.character(dim)
  unserialize(charToRaw(paste0(paste(lines, collapse = "\n"), "\n")))
}

fuzz_pick_junk <- function() {
  name <- sample(names(fuzz_junk), 1L)
  list(value = fuzz_junk[[name]](), what = paste("replaced by", name))
}

# ---------------------------------------------------------------------------
# Mutations of a value of the right kind.

fuzz_specials <- c(NA, NaN, Inf, -Inf, 0, -1, 0.5, -0.5, 1e308, -1e308,
                   5e-324, 2^31, -2^31, 2^32 + 1, 2^53 + 2, 2^64, 1e15)

fuzz_is_positions <- function(v) {
  is.numeric(v) && is.null(dim(v)) && length(v) >= 1L && length(v) <= 10L &&
    all(is.finite(v)) && all(v == round(v)) && all(v >= 1)
}

fuzz_mutate_numeric <- function(v) {
  n <- length(v)
  op <- sample(c("special", "special", "special", "scale", "empty", "drop",
                 "extend", "huge", "undim", "transpose", "array", "type",
                 "type", "attribute", "lying dim", "long integer"), 1L)
  if (n == 0L && op %in% c("special", "scale", "drop")) op <- "extend"
  switch(op,
    special = {
      value <- sample(fuzz_specials, 1L)
      at <- if (stats::runif(1L) < 0.3) seq_len(n) else sample.int(n, 1L)
      v[at] <- value
      list(value = v, what = sprintf("%d element(s) set to %s", length(at),
                                     format(value)))
    },
    scale = {
      k <- sample(c(-1, 0, 1e300, 1e-300, 1e10, -1e-10), 1L)
      list(value = v * k, what = sprintf("multiplied by %s", format(k)))
    },
    empty = list(value = v[0], what = "emptied"),
    drop = list(value = v[-sample.int(n, 1L)], what = "one element dropped"),
    extend = list(value = c(v, sample(c(NA, 0, 1, 1e6), 1L)),
                  what = "one element added"),
    huge = {
      len <- sample(c(1e4, 1e5), 1L)
      list(value = rep_len(if (n) v else 1, len),
           what = sprintf("recycled to length %d", len))
    },
    "lying dim" = {
      d <- if (length(dim(v)) == 2L) dim(v) else c(n, 1L)
      d[sample.int(2L, 1L)] <- sample(c(2L, 10L, 1000L), 1L) * max(d[1L], 1L)
      list(value = fuzz_lying_dim(if (n) v else 0, d),
           what = sprintf("dim attribute claims %s", paste(d, collapse = " x ")))
    },
    # Stored as integer, so a routine converts a copy before anything else.
    "long integer" = list(value = suppressWarnings(as.integer(rep_len(
      if (n) ifelse(is.finite(v), v, 1) else 1, 2e5))),
      what = "made an integer vector of length 2e5"),
    undim = list(value = as.vector(v), what = "attributes dropped"),
    transpose = list(value = t(v), what = "transposed"),
    array = list(value = array(v, c(n, 1L, 1L)), what = "made a 3-d array"),
    type = {
      to <- sample(c("integer", "logical", "character", "complex", "list",
                     "factor", "raw"), 1L)
      value <- suppressWarnings(switch(to,
        integer = { storage.mode(v) <- "integer"; v },
        logical = { storage.mode(v) <- "logical"; v },
        character = { storage.mode(v) <- "character"; v },
        complex = { storage.mode(v) <- "complex"; v },
        list = as.list(v),
        factor = factor(v),
        raw = as.raw(pmin(pmax(ifelse(is.finite(v), v, 0), 0), 255))))
      list(value = value, what = paste("converted to", to))
    },
    attribute = {
      what <- sample(c("names", "class", "dimnames"), 1L)
      if (what == "names") names(v) <- rep(c("a", "a", NA), length.out = n)
      if (what == "class") class(v) <- "fuzz_object"
      if (what == "dimnames") {
        if (is.matrix(v)) dimnames(v) <- list(NULL, rep("c", ncol(v)))
        else v <- matrix(v, dimnames = list(NULL, "c"))
      }
      list(value = v, what = paste("given", what))
    })
}

# Positions of columns (1-based): 0, negative, fractional, missing, beyond
# the last column of the matrix beside them, too large for an int or a word.
fuzz_mutate_positions <- function(v, ncol) {
  if (is.na(ncol)) ncol <- max(v)
  bad <- c(0, -1, -ncol, 0.5, 0.999, 1.5, ncol + 0.5, ncol + 0.999, ncol + 1,
           ncol + 100, 1e10, 2^31, 2^31 + 1, 2^32 + 1, 2^64 + 1, -2^63, NA,
           NaN, Inf, -Inf, 1 - 1e-12, ncol)
  op <- sample(c("one", "one", "all", "duplicate", "duplicate all", "empty",
                 "long", "reverse", "integer"), 1L)
  switch(op,
    one = {
      value <- sample(bad, 1L)
      v[sample.int(length(v), 1L)] <- value
      list(value = v, what = sprintf("one position set to %s", format(value)))
    },
    all = {
      value <- sample(bad, 1L)
      list(value = value, what = sprintf("positions replaced by %s",
                                         format(value)))
    },
    duplicate = list(value = c(v, v[1L]), what = "first position repeated"),
    "duplicate all" = list(value = c(v, v), what = "positions doubled"),
    empty = list(value = v[0], what = "positions emptied"),
    long = list(value = rep_len(v, 1e5), what = "positions recycled to 1e5"),
    reverse = list(value = rev(v), what = "positions reversed"),
    integer = list(value = suppressWarnings(as.integer(v)),
                   what = "positions made integer"))
}

# Covariances that are not positive definite, not symmetric, not finite.
fuzz_mutate_covariance <- function(m) {
  n <- nrow(m)
  big <- 2 * max(abs(diag(m)), 1, na.rm = TRUE) + 1
  op <- sample(c("indefinite", "zero", "singular", "negative diagonal",
                 "lower junk", "upper junk", "NaN cell", "NA cell",
                 "Inf diagonal", "overflow", "underflow", "not square",
                 "1 x 1", "integer"), 1L)
  i <- sample.int(n, 1L)
  value <- switch(op,
    indefinite = m - diag(big, n),
    zero = m * 0,
    singular = tcrossprod(m[, 1L]),
    "negative diagonal" = { m[i, i] <- -abs(m[i, i]) - 1; m },
    "lower junk" = { m[lower.tri(m)] <- -big * 10; m },
    "upper junk" = { m[upper.tri(m)] <- big * 10; m },
    "NaN cell" = { m[i, sample.int(n, 1L)] <- NaN; m },
    "NA cell" = { m[sample.int(n, 1L), i] <- NA; m },
    "Inf diagonal" = { m[i, i] <- Inf; m },
    overflow = m * 1e308,
    underflow = m * 1e-320,
    "not square" = m[-i, , drop = FALSE],
    "1 x 1" = m[1L, 1L, drop = FALSE],
    # An element beyond the integer range becomes NA, as the type mutation
    # above lets it.
    integer = suppressWarnings({ storage.mode(m) <- "integer"; m }))
  list(value = value, what = paste("covariance made", op))
}

fuzz_mutate_list <- function(l) {
  n <- length(l)
  nm <- names(l)
  op <- sample(c("unname", "drop", "duplicate first", "duplicate last",
                 "rename", "empty name", "NA name", "partial name",
                 "shuffle", "extra", "environment", "pairlist", "truncate",
                 "repeat group"), 1L)
  if (n == 0L) op <- "extra"
  if (is.null(nm) && op %in% c("duplicate first", "duplicate last", "rename",
                               "empty name", "NA name", "partial name")) {
    op <- "unname"
  }
  i <- sample.int(max(n, 1L), 1L)
  junk <- fuzz_pick_junk()$value
  # A group of column positions and the groups named after it ("colsGender",
  # "colsDTimeGender", ...), all repeated: long and still consistent.
  groups <- grep("^cols", nm, value = TRUE)
  terms <- sub("^cols", "", groups)
  # A source names a term that others end with and ends with no other term.
  sources <- groups[vapply(terms, function(term) {
    sum(endsWith(terms, term)) > 1L && sum(endsWith(term, terms)) == 1L
  }, logical(1))]
  if (op == "repeat group" && !length(sources)) op <- "shuffle"
  value <- switch(op,
    "repeat group" = {
      k <- sources[sample.int(length(sources), 1L)]
      times <- sample(c(1e3, 2e5), 1L)
      for (key in groups[endsWith(groups, sub("^cols", "", k))]) {
        l[[key]] <- rep(l[[key]], times)
      }
      l
    },
    unname = unname(l),
    drop = l[-i],
    "duplicate first" = c(stats::setNames(list(junk), nm[i]), l),
    "duplicate last" = c(l, stats::setNames(list(junk), nm[i])),
    rename = { names(l)[i] <- paste0(nm[i], "_"); l },
    "empty name" = { names(l)[i] <- ""; l },
    "NA name" = { names(l)[i] <- NA; l },
    "partial name" = { names(l)[i] <- substr(nm[i], 1L, 4L); l },
    shuffle = l[sample.int(n)],
    extra = c(l, list(extra = junk)),
    environment = if (!is.null(nm) && all(nzchar(nm)) && !anyNA(nm)) {
      list2env(l, parent = emptyenv())
    } else {
      unname(l)
    },
    pairlist = as.pairlist(l),
    truncate = l[seq_len(i - 1L)])
  what <- if (op %in% c("drop", "rename", "empty name", "NA name",
                        "partial name", "duplicate first", "duplicate last")) {
    sprintf("%s of element %s", op, fuzz_names(l)[i])
  } else if (op == "repeat group") {
    sprintf("group %s and its products repeated %d times", k, as.integer(times))
  } else {
    op
  }
  list(value = value, what = what)
}

fuzz_mutate_data_frame <- function(df) {
  rows <- .row_names_info(df, 2L)
  n <- length(df)
  op <- sample(c("character column", "factor column", "list column",
                 "complex column", "logical column", "NA column",
                 "short column", "fewer rows", "no rows", "more rows",
                 "huge", "drop column", "rename column",
                 "duplicate column name", "unname", "plain list", "matrix",
                 "environment", "plain list with a call", "lying dim matrix"),
               1L)
  if (n == 0L) op <- "more rows"
  i <- sample.int(max(n, 1L), 1L)
  col <- if (n) .subset2(df, i) else NULL
  setcol <- function(value) fuzz_set(df, i, value)
  value <- switch(op,
    "character column" = setcol(as.character(col)),
    "factor column" = setcol(factor(col)),
    "list column" = setcol(as.list(col)),
    "complex column" = setcol(as.complex(col)),
    "logical column" = setcol(as.logical(col)),
    "NA column" = setcol(rep(NA_real_, rows)),
    "short column" = setcol(utils::head(col, -1L)),
    "fewer rows" = df[-rows, , drop = FALSE],
    "no rows" = df[0L, , drop = FALSE],
    "more rows" = if (n) df[c(seq_len(rows), 1L), , drop = FALSE] else
      data.frame(DTime = 1),
    huge = df[rep_len(seq_len(rows), 2e4), , drop = FALSE],
    "drop column" = df[-i],
    "rename column" = { names(df)[i] <- tolower(names(df)[i]); df },
    "duplicate column name" = {
      extra <- stats::setNames(list(rep("x", rows)), names(df)[i])
      fuzz_set(structure(c(extra, unclass(df)), class = "data.frame",
                         row.names = .set_row_names(rows)), 1L, rep("x", rows))
    },
    unname = { names(df) <- NULL; df },
    "plain list" = as.list(df),
    "plain list with a call" = {
      l <- as.list(df)
      l[[i]] <- if (stats::runif(1L) < 0.5) list(fuzz_evaluating_call) else
        fuzz_evaluating_call
      l
    },
    "lying dim matrix" = fuzz_lying_dim(
      suppressWarnings(as.numeric(as.matrix(df)))[-1L],
      c(rows, n)),
    matrix = as.matrix(df),
    environment = list2env(stats::setNames(as.list(df), fuzz_names(df)),
                           parent = emptyenv()))
  what <- if (grepl("column", op)) sprintf("%s %s", op, fuzz_names(df)[i]) else op
  list(value = value, what = what)
}

fuzz_mutate_value <- function(v, sibling_ncol = NA) {
  if (is.data.frame(v)) return(fuzz_mutate_data_frame(v))
  if (typeof(v) == "list") return(fuzz_mutate_list(v))
  if (is.numeric(v) || is.logical(v)) {
    ops <- c("numeric", "numeric", "numeric")
    if (fuzz_is_positions(v)) ops <- c(ops, rep("positions", 4L))
    if (is.matrix(v) && nrow(v) == ncol(v) && nrow(v) > 0L) {
      ops <- c(ops, rep("covariance", 4L))
    }
    return(switch(sample(c(ops, "junk"), 1L),
      numeric = fuzz_mutate_numeric(v),
      positions = fuzz_mutate_positions(v, sibling_ncol),
      covariance = fuzz_mutate_covariance(v),
      junk = fuzz_pick_junk()))
  }
  fuzz_pick_junk()
}

# Whole argument lists: missing, extra, unnamed, swapped, duplicated.
fuzz_mutate_arguments <- function(args) {
  n <- length(args)
  op <- sample(c("missing", "missing", "none", "extra named", "extra unnamed",
                 "unnamed", "swap", "duplicate name", "NULL"), 1L)
  if (n == 0L) op <- "extra unnamed"
  i <- sample.int(max(n, 1L), 1L)
  j <- sample.int(max(n, 1L), 1L)
  value <- switch(op,
    missing = args[-i],
    none = list(),
    "extra named" = c(args, list(extra = 1)),
    "extra unnamed" = c(args, list(1)),
    unnamed = unname(args),
    swap = { args[c(i, j)] <- args[c(j, i)]; args },
    "duplicate name" = c(args, args[i]),
    "NULL" = { args[i] <- list(NULL); args })
  what <- switch(op,
    missing = sprintf("argument %s missing", fuzz_names(args)[i]),
    swap = sprintf("values of %s and %s swapped", fuzz_names(args)[i],
                   fuzz_names(args)[j]),
    "duplicate name" = sprintf("argument %s given twice", fuzz_names(args)[i]),
    "NULL" = sprintf("argument %s set to NULL", fuzz_names(args)[i]),
    op)
  list(value = value, what = what)
}

# ---------------------------------------------------------------------------
# Cases.

fuzz_case_seed <- function(seed, name, index) {
  code <- utf8ToInt(name)
  h <- sum(code * seq_along(code)) %% 100003
  as.integer((as.numeric(seed) * 1000003 + h * 7919 + index) %% 2147483647)
}

# Case `index` of `target`: its arguments with one to three mutations, and a
# log line per mutation. Leaves the RNG seeded for the case.
fuzz_case <- function(target, index, seed) {
  args <- target$args
  set.seed(fuzz_case_seed(seed, target$name, index))
  if (index == 0L) return(list(args = args, log = "valid arguments"))
  log <- character()
  for (k in seq_len(sample(1:3, 1L, prob = c(0.65, 0.25, 0.10)))) {
    # Only targets with mutations of their own draw for this, so that the
    # cases of the others stay as they were.
    if (!is.null(target$mutate) && stats::runif(1L) < 0.5) {
      # An own mutation that does not apply to arguments already mangled
      # by another leaves them as they are.
      m <- tryCatch(target$mutate(args), error = function(e) {
        list(value = args, what = paste("did not apply:", conditionMessage(e)))
      })
      args <- m$value
      log <- c(log, paste("own:", m$what))
      next
    }
    kind <- sample(c("junk", "mutate", "arguments"), 1L,
                   prob = c(0.2, 0.7, 0.1))
    if (length(args) == 0L) kind <- "arguments"
    if (kind == "arguments") {
      m <- fuzz_mutate_arguments(args)
      args <- m$value
      log <- c(log, paste("arguments:", m$what))
      next
    }
    path <- fuzz_pick_path(args)
    node <- fuzz_get(args, path)
    parent <- fuzz_get(args, path[-length(path)])
    m <- if (kind == "junk") {
      fuzz_pick_junk()
    } else {
      mats <- Filter(is.matrix, if (typeof(parent) == "list") parent else list())
      # A mutation that does not apply to this odd value gives way to junk.
      tryCatch(fuzz_mutate_value(node, if (length(mats)) ncol(mats[[1L]]) else NA),
               error = function(e) fuzz_pick_junk())
    }
    log <- c(log, sprintf("%s: %s -> %s", fuzz_path_text(args, path), m$what,
                          fuzz_describe(m$value)))
    args <- fuzz_set(args, path, m$value)
  }
  list(args = args, log = log)
}

# ---------------------------------------------------------------------------
# One checked call.

# Deep copy in which environments, functions and external pointers in lists
# stay the same objects (their identity is what identical() compares).
fuzz_snapshot <- function(x) {
  if (is.environment(x) || is.function(x) ||
      typeof(x) %in% c("externalptr", "weakref", "symbol")) return(x)
  if (typeof(x) == "list") {
    y <- lapply(seq_along(x), function(i) fuzz_snapshot(.subset2(x, i)))
    a <- attributes(x)
    if (!is.null(a)) attributes(y) <- unserialize(serialize(a, NULL))
    return(y)
  }
  if (typeof(x) == "pairlist") {
    # Element by element, like a list, so that environments in it stay the
    # same objects; serialize() would copy them.
    elements <- lapply(seq_along(x), function(i) fuzz_snapshot(.subset2(x, i)))
    y <- as.pairlist(elements)
    a <- attributes(x)
    if (!is.null(a)) attributes(y) <- unserialize(serialize(a, NULL))
    return(y)
  }
  unserialize(serialize(x, NULL))
}

# The contents of the environments among the arguments (one level deep);
# an active binding is recorded as such, never run.
fuzz_env_contents <- function(x) {
  found <- list()
  walk <- function(v) {
    if (is.environment(v)) {
      names <- sort(ls(v, all.names = TRUE))
      found[[length(found) + 1L]] <<- lapply(stats::setNames(names, names),
        function(name) {
          if (bindingIsActive(name, v)) return("<active binding>")
          fuzz_snapshot(get(name, envir = v, inherits = FALSE))
        })
    } else if (typeof(v) %in% c("list", "pairlist")) {
      for (i in seq_along(v)) walk(v[[i]])
    }
  }
  walk(x)
  found
}

# Memory that a failed call may keep (Vcells of 8 bytes): a conversion that
# outlives an error would show here.
fuzz_kept_limit <- 2^16

fuzz_used_cells <- function() sum(gc()[, "used"] * c(7, 1))

# What a call that fails for want of memory keeps: the same call once more,
# between two counts of the memory in use.
fuzz_kept_by_failure <- function(fun, args) {
  used <- fuzz_used_cells()
  try(suppressWarnings(do.call(fun, args, quote = TRUE)), silent = TRUE)
  fuzz_used_cells() - used
}

# Seconds beyond which a call counts as too slow (quadratic work on long
# inputs); not checked under memory checkers, which slow everything down.
fuzz_slow_limit <- function() {
  if (nzchar(Sys.getenv("ZK_MEMCHECK"))) return(Inf)
  as.numeric(Sys.getenv("ZK_FUZZ_SLOW", "20"))
}

# R's own errors about the call itself (an argument missing or unused),
# which come before the function's code runs.
fuzz_call_error <- function(e) {
  grepl(paste0("^(unused arguments? |argument \"[^\"]*\" is missing, with ",
               "no default|formal argument \"[^\"]*\" matched by multiple ",
               "actual arguments|argument [0-9]+ matches multiple formal ",
               "arguments)"), conditionMessage(e))
}

# The state of the session outside the global environment that a call
# must leave as it was.
fuzz_session_state <- function() {
  # future and progressr set options of their own at first use.
  own <- options()
  own <- own[!grepl("^(future|progressr|globals|parallelly)\\.", names(own))]
  list(options = own, environment = Sys.getenv(), wd = getwd(),
       connections = getAllConnections(),
       sinks = sink.number())
}

fuzz_check_call <- function(fun, args, uses_rng = FALSE, check = NULL,
                            drop_seed = FALSE, classed = FALSE) {
  before <- fuzz_snapshot(args)
  envs_before <- fuzz_env_contents(args)
  if (drop_seed) suppressWarnings(rm(".Random.seed", envir = globalenv()))
  seed_before <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  globals_before <- ls(globalenv(), all.names = TRUE)
  state_before <- fuzz_session_state()
  warnings <- character()
  unclassed <- character()
  start <- proc.time()[["elapsed"]]
  outcome <- withCallingHandlers(
    tryCatch({
      value <- do.call(fun, args, quote = TRUE)
      list(status = "value", message = fuzz_describe(value),
           problem = if (!is.null(check)) check(value))
    }, fuzz_problem = function(p) {
      list(status = "error", message = conditionMessage(p),
           problem = conditionMessage(p))
    }, error = function(e) {
      list(status = "error", message = conditionMessage(e),
           problem = if (classed && !inherits(e, "zentrovaKit_error") &&
                         !fuzz_call_error(e)) {
             paste0("an error that is not the package's own (",
                    class(e)[1], ")")
           })
    }),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      if (classed && !inherits(w, "zentrovaKit_warning")) {
        unclassed <<- c(unclassed, conditionMessage(w))
      }
      invokeRestart("muffleWarning")
    })
  elapsed <- proc.time()[["elapsed"]] - start
  problems <- as.character(outcome$problem)
  if (length(unclassed)) {
    problems <- c(problems, paste0("a warning that is not the package's own: ",
                                   unclassed[1]))
  }
  state_after <- fuzz_session_state()
  for (part in names(state_before)) {
    if (!identical(state_after[[part]], state_before[[part]])) {
      problems <- c(problems, paste("the call changed the session's", part))
    }
  }
  msg <- outcome$message
  if (outcome$status == "error" && grepl("cannot allocate", msg)) {
    kept <- fuzz_kept_by_failure(fun, args)
    if (kept > fuzz_kept_limit) {
      problems <- c(problems, sprintf("the failed call kept %.1f MB",
                                      kept * 8 / 2^20))
    }
  }
  if (elapsed > fuzz_slow_limit()) {
    problems <- c(problems, sprintf("the call took %.1f s", elapsed))
  }
  if (outcome$status == "error" &&
      !(is.character(msg) && length(msg) == 1L && !is.na(msg) &&
        nzchar(trimws(msg)))) {
    problems <- c(problems, "error without a message")
  }
  # A closure inside a pairlist is copied with its environment, which
  # identical() would compare by address.
  if (!identical(args, before, ignore.environment = TRUE)) {
    changed <- which(!vapply(seq_along(args), function(i) {
      identical(.subset2(args, i), .subset2(before, i), ignore.environment = TRUE)
    }, logical(1)))
    problems <- c(problems, paste("argument changed:",
                                  paste(fuzz_names(args)[changed], collapse = ", ")))
  }
  if (!identical(fuzz_env_contents(args), envs_before)) {
    problems <- c(problems, "an environment argument changed")
  }
  globals_after <- setdiff(ls(globalenv(), all.names = TRUE), ".Random.seed")
  globals_before <- setdiff(globals_before, ".Random.seed")
  seed_after <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (!uses_rng && !identical(seed_after, seed_before)) {
    problems <- c(problems, "the call changed .Random.seed")
  }
  if (!identical(globals_after, globals_before)) {
    problems <- c(problems, paste(
      "the global environment changed:",
      paste(c(setdiff(globals_after, globals_before),
              sprintf("-%s", setdiff(globals_before, globals_after))),
            collapse = ", ")))
  }
  list(status = outcome$status, message = msg, warnings = warnings,
       elapsed = elapsed, problems = problems)
}

# Every other case runs without a .Random.seed, so that a call that creates
# one shows as well as one that changes it.
fuzz_drops_seed <- function(index) index %% 2L == 1L

# ---------------------------------------------------------------------------
# Running cases.

fuzz_load_targets <- function(files = fuzz_default_target_files()) {
  env <- new.env(parent = globalenv())
  assign("fuzz_target", fuzz_target, envir = env)
  for (f in files) sys.source(f, envir = env)
  targets <- env$fuzz_targets()
  stats::setNames(targets, vapply(targets, `[[`, "", "name"))
}

# Case i of target, checked; case 0, the valid arguments, must give a value.
fuzz_run_case <- function(target, i, case) {
  r <- fuzz_check_call(target$fun, case$args, target$uses_rng, target$check,
                       fuzz_drops_seed(i), isTRUE(target$classed))
  if (i == 0L && r$status != "value") {
    r$problems <- c(r$problems, paste("the valid arguments gave an error:",
                                      r$message))
  }
  r
}

# In this process: for memory checkers and the quick test subset. Returns one
# row per call.
fuzz_in_process <- function(targets, calls, seed = 1L, indices = 0:calls) {
  rows <- list()
  for (target in targets) {
    for (i in indices) {
      case <- fuzz_case(target, i, seed)
      r <- fuzz_run_case(target, i, case)
      rows[[length(rows) + 1L]] <- data.frame(
        target = target$name, index = i, status = r$status,
        message = fuzz_clean(r$message), warnings = length(r$warnings),
        problem = fuzz_clean(paste(r$problems, collapse = "; ")),
        log = fuzz_clean(paste(case$log, collapse = "; ")),
        elapsed = r$elapsed, stringsAsFactors = FALSE)
    }
  }
  do.call(rbind, rows)
}

fuzz_clean <- function(x, width = 300L) {
  x <- gsub("[\t\r\n]+", " ", paste(x, collapse = " "))
  if (nchar(x) > width) x <- paste0(substr(x, 1L, width), "...")
  x
}

# The child process: runs job$indices of target job$target, writes one
# result line per finished call, and sends everything the calls print to a
# log in which a marker opens each case.
fuzz_child <- function(job) {
  suppressPackageStartupMessages(library(zentrovaKit))
  targets <- fuzz_load_targets(job$target_files)
  if (identical(job$mode, "list")) {
    writeLines(names(targets), job$results)
    return(invisible())
  }
  target <- targets[[job$target]]
  if (identical(job$mode, "dump")) {
    case <- fuzz_case(target, job$indices[[1L]], job$seed)
    saveRDS(list(target = target$name, index = job$indices[[1L]],
                 seed = job$seed, log = case$log, args = case$args),
            job$results)
    return(invisible())
  }
  results <- file(job$results, open = "a")
  log <- file(job$log, open = "a")
  sink(log)
  sink(log, type = "message")
  on.exit({
    sink(type = "message")
    sink()
    close(log)
    close(results)
  })
  for (i in job$indices) {
    cat(sprintf("## case %d\n", i), file = log)
    case <- fuzz_case(target, i, job$seed)
    cat(paste0("##   ", case$log, "\n"), sep = "", file = log)
    flush(log)
    r <- fuzz_run_case(target, i, case)
    writeLines(paste(i, r$status, sprintf("%.4f", r$elapsed),
                     length(r$warnings),
                     fuzz_clean(paste(r$problems, collapse = "; ")),
                     fuzz_clean(r$message), sep = "\t"), results)
    flush(results)
    flush(log)
  }
  invisible()
}

fuzz_rscript <- function() file.path(R.home("bin"), "Rscript")

# Runs the child on a job; returns its exit status.
fuzz_spawn <- function(job, dir, timeout, memory_mb) {
  job$lib <- file.path(fuzz_dir(), "fuzz.R")
  job_file <- tempfile("job", tmpdir = dir, fileext = ".rds")
  saveRDS(job, job_file)
  child <- file.path(fuzz_dir(), "child.R")
  command <- paste("exec", shQuote(fuzz_rscript()), "--no-echo --no-restore",
                   shQuote(child), shQuote(job_file))
  # Bounding the address space turns a runaway allocation into an R error;
  # the sanitizers reserve terabytes of it, so they go without.
  if (!is.na(memory_mb) && !grepl("san", Sys.getenv("LD_PRELOAD"))) {
    command <- sprintf("ulimit -v %d; %s", as.integer(memory_mb * 1024), command)
  }
  # A crashed child leaves its session directory behind: keep it in ours.
  command <- sprintf("TMPDIR=%s; export TMPDIR; %s", shQuote(dir), command)
  status <- suppressWarnings(system2("sh", c("-c", shQuote(command)),
                                     stdout = job$stdout, stderr = job$stderr,
                                     timeout = timeout))
  unlink(job_file)
  status
}

fuzz_read_results <- function(file) {
  empty <- data.frame(index = integer(), status = character(),
                      elapsed = numeric(), warnings = integer(),
                      problem = character(), message = character(),
                      stringsAsFactors = FALSE)
  if (!file.exists(file) || file.size(file) == 0) return(empty)
  lines <- readLines(file, warn = FALSE)
  parts <- strsplit(lines, "\t", fixed = TRUE)
  parts <- parts[lengths(parts) >= 5L]
  if (!length(parts)) return(empty)
  field <- function(k) vapply(parts, function(p) if (length(p) >= k) p[[k]] else "", "")
  data.frame(index = as.integer(field(1L)), status = field(2L),
             elapsed = as.numeric(field(3L)), warnings = as.integer(field(4L)),
             problem = field(5L), message = field(6L),
             stringsAsFactors = FALSE)
}

# The log split by case: for each case, the mutation lines and whatever the
# call printed.
fuzz_read_log <- function(file) {
  if (!file.exists(file)) return(list())
  lines <- readLines(file, warn = FALSE)
  starts <- grep("^## case [0-9]+$", lines)
  out <- list()
  for (k in seq_along(starts)) {
    end <- if (k < length(starts)) starts[k + 1L] - 1L else length(lines)
    body <- lines[seq.int(starts[k] + 1L, length.out = end - starts[k])]
    index <- sub("^## case ", "", lines[starts[k]])
    out[[index]] <- list(log = sub("^##   ", "", grep("^##   ", body, value = TRUE)),
                         printed = grep("^##   ", body, value = TRUE, invert = TRUE))
  }
  out
}

# Runs one chunk of one target's cases, starting a new child after each
# crash with the cases the crashed child had not finished.
fuzz_run_chunk <- function(chunk, seed, target_files, dir, timeout, memory_mb) {
  remaining <- chunk$indices
  results <- NULL
  crashes <- list()
  printed <- list()
  while (length(remaining)) {
    stem <- tempfile(sprintf("%s-", make.names(chunk$target)), tmpdir = dir)
    job <- list(mode = "run", target = chunk$target, indices = remaining,
                 seed = seed, target_files = target_files,
                 results = paste0(stem, ".tsv"), log = paste0(stem, ".log"),
                 stdout = paste0(stem, ".out"), stderr = paste0(stem, ".err"))
    status <- fuzz_spawn(job, dir, timeout, memory_mb)
    done <- fuzz_read_results(job$results)
    cases <- fuzz_read_log(job$log)
    unfinished <- setdiff(remaining, done$index)
    for (index in names(cases)) {
      # What a crashed case printed goes into its crash report.
      if (length(cases[[index]]$printed) &&
          !identical(as.integer(index), unfinished[1L])) {
        printed[[length(printed) + 1L]] <- list(
          target = chunk$target, index = as.integer(index),
          lines = cases[[index]]$printed)
      }
    }
    results <- rbind(results, done)
    remaining <- setdiff(remaining, done$index)
    if (length(remaining)) {
      culprit <- remaining[[1L]]
      err <- if (file.exists(job$stderr)) readLines(job$stderr, warn = FALSE) else character()
      crashes[[length(crashes) + 1L]] <- list(
        target = chunk$target, index = culprit, status = status,
        log = cases[[as.character(culprit)]]$log,
        output = utils::tail(c(cases[[as.character(culprit)]]$printed, err), 40L))
      remaining <- remaining[-1L]
      if (length(crashes) >= 10L) {
        # A target that keeps crashing: report what is known and stop it.
        remaining <- integer()
      }
    }
    unlink(unlist(job[c("results", "log", "stdout", "stderr")]))
  }
  list(target = chunk$target, results = results, crashes = crashes,
       printed = printed)
}

# Saves the arguments of a case to an .rds file, from a child process, so
# that the parent never has to load the package.
fuzz_dump <- function(target, index, seed, target_files, file) {
  job <- list(mode = "dump", target = target, indices = index, seed = seed,
               target_files = target_files, results = file,
               stdout = tempfile(), stderr = tempfile())
  fuzz_spawn(job, tempdir(), 120, NA)
  unlink(c(job$stdout, job$stderr))
  file.exists(file)
}

fuzz_list_targets <- function(target_files, dir) {
  job <- list(mode = "list", target_files = target_files,
               results = tempfile("targets", tmpdir = dir),
               stdout = tempfile(tmpdir = dir), stderr = tempfile(tmpdir = dir))
  status <- fuzz_spawn(job, dir, 120, NA)
  if (status != 0L || !file.exists(job$results)) {
    stop("could not list the fuzz targets: ",
         paste(readLines(job$stderr, warn = FALSE), collapse = "\n"))
  }
  names <- readLines(job$results)
  unlink(unlist(job[c("results", "stdout", "stderr")]))
  names
}

# The whole run: `calls` malformed calls per target (plus case 0), in chunks
# of `batch` cases per child, `jobs` children at a time. Returns a list with
# the per-call results, the crashes and the calls that printed.
fuzz_run <- function(calls = 500L, seed = 1L, jobs = 2L, batch = 250L,
                     targets = NULL, target_files = fuzz_default_target_files(),
                     timeout = 600, memory_mb = 4096, dump_dir = NULL) {
  dir <- tempfile("fuzz")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  target_files <- normalizePath(target_files)
  all_targets <- fuzz_list_targets(target_files, dir)
  if (is.null(targets)) targets <- all_targets
  unknown <- setdiff(targets, all_targets)
  if (length(unknown)) stop("no such fuzz target: ", paste(unknown, collapse = ", "))
  chunks <- list()
  for (name in targets) {
    indices <- 0:calls
    for (part in split(indices, ceiling(seq_along(indices) / batch))) {
      chunks[[length(chunks) + 1L]] <- list(target = name, indices = part)
    }
  }
  # Cases of the first target run first, so order the chunks round-robin
  # to keep every child busy with a mix.
  order <- order(ave(seq_along(chunks), vapply(chunks, `[[`, "", "target"),
                     FUN = seq_along))
  chunks <- chunks[order]
  started <- proc.time()[["elapsed"]]
  run <- function(chunk) {
    fuzz_run_chunk(chunk, seed, target_files, dir, timeout, memory_mb)
  }
  out <- if (jobs > 1L) {
    parallel::mclapply(chunks, run, mc.cores = jobs, mc.preschedule = FALSE)
  } else {
    lapply(chunks, run)
  }
  broken <- vapply(out, inherits, logical(1), "try-error")
  if (any(broken)) stop("a fuzz worker failed: ", paste(out[broken], collapse = "\n"))
  results <- do.call(rbind, lapply(out, function(o) {
    if (is.null(o$results) || !nrow(o$results)) return(NULL)
    cbind(target = o$target, o$results, stringsAsFactors = FALSE)
  }))
  crashes <- do.call(c, lapply(out, `[[`, "crashes"))
  printed <- do.call(c, lapply(out, `[[`, "printed"))
  if (!is.null(dump_dir) && (length(crashes) || any(nzchar(results$problem)))) {
    dir.create(dump_dir, showWarnings = FALSE, recursive = TRUE)
    bad <- rbind(
      data.frame(target = vapply(crashes, `[[`, "", "target"),
                 index = vapply(crashes, `[[`, 0L, "index"),
                 stringsAsFactors = FALSE),
      results[nzchar(results$problem), c("target", "index")])
    for (k in seq_len(min(nrow(bad), 20L))) {
      file <- file.path(dump_dir, sprintf("%s-%d.rds", make.names(bad$target[k]),
                                          bad$index[k]))
      fuzz_dump(bad$target[k], bad$index[k], seed, target_files, file)
    }
  }
  list(results = results, crashes = crashes, printed = printed,
       targets = targets, calls = calls, seed = seed, jobs = jobs,
       seconds = proc.time()[["elapsed"]] - started)
}

# A table of calls per target and the verdict; returns TRUE when all passed.
fuzz_report <- function(run, messages = FALSE, replay = "Rscript tools/fuzz.R") {
  r <- run$results
  crash_targets <- vapply(run$crashes, `[[`, "", "target")
  printed_keys <- vapply(run$printed, function(p) paste(p$target, p$index), "")
  rows <- lapply(run$targets, function(name) {
    x <- r[r$target == name, , drop = FALSE]
    data.frame(target = name, calls = nrow(x) + sum(crash_targets == name),
               values = sum(x$status == "value"),
               errors = sum(x$status == "error"),
               warned = sum(x$warnings > 0L),
               failed = sum(nzchar(x$problem)) +
                 sum(startsWith(printed_keys, paste0(name, " "))),
               crashed = sum(crash_targets == name),
               slowest_s = if (nrow(x)) max(x$elapsed) else NA_real_,
               stringsAsFactors = FALSE)
  })
  table <- do.call(rbind, rows)
  total <- data.frame(target = "total", calls = sum(table$calls),
                      values = sum(table$values), errors = sum(table$errors),
                      warned = sum(table$warned), failed = sum(table$failed),
                      crashed = sum(table$crashed),
                      slowest_s = max(table$slowest_s, na.rm = TRUE))
  cat(sprintf("fuzz: seed %d, %d malformed calls per target plus the valid one, %d jobs\n",
              run$seed, run$calls, run$jobs))
  all <- rbind(table, total)
  width <- max(nchar(all$target))
  cat(sprintf("%-*s %6s %6s %6s %6s %6s %7s %9s\n", width, "target", "calls",
              "values", "errors", "warned", "failed", "crashed", "slowest_s"))
  cat(sprintf("%-*s %6d %6d %6d %6d %6d %7d %9.3f\n", width, all$target,
              all$calls, all$values, all$errors, all$warned, all$failed,
              all$crashed, all$slowest_s), sep = "")
  slow <- utils::head(r[order(-r$elapsed), , drop = FALSE], 3L)
  cat(sprintf("slowest: %s\n", paste(sprintf("%s case %d (%.2f s)", slow$target,
                                             slow$index, slow$elapsed),
                                     collapse = ", ")))
  replay_hint <- function(target, index) {
    sprintf("    replay: %s --replay %s:%d --seed %d", replay, target, index, run$seed)
  }
  for (crash in run$crashes) {
    cat(sprintf("\nCRASH: %s case %d (exit status %s)\n", crash$target,
                crash$index, format(crash$status)))
    cat(paste0("    ", crash$log, "\n"), sep = "")
    cat(paste0("    | ", substr(crash$output, 1L, 160L), "\n"), sep = "")
    cat(replay_hint(crash$target, crash$index), "\n")
  }
  bad <- r[nzchar(r$problem), , drop = FALSE]
  for (k in seq_len(nrow(bad))) {
    cat(sprintf("\nFAILED: %s case %d: %s (%s: %s)\n", bad$target[k],
                bad$index[k], bad$problem[k], bad$status[k], bad$message[k]))
    cat(replay_hint(bad$target[k], bad$index[k]), "\n")
  }
  for (p in run$printed) {
    cat(sprintf("\nFAILED: %s case %d printed:\n", p$target, p$index))
    cat(paste0("    | ", substr(utils::head(p$lines, 10L), 1L, 160L), "\n"), sep = "")
    cat(replay_hint(p$target, p$index), "\n")
  }
  if (messages) {
    cat("\nError messages, by count:\n")
    err <- r[r$status == "error", , drop = FALSE]
    # Numbers vary from call to call; count the shapes of the messages.
    shape <- gsub("[0-9]+(\\.[0-9]+)?(e[-+]?[0-9]+)?", "#", err$message)
    counts <- sort(table(shape), decreasing = TRUE)
    cat(sprintf("%6d  %s\n", as.integer(counts), names(counts)), sep = "")
  }
  passed <- total$failed == 0L && total$crashed == 0L
  cat(sprintf("fuzz: %d calls, %d failed, %d crashed, %.0f s\n", total$calls,
              total$failed, total$crashed, run$seconds))
  passed
}

# Case `index` of `target` in this process, for a debugger or valgrind:
#   R -d valgrind --vanilla -f tools/fuzz.R --args --replay PostW:12
fuzz_replay <- function(name, index, seed = 1L,
                        target_files = fuzz_default_target_files()) {
  suppressPackageStartupMessages(library(zentrovaKit))
  target <- fuzz_load_targets(target_files)[[name]]
  if (is.null(target)) stop("no such fuzz target: ", name)
  case <- fuzz_case(target, index, seed)
  cat(sprintf("%s case %d, seed %d:\n", name, index, seed))
  cat(paste0("  ", case$log, "\n"), sep = "")
  r <- fuzz_check_call(target$fun, case$args, target$uses_rng,
                       target$check, fuzz_drops_seed(index),
                       isTRUE(target$classed))
  cat(sprintf("%s: %s\n", r$status, r$message))
  if (length(r$warnings)) cat(paste0("warning: ", r$warnings, "\n"), sep = "")
  if (length(r$problems)) cat(paste0("PROBLEM: ", r$problems, "\n"), sep = "")
  invisible(list(case = case, result = r))
}
