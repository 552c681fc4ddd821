# The subject: the fourteen model inputs of one person, validated once.

#' A validated subject for the infection-time posterior
#'
#' Bundles the fourteen model inputs of one person, checks once, up front,
#' every shape and consistency relation that the posterior needs, and returns
#' them as an object of class `subject_posterior`. A bad input stops with a
#' message that names it and says what was expected, for example
#' "residualCov must be 7 x 7 to match y, not 6 x 6".
#'
#' The measurements are stacked as the posterior routines expect them: the
#' `nVL` viral loads first, then the `nCD4` CD4 counts, so `n = nVL + nCD4`
#' is the number of rows of `vlModel$dm` plus that of `cd4Model$dm`. The
#' checks are:
#'
#' * `y` holds `n` finite values;
#' * `survCovariates` is a single row of `k >= 3` finite covariates (a plain
#'   vector is taken as that row) and `survCoefs` has `k` values (a plain
#'   vector is taken as a column); `survTimeBase` is a finite number `>= 0`
#'   and `survShape` a finite number `> 0`;
#' * `cd4Model`, `vlModel` and `randEffModel` are lists holding a finite
#'   numeric base matrix `dm` and every column-position key that the design
#'   updates read (see [example_subject]); positions are whole numbers that
#'   name columns of `dm`, the time and spline groups are no wider than the
#'   values written into them, and each product group is no wider than its
#'   source group and has its time column; no group lists a column twice,
#'   no column belongs to two groups, and no group that the updates write
#'   covers the intercept (a column named `(Intercept)`, or holding 1 in every
#'   one of at least two rows);
#' * `cd4Data` and `vlData` are data frames with one row per row of the
#'   matching `dm` and finite numeric columns `DTime` (`>= 0`: times are
#'   counted from the origin), `Age` and `Calendar`;
#' * `randEffModel$dm` has `n` rows and `q >= 1` columns, and `randEffData`
#'   has `n` rows: `DTime` repeats `vlData$DTime` then `cd4Data$DTime`,
#'   `Consr` is 1 on the viral-load rows and 0 on the CD4 rows, `Consc` the
#'   other way round;
#' * `fixedCoefs` has one value per column of `cd4Model$dm` and then of
#'   `vlModel$dm`;
#' * `randEffCov` is a symmetric positive semi-definite `q x q` matrix and
#'   `residualCov` a symmetric positive definite `n x n` matrix. A diagonal
#'   `residualCov` is checked through its entries and one made of diagonal
#'   blocks of up to 64 rows block by block, so the checks cost time in
#'   proportion to `n`; a larger dense block is checked for symmetry here
#'   and factorised by the posterior routines, whose failure to factorise
#'   names the offset.
#'
#' A person may have no viral loads or no CD4 counts (a `dm` and a data
#' frame with no rows), but not neither.
#'
#' @section Plausibility: Shapes cannot show a value given in the wrong unit,
#'   so the values are also compared with the scales of the package's
#'   synthetic model (`data-raw/model.R` in the sources), which are the
#'   documented plausible ranges: `Age` 13 to 100 (years at the origin),
#'   `Calendar` -20 to 30 (years since 2000), `DTime` at most 10 (years from
#'   the origin), viral loads in `y` 0 to 10 (log10 copies/mL), CD4 counts 0
#'   to 60 (square roots of cells/uL), and the intercepts in `fixedCoefs` of
#'   the CD4 design 10 to 45 and of the viral-load design 1 to 7 (the
#'   intercept is the first column of `dm` that no group lists and that holds
#'   1 in every row). A value outside its range is a warning of its own
#'   class, each also of class `zentrovaKit_implausible_input` and
#'   `zentrovaKit_warning`: `zentrovaKit_implausible_age`,
#'   `zentrovaKit_implausible_calendar`, `zentrovaKit_implausible_dtime`,
#'   `zentrovaKit_implausible_y` (which says when the CD4 block seems stacked
#'   before the viral loads) and `zentrovaKit_implausible_coefficients`
#'   (which says when the two blocks of `fixedCoefs` seem swapped). A value
#'   no person can have is an error: an `Age` below 0 or above 120 (months,
#'   say), a `Calendar` beyond 100 in either direction (a calendar year), a
#'   `DTime` above 100 (days).
#'
#'   The ranges of `y` and of the intercepts are those of plausible values
#'   in the markers' own units (viral loads 1 to 1e10 copies/mL, CD4 counts
#'   0 to 3600 cells/uL, intercepts standing for 10 to 1e7 copies/mL and
#'   100 to 2025 cells/uL) on the default scales. A subject that the
#'   register functions built from an [infection_model()] is not checked
#'   for them: its model's doubts are told once, by [infection_model()], on
#'   the scales it declares, and its measurements were checked one by one
#'   in their own units (see [register_subjects()]).
#'
#'   A residual covariance whose reciprocal condition number is below 1e-10
#'   gives a warning of class `zentrovaKit_near_singular_covariance`: the
#'   covariance of the measurements may then fail to factorise at some
#'   offsets (it is not looked for in a dense block larger than 64 rows).
#'   The warnings are given when the subject is built; an object made by
#'   `subject_posterior()` (or by [register_subjects()]) is not checked or
#'   warned about again by [infection_time()].
#'
#' @param y,survCovariates,survTimeBase,survCoefs,survShape,fixedCoefs,randEffCov,cd4Model,cd4Data,vlModel,vlData,randEffModel,randEffData,residualCov
#'   The fourteen model inputs, as for [PostW()].
#' @param x A `subject_posterior` object.
#' @param ... Ignored.
#' @return An object of class `subject_posterior`: a list of the fourteen
#'   inputs in the order of [PostW()] (numeric vectors and matrices stored as
#'   double), so `do.call(PostW, c(list(w = 1), subject))` works as with a
#'   plain list.
#' @seealso [infection_time()] to estimate the infection time of the subject.
#' @export
#' @examples
#' s <- do.call(subject_posterior, example_subject)
#' s
#'
#' # A mistake is reported by name:
#' bad <- example_subject
#' bad$residualCov <- bad$residualCov[-1, -1]
#' try(do.call(subject_posterior, bad))
subject_posterior <- function(y, survCovariates, survTimeBase, survCoefs,
                              survShape, fixedCoefs, randEffCov, cd4Model,
                              cd4Data, vlModel, vlData, randEffModel,
                              randEffData, residualCov) {
  inputs <- list(y = y, survCovariates = survCovariates,
                 survTimeBase = survTimeBase, survCoefs = survCoefs,
                 survShape = survShape, fixedCoefs = fixedCoefs,
                 randEffCov = randEffCov, cd4Model = cd4Model,
                 cd4Data = cd4Data, vlModel = vlModel, vlData = vlData,
                 randEffModel = randEffModel, randEffData = randEffData,
                 residualCov = residualCov)
  validate_subject(inputs)
}

