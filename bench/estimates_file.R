# Reading a large estimates file: read_estimates() on the CSV file and its
# sidecar that write_estimates() writes, side by side in one run with
# readr::read_csv() of the same CSV file, and with readr::read_csv() of
# the CSV plus jsonlite::fromJSON() of the sidecar (the same bytes parsed
# without any check); and the file of the earlier format (one CSV file
# with the quantiles as columns) read by read_estimates() and by
# readr::read_csv().
#
#   Rscript bench/estimates_file.R [people, default 20000] [repeats, default 3]
#
# The estimates: the 300 people of the example register estimated once,
# copied under new ids up to the size asked for, every number moved by a
# random relative 1e-9 so that each is written with its full 17 digits as
# real estimates are. 20,000 people make a pair of about 46 MB. The runs
# alternate, so that the machine's load falls on all alike; the figure is
# each reader's median time and its ratio to readr::read_csv().
suppressPackageStartupMessages(library(zentrovaKit))
stopifnot(requireNamespace("readr", quietly = TRUE))
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1) as.integer(args[1]) else 20000L
repeats <- if (length(args) >= 2) as.integer(args[2]) else 3L

set.seed(1)
base <- suppressWarnings(estimate_infections(example_people,
                                             example_measurements,
                                             example_model))
idx <- rep_len(seq_len(nrow(base)), n)
est <- base[idx, ]
est$id <- sprintf("%s-%05d", est$id, seq_len(n))
for (col in names(est)) {
  v <- est[[col]]
  if (is.double(v) && !inherits(v, "Date") && !is.matrix(v)) {
    est[[col]] <- v * (1 + stats::runif(n, -1e-9, 1e-9))
  }
}
q <- est$posterior
est$posterior <- q * (1 + matrix(stats::runif(length(q), -1e-9, 1e-9),
                                 nrow(q)))
rownames(est) <- NULL

dir <- tempfile("bench-estimates-")
dir.create(dir)
on.exit(unlink(dir, recursive = TRUE), add = TRUE)
csv <- file.path(dir, "estimates.csv")
side <- paste0(csv, ".json")
write_estimates(est, csv)
mb <- function(f) sum(file.size(f)) / 1e6
cat(sprintf("%d people: CSV %.1f MB, sidecar %.1f MB, pair %.1f MB\n", n,
            mb(csv), mb(side), mb(c(csv, side))))

# The earlier format: the metadata lines, then every column, the
# quantiles too, in one file (as the earlier writer wrote them).
old <- file.path(dir, "earlier.csv")
flat <- zentrovaKit:::flat_estimates(est)
meta <- attr(est, "run")
meta$format_version <- 1L
meta$run_date <- "2030-01-01T00:00:00Z"
meta$layout <- attr(flat, "layout")
meta$layout$attributes <- NULL
head <- vapply(names(meta), function(k) {
  paste0("# ", k, ": ", zentrovaKit:::metadata_json(meta[[k]]))
}, character(1))
attr(flat, "layout") <- NULL
writeLines(head, old)
suppressWarnings(utils::write.table(flat, old, sep = ",", row.names = FALSE,
                                    na = "NA", append = TRUE, qmethod = "double"))
cat(sprintf("earlier format: one file of %.1f MB\n", mb(old)))

check <- read_estimates(csv)
stopifnot(identical(check$median, est$median),
          identical(unname(check$posterior), unname(est$posterior)))

readers <- list(
  "read_estimates(), the pair" = function() read_estimates(csv),
  "readr::read_csv(), the CSV" = function()
    readr::read_csv(csv, show_col_types = FALSE, progress = FALSE),
  "readr::read_csv() + jsonlite::fromJSON(), the pair" = function() {
    readr::read_csv(csv, show_col_types = FALSE, progress = FALSE)
    jsonlite::fromJSON(side)
  },
  "read_estimates(), earlier file" = function() suppressWarnings(
    read_estimates(old)),
  "readr::read_csv(), earlier file" = function()
    readr::read_csv(old, comment = "#", show_col_types = FALSE,
                    progress = FALSE))
times <- matrix(NA_real_, repeats, length(readers),
                dimnames = list(NULL, names(readers)))
for (r in seq_len(repeats)) {
  for (k in seq_along(readers)) {
    gc()
    times[r, k] <- system.time(readers[[k]]())[["elapsed"]]
  }
}
med <- apply(times, 2, stats::median)
ref <- med[["readr::read_csv(), the CSV"]]
old_ref <- med[["readr::read_csv(), earlier file"]]
for (k in names(med)) {
  base_time <- if (grepl("earlier", k)) old_ref else ref
  cat(sprintf("%-52s median %6.2f s (%s s), %.2f x readr::read_csv() of the same file\n",
              k, med[[k]], paste(format(times[, k], nsmall = 2), collapse = ", "),
              med[[k]] / base_time))
}
