# One person under the general marker model: the native person list built
# from the fourteen inputs of a CD4 and viral-load subject and the values of
# the new markers, and the checks of those values.

# Codes of the native term kinds (src/marker_model.cpp).
native_term <- c(time = 1L, log_time = 2L, time_spline = 3L,
                 log_time_spline = 4L, shifted_spline = 5L, product = 6L)

# The terms of a CD4 or viral-load design list in the order its update
# writes them: time, log time, the age and calendar splines, then the
# products with the time and log-time columns.
design_terms <- function(model, data, with_log) {
  g <- function(key) as.integer(model[[key]] %||% integer(0))
  term <- function(kind, cols, ...) list(kind = native_term[[kind]],
                                         cols = cols, ...)
  out <- list(term("time", g("colsDTime")))
  if (with_log) out <- c(out, list(term("log_time", g("colsLogDTime"))))
  out <- c(out, list(
    term("shifted_spline", g("colsAge"), knots = native_knots$age,
         x = as.double(data$Age)),
    term("shifted_spline", g("colsCalendar"), knots = native_knots$calendar,
         x = as.double(data$Calendar))))
  products <- list(c("colsDTimeGender", "colsGender", "colsDTime"),
                   c("colsDTimeRegion", "colsRegion", "colsDTime"),
                   c("colsDTimeTrans", "colsTrans", "colsDTime"),
                   c("colsDTimeAge", "colsAge", "colsDTime"))
  if (with_log) {
    products <- c(products, list(
      c("colsLogDTimeGender", "colsGender", "colsLogDTime"),
      c("colsLogDTimeRegion", "colsRegion", "colsLogDTime"),
      c("colsLogDTimeTrans", "colsTrans", "colsLogDTime"),
      c("colsLogDTimeAge", "colsAge", "colsLogDTime")))
  }
  for (p in products) {
    if (length(g(p[1])) && length(g(p[3]))) {
      out <- c(out, list(term("product", g(p[1]), source = g(p[2]),
                              of = g(p[3])[1])))
    }
  }
  Filter(function(t) length(t$cols) > 0, out)
}

# The native person list of a subject's fourteen inputs (a list or a
# subject_posterior): the viral loads, then the CD4 counts, each a marker of
# the general model, with the random-effects design widened to q columns
# (the subject's own first). The residual covariance must be diagonal with
# one variance per marker, as the package's models have it.
subject_marker_person <- function(s, q = NULL) {
  s <- unclass(s)
  n_vl <- nrow(s$vlModel$dm)
  n_cd4 <- nrow(s$cd4Model$dm)
  r <- if (is.matrix(s$residualCov) && ncol(s$residualCov) > 1)
    s$residualCov else diag(as.double(s$residualCov), n_vl + n_cd4)
  rd <- diag(r)
  if (any(r[row(r) != col(r)] != 0)) {
    input_error("the subject's residual covariance is not diagonal; the ",
                "general marker model has one residual variance per marker")
  }
  z_all <- s$randEffModel$dm
  q0 <- ncol(z_all)
  q <- q %||% q0
  p_cd4 <- ncol(s$cd4Model$dm)
  fixed <- as.double(s$fixedCoefs)
  re <- s$randEffModel
  rows <- list(vl = seq_len(n_vl), cd4 = n_vl + seq_len(n_cd4))
  one <- function(which, rows, dm, data, coefs, with_log) {
    v <- unique(rd[rows])
    if (length(v) > 1) {
      input_error("the subject's residual variances of its ", which,
                  " rows differ; the general marker model has one per marker")
    }
    zm <- matrix(0, length(rows), q)
    zm[, seq_len(q0)] <- z_all[rows, , drop = FALSE]
    rand <- list()
    ind <- if (which == "vl") "Consr" else "Consc"
    for (key in c("colsDTimeConsc", "colsDTimeConsr", "colsLogDTimeConsr")) {
      cols <- as.integer(re[[key]] %||% integer(0))
      if (!length(cols)) next
      on <- as.double(s$randEffData[[if (key == "colsDTimeConsc") "Consc"
                                     else "Consr"]][rows])
      if (all(on == 0)) {
        zm[, cols[1]] <- 0
      } else if (all(on == 1)) {
        kind <- if (key == "colsLogDTimeConsr") "log_time" else "time"
        rand <- c(rand, list(list(kind = native_term[[kind]],
                                  cols = cols[1])))
      } else {
        input_error("randEffData$", ind, " must be 0 or 1 on every ", which,
                    " row for the general marker model")
      }
    }
    list(y = as.double(s$y[rows]), dtime = as.double(data$DTime),
         dm = dm, coefs = coefs, residualVar = if (length(v)) v else 1,
         zm = zm, terms = design_terms(if (which == "vl") s$vlModel
                                       else s$cd4Model, data, with_log),
         randTerms = rand, censor = numeric(length(rows)))
  }
  markers <- list(
    vl = one("vl", rows$vl, s$vlModel$dm, s$vlData,
             fixed[p_cd4 + seq_len(ncol(s$vlModel$dm))], TRUE),
    cd4 = one("cd4", rows$cd4, s$cd4Model$dm, s$cd4Data,
              fixed[seq_len(p_cd4)], FALSE))
  rc <- matrix(0, q, q)
  rc[seq_len(q0), seq_len(q0)] <- s$randEffCov
  list(survCovariates = as.double(s$survCovariates),
       survCoefs = as.double(s$survCoefs), survShape = s$survShape,
       survTimeBase = s$survTimeBase, randEffCov = rc, markers = markers)
}

