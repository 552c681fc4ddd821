# More markers beside CD4 and viral load: the description of one marker
# (its scale, mean terms in time since infection, residual variance, random
# effects, assay range and censoring) and the model that joins such markers
# to an infection model under one covariance of all random effects.

# The kinds of mean term and the codes the native routines know them by.
marker_term_kinds <- c(intercept = 0L, time = 1L, log_time = 2L,
                       time_spline = 3L, log_time_spline = 4L)

#' A marker beside CD4 and viral load
#'
#' Describes one more marker of the general marker model, such as a recency
#' assay's normalised optical density (ODn) or the fraction of ambiguous
#' nucleotides of a viral sequence, for [marker_model()].
#'
#' A measurement at time `t` since infection is modelled on the marker's
#' scale as `x(t)' coefs + z(t)' b + e`, with `e` normal with variance
#' `residual_var` and `b` the person's random effects, which are normal with
#' the covariance of [marker_model()] shared by all markers. The mean terms,
#' named in `mean`, are
#'
#' * `"intercept"`: 1;
#' * `"time"`: `t`;
#' * `"log_time"`: `log(t + 0.013)`, as for the viral load;
#' * `list("time_spline", knots = k)`: the linear spline basis of `t` with
#'   knots `k` (one column more than there are knots, named by the term's
#'   name and 1, 2, ...);
#' * `list("log_time_spline", knots = k, scale = s)`: the linear spline basis
#'   of `log(1 + t / s)` with knots `k` (on that scale). This is the form for
#'   a marker that rises and levels off: the first column climbs steeply at
#'   first and more slowly later, and a last knot at `log(1 + T / s)` lets
#'   the marker level off after `T` years.
#'
#' The knots and scales are fields of the model; they are not estimated.
#' `random` names the columns of the mean whose coefficients vary between
#' people (a random intercept, a random rise ...); the random effects are
#' named `"<name>:<column>"` in the covariance of [marker_model()].
#'
#' @section Assay range and censoring: `range` is the range within which
#'   the assay reports a value. A value outside it is refused (an ODn of 12
#'   where the assay reads up to 6 is a value in another unit or a typing
#'   error). With `censor = "below"` a value at the lower end of the range
#'   (for instance an ambiguity of 0, where the sequence shows no ambiguous
#'   nucleotide but the diversity it measures need not be 0) stands for
#'   "this value or less", with `"above"` a value at the upper end (a
#'   saturated reading) for "this value or more", and `"both"` does both.
#'   Such a value enters the likelihood as the probability of lying beyond
#'   the bound given the person's other measurements, so it neither
#'   pretends to be exact nor is thrown away. This is exact for one
#'   censored value per person; for several it uses the Mendell-Elston
#'   approximation of the multivariate normal probability.
#'
#' @param name The marker's name, also its code in the model (`"odn"`).
#' @param mean Named list of mean terms (see Details).
#' @param coefs Named coefficients, one per column of the mean.
#' @param residual_var Residual variance on the marker's scale (> 0).
#' @param random Columns of the mean with random effects (may be empty).
#' @param scale `"identity"`, `"sqrt"`, `"log10"` or `"log"`: how a value in
#'   the marker's unit is transformed before it is modelled.
#' @param unit The unit values are given in, for messages (`"ODn"`,
#'   `"fraction"`, `"percent"`).
#' @param range The assay's range in `unit` (before `scale`).
#' @param censor `"none"`, `"below"`, `"above"` or `"both"`.
#' @return An object of class `marker_spec`.
#' @seealso [marker_model()], [marker_infection_time()].
#' @export
#' @examples
#' amb <- marker_spec("ambiguity",
#'   mean = list("(Intercept)" = "intercept",
#'               slope = list("time_spline", knots = 8)),
#'   coefs = c("(Intercept)" = 0, slope1 = 0.2, slope2 = 0.05),
#'   residual_var = 0.01, random = "slope1", unit = "percent",
#'   range = c(0, 100), censor = "below")
#' amb
marker_spec <- function(name, mean, coefs, residual_var,
                        random = character(0), scale = "identity",
                        unit = "", range = c(-Inf, Inf),
                        censor = c("none", "below", "above", "both")) {
  if (!is.character(name) || length(name) != 1 || is.na(name) ||
      !grepl("^[A-Za-z][A-Za-z0-9_.]*$", name)) {
    model_error("name must be one marker name of letters, digits, '_' or ",
                "'.', starting with a letter, not ", shape_text(name))
  }
  if (name %in% c("cd4", "vl")) {
    model_error("name \"", name, "\" is taken by the infection model's own ",
                "markers")
  }
  terms <- check_marker_terms(mean, name)
  columns <- unlist(lapply(terms, `[[`, "columns"), use.names = FALSE)
  if (!is.numeric(coefs) || is.null(names(coefs)) ||
      !setequal(names(coefs), columns) || length(coefs) != length(columns) ||
      !all(is.finite(coefs))) {
    model_error("marker ", name, ": coefs must be finite numbers named ",
                paste(columns, collapse = ", "), ", not ", shape_text(coefs))
  }
  if (!is.numeric(residual_var) || length(residual_var) != 1 ||
      !is.finite(residual_var) || residual_var <= 0) {
    model_error("marker ", name, ": residual_var must be one positive ",
                "number, not ", shape_text(residual_var))
  }
  if (!is.character(random) || anyNA(random) || anyDuplicated(random) ||
      !all(random %in% columns)) {
    model_error("marker ", name, ": random must name columns of its mean (",
                paste(columns, collapse = ", "), "), not ",
                shape_text(random))
  }
  if (!is.character(scale) || length(scale) != 1 ||
      !scale %in% marker_scales) {
    model_error("marker ", name, ": scale must be one of ",
                paste(marker_scales, collapse = ", "), ", not ",
                shape_text(scale))
  }
  if (!is.character(unit) || length(unit) != 1 || is.na(unit)) {
    model_error("marker ", name, ": unit must be one string, not ",
                shape_text(unit))
  }
  if (!is.numeric(range) || length(range) != 2 || anyNA(range) ||
      !(range[1] < range[2])) {
    model_error("marker ", name, ": range must be two numbers, lower < ",
                "upper, not ", shape_text(range))
  }
  censors <- c("none", "below", "above", "both")
  if (identical(censor, censors)) censor <- "none"
  if (!is.character(censor) || length(censor) != 1 || !censor %in% censors) {
    model_error("marker ", name, ": censor must be one of ",
                paste(censors, collapse = ", "), ", not ", shape_text(censor))
  }
  structure(list(name = name, terms = terms, columns = columns,
                 coefs = as.double(coefs[columns]),
                 residual_var = as.double(residual_var),
                 random = random, scale = scale, unit = unit,
                 range = as.double(range), censor = censor),
            class = "marker_spec")
}

