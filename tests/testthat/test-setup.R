# The set-up (tools/setup.sh, tools/install_deps.R): what it decides to
# install from DESCRIPTION, installing from a repository and upgrading, and
# the one-line "setup:" message each missing prerequisite ends with. The
# scripts live in the source tree only, so these tests skip on an installed
# copy of the tests (R CMD check).

tools_dir <- normalizePath(test_path("..", "..", "tools"), mustWork = FALSE)

skip_without_setup <- function() {
  skip_if_not(file.exists(file.path(tools_dir, "install_deps.R")),
              "the set-up scripts are in the source tree only")
  skip_on_os("windows")
  # Child processes only: nothing here for a memory checker to see.
  skip_if(nzchar(Sys.getenv("ZK_MEMCHECK")))
}

# A folder for one test; the test removes it with on.exit().
scratch <- function() {
  dir <- tempfile("zk-setup-")
  dir.create(dir)
  dir
}

# A folder of programs that refuse to run, put first on PATH, so that no
# test reaches this machine's package manager.
refusing_bin <- function(dir) {
  bin <- file.path(dir, "refusing-bin")
  dir.create(bin, showWarnings = FALSE)
  for (p in c("apt-get", "apt-cache", "sudo")) {
    writeLines(c("#!/bin/sh", "exit 100"), file.path(bin, p))
    Sys.chmod(file.path(bin, p), "755")
  }
  bin
}

write_desc <- function(dir, ...) {
  fields <- c(Package = "zkSetupProbe", Version = "0.0.1", ...)
  path <- file.path(dir, "DESCRIPTION")
  write.dcf(as.data.frame(as.list(fields), check.names = FALSE), path)
  path
}

# Rscript tools/install_deps.R ARGS with the variables of `env` set; the
# output lines (stdout and stderr together) and the exit status.
run_deps <- function(dir, args, env = character()) {
  env <- c(PATH = paste0(refusing_bin(dir), ":", Sys.getenv("PATH")),
           ZK_SETUP_NCPUS = "1",
           env)
  out <- suppressWarnings(system2(
    file.path(R.home("bin"), "Rscript"),
    c(shQuote(file.path(tools_dir, "install_deps.R")), shQuote(args)),
    stdout = TRUE, stderr = TRUE,
    env = paste0(names(env), "=", shQuote(env))
  ))
  status <- attr(out, "status")
  list(lines = as.character(out), status = if (is.null(status)) 0L else status)
}

test_that("the packages to install are read from every field of DESCRIPTION, with their minimums", {
  skip_without_setup()
  dir <- scratch()
  on.exit(unlink(dir, recursive = TRUE))
  # Rcpp is installed (the package links to it) but never at 999.
  cases <- list(
    list(fields = c(Depends = "R (>= 4.1.0)",
                    Imports = "Rcpp (>= 999.0), stats,\n    graphics",
                    LinkingTo = "Rcpp, zkNoSuchPkgA",
                    Suggests = "testthat (>= 3.0.0),\n    zkNoSuchPkgB (>= 1.0)",
                    `Config/zentrovaKit/bench` = "Rcpp, zkNoSuchBench"),
         out = c("required: Rcpp (>= 999.0) zkNoSuchPkgA zkNoSuchPkgB (>= 1.0) ",
                 "optional: zkNoSuchBench "),
         status = 0),
    list(fields = c(Imports = "stats, Rcpp (>= 0.1)", LinkingTo = "Rcpp"),
         out = "setup: all 2 R packages named in DESCRIPTION are present",
         status = 0),
    list(fields = c(Suggests = "zkNoSuchPkgA"),
         out = "required: zkNoSuchPkgA ", status = 0),
    list(fields = c(Imports = "Rcpp (>= 999.0)", Suggests = "testthat"),
         out = "required: Rcpp (>= 999.0) ", status = 0),
    list(fields = c(Depends = "R (>= 99.0)"),
         out = "^setup: zentrovaKit needs R >= 99\\.0, this is R [0-9.]+: install a newer R",
         status = 1),
    list(fields = c(Imports = "Rcpp >= 1.0"),
         out = "^setup: cannot read 'Rcpp >= 1\\.0' in the Imports field",
         status = 1)
  )
  for (i in seq_along(cases)) {
    case <- cases[[i]]
    desc <- do.call(write_desc, c(list(dir), as.list(case$fields)))
    res <- run_deps(dir, c("--dry-run", desc))
    label <- paste("case", i, ":", paste(res$lines, collapse = " | "))
    expect_equal(res$status, case$status, info = label)
    if (case$status == 0) {
      expect_equal(res$lines, case$out, info = label)
    } else {
      expect_length(res$lines, 1)
      expect_match(res$lines, case$out, info = label)
    }
  }
})