# The list of a design: base matrix dm and the column-position keys.
check_model <- function(model, name, keys) {
  if (!is.list(model) || is.data.frame(model)) {
    input_error(name, " must be a list holding the base design matrix dm ",
                "and the column positions ", paste(keys, collapse = ", "),
                ", not ", shape_text(model))
  }
  if (is.null(model[["dm", exact = TRUE]])) {
    input_error(name, "$dm is missing: ", name, " must hold the base ",
                "design matrix dm")
  }
  dm <- as_numeric_matrix(model[["dm", exact = TRUE]], paste0(name, "$dm"),
                          "none")
  check_finite(dm, paste0(name, "$dm"))
  model[["dm"]] <- dm
  missing_keys <- setdiff(keys, names(model))
  if (length(missing_keys) > 0) {
    input_error(name, "$", missing_keys[1], " is missing: ", name,
                " must hold the column positions ",
                paste(keys, collapse = ", "),
                " (an empty vector where a group is not used)")
  }
  for (key in keys) {
    pos <- model[[key, exact = TRUE]]
    label <- paste0(name, "$", key)
    if (is.null(pos)) pos <- integer(0)
    if (!is_number_type(pos) || !is.null(dim(pos)) && length(pos) > 0 &&
        min(dim(pos)) > 1) {
      input_error(label, " must be a vector of column positions of ", name,
                  "$dm, not ", shape_text(pos))
    }
    bad <- which(!is.finite(pos) | pos != round(pos) | pos < 1 |
                   pos > ncol(dm))
    if (length(bad) > 0) {
      input_error(label, " must hold whole column positions of ", name,
                  "$dm (1 to ", ncol(dm), "), not ", exact_text(pos[bad[1]]))
    }
    model[[key]] <- as.integer(pos)
  }
  for (key in intersect(names(group_widths), keys)) {
    if (length(model[[key]]) > group_widths[[key]]) {
      input_error(name, "$", key, " lists ", length(model[[key]]),
                  " positions but the group has only ", group_widths[[key]],
                  " column", if (group_widths[[key]] > 1) "s")
    }
  }
  for (p in product_groups) {
    if (!all(p %in% keys)) next
    target <- model[[p[1]]]
    if (length(target) > length(model[[p[2]]])) {
      input_error(name, "$", p[1], " lists ", length(target),
                  " positions but ", name, "$", p[2], " lists only ",
                  length(model[[p[2]]]))
    }
    if (length(target) > 0 && length(model[[p[3]]]) == 0) {
      input_error(name, "$", p[1], " is not empty, so ", name, "$", p[3],
                  " must name the time column")
    }
  }
  check_overlap(model, name, keys)
}

