# Reading and checking a register export against estimating it: the
# synthetic register of 100,000 people (data-raw/large_register.R, made
# first when its file is missing) written as a CSV export the way
# surveillance systems write them (semicolons, day-first dates, decimal
# commas, text below-limit results), then
#   (1) what a run pays before the first estimate: read with
#       read_register() and a mapping, the register rules applied and the
#       model inputs of every person built, chunk by chunk as
#       estimate_infections() does (each subject dropped once built); also
#       reported: check_register(), the rules alone;
#   (2) estimated: estimate_infections() on a random sample of N people
#       (default 2000), one process, scaled to the whole register.
# The ratio (1) / (2, scaled) is the figure of merit (target at most 0.2);
# both are measured in this run. Before timing, the read tables are
# compared with the original ones.
#
#   Rscript bench/register_read.R [people to estimate, default 2000]
suppressPackageStartupMessages(library(zentrovaKit))
options(zentrovaKit.future = FALSE)

args <- commandArgs(trailingOnly = TRUE)
n_est <- if (length(args) >= 1) as.integer(args[1]) else 2000L
source(file.path("bench", "large_register.R"))
invisible(list2env(large_register(), envir = globalenv()))  # people, measurements

# ---- the export ----------------------------------------------------------------
dir <- tempfile("export")
dir.create(dir)
dmy <- function(d) ifelse(is.na(d), "", format(d, "%d/%m/%Y"))
cases <- data.frame(
  case_id = people$id, sex = ifelse(people$gender == "Male", "M", "F"),
  dob = dmy(people$birth_date), diagnosis = dmy(people$first_positive),
  region = people$region, route = people$transmission,
  arrival = dmy(people$arrival), last_neg = dmy(people$last_negative),
  art = dmy(people$treatment_start), stringsAsFactors = FALSE)
value <- sub(".", ",", formatC(measurements$value, format = "fg",
                               digits = 12), fixed = TRUE)
value[measurements$below_limit %in% TRUE] <- "<50"
value[is.na(measurements$value) & !(measurements$below_limit %in% TRUE)] <- ""
labs <- data.frame(
  patient = measurements$id, sampled = dmy(measurements$date),
  test = ifelse(measurements$marker == "cd4", "CD4", "HIV-RNA"),
  result = trimws(value), stringsAsFactors = FALSE)
utils::write.table(cases, file.path(dir, "cases.csv"), sep = ";",
                   row.names = FALSE, quote = TRUE)
utils::write.table(labs, file.path(dir, "labs.csv"), sep = ";",
                   row.names = FALSE, quote = TRUE)
mapping <- register_mapping(
  people_columns = c(id = "case_id", gender = "sex", birth_date = "dob",
                     first_positive = "diagnosis", transmission = "route",
                     last_negative = "last_neg", treatment_start = "art"),
  measurement_columns = c(id = "patient", date = "sampled", marker = "test",
                          value = "result"),
  date_formats = "%d/%m/%Y",
  levels = list(gender = c(M = "Male", F = "Female")),
  markers = list(cd4 = "CD4", vl = "HIV-RNA"),
  delimiter = ";", encoding = "UTF-8", decimal_mark = ",", grouping_mark = ".")
cat(sprintf("Export: %d people, %d laboratory rows (%.1f MB of CSV)\n",
            nrow(cases), nrow(labs),
            sum(file.size(file.path(dir, c("cases.csv", "labs.csv")))) / 1e6))

# ---- (1) reading and checking --------------------------------------------------
gc()
t_read <- system.time(
  reg <- read_register(file.path(dir, "cases.csv"), file.path(dir, "labs.csv"),
                       mapping))[["elapsed"]]
# The read tables are the register's own.
stopifnot(identical(reg$people$id, people$id),
          identical(reg$people$first_positive, people$first_positive),
          identical(reg$people$region, people$region),
          nrow(reg$measurements) == nrow(measurements),
          isTRUE(all.equal(reg$measurements$value[!is.na(measurements$value)],
                           measurements$value[!is.na(measurements$value)])))
zk <- asNamespace("zentrovaKit")
t_build <- system.time({
  settings <- zk$register_settings(
    example_model, c(cd4 = "cd4", vl = "vl"), 50, 0.5, 12, NULL,
    as.Date("1980-01-01"), Sys.Date())
  tables <- zk$register_tables(reg, NULL, NULL, NULL)
  settings$level_weights <- zk$register_level_weights(settings$model,
                                                      tables$people)
  dup <- zk$duplicated_ids(tables$people$id)
  chunks <- zk$register_chunks(tables$people, tables$measurements, 100L)
  status <- unlist(lapply(chunks, function(chunk) {
    attr(zk$for_each_person(chunk$people, chunk$measurements, settings, dup,
                            identity), "columns")$status
  }))
})[["elapsed"]]
rm(chunks)
cat(sprintf("    rules and model inputs of every person, in chunks of 100: %.1f s (%d of %d people pass the rules)\n",
            t_build, sum(status == "ok"), length(status)))
t_rules <- system.time(
  chk <- check_register(reg, model = example_model)
)[["elapsed"]]
stopifnot(identical(chk$report$status, status))
cat(sprintf("(1) read %.1f s + rules and inputs %.1f s = %.1f s (check_register() alone %.1f s)\n",
            t_read, t_build, t_read + t_build, t_rules))

# ---- (2) estimating a sample, scaled -------------------------------------------
set.seed(1)
sample_ids <- sample(people$id, n_est)
p <- reg$people[reg$people$id %in% sample_ids, ]
m <- reg$measurements[reg$measurements$id %in% sample_ids, ]
t_est <- system.time(
  est <- suppressWarnings(estimate_infections(p, m, example_model))
)[["elapsed"]]
scaled <- t_est * nrow(people) / n_est
cat(sprintf("(2) estimate %d people: %.1f s; scaled to %d people: %.0f s\n",
            n_est, t_est, nrow(people), scaled))
cat(sprintf("ratio (1) / (2): %.3f (the target is at most 0.2); read and check_register() only: %.3f\n",
            (t_read + t_build) / scaled, (t_read + t_rules) / scaled))
unlink(dir, recursive = TRUE)
