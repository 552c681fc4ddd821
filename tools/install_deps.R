# Installs the R packages that DESCRIPTION names (Depends, Imports, LinkingTo
# and Suggests, required; Config/zentrovaKit/bench, optional) where they are
# missing or older than the version asked for, from CRAN at current versions,
# with Debian's r-cran-* builds as the fallback for what CRAN cannot supply,
# and the Debian tools the checks use. Run by tools/setup.sh:
#
#   Rscript tools/install_deps.R [--dry-run] [DESCRIPTION]
#
# --dry-run only lists what would be installed. Any failure ends with one line
# starting "setup:" that says what is missing and what to do, and status 1.
# Whether a package is present is read from its installed DESCRIPTION, never
# by loading it: a namespace loaded here would stay at its old version after
# CRAN installed a newer one, and newer packages would then seem broken.

say <- function(...) message("setup: ", ...)
fail <- function(...) {
  message("setup: ", ...)
  quit(save = "no", status = 1)
}

args <- commandArgs(trailingOnly = TRUE)
dry_run <- "--dry-run" %in% args
desc_file <- setdiff(args, "--dry-run")
if (length(desc_file) == 0) desc_file <- "DESCRIPTION"
if (length(desc_file) != 1 || !file.exists(desc_file)) {
  fail("no DESCRIPTION file at '", paste(desc_file, collapse = " "),
       "': run bash tools/setup.sh from a checkout of zentrovaKit")
}
desc <- read.dcf(desc_file)

# "pkg (>= 1.2), other" into one row per package: its name, the comparison
# and the version asked for (both empty when any version will do).
parse_deps <- function(field) {
  if (!field %in% colnames(desc) || is.na(desc[1, field])) {
    return(data.frame(package = character(), op = character(),
                      version = character()))
  }
  items <- trimws(strsplit(desc[1, field], ",")[[1]])
  items <- items[nzchar(items)]
  pattern <- "^([[:alnum:].]+)[[:space:]]*(\\([[:space:]]*([<>=]+)[[:space:]]*([0-9]+([.-][0-9]+)*)[[:space:]]*\\))?$"
  bad <- !grepl(pattern, items)
  if (any(bad)) {
    fail("cannot read '", items[bad][1], "' in the ", field, " field of ",
         desc_file, ": write it as  name  or  name (>= version)")
  }
  data.frame(package = sub(pattern, "\\1", items),
             op = sub(pattern, "\\3", items),
             version = sub(pattern, "\\4", items))
}
deps <- do.call(rbind, lapply(c("Depends", "Imports", "LinkingTo", "Suggests"),
                              parse_deps))
optional <- parse_deps("Config/zentrovaKit/bench")

satisfies <- function(have, op, want) {
  if (is.na(have)) return(FALSE)
  if (!nzchar(op)) return(TRUE)
  if (!op %in% c(">=", ">", "==", "<=", "<")) {
    fail("unknown version comparison '", op, "' in ", desc_file)
  }
  do.call(op, list(package_version(have), package_version(want)))
}
install_call <- function(pkgs) {
  quoted <- paste0("\"", pkgs, "\"", collapse = ", ")
  if (length(pkgs) > 1) sprintf("install.packages(c(%s))", quoted)
  else sprintf("install.packages(%s)", quoted)
}
wanted <- function(d) {
  ifelse(nzchar(d$op), sprintf("%s (%s %s)", d$package, d$op, d$version),
         d$package)
}

r_row <- deps$package == "R"
for (i in which(r_row)) {
  if (!satisfies(as.character(getRversion()), deps$op[i], deps$version[i])) {
    fail("zentrovaKit needs R ", deps$op[i], " ", deps$version[i], ", this is R ",
         getRversion(), ": install a newer R, then re-run bash tools/setup.sh")
  }
}
deps <- deps[!r_row, ]

# The version installed where library() would find it, NA when absent. The
# libraries are named, so that nothing already loaded here is consulted.
installed_version <- function(pkg) {
  path <- find.package(pkg, lib.loc = .libPaths(), quiet = TRUE)
  if (length(path) == 0) return(NA_character_)
  read.dcf(file.path(path[1], "DESCRIPTION"), "Version")[1, 1]
}
missing_rows <- function(d) {
  ok <- vapply(seq_len(nrow(d)), function(i) {
    satisfies(installed_version(d$package[i]), d$op[i], d$version[i])
  }, logical(1))
  d[!ok, , drop = FALSE]
}