check_marker_terms <- function(mean, name) {
  if (!is.list(mean) || length(mean) == 0 || is.null(names(mean)) ||
      any(names(mean) == "") || anyDuplicated(names(mean))) {
    model_error("marker ", name, ": mean must be a list of terms with ",
                "distinct names, not ", shape_text(mean))
  }
  lapply(names(mean), function(term) {
    def <- mean[[term]]
    kind <- if (is.character(def)) def else if (is.list(def)) def[[1]]
    if (!is.character(kind) || length(kind) != 1 ||
        !kind %in% names(marker_term_kinds)) {
      model_error("marker ", name, ": term ", term, " must be one of ",
                  paste(names(marker_term_kinds), collapse = ", "),
                  ", not ", shape_text(kind))
    }
    out <- list(name = term, kind = kind, columns = term, knots = numeric(0),
                scale = 1)
    if (kind %in% c("time_spline", "log_time_spline")) {
      knots <- if (is.list(def)) def$knots
      if (!is.numeric(knots) || length(knots) == 0 || !all(is.finite(knots)) ||
          is.unsorted(knots, strictly = TRUE)) {
        model_error("marker ", name, ": term ", term, " needs knots, ",
                    "increasing finite numbers, not ", shape_text(knots))
      }
      out$knots <- as.double(knots)
      out$columns <- paste0(term, seq_len(length(knots) + 1))
    }
    if (kind == "log_time_spline") {
      s <- if (is.list(def)) def$scale
      if (!is.numeric(s) || length(s) != 1 || !is.finite(s) || s <= 0) {
        model_error("marker ", name, ": term ", term, " needs a scale, a ",
                    "positive number of years, not ", shape_text(s))
      }
      out$scale <- as.double(s)
    }
    out
  })
}