test_that("no repository, an unreachable one, and an unknown package each end in one line and status 1", {
  skip_without_setup()
  dir <- scratch()
  on.exit(unlink(dir, recursive = TRUE))
  desc <- write_desc(dir, Imports = "Rcpp (>= 999.0), zkNoSuchPkgA")
  profile <- function(repos) {
    path <- file.path(dir, paste0("Rprofile-", length(list.files(dir))))
    writeLines(sprintf("options(repos = %s)", repos), path)
    path
  }
  # A local repository with an Rcpp too old and without zkNoSuchPkgA.
  repo <- file.path(dir, "repo")
  dir.create(file.path(repo, "src", "contrib"), recursive = TRUE)
  writeLines(c("Package: Rcpp", "Version: 1.0.0", "", "Package: zkOther",
               "Version: 1.0"), file.path(repo, "src", "contrib", "PACKAGES"))
  cases <- list(
    list(repos = 'c(CRAN = "@CRAN@")',
         last = "^setup: no CRAN repository is set, and 2 packages are to be installed: set one in ~/.Rprofile"),
    list(repos = "NULL", last = "^setup: no CRAN repository is set"),
    # Nothing listens on the discard port of the loopback address.
    list(repos = 'c(CRAN = "http://127.0.0.1:9")',
         last = "^setup: could not install Rcpp \\(>= 999\\.0\\), zkNoSuchPkgA: the package repository http://127\\.0\\.0\\.1:9 cannot be reached .*check the network"),
    list(repos = sprintf('c(CRAN = "file://%s")', repo),
         last = "^setup: could not install Rcpp \\(>= 999\\.0\\) \\(the repository has only 1\\.0\\.0\\), zkNoSuchPkgA \\(not in the package repository\\): correct DESCRIPTION or install it by hand")
  )
  for (case in cases) {
    res <- run_deps(dir, desc, env = c(R_PROFILE_USER = profile(case$repos)))
    label <- paste(case$repos, ":", paste(res$lines, collapse = " | "))
    expect_equal(res$status, 1L, info = label)
    expect_match(res$lines[length(res$lines)], case$last, info = label)
    expect_false(any(grepl("installed$", res$lines)), info = label)
  }
})