# The longest viral sequence whose ambiguity a register holds (a pol region
# of a resistance test is 1,000 to 3,000 nucleotides): one ambiguous call in
# it is the smallest positive ambiguity there is.
max_sequence_length <- 3000L

# Values of a marker in its unit on its modelling scale.
marker_scaled <- function(x, scale) {
  switch(scale, identity = x, sqrt = sqrt(x), log10 = log10(x), log = log(x))
}

#' Check new markers' measurements against their model
#'
#' Gives for each row of `values` whether it can be used under a
#' [marker_model()], and if not why: a marker the model does not have, a
#' value that is missing or not a number, a value outside the assay's range
#' (in the marker's unit), and, for a sequence ambiguity given in
#' `"fraction"` or `"percent"`, a value that belongs to the other unit: a
#' fraction above 0.1 (no sequence has 10% of its calls ambiguous; such a
#' value is a percentage), or a positive percentage below one ambiguous
#' call in 3,000 nucleotides (0.033%, less than any pol sequence can show;
#' such a value is a fraction).
#'
#' @param x A [marker_model()].
#' @param values Data frame with columns `marker`, `time` (years from the
#'   origin of the person's measurement times) and `value` (in the marker's
#'   unit).
#' @return `values` with a column `reason`: `NA` for a usable row, else the
#'   reason, naming the marker and the value.
#' @export
#' @examples
#' m <- read_infection_model(system.file("extdata", "example_model.json",
#'                                       package = "zentrovaKit"))
#' amb <- marker_spec("ambiguity",
#'   mean = list("(Intercept)" = "intercept", slope = "time"),
#'   coefs = c("(Intercept)" = 0, slope = 0.2), residual_var = 0.01,
#'   random = "slope", unit = "percent", range = c(0, 100), censor = "below")
#' mm <- marker_model(m, amb, random_var = c("ambiguity:slope" = 0.005))
#' check_marker_values(mm, data.frame(marker = c("ambiguity", "odn"),
#'                                    time = 0, value = c(0.4, 1.2)))
check_marker_values <- function(x, values) {
  if (!is.data.frame(values) ||
      !all(c("marker", "time", "value") %in% names(values))) {
    input_error("values must be a data frame with columns marker, time and ",
                "value, not ", shape_text(values))
  }
  reason <- rep(NA_character_, nrow(values))
  marker <- as.character(values$marker)
  time <- suppressWarnings(as.double(values$time))
  value <- suppressWarnings(as.double(values$value))
  for (i in seq_len(nrow(values))) {
    m <- x$markers[[marker[i]]]
    if (is.null(m)) {
      reason[i] <- sprintf(
        "marker \"%s\" is not in the model, whose markers are %s",
        marker[i], paste(c("cd4", "vl", names(x$markers)), collapse = ", "))
    } else if (!is.finite(time[i])) {
      reason[i] <- sprintf("%s: time %s is not a number", marker[i],
                           format(values$time[i]))
    } else if (!is.finite(value[i])) {
      reason[i] <- sprintf("%s: value %s is not a number", marker[i],
                           format(values$value[i]))
    } else if (m$unit == "fraction" && value[i] > 0.1 &&
               value[i] <= 100) {
      reason[i] <- sprintf(paste0(
        "%s: value %s is above 0.1 (10%% of the calls ambiguous), which no ",
        "fraction of a viral sequence reaches (the marker is declared in ",
        "fraction); is it in percent? Declare the unit as percent or ",
        "divide by 100"), marker[i], format(value[i]))
    } else if (m$unit == "percent" && value[i] > 0 &&
               value[i] < 100 / max_sequence_length) {
      reason[i] <- sprintf(paste0(
        "%s: value %s is above 0 but below one ambiguous call in %d ",
        "nucleotides (%.3f%%), so it is not a percentage of a sequence (the ",
        "marker is declared in percent); is it a fraction? Declare the unit ",
        "as fraction or multiply by 100"), marker[i], format(value[i]),
        max_sequence_length, 100 / max_sequence_length)
    } else if (value[i] < m$range[1] || value[i] > m$range[2]) {
      reason[i] <- sprintf(
        "%s: value %s is outside the assay's range %s to %s (%s)",
        marker[i], format(value[i]), format(m$range[1]), format(m$range[2]),
        if (nzchar(m$unit)) m$unit else "its unit")
    }
  }
  values$reason <- reason
  values
}