#' @export
print.marker_spec <- function(x, ...) {
  cat("Marker ", x$name, " (", if (nzchar(x$unit)) x$unit else "no unit",
      ", ", x$scale, " scale, range ", format(x$range[1]), " to ",
      format(x$range[2]), ", censored: ", x$censor, ")\n", sep = "")
  cat("  mean: ", paste(sprintf("%s = %s", x$columns,
                                trimws(formatC(x$coefs, digits = 3, format = "g"))),
                        collapse = ", "), "\n", sep = "")
  cat("  residual variance: ", formatC(x$residual_var, digits = 3,
                                       format = "g"),
      "; random effects: ",
      if (length(x$random)) paste(x$random, collapse = ", ") else "none",
      "\n", sep = "")
  invisible(x)
}

#' The general marker model
#'
#' Joins markers described by [marker_spec()] to an [infection_model()] of
#' CD4 and viral load. The random effects of all markers (the infection
#' model's, in the order of its `random_cov`, then each new marker's, named
#' `"<marker>:<column>"`) have one covariance, `random_cov`, so that the
#' markers may be correlated within a person. The survival factor (the
#' prior of the infection time) is the infection model's.
#'
#' The present two-marker model is the case without new markers: its
#' estimates through [marker_infection_time()] are those of
#' [infection_time()] to floating-point accuracy.
#'
#' @param model An [infection_model()].
#' @param markers A list of [marker_spec()] objects (may be empty).
#' @param random_cov Covariance of all random effects, with dimension names
#'   as above; by default the infection model's with the new markers'
#'   effects independent of it, from `random_var`.
#' @param random_var Named variances of the new markers' random effects,
#'   used when `random_cov` is not given.
#' @param draws Optional matrix of draws of the new markers' parameters
#'   (columns named as by [marker_parameters()]), for the mixture over the
#'   parameters' uncertainty.
#' @return An object of class `marker_model`.
#' @export
#' @examples
#' m <- read_infection_model(system.file("extdata", "example_model.json",
#'                                       package = "zentrovaKit"))
#' amb <- marker_spec("ambiguity",
#'   mean = list("(Intercept)" = "intercept",
#'               slope = list("time_spline", knots = 8)),
#'   coefs = c("(Intercept)" = 0, slope1 = 0.2, slope2 = 0.05),
#'   residual_var = 0.01, random = "slope1", unit = "percent",
#'   range = c(0, 100), censor = "below")
#' marker_model(m, list(amb), random_var = c("ambiguity:slope1" = 0.005))
marker_model <- function(model, markers = list(), random_cov = NULL,
                         random_var = NULL, draws = NULL) {
  model <- as_infection_model(model)
  if (inherits(markers, "marker_spec")) markers <- list(markers)
  if (!is.list(markers) ||
      !all(vapply(markers, inherits, logical(1), "marker_spec"))) {
    model_error("markers must be a list of marker_spec() objects, not ",
                shape_text(markers))
  }
  names(markers) <- vapply(markers, `[[`, character(1), "name")
  if (anyDuplicated(names(markers))) {
    model_error("markers: the marker ",
                names(markers)[anyDuplicated(names(markers))],
                " is given twice")
  }
  base_names <- rownames(model$random_cov)
  if (is.null(base_names)) {
    base_names <- random_effect_names[seq_len(nrow(model$random_cov))]
  }
  new_names <- unlist(lapply(markers, function(m) {
    if (length(m$random)) paste0(m$name, ":", m$random)
  }), use.names = FALSE)
  all_names <- c(base_names, new_names)
  q <- length(all_names)
  if (is.null(random_cov)) {
    random_cov <- matrix(0, q, q, dimnames = list(all_names, all_names))
    qb <- length(base_names)
    random_cov[seq_len(qb), seq_len(qb)] <- model$random_cov
    if (length(new_names)) {
      if (!is.numeric(random_var) || !setequal(names(random_var), new_names) ||
          !all(is.finite(random_var)) || any(random_var < 0)) {
        model_error("random_var must give a variance >= 0 for each of ",
                    paste(new_names, collapse = ", "), ", not ",
                    shape_text(random_var))
      }
      diag(random_cov)[qb + seq_along(new_names)] <- random_var[new_names]
    }
  }
  if (!is.numeric(random_cov) || !is.matrix(random_cov) ||
      !identical(dim(random_cov), c(q, q)) ||
      !identical(rownames(random_cov), all_names) ||
      !identical(colnames(random_cov), all_names) ||
      !all(is.finite(random_cov)) ||
      max(abs(random_cov - t(random_cov))) > 1e-10 * max(1, abs(random_cov))) {
    model_error("random_cov must be a symmetric ", q, " x ", q, " matrix ",
                "of finite numbers with row and column names ",
                paste(all_names, collapse = ", "), ", not ",
                shape_text(random_cov))
  }
  ev <- eigen(random_cov, symmetric = TRUE, only.values = TRUE)$values
  if (min(ev) < -1e-8 * max(1, max(ev))) {
    model_error("random_cov is not positive semi-definite (smallest ",
                "eigenvalue ", format(min(ev), digits = 3), ")")
  }
  out <- structure(list(base = model, markers = markers,
                        random_cov = random_cov),
                   class = "marker_model")
  if (!is.null(draws)) out$draws <- check_marker_draws(draws, out)
  out
}