# Debian packages through apt-get, as root or through sudo without a
# password prompt. The package lists are refreshed only when some package is
# unknown to them. Returns the packages that apt-get installed.
apt_install <- function(debs) {
  root <- identical(Sys.info()[["effective_user"]], "root")
  if (!nzchar(Sys.which("apt-get")) || (!root && !nzchar(Sys.which("sudo")))) {
    return(character())
  }
  run <- function(...) {
    cmd <- if (root) "apt-get" else "sudo"
    pre <- if (root) character() else c("-n", "apt-get")
    system2(cmd, c(pre, ...), stdout = FALSE, stderr = FALSE) == 0
  }
  # Those of debs the package lists offer, in one apt-cache call (each call
  # takes most of a second).
  known <- function(d) {
    out <- suppressWarnings(system2("apt-cache", c("policy", d), stdout = TRUE,
                                    stderr = FALSE))
    name <- sub(":$", "", out[grepl("^[^ ].*:$", out)])
    cand <- sub("^ *Candidate: *", "", out[grepl("^ *Candidate:", out)])
    if (length(name) != length(cand)) return(character())
    intersect(d, name[cand != "(none)"])
  }
  have <- known(debs)
  if (length(have) < length(debs) && run("update", "-q")) have <- known(debs)
  if (length(have) == 0) return(character())
  if (!run("install", "-y", "-q", "--no-install-recommends", have)) {
    return(character())
  }
  have
}

# Debian tools of the checks, not of the package: R CMD check --as-cran
# measures the built documentation with qpdf, make valgrind runs valgrind,
# the app's browser tests drive chromium headless, and CRAN's curl (under
# chromote, the browser tests' driver) builds against libcurl's headers,
# whose package brings the command curl-config. A missing one is reported
# and the set-up goes on; the CI step that needs it stops with its own
# message.
tools_needed <- data.frame(
  command = c("qpdf", "valgrind", "chromium", "curl-config"),
  package = c("qpdf", "valgrind", "chromium", "libcurl4-openssl-dev"),
  why = c("R CMD check --as-cran", "make valgrind",
          "the browser tests of the app",
          "the R package curl (for chromote, the browser tests' driver)"),
  stringsAsFactors = FALSE)
if (!dry_run) {
  absent <- tools_needed[!nzchar(Sys.which(tools_needed$command)), ]
  if (nrow(absent)) {
    got <- apt_install(absent$package)
    if (length(got)) say("installed from Debian: ", paste(got, collapse = ", "))
    for (i in which(!absent$package %in% got)) {
      say(absent$command[i], " is missing and apt-get could not install it; ",
          absent$why[i], " needs it: apt-get install ", absent$package[i])
    }
  }
}

todo <- missing_rows(deps)
todo_opt <- missing_rows(optional[!optional$package %in% deps$package, ])
n_all <- length(unique(c(deps$package, optional$package)))
if (nrow(todo) + nrow(todo_opt) == 0) {
  say("all ", n_all, " R packages named in DESCRIPTION are present")
  quit(save = "no")
}
if (dry_run) {
  if (nrow(todo)) cat("required:", unique(wanted(todo)), "\n")
  if (nrow(todo_opt)) cat("optional:", unique(wanted(todo_opt)), "\n")
  quit(save = "no")
}

repos <- getOption("repos")
repos <- repos[!is.na(repos) & nzchar(repos) & repos != "@CRAN@"]
if (length(repos) == 0) {
  fail("no CRAN repository is set, and ",
       length(unique(c(todo$package, todo_opt$package))),
       " packages are to be installed: set one in ~/.Rprofile, e.g. ",
       "options(repos = c(CRAN = \"<mirror URL>\")), then re-run bash tools/setup.sh")
}

lib <- .libPaths()[1]
if (file.access(lib, 2) != 0) {
  fail("cannot write to the R library ", lib, ": run the set-up as root, or ",
       "create a personal library (mkdir -p ", Sys.getenv("R_LIBS_USER"),
       ") or set R_LIBS to a folder of your own, then re-run bash tools/setup.sh")
}