# Each column of dm belongs to one group at most, is listed once, and a group
# that the update writes never covers the intercept (a column that holds 1
# in every one of at least two rows, or is named "(Intercept)"): the
# posterior would silently overwrite it.
check_overlap <- function(model, name, keys) {
  dm <- model[["dm"]]
  owner <- rep(NA_character_, ncol(dm))
  for (key in keys) {
    pos <- model[[key]]
    twice <- pos[duplicated(pos)]
    if (length(twice) > 0) {
      input_error(name, "$", key, " lists column ", twice[1], " more than ",
                  "once: each position of a group names a column of its own")
    }
    taken <- pos[!is.na(owner[pos])]
    if (length(taken) > 0) {
      input_error(name, "$", key, " and ", name, "$", owner[taken[1]],
                  " both list column ", taken[1], ": each column of ", name,
                  "$dm belongs to one group at most")
    }
    owner[pos] <- key
  }
  is_intercept <- colnames(dm) %in% "(Intercept)"
  if (length(is_intercept) == 0) is_intercept <- logical(ncol(dm))
  if (nrow(dm) >= 2) is_intercept <- is_intercept | colSums(dm != 1) == 0
  for (key in intersect(written_groups, keys)) {
    hit <- model[[key]][is_intercept[model[[key]]]]
    if (length(hit) > 0) {
      input_error(name, "$", key, " lists column ", hit[1], ", which holds 1 ",
                  "in every row of ", name, "$dm: it looks like the ",
                  "intercept, which no offset-dependent group may overwrite")
    }
  }
  invisible(model)
}

check_data <- function(data, name, columns, rows, owner, dtime_min = NULL) {
  if (!is.data.frame(data)) {
    input_error(name, " must be a data frame with columns ",
                paste(columns, collapse = ", "), ", not ", shape_text(data))
  }
  missing_cols <- setdiff(columns, names(data))
  if (length(missing_cols) > 0) {
    input_error(name, "$", missing_cols[1], " is missing: ", name,
                " must have columns ", paste(columns, collapse = ", "))
  }
  if (nrow(data) != rows) {
    input_error(name, " must have ", rows, " rows, one per row of ", owner,
                ", not ", nrow(data))
  }
  for (col in columns) {
    v <- data[[col]]
    if (!is_number_type(v) && !(is.logical(v) && !is.object(v))) {
      input_error(name, "$", col, " must be numeric, not ",
                  if (is.object(v)) shape_text(v) else
                    paste("of type", typeof(v)),
                  conversion_hint(v))
    }
    check_finite(v, paste0(name, "$", col))
  }
  if (!is.null(dtime_min) && any(data[["DTime"]] < dtime_min)) {
    input_error(name, "$DTime must be >= 0 (times from the origin of the ",
                "measurement times), not ", format(min(data[["DTime"]])))
  }
  data
}