#' @export
print.marker_model <- function(x, ...) {
  cat("General marker model: cd4, vl",
      if (length(x$markers)) paste0(", ", paste(names(x$markers),
                                                collapse = ", ")),
      "; ", nrow(x$random_cov), " random effects under one covariance",
      if (!is.null(x$draws)) paste0("; ", nrow(x$draws), " draws"), "\n",
      sep = "")
  for (m in x$markers) print(m)
  invisible(x)
}

#' Parameters of the new markers as one named vector
#'
#' The coefficients (`"<marker>:<column>"`), log residual variances
#' (`"<marker>:log_residual_var"`) and the lower triangle of the random
#' effects' covariance among the new markers (`"cov[<i>,<j>]"`, by the
#' names of the effects) of a [marker_model()], in a fixed order: the form
#' in which [fit_marker_model()] gives its estimates and draws.
#'
#' @param x A [marker_model()].
#' @return A named numeric vector.
#' @export
#' @examples
#' m <- read_infection_model(system.file("extdata", "example_model.json",
#'                                       package = "zentrovaKit"))
#' amb <- marker_spec("ambiguity",
#'   mean = list("(Intercept)" = "intercept", slope = "time"),
#'   coefs = c("(Intercept)" = 0, slope = 0.2), residual_var = 0.01,
#'   random = "slope")
#' marker_parameters(marker_model(m, amb, random_var = c("ambiguity:slope" = 0.005)))
marker_parameters <- function(x) {
  coefs <- unlist(lapply(x$markers, function(m) m$coefs), use.names = FALSE)
  names(coefs) <- unlist(lapply(x$markers, function(m)
    paste0(m$name, ":", m$columns)), use.names = FALSE)
  lv <- vapply(x$markers, function(m) log(m$residual_var), double(1))
  names(lv) <- paste0(names(x$markers), ":log_residual_var")
  new <- new_random_effects(x)
  cov <- x$random_cov[new, new, drop = FALSE]
  idx <- which(lower.tri(cov, diag = TRUE), arr.ind = TRUE)
  cv <- cov[idx]
  names(cv) <- sprintf("cov[%s,%s]", new[idx[, 1]], new[idx[, 2]])
  c(coefs, lv, cv)
}

# The marker model with the new markers' parameters replaced by theta (as
# marker_parameters() names them).
with_marker_parameters <- function(x, theta) {
  for (k in names(x$markers)) {
    m <- x$markers[[k]]
    m$coefs <- unname(theta[paste0(k, ":", m$columns)])
    m$residual_var <- exp(theta[[paste0(k, ":log_residual_var")]])
    x$markers[[k]] <- m
  }
  cov_names <- grep("^cov\\[", names(theta), value = TRUE)
  for (nm in cov_names) {
    ij <- strsplit(sub("^cov\\[(.*)\\]$", "\\1", nm), ",", fixed = TRUE)[[1]]
    x$random_cov[ij[1], ij[2]] <- x$random_cov[ij[2], ij[1]] <- theta[[nm]]
  }
  x
}

check_marker_draws <- function(draws, x) {
  expected <- names(marker_parameters(x))
  if (!is.matrix(draws) || !is.numeric(draws) || nrow(draws) < 1 ||
      !setequal(colnames(draws), expected) || !all(is.finite(draws))) {
    model_error("draws must be a numeric matrix of finite values, one row ",
                "per draw and the columns ", paste(expected, collapse = ", "),
                ", not ", shape_text(draws))
  }
  draws[, expected, drop = FALSE]
}

# The names of the new markers' random effects, in the order of random_cov.
new_random_effects <- function(x) {
  rownames(x$random_cov)[-seq_len(nrow(x$base$random_cov))]
}