test_that("a missing package is installed, an old one upgraded, an optional one only reported, and a second run installs nothing", {
  skip_without_setup()
  dir <- scratch()
  on.exit(unlink(dir, recursive = TRUE))
  # zkSetupToy, a package without code, built at two versions: 0.5 goes
  # into the library, 1.0 into a local repository; zkSetupBroken, whose R
  # code does not parse, goes there too.
  toy <- function(version, name = "zkSetupToy") {
    src <- file.path(dir, paste0("src-", version), name)
    dir.create(src, recursive = TRUE)
    write.dcf(data.frame(Package = name, Version = version,
                         Title = "Toy", Description = "Toy.",
                         License = "GPL-2", Author = "A. Uthor",
                         Maintainer = "A. Uthor <a@example.invalid>",
                         check.names = FALSE),
              file.path(src, "DESCRIPTION"))
    writeLines("", file.path(src, "NAMESPACE"))
    src
  }
  rcmd <- function(...) {
    out <- system2(file.path(R.home("bin"), "R"), c("CMD", ...),
                   stdout = TRUE, stderr = TRUE)
    expect_null(attr(out, "status"), info = paste(out, collapse = "\n"))
  }
  contrib <- file.path(dir, "repo", "src", "contrib")
  dir.create(contrib, recursive = TRUE)
  old <- setwd(contrib)
  rcmd("build", "--no-manual", shQuote(toy("1.0")))
  broken <- toy("1.0", "zkSetupBroken")
  dir.create(file.path(broken, "R"))
  writeLines("f <- function(", file.path(broken, "R", "f.R"))
  rcmd("build", "--no-manual", shQuote(broken))
  setwd(old)
  tools::write_PACKAGES(contrib, type = "source")
  lib <- file.path(dir, "lib")
  dir.create(lib)
  rcmd("INSTALL", paste0("--library=", shQuote(lib)), shQuote(toy("0.5")))

  profile <- file.path(dir, "Rprofile")
  writeLines(sprintf('options(repos = c(CRAN = "file://%s"))',
                     file.path(dir, "repo")), profile)
  env <- c(R_PROFILE_USER = profile, R_LIBS = lib)
  version <- function() read.dcf(file.path(lib, "zkSetupToy", "DESCRIPTION"), "Version")[[1]]

  desc <- write_desc(dir, Imports = "stats, zkSetupToy (>= 1.0)",
                     `Config/zentrovaKit/bench` = "zkNoSuchBench")
  res <- run_deps(dir, desc, env = env)
  label <- paste(res$lines, collapse = "\n")
  expect_equal(res$status, 0L, info = label)
  expect_equal(version(), "1.0")
  expect_true(any(grepl("^setup: installing from CRAN \\(1 at a time\\): zkSetupToy$", res$lines)), info = label)
  expect_true(any(grepl("^setup: optional zkNoSuchBench \\(for bench/\\) could not be installed; the benchmarks need it: install.packages\\(\"zkNoSuchBench\"\\)$", res$lines)), info = label)

  # A build that fails is named with its log, and nothing claims success.
  desc <- write_desc(dir, Imports = "zkSetupToy (>= 1.0), zkSetupBroken")
  res <- run_deps(dir, desc, env = env)
  label <- paste(res$lines, collapse = "\n")
  expect_equal(res$status, 1L, info = label)
  last <- res$lines[length(res$lines)]
  expect_match(last, "^setup: could not install zkSetupBroken \\(its build failed, see /.*/zkSetupBroken\\.out\\): ", info = label)
  expect_true(file.exists(sub(".*see (.*zkSetupBroken\\.out).*", "\\1", last)))
  expect_false(any(grepl("installed$", res$lines)), info = label)
  expect_false(dir.exists(file.path(lib, "zkSetupBroken")))
  unlink(dirname(sub(".*see (.*zkSetupBroken\\.out).*", "\\1", last)), recursive = TRUE)

  # Without the optional package everything is there: nothing is installed.
  desc <- write_desc(dir, Imports = "stats, zkSetupToy (>= 1.0)")
  before <- file.info(file.path(lib, "zkSetupToy", "DESCRIPTION"))$mtime
  res <- run_deps(dir, desc, env = env)
  expect_equal(res$lines, "setup: all 2 R packages named in DESCRIPTION are present")
  expect_equal(res$status, 0L)
  expect_equal(file.info(file.path(lib, "zkSetupToy", "DESCRIPTION"))$mtime, before)
})

test_that("setup.sh stops with one line when R or a compiler is missing", {
  skip_without_setup()
  setup <- file.path(tools_dir, "setup.sh")
  dir <- scratch()
  on.exit(unlink(dir, recursive = TRUE))
  makevars <- function(lines) {
    path <- file.path(dir, paste0("Makevars-", length(list.files(dir))))
    writeLines(lines, path)
    path
  }
  empty <- file.path(dir, "empty-bin")
  dir.create(empty)
  cases <- list(
    list(env = c(PATH = empty),
         line = "^setup: R is not installed \\(no R or Rscript on PATH\\): install R >= 4\\.1"),
    list(env = c(R_MAKEVARS_USER = makevars("CC = /nonexistent/gcc")),
         line = "^setup: no CC for R: '/nonexistent/gcc' is not found; install a C/C\\+\\+ compiler"),
    list(env = c(R_MAKEVARS_USER = makevars("CXX = /nonexistent/g++ -std=gnu++14")),
         line = "^setup: no CXX for R: '/nonexistent/g\\+\\+' is not found")
  )
  for (case in cases) {
    out <- suppressWarnings(system2(
      "/bin/bash", shQuote(setup), stdout = TRUE, stderr = TRUE,
      env = paste0(names(case$env), "=", shQuote(case$env))
    ))
    label <- paste(out, collapse = " | ")
    expect_equal(attr(out, "status"), 1L, info = label)
    expect_length(out, 1)
    expect_match(out, case$line, info = label)
  }
})
