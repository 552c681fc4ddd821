# One register through every entry that reads one, and the same register
# whole and in four quarterly batches: are the estimates the same, person
# by person?
#
#   Rscript bench/register_entries.R [people] [workers]
#                                           (default 10000 people, 3 workers)
#
# The entries: the two CSV files read with read_register(); the same files
# loaded as data frames of text with read.csv() and a mapping; an SQLite
# copy of those tables through estimate_infections_db() with the mapping;
# and cli() writing a CSV file that read_estimates() reads back. First the
# bundled messy export (semicolons, latin-1, day-first dates, recoded
# levels, ids with stray spaces), then a synthetic register: the example
# register copied until it has `people` people (new ids, every fifth
# region and every seventh gender unknown), written as CSV. The quarterly
# batches split the synthetic register by the quarter of the first
# positive test and estimate each quarter on its own, with the default
# weights of unknown levels (each batch's own people) and with the whole
# register as the reference table.
suppressPackageStartupMessages(library(zentrovaKit))
args <- commandArgs(trailingOnly = TRUE)
n_people <- if (length(args) >= 1) as.integer(args[1]) else 10000L
workers <- if (length(args) >= 2) as.integer(args[2]) else 3L
if (workers > 1) {
  future::plan(future::multisession, workers = workers)
} else {
  future::plan(future::sequential)
}
quiet <- function(expr) suppressWarnings(suppressMessages(expr))
model_file <- system.file("extdata", "example_model.json",
                          package = "zentrovaKit")
columns <- c("id", "first_positive", "infection_date", "infection_earliest",
             "infection_latest", "median", "interval_lower", "interval_upper",
             "mode", "mean", "sd", "n_cd4", "n_vl", "status", "message")

# The estimates of the register in `cases` and `labs` (files) through each
# entry, compared with those of the files read by read_register().
entries <- function(label, cases, labs, mapping, sep, encoding) {
  text <- function(f) {
    utils::read.csv(f, sep = sep, colClasses = "character",
                    check.names = FALSE, na.strings = character(0),
                    fileEncoding = encoding)
  }
  time <- list()
  run <- function(name, expr) {
    time[[name]] <<- system.time(value <- quiet(expr))[["elapsed"]]
    value
  }
  out <- list()
  out$files <- run("files", estimate_infections(
    read_register(cases, labs, mapping), model = example_model))
  people <- text(cases)
  measurements <- text(labs)
  out$frames <- run("frames", estimate_infections(
    people, measurements, example_model, mapping = mapping))
  db <- tempfile(fileext = ".sqlite")
  con <- DBI::dbConnect(RSQLite::SQLite(), db)
  DBI::dbWriteTable(con, "people", people)
  DBI::dbWriteTable(con, "measurements", measurements)
  DBI::dbDisconnect(con)
  out$database <- run("database", read_estimates(estimate_infections_db(
    db, example_model, mapping = mapping, chunk_size = 500)))
  csv <- tempfile(fileext = ".csv")
  out$command_line <- run("command_line", {
    utils::capture.output(cli(c("--people", cases, "--measurements", labs,
                                "--mapping", mapping, "--model", model_file,
                                "--output", csv), quit = FALSE))
    read_estimates(csv)
  })
  ref <- as.data.frame(out$files)[columns]
  cat(sprintf("%s: %d people (%d estimated, %d without an estimate)\n",
              label, nrow(ref), sum(!startsWith(ref$status, "error")),
              sum(startsWith(ref$status, "error"))))
  for (name in names(out)) {
    got <- as.data.frame(out[[name]])[columns]
    same <- identical(got, ref)
    rows <- if (same) 0L else
      sum(vapply(seq_len(nrow(ref)), function(i)
        !identical(got[i, ], ref[i, ]), NA))
    cat(sprintf("  %-13s identical: %-5s rows that differ: %d  (%.1f s)\n",
                name, same, rows, time[[name]]))
  }
}

dir <- system.file("extdata", "messy_export", package = "zentrovaKit")
entries("the bundled messy export", file.path(dir, "cases.csv"),
        file.path(dir, "labs.csv"), file.path(dir, "mapping.json"), ";",
        "latin1")

copies <- ceiling(n_people / nrow(example_people))
copy <- function(d, k) transform(d, id = sprintf("%s-%03d", id, k))
people <- do.call(rbind, lapply(seq_len(copies), copy,
                                d = example_people))[seq_len(n_people), ]
people$region[seq(1, n_people, by = 5)] <- NA
people$gender[seq(2, n_people, by = 7)] <- NA
measurements <- do.call(rbind, lapply(seq_len(copies), copy,
                                      d = example_measurements))
measurements <- measurements[measurements$id %in% people$id, ]
work <- tempfile("entries-")
dir.create(work)
utils::write.csv(people, file.path(work, "people.csv"), row.names = FALSE,
                 na = "")
utils::write.csv(measurements, file.path(work, "measurements.csv"),
                 row.names = FALSE, na = "")
mapping <- file.path(work, "mapping.json")
write_register_mapping(register_mapping(), mapping)
entries(sprintf("a synthetic register of %d people", n_people),
        file.path(work, "people.csv"), file.path(work, "measurements.csv"),
        mapping, ",", "UTF-8")

# Whole and in quarterly batches.
reg <- read_register(file.path(work, "people.csv"),
                     file.path(work, "measurements.csv"))
quarter <- (as.integer(format(reg$people$first_positive, "%m")) - 1) %/% 3 + 1
unknown <- is.na(reg$people$region) | is.na(reg$people$gender)
batch <- function(weights) {
  parts <- lapply(1:4, function(q) {
    rows <- reg$people$id[quarter == q]
    part <- reg
    part$people <- reg$people[quarter == q, ]
    part$measurements <- reg$measurements[reg$measurements$id %in% rows, ]
    as.data.frame(quiet(estimate_infections(part, model = example_model,
                                            level_weights = weights)))
  })
  out <- do.call(rbind, parts)
  out <- out[match(reg$people$id, out$id), ]
  rownames(out) <- NULL
  out
}
cat(sprintf("Whole and in four quarterly batches (%s people, %d with an unknown level):\n",
            format(nrow(reg$people)), sum(unknown)))
for (setting in c("register", "reference")) {
  weights <- if (setting == "reference") reg$people else NULL
  whole <- as.data.frame(quiet(estimate_infections(
    reg, model = example_model, level_weights = weights)))
  parts <- batch(weights)
  days <- abs(as.numeric(parts$infection_date - whole$infection_date))
  moved <- which(parts$median != whole$median)
  cat(sprintf("  level_weights = %-10s identical estimates: %-5s people whose estimate moves: %d (with an unknown level: %d); largest move of the date: %s days\n",
              if (setting == "register") "\"register\"" else "reference",
              identical(parts[columns], whole[columns]), length(moved),
              sum(unknown[moved]),
              format(if (length(days)) max(days, na.rm = TRUE) else 0)))
}