ncpus <- suppressWarnings(as.integer(Sys.getenv("ZK_SETUP_NCPUS")))
if (is.na(ncpus)) ncpus <- getOption("Ncpus")
if (is.null(ncpus)) {
  # The cores this process may run on (taskset and cgroups included), at
  # most 8: the dependency graph seldom lets more build at once, and 8
  # compilers of template-heavy C++ already take gigabytes.
  ncpus <- tryCatch(length(parallel::mcaffinity()), error = function(e) NA)
  if (is.na(ncpus) || ncpus < 1) ncpus <- parallel::detectCores()
  ncpus <- min(ncpus, 8L)
}
ncpus <- max(1L, as.integer(ncpus), na.rm = TRUE)

# What CRAN offers at a version that will do; none of it when CRAN cannot be
# reached (R only warns then, once per repository).
unreached <- 0L
db <- withCallingHandlers(
  tryCatch(utils::available.packages(repos = repos), error = function(e) NULL),
  warning = function(w) {
    if (grepl("unable to access index", conditionMessage(w))) {
      unreached <<- unreached + 1L
    }
    invokeRestart("muffleWarning")
  }
)
cran_ok <- !is.null(db) && (nrow(db) > 0 || unreached < length(repos))
from_cran <- function(d) {
  if (!cran_ok) return(character())
  ok <- vapply(seq_len(nrow(d)), function(i) {
    d$package[i] %in% rownames(db) &&
      satisfies(db[d$package[i], "Version"], d$op[i], d$version[i])
  }, logical(1))
  d$package[ok]
}
pkgs <- unique(c(from_cran(todo), from_cran(todo_opt)))
# The build logs outlive this process, so that a failure can point to them.
logs <- tempfile("zentrovaKit-setup-", tmpdir = dirname(tempdir()))
if (length(pkgs)) {
  say("installing from CRAN (", ncpus, " at a time): ", paste(pkgs, collapse = ", "))
  dir.create(logs)
  tryCatch(suppressWarnings(utils::install.packages(
    pkgs, lib = lib, repos = repos, available = db, Ncpus = ncpus,
    quiet = TRUE, keep_outputs = logs
  )), error = function(e) {
    fail("installing from CRAN stopped: ", conditionMessage(e),
         "; fix that, then re-run bash tools/setup.sh")
  })
}

# Debian's builds for what CRAN could not supply, then a final look.
todo <- missing_rows(todo)
todo_opt <- missing_rows(todo_opt)
rest <- unique(c(todo$package, todo_opt$package))
if (length(rest)) {
  got <- apt_install(paste0("r-cran-", tolower(rest)))
  if (length(got)) {
    say("installed from Debian: ", paste(got, collapse = ", "),
        if (!cran_ok) paste0(" (the package repository ",
                             paste(repos, collapse = ", "), " cannot be reached)"))
  }
  todo <- missing_rows(todo)
  todo_opt <- missing_rows(todo_opt)
}
if (nrow(todo)) {
  if (!cran_ok) {
    fail("could not install ", paste(unique(wanted(todo)), collapse = ", "),
         ": the package repository ", paste(repos, collapse = ", "),
         " cannot be reached and apt-get could not install Debian's builds ",
         "instead: check the network or set another mirror in options(repos), ",
         "then re-run bash tools/setup.sh")
  }
  why <- vapply(seq_len(nrow(todo)), function(i) {
    p <- todo$package[i]
    log <- file.path(logs, paste0(p, ".out"))
    if (!p %in% rownames(db)) "not in the package repository"
    else if (!p %in% pkgs) paste("the repository has only", db[p, "Version"])
    else if (file.exists(log)) paste0("its build failed, see ", log)
    else "its build failed, see the messages above"
  }, character(1))
  fail("could not install ",
       paste(unique(paste0(wanted(todo), " (", why, ")")), collapse = ", "),
       ": correct DESCRIPTION or install it by hand, then re-run bash tools/setup.sh")
}
if (nrow(todo_opt)) {
  say("optional ", paste(unique(wanted(todo_opt)), collapse = ", "),
      " (for bench/) could not be installed; the benchmarks need it: ",
      install_call(unique(todo_opt$package)))
}
unlink(logs, recursive = TRUE)
if (length(pkgs)) say("R packages installed")