# Validates a named list of the fourteen inputs and returns the object; with
# `plausibility`, also warns about values outside the model's scales.
validate_subject <- function(s, plausibility = TRUE) {
  # Inputs that the register rules built from a model carry its scales.
  from_model <- !is.null(attr(s, "scales"))
  missing_inputs <- setdiff(subject_inputs, names(s))
  if (length(missing_inputs) > 0) {
    input_error("the subject lacks ", paste(missing_inputs, collapse = ", "),
                ": a subject needs the fourteen inputs ",
                paste(subject_inputs, collapse = ", "))
  }
  s <- unclass(s)[subject_inputs]

  # Designs and their data first: they fix n and the coefficient counts.
  s$cd4Model <- check_model(s$cd4Model, "cd4Model", cd4_keys)
  s$vlModel <- check_model(s$vlModel, "vlModel", vl_keys)
  s$randEffModel <- check_model(s$randEffModel, "randEffModel", randeff_keys)
  n_cd4 <- nrow(s$cd4Model$dm)
  n_vl <- nrow(s$vlModel$dm)
  n <- n_vl + n_cd4
  if (n == 0) {
    input_error("cd4Model$dm and vlModel$dm both have no rows: a subject ",
                "needs at least one CD4 count or viral load")
  }
  fixed_cols <- c("DTime", "Age", "Calendar")
  check_data(s$cd4Data, "cd4Data", fixed_cols, n_cd4, "cd4Model$dm", 0)
  check_data(s$vlData, "vlData", fixed_cols, n_vl, "vlModel$dm", 0)

  y <- s$y
  if (is.matrix(y) && ncol(y) == 1 && is_number_type(as.vector(y))) {
    y <- as.vector(y)
  }
  if (!is_number_type(y) || !is.null(dim(y))) {
    input_error("y must be a numeric vector (the viral loads, then the CD4 ",
                "counts), not ", shape_text(y), conversion_hint(y))
  }
  if (length(y) != n) {
    input_error("y must hold ", n, " values (the ", n_vl, " viral loads, ",
                "then the ", n_cd4, " CD4 counts: one per row of vlModel$dm ",
                "and cd4Model$dm), not ", length(y))
  }
  check_finite(y, "y")
  s$y <- as.double(y)

  s$survCovariates <- as_numeric_matrix(s$survCovariates, "survCovariates",
                                        "row")
  if (nrow(s$survCovariates) != 1 || ncol(s$survCovariates) < 3) {
    input_error("survCovariates must be a single row of at least 3 ",
                "covariates (the third is the age at the origin), not ",
                shape_text(s$survCovariates))
  }
  check_finite(s$survCovariates, "survCovariates")
  k <- ncol(s$survCovariates)
  s$survCoefs <- as_numeric_matrix(s$survCoefs, "survCoefs", "column")
  check_dims(s$survCoefs, k, 1, "survCoefs",
             "to match the covariates of survCovariates")
  check_finite(s$survCoefs, "survCoefs")
  s$survTimeBase <- check_scalar(s$survTimeBase, "survTimeBase",
                                 "the time the offset is added to")
  if (s$survTimeBase < 0) {
    input_error("survTimeBase must not be negative, not ",
                format(s$survTimeBase))
  }
  s$survShape <- check_scalar(s$survShape, "survShape", "the Weibull shape")
  if (s$survShape <= 0) {
    input_error("survShape must be positive, not ", format(s$survShape))
  }

  p_cd4 <- ncol(s$cd4Model$dm)
  p_vl <- ncol(s$vlModel$dm)
  s$fixedCoefs <- as_numeric_matrix(s$fixedCoefs, "fixedCoefs", "column")
  check_dims(s$fixedCoefs, p_cd4 + p_vl, 1, "fixedCoefs",
             sprintf("(the %d CD4 coefficients, then the %d viral-load ones)",
                     p_cd4, p_vl))
  check_finite(s$fixedCoefs, "fixedCoefs")

  z <- s$randEffModel$dm
  q <- ncol(z)
  if (nrow(z) != n || q < 1) {
    input_error("randEffModel$dm must have ", n, " rows (one per viral load ",
                "and CD4 count) and at least one column, not ",
                shape_text(z))
  }
  check_data(s$randEffData, "randEffData", c("DTime", "Consc", "Consr"), n,
             "randEffModel$dm")
  expected_time <- c(s$vlData$DTime, s$cd4Data$DTime)
  if (any(abs(s$randEffData$DTime - expected_time) >
          1e-8 * max(1, abs(expected_time)))) {
    input_error("randEffData$DTime must repeat vlData$DTime, then ",
                "cd4Data$DTime (the rows of y)")
  }
  is_cd4 <- rep(c(0, 1), c(n_vl, n_cd4))
  if (any(s$randEffData$Consc != is_cd4)) {
    input_error("randEffData$Consc must be 0 on the ", n_vl, " viral-load ",
                "rows (first) and 1 on the ", n_cd4, " CD4 rows")
  }
  if (any(s$randEffData$Consr != 1 - is_cd4)) {
    input_error("randEffData$Consr must be 1 on the ", n_vl, " viral-load ",
                "rows (first) and 0 on the ", n_cd4, " CD4 rows")
  }

  s$randEffCov <- as_numeric_matrix(s$randEffCov, "randEffCov", "none")
  check_dims(s$randEffCov, q, q, "randEffCov",
             "to match the columns of randEffModel$dm")
  check_finite(s$randEffCov, "randEffCov")
  check_symmetric(s$randEffCov, "randEffCov")
  ev <- eigen(s$randEffCov, symmetric = TRUE, only.values = TRUE)$values
  if (min(ev) < -1e-10 * max(1, abs(ev))) {
    input_error("randEffCov must be positive semi-definite (it is the ",
                "covariance of the random effects), but it has the ",
                "eigenvalue ", format(min(ev), digits = 3))
  }

  s$residualCov <- as_numeric_matrix(s$residualCov, "residualCov", "none")
  check_dims(s$residualCov, n, n, "residualCov", "to match y")
  check_finite(s$residualCov, "residualCov")
  residual <- check_residual_cov(s$residualCov)
  if (plausibility) check_plausible(s, n_vl, n_cd4, from_model)

  mark_checked(structure(s, class = "subject_posterior"), residual)
}

