# What a register person costs around its native estimate, with the package
# installed, from the root of a checkout:
#
#   OMP_NUM_THREADS=1 Rscript bench/person_cost.R
#   ZK_BENCH_SECTIONS=1,3 OMP_NUM_THREADS=1 Rscript bench/person_cost.R
#
# (the second runs only the sections listed). On one core (no future), in
# interleaved rounds, it reports:
#
# 1. a whole register person (the register rules, the subject, the estimate
#    and its row: estimate_infections() over a set of such people) against
#    the native summariser call alone on the same subjects, as a ratio per
#    person: for the example register (median 5 measurements), for its
#    people with exactly the median number (copied under new ids up to 300
#    people), and for 300 people with 6, 24, 60 and 250 measurements each,
#    every value a distinct decimal;
#    target at most 1.5. The reference call is the one the register path
#    makes, with the same settings: it gives the row's 101 quantiles with
#    the summary. The ratio against the call without them (the summary
#    alone) is printed beside it. Each set has 300 people or more, so that
#    what a call of estimate_infections() costs once (its settings, the
#    model's checks, reading the tables' columns) is spread as in a
#    register; that cost is printed on its own, as one person's whole call
#    less its native call;
# 2. the checks of a hand-made subject (subject_posterior() of a plain list)
#    from 500 to 4,000 measurements; target under 0.5 s at 3,000;
# 3. the whole register path for one person from 500 to 4,000
#    measurements (median of 5 interleaved rounds), its growth against
#    n log n (target: at most that), and the native call's own growth;
# 4. one person with 100,000 measurements: estimated or refused, and why.
#
# Before any timing it asserts that the register path and the native call
# give the same medians.
suppressPackageStartupMessages(library(zentrovaKit))
Sys.setenv(OMP_NUM_THREADS = "1")
options(zentrovaKit.future = FALSE)
summarise <- zentrovaKit:::`_zentrovaKit_SummarisePostW`
inputs <- c("y", "survCovariates", "survTimeBase", "survCoefs", "survShape",
            "fixedCoefs", "randEffCov", "cd4Model", "cd4Data", "vlModel",
            "vlData", "randEffModel", "randEffData", "residualCov")
sections <- Sys.getenv("ZK_BENCH_SECTIONS", "1,2,3,4")
sections <- as.integer(strsplit(sections, ",", fixed = TRUE)[[1]])
cat(sprintf("%s; load average %s\n", format(Sys.time(), tz = "UTC", usetz = TRUE),
            paste(readLines("/proc/loadavg"), collapse = "")))

sizes <- c(500, 1000, 2000, 3000, 4000)

# People with n measurements each (alternately viral loads and CD4 counts,
# spread over eight years from the first positive test).
synthetic_people <- function(n, k, prefix = "S") {
  ids <- sprintf("%s%d-%05d", prefix, n, seq_len(k))
  fp <- as.Date("2012-03-01") + seq_len(k) %% 365
  people <- data.frame(id = ids, first_positive = fp,
                       birth_date = as.Date("1980-05-05") - seq_len(k) %% 4000,
                       gender = c("Male", "Female")[1 + seq_len(k) %% 2],
                       region = "Europe", transmission = "Heterosexual",
                       stringsAsFactors = FALSE)
  j <- seq_len(n)
  span <- min(8 * 365, 3 * n)
  m <- data.frame(
    id = rep(ids, each = n),
    date = rep(fp, each = n) + rep(floor((j - 1) * span / n), k),
    marker = rep(ifelse(j %% 2 == 0, "cd4", "vl"), k),
    value = rep(ifelse(j %% 2 == 0, 520 - 250 * j / n, 20000 + 40000 * j / n), k),
    stringsAsFactors = FALSE)
  # Distinct decimal values for every person and row, as a register has
  # them: a cost per distinct value (reading, formatting) shows here.
  m$value <- m$value + rep(seq_len(k), each = n) / 1e3 + seq_len(n * k) / 1e7
  list(people = people, measurements = m)
}

