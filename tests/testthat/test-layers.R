# The layers of R/: a file may use only what its own layer or a lower one
# defines, so the package reads from the bottom up and has no circles.
#
# The prefix of a file's name says its layer. To add a layer, add its prefix
# and rank here; files of rank 0 (the package documentation, the data sets)
# define no code that others build on.
layer_ranks <- c(
  shared = 1,   # conditions, argument checks, native constants
  model = 2,    # infection_model, model file, parameter draws
  person = 3,   # subject, plausibility, routines, native failure, limits
  estimate = 4, # infection_time() and its methods and plot
  batch = 5,    # the worker, the rows
  register = 6, # register intake, rules, design
  store = 7,    # estimates on disk or in a database
  front = 8,    # infection_times(), estimate_infections(), cohort answers
  fit = 9,      # fitting models
  app = 10      # the Shiny app and the command-line entry
)
layer_zero <- c("zentrovaKit-package.R", "data.R")

source_dir <- function() {
  dir <- test_path("..", "..", "R")
  if (!dir.exists(dir)) skip("the package sources (R/) are not at hand")
  dir
}

file_rank <- function(file) {
  if (file %in% layer_zero) return(0)
  prefix <- sub("-.*$", "", file)
  if (!grepl("-", file) || !(prefix %in% names(layer_ranks))) return(NA)
  layer_ranks[[prefix]]
}

# Every top-level definition of the package: its name, file, and the names
# it uses that are not its own locals.
package_definitions <- function(dir) {
  files <- list.files(dir, "\\.R$")
  defs <- list()
  for (file in files) {
    exprs <- parse(file.path(dir, file), keep.source = FALSE)
    for (e in exprs) {
      if (!is.call(e) || !(as.character(e[[1]]) %in% c("<-", "="))) next
      name <- as.character(e[[2]])
      value <- e[[3]]
      uses <- if (is.call(value) && identical(value[[1]], as.name("function"))) {
        f <- eval(value, baseenv())
        g <- codetools::findGlobals(f, merge = FALSE)
        c(g$functions, g$variables)
      } else {
        all.names(value)
      }
      defs[[length(defs) + 1]] <- list(name = name, file = file,
                                       uses = unique(uses))
    }
  }
  defs
}

test_that("every file of R/ belongs to a layer", {
  dir <- source_dir()
  files <- list.files(dir, "\\.R$")
  ranks <- vapply(files, file_rank, numeric(1))
  expect(!anyNA(ranks), paste0(
    "files without a layer prefix (", toString(names(layer_ranks)),
    "): ", toString(files[is.na(ranks)])))
})

test_that("no file of R/ uses what a higher layer defines", {
  skip_if_not_installed("codetools")
  dir <- source_dir()
  defs <- package_definitions(dir)
  home <- vapply(defs, `[[`, "", "file")
  names(home) <- vapply(defs, `[[`, "", "name")
  twice <- unique(names(home)[duplicated(names(home))])
  expect(length(twice) == 0, paste0("defined in more than one place: ",
                                    toString(twice)))
  upward <- character(0)
  for (d in defs) {
    rank <- file_rank(d$file)
    if (is.na(rank) || rank == 0) next
    for (callee in intersect(d$uses, names(home))) {
      callee_rank <- file_rank(home[[callee]])
      if (!is.na(callee_rank) && callee_rank > rank) {
        upward <- c(upward, sprintf("%s: %s() uses %s() of %s",
                                    d$file, d$name, callee, home[[callee]]))
      }
    }
  }
  expect(length(upward) == 0, paste0(
    "calls up the layers (", length(upward), "):\n",
    paste(upward, collapse = "\n")))
})

# Pairs of files of one layer that still call each other, each to be
# untangled by moving the shared helper down or into one of the two; no
# new pair may join them.
pending_pairs <- c(
  "fit-marker-model.R <-> fit-variance-boundary.R",
  "register-mapping.R <-> register-read.R",
  "register-mapping.R <-> register-values.R",
  "store-estimates.R <-> store-run.R")

test_that("no two files of R/ call each other", {
  skip_if_not_installed("codetools")
  dir <- source_dir()
  defs <- package_definitions(dir)
  home <- vapply(defs, `[[`, "", "file")
  names(home) <- vapply(defs, `[[`, "", "name")
  calls <- character(0)
  for (d in defs) {
    to <- unique(unname(home[intersect(d$uses, names(home))]))
    to <- to[to != d$file]
    calls <- c(calls, paste(d$file, to, sep = " -> "))
  }
  calls <- unique(calls)
  from <- sub(" -> .*$", "", calls)
  to <- sub("^.* -> ", "", calls)
  both <- paste(to, from, sep = " -> ") %in% calls & from < to
  pairs <- paste(from[both], to[both], sep = " <-> ")
  examples <- vapply(which(both), function(k) {
    one <- function(a, b) {
      for (d in defs) {
        if (d$file != a) next
        hit <- intersect(d$uses, names(home)[home == b])
        if (length(hit) > 0) return(sprintf("%s() uses %s()", d$name, hit[1]))
      }
      ""
    }
    paste0(one(from[k], to[k]), "; ", one(to[k], from[k]))
  }, "")
  new <- !(pairs %in% pending_pairs)
  expect(!any(new), paste0(
    "files that call each other (", sum(new), "):\n",
    paste(pairs[new], examples[new], sep = ": ", collapse = "\n")))
})

test_that("every .Call of R/ is made in shared-native.R, the native boundary", {
  dir <- source_dir()
  outside <- character(0)
  for (file in setdiff(list.files(dir, "\\.R$"), "shared-native.R")) {
    names <- all.names(parse(file.path(dir, file), keep.source = FALSE))
    if (any(names == ".Call" | startsWith(names, "_zentrovaKit_"))) {
      outside <- c(outside, file)
    }
  }
  expect(length(outside) == 0, paste0(
    "files that call native routines themselves: ", toString(outside)))
})