# The proof that a subject was checked (by validate_subject() or built by
# the package itself, as the register path does): its sizes, so that a
# subject whose inputs were replaced by others of another size afterwards
# is checked again, and the structure of its residual covariance.
mark_checked <- function(s, residual) {
  attr(s, "zentrovaKit_checked") <- checked_mark(s, residual)
  s
}

# The proof itself, for a caller that sets a subject's attributes at once.
checked_mark <- function(s, residual) {
  list(n = length(s$y), q = ncol(s$randEffCov), residual = residual)
}

# Whether a subject carries that proof and still has those sizes; O(1).
is_checked <- function(s) {
  mark <- attr(s, "zentrovaKit_checked", exact = TRUE)
  inherits(s, "subject_posterior") && is.list(mark) &&
    identical(mark$n, length(s$y)) && is.matrix(s$randEffCov) &&
    identical(mark$q, ncol(s$randEffCov)) &&
    # A register subject of many measurements holds only the diagonal.
    identical(if (is.matrix(s$residualCov)) nrow(s$residualCov) else
      length(s$residualCov), mark$n)
}

# A subject_posterior from a subject_posterior or a plain list of inputs;
# attributes such as "w_true" are kept.
as_subject <- function(subject, name = "subject") {
  if (!is.list(subject) || is.data.frame(subject)) {
    input_error(name, " must be a subject_posterior() object or a list of ",
                "the fourteen model inputs, not ", shape_text(subject))
  }
  if (length(subject) > 0 && !any(subject_inputs %in% names(subject)) &&
      all(vapply(subject, function(x) is.list(x) && "y" %in% names(x),
                 logical(1)))) {
    input_error(name, " is a list of ", length(subject), " subjects, not ",
                "one: use infection_times() to estimate many")
  }
  # Checked once, when it was built.
  if (is_checked(subject)) return(subject)
  extra <- attributes(subject)
  extra <- extra[setdiff(names(extra),
                         c("names", "class", "zentrovaKit_checked"))]
  # A subject_posterior() object was warned about when it was built.
  out <- validate_subject(subject,
                          plausibility = !inherits(subject, "subject_posterior"))
  for (a in names(extra)) attr(out, a) <- extra[[a]]
  out
}

#' @rdname subject_posterior
#' @export
print.subject_posterior <- function(x, ...) {
  n_cd4 <- nrow(x$cd4Data)
  n_vl <- nrow(x$vlData)
  times <- c(x$vlData$DTime, x$cd4Data$DTime)
  ages <- c(x$vlData$Age, x$cd4Data$Age)
  calendar <- c(x$vlData$Calendar, x$cd4Data$Calendar)
  cat("Subject for the infection-time posterior\n")
  cat(sprintf("  %d CD4 count%s and %d viral load%s over %s years (DTime %s to %s)\n",
              n_cd4, if (n_cd4 == 1) "" else "s",
              n_vl, if (n_vl == 1) "" else "s",
              format(max(times) - min(times), digits = 3),
              format(min(times), digits = 3), format(max(times), digits = 3)))
  cat(sprintf("  at the origin: age %s, calendar time %s (years since 2000)\n",
              format(ages[1], digits = 4), format(calendar[1], digits = 4)))
  cat(sprintf("  model: %d fixed coefficients, %d random effects, %d survival covariates\n",
              nrow(x$fixedCoefs), ncol(x$randEffCov),
              ncol(x$survCovariates)))
  if (!is.null(attr(x, "w_true"))) {
    cat(sprintf("  simulated offset (w_true): %s years\n",
                format(attr(x, "w_true"), digits = 4)))
  }
  invisible(x)
}