# The settings of the register path's call: the summary and the row's
# quantiles (`row = FALSE`: the summary alone).
native_settings <- function(s, row = TRUE) {
  out <- list(lower = 0, upper = attr(s, "limits")[["upper"]], level = 0.95,
              relTol = 1e-8, t = numeric(0), gridSize = 201,
              maxEvaluations = 20000)
  if (row) out$probs <- seq(0, 1, by = 0.01)
  out
}
native_all <- function(subjects, settings) {
  for (i in seq_along(subjects)) {
    s <- subjects[[i]]
    do.call(.Call, c(list(summarise, settings[[i]]),
                     unname(unclass(s)[inputs])))
  }
}

# ---- 1. a whole register person against its native call -------------------
# The people of `set` copied under new ids until there are at least k.
copies <- function(set, k) {
  times <- ceiling(k / nrow(set$people))
  if (times <= 1) return(set)
  grow <- function(x) {
    out <- x[rep(seq_len(nrow(x)), times), , drop = FALSE]
    out$id <- paste0(out$id, "-", rep(seq_len(times), each = nrow(x)))
    rownames(out) <- NULL
    out
  }
  list(people = grow(set$people), measurements = grow(set$measurements))
}
if (1 %in% sections) {
sets <- list(
  "example register (all 300)" = list(people = example_people,
                                      measurements = example_measurements))
n_each <- table(example_measurements$id)
median_n <- stats::median(as.integer(n_each[example_people$id]))
at_median <- example_people$id[as.integer(n_each[example_people$id]) == median_n]
sets[[sprintf("example people with the median %d", median_n)]] <- copies(list(
  people = example_people[example_people$id %in% at_median, ],
  measurements = example_measurements[example_measurements$id %in% at_median, ]),
  300)
for (n in c(6, 24, 60, 250)) {
  sets[[sprintf("%d measurements", n)]] <- synthetic_people(n, 300)
}

cat("\n1. A whole register person against its native summariser call (ms per person, one core)\n")
rounds <- 5
for (name in names(sets)) {
  set <- sets[[name]]
  reg <- register_subjects(set$people, set$measurements, example_model)
  subjects <- Filter(Negate(is.null), reg$subjects)
  settings <- lapply(subjects, native_settings)
  alone <- lapply(subjects, native_settings, row = FALSE)
  est <- estimate_infections(set$people, set$measurements, example_model)
  stopifnot(all(est$status == "ok"))
  # The two agree before anything is timed.
  medians <- vapply(seq_along(subjects), function(i) {
    do.call(.Call, c(list(summarise, settings[[i]]),
                     unname(unclass(subjects[[i]])[inputs])))$median
  }, numeric(1))
  stopifnot(isTRUE(all.equal(est$median, medians, tolerance = 1e-12)))
  whole <- native <- summary <- numeric(rounds)
  for (r in seq_len(rounds)) {
    whole[r] <- system.time(estimate_infections(
      set$people, set$measurements, example_model))[["elapsed"]]
    native[r] <- system.time(native_all(subjects, settings))[["elapsed"]]
    summary[r] <- system.time(native_all(subjects, alone))[["elapsed"]]
  }
  k <- length(subjects)
  cat(sprintf("   %-36s %4d people: whole %.3f ms, native %.3f ms, ratio %.2f (rounds %s); summary alone %.3f ms, ratio %.2f\n",
              name, k, 1000 * stats::median(whole) / k,
              1000 * stats::median(native) / k,
              stats::median(whole / native),
              paste(sprintf("%.2f", whole / native), collapse = " "),
              1000 * stats::median(summary) / k,
              stats::median(whole / summary)))
}
# What one call costs however many people it estimates.
one <- list(people = example_people[1, ],
            measurements = example_measurements[example_measurements$id ==
                                                  example_people$id[1], ])
s1 <- register_subjects(one$people, one$measurements, example_model)$subjects[1]
whole <- native <- numeric(rounds)
for (r in seq_len(rounds)) {
  whole[r] <- system.time(for (j in 1:20) estimate_infections(
    one$people, one$measurements, example_model))[["elapsed"]] / 20
  native[r] <- system.time(for (j in 1:20) native_all(
    s1, lapply(s1, native_settings)))[["elapsed"]] / 20
}
cat(sprintf("   one call of estimate_infections() beyond its people: %.2f ms (one person: whole %.2f ms, native %.2f ms)\n",
            1000 * (stats::median(whole) - stats::median(native)),
            1000 * stats::median(whole), 1000 * stats::median(native)))
}