# The native person list under a marker model: the subject's CD4 and viral
# load (a list of the fourteen inputs, possibly without rows) and the new
# markers' values (checked rows only; a bad one is a classed error naming
# the marker and the value).
marker_person <- function(x, subject, values = NULL) {
  q <- nrow(x$random_cov)
  q0 <- nrow(x$base$random_cov)
  if (is.null(subject)) {
    # The new markers alone (a seroconverter being fitted): the survival
    # factor is the model's at covariates that do not matter here.
    s <- x$base$survival
    subject <- list(randEffModel = list(dm = matrix(0, 0, q0)),
                    randEffCov = x$base$random_cov)
    person <- list(survCovariates = c(1, 0, 30, numeric(length(s$coef) - 3)),
                   survCoefs = as.double(s$coef), survShape = s$shape,
                   survTimeBase = s$time_base, randEffCov = x$base$random_cov,
                   markers = list())
  } else {
    # Checked before any part is used: its designs first, then, when it has
    # CD4 counts or viral loads, the whole of it as infection_time() checks
    # it (a subject without them carries the new markers alone).
    if (!is.list(subject) || is.data.frame(subject)) {
      input_error("subject must be a subject_posterior() object or NULL, ",
                  "not ", shape_text(subject))
    }
    designs <- list(cd4Model = cd4_keys, vlModel = vl_keys,
                    randEffModel = randeff_keys)
    for (nm in names(designs)) {
      subject[[nm]] <- check_model(unclass(subject)[[nm]], nm, designs[[nm]])
    }
    if (nrow(subject$cd4Model$dm) + nrow(subject$vlModel$dm) > 0) {
      subject <- as_subject(subject)
    }
    if (ncol(unclass(subject)$randEffModel$dm) != q0) {
      input_error("the subject has ", ncol(unclass(subject)$randEffModel$dm),
                  " random effects but the marker model's infection model ",
                  q0)
    }
    person <- subject_marker_person(subject, q)
  }
  # The CD4 and viral-load block is the subject's own, as its coefficients
  # are; the new markers' effects and their covariances are the model's.
  own <- person$randEffCov
  person$randEffCov <- unname(x$random_cov)
  person$randEffCov[seq_len(q0), seq_len(q0)] <- own[seq_len(q0), seq_len(q0)]
  if (is.null(values) || !nrow(values)) values <- data.frame(
    marker = character(0), time = numeric(0), value = numeric(0))
  checked <- check_marker_values(x, values)
  bad <- which(!is.na(checked$reason))
  if (length(bad)) input_error(checked$reason[bad[1]])
  effects <- rownames(x$random_cov)
  for (k in names(x$markers)) {
    m <- x$markers[[k]]
    rows <- which(as.character(values$marker) == k)
    t <- as.double(values$time[rows])
    v <- as.double(values$value[rows])
    censor <- numeric(length(v))
    if (m$censor %in% c("below", "both")) censor[v <= m$range[1]] <- -1
    if (m$censor %in% c("above", "both")) censor[v >= m$range[2]] <- 1
    y <- marker_scaled(v, m$scale)
    n <- length(y)
    dm <- matrix(0, n, length(m$columns))
    terms <- list()
    zm <- matrix(0, n, q)
    rand <- list()
    col <- 0L
    for (term in m$terms) {
      cols <- col + seq_along(term$columns)
      col <- col + length(term$columns)
      z_cols <- match(paste0(k, ":", term$columns), effects)
      if (term$kind == "intercept") {
        dm[, cols] <- 1
        zm[, z_cols[!is.na(z_cols)]] <- 1
        next
      }
      native_term_entry <- list(kind = native_term[[term$kind]],
                                cols = cols, knots = term$knots,
                                scale = term$scale)
      terms <- c(terms, list(native_term_entry))
      for (j in which(!is.na(z_cols))) {
        # A term writes its leading columns into a group of fewer
        # positions, so only a spline's first column can be a random one.
        if (j > 1) {
          model_error("marker ", k, ": a random effect on column ", j,
                      " of the spline term ", term$columns[j], " is not ",
                      "supported; put it on the term's first column")
        }
        rs <- native_term_entry
        rs$cols <- z_cols[j]
        rand <- c(rand, list(rs))
      }
    }
    person$markers[[k]] <- list(y = y, dtime = t, dm = dm, coefs = m$coefs,
                                residualVar = m$residual_var, zm = zm,
                                terms = terms, randTerms = rand,
                                censor = censor)
  }
  person
}