# ---- 2. the checks of a hand-made subject -----------------------------------
if (2 %in% sections) {
plain <- function(n) {
  one <- synthetic_people(n, 1, "C")
  s <- register_subjects(one$people, one$measurements,
                         example_model)$subjects[[1]]
  s <- unclass(s)[inputs]
  attributes(s) <- list(names = inputs)
  s
}
cat("\n2. Checks of a hand-made subject (subject_posterior() of a plain list)\n")
for (n in sizes) {
  s <- plain(n)
  t <- min(replicate(3, system.time(do.call(subject_posterior, s))[["elapsed"]]))
  cat(sprintf("   %5d measurements: %.3f s\n", n, t))
}
}

# ---- 3. growth of the register path -----------------------------------------
if (3 %in% sections) {
cat("\n3. One register person, the whole path, against n log n (from 500; medians of 5 interleaved rounds)\n")
people <- lapply(sizes, function(n) synthetic_people(n, 1, "G"))
# The native reference takes the residual covariance as the register path
# passes it, as its diagonal.
diagonal_form <- function(s) {
  a <- attributes(s)
  s <- unclass(s)
  s$residualCov <- diag(s$residualCov)
  attributes(s) <- a
  s
}
subject <- lapply(people, function(one) lapply(register_subjects(
  one$people, one$measurements, example_model)$subjects[1], diagonal_form))
rounds <- 5
whole <- native <- matrix(NA_real_, rounds, length(sizes))
for (r in seq_len(rounds)) {
  for (j in seq_along(sizes)) {
    one <- people[[j]]
    whole[r, j] <- system.time(e <- estimate_infections(
      one$people, one$measurements, example_model))[["elapsed"]]
    native[r, j] <- system.time(native_all(
      subject[[j]], lapply(subject[[j]], native_settings)))[["elapsed"]]
  }
}
t <- apply(whole, 2, stats::median)
tn <- apply(native, 2, stats::median)
for (j in seq_along(sizes)) {
  n <- sizes[j]
  nlogn <- (n * log(n)) / (sizes[1] * log(sizes[1]))
  e <- estimate_infections(people[[j]]$people, people[[j]]$measurements,
                           example_model)
  cat(sprintf("   %5d measurements: %.3f s (%s, %d evaluations), %.2f times 500's; n log n: %.2f; native %.3f s, %.2f times 500's\n",
              n, t[j], e$status, e$evaluations, t[j] / t[1], nlogn, tn[j],
              tn[j] / tn[1]))
}
}

# ---- 4. one person with 100,000 measurements --------------------------------
if (4 %in% sections) {
cat("\n4. One person with 100,000 measurements\n")
huge <- synthetic_people(100000, 1, "H")
t <- system.time(e <- tryCatch(
  estimate_infections(huge$people, huge$measurements, example_model),
  error = function(e) e))[["elapsed"]]
if (inherits(e, "error")) {
  cat(sprintf("   an error after %.1f s: %s\n", t, conditionMessage(e)))
} else {
  cat(sprintf("   %.1f s: status %s, median %s; %s\n", t, e$status,
              format(e$median, digits = 4), e$message))
}
}
