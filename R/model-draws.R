# Draws of the model's parameters: making them, checking them against a
# model, and giving them the names a subject's parameters have.

#' Draws of a model's parameters, for estimates that carry their uncertainty
#'
#' The parameters of the model (fixed effects, random-effects covariance,
#' residual variances, survival factor) were estimated, with standard errors
#' and correlations. `parameter_draws()` holds K draws of them, given
#' directly as a K-row matrix or drawn from a multivariate normal with a
#' mean vector and covariance; [infection_time()] and [infection_times()]
#' take them as `draws` and then average the posterior of `w` over them.
#' `subject_parameters()` lists a subject's parameters under the names the
#' draws use, with the subject's own values (the point estimate).
#'
#' @section Names of the parameters: A subject's parameters are named after
#'   its inputs (see [subject_posterior()]): `fixedCoefs[i]` for the i-th
#'   fixed-effect coefficient (the CD4 ones, then the viral-load ones),
#'   `randEffCov[i,j]` for `i <= j` (the matrix is symmetric: one name for
#'   both triangles), `residualVar[vl]` and `residualVar[cd4]` for the two
#'   residual variances (only when `residualCov` is diagonal with one
#'   variance for the viral-load rows and one for the CD4 rows, as the model
#'   has it; the variance of a marker the person has no measurements of is
#'   ignored), `survCoefs[i]`, `survShape` and `survTimeBase`. A draw need
#'   not hold every parameter: those it leaves out keep the subject's value.
#'   A name that is not one of the subject's is an error that lists it.
#'
#' @section Random numbers: `parameter_draws()` with `mean` and `cov` is the
#'   only function of the package that draws random numbers. With a `seed`
#'   it draws from that seed and leaves the session's random-number stream
#'   (`.Random.seed`) exactly as it was; without one it draws from the
#'   session's stream, as [stats::rnorm()] does. The draws are `mean +
#'   z %*% t(E %*% diag(sqrt(lambda)))`, with `z` standard normal and
#'   `E`, `lambda` the eigenvectors and eigenvalues of `cov`, so a singular
#'   (positive semi-definite) `cov` is accepted; one with a negative
#'   eigenvalue is refused.
#'
#' @section Bad draws: A draw that makes a covariance of the model invalid
#'   (a random-effects covariance that is not positive semi-definite, a
#'   residual variance that is not positive, a Weibull shape that is not
#'   positive, a value that is not finite) is refused, not dropped: the
#'   error gives the index of the first such draw and how many there are,
#'   so that intervals never rest silently on fewer draws than were given.
#'   Drop the rows in question (or draw from a covariance that keeps them
#'   valid, for example on the log scale of the variances) and try again.
#'
#' @param draws A numeric matrix with one row per draw and one named column
#'   per parameter, or `NULL` to draw from `mean` and `cov`.
#' @param mean Named numeric vector: the parameters' estimates.
#' @param cov Covariance matrix of the estimates, with the names of `mean`
#'   as dimnames; symmetric and positive semi-definite.
#' @param n Number of draws to make from `mean` and `cov`.
#' @param seed Optional seed (a single whole number) for those draws.
#' @param subject A [subject_posterior()] object or a list of the fourteen
#'   inputs.
#' @param x A `parameter_draws` object.
#' @param ... Ignored.
#' @return `parameter_draws()`: an object of class `parameter_draws`, a
#'   numeric matrix of K rows with the parameters' names as column names.
#'   `subject_parameters()`: a named numeric vector.
#' @seealso [infection_time()] (section "Uncertainty in the model") for how
#'   the draws are combined.
#' @export
#' @examples
#' p <- subject_parameters(example_subject)
#' head(p)
#' # 50 draws of the survival shape and the CD4 intercept, uncorrelated:
#' est <- p[c("survShape", "fixedCoefs[1]")]
#' cov <- diag(c(0.05, 1)^2)
#' dimnames(cov) <- list(names(est), names(est))
#' d <- parameter_draws(mean = est, cov = cov, n = 50, seed = 1)
#' d
#' fit <- infection_time(example_subject, draws = d)
#' fit$interval
parameter_draws <- function(draws = NULL, mean = NULL, cov = NULL, n = 100,
                            seed = NULL) {
  if (!is.null(draws)) {
    if (!is.null(mean) || !is.null(cov)) {
      input_error("give either draws or mean and cov, not both")
    }
    return(check_draw_matrix(draws))
  }
  if (is.null(mean) || is.null(cov)) {
    input_error("give draws (a matrix with one row per draw), or mean and ",
                "cov to draw from")
  }
  if (!is.numeric(mean) || !is.null(dim(mean)) || length(mean) < 1 ||
      is.null(names(mean)) || anyNA(names(mean)) || any(names(mean) == "") ||
      anyDuplicated(names(mean))) {
    input_error("mean must be a numeric vector with a distinct name for ",
                "every parameter, not ", shape_text(mean))
  }
  check_finite(mean, "mean")
  p <- length(mean)
  if (!is.matrix(cov) || !is.numeric(cov) || !all(dim(cov) == p)) {
    input_error("cov must be a ", p, " x ", p, " covariance matrix to match ",
                "mean, not ", shape_text(cov))
  }
  if (!identical(rownames(cov), names(mean)) ||
      !identical(colnames(cov), names(mean))) {
    input_error("cov must have the names of mean, in the same order, as ",
                "its row and column names")
  }
  check_finite(cov, "cov")
  scale <- max(1, abs(cov))
  if (any(abs(cov - t(cov)) > 1e-10 * scale)) {
    input_error("cov must be symmetric (it is a covariance matrix)")
  }
  n <- check_count(n, "n", 1)
  e <- eigen((cov + t(cov)) / 2, symmetric = TRUE)
  if (min(e$values) < -1e-10 * max(1, abs(e$values))) {
    input_error("cov must be positive semi-definite (it is a covariance ",
                "matrix), but it has the eigenvalue ",
                format(min(e$values), digits = 3))
  }
  root <- e$vectors %*% diag(sqrt(pmax(e$values, 0)), p, p)
  z <- with_seed(seed, matrix(stats::rnorm(n * p), n, p))
  out <- z %*% t(root) + rep(as.double(mean), each = n)
  colnames(out) <- names(mean)
  structure(out, class = c("parameter_draws", "matrix", "array"))
}

# Runs code with the random-number stream started from seed, and puts the
# session's stream back as it was afterwards; without a seed, runs it on
# the session's stream.
with_seed <- function(seed, code) {
  if (is.null(seed)) return(code)
  if (!is.numeric(seed) || length(seed) != 1 || !is.finite(seed) ||
      seed != round(seed)) {
    input_error("seed must be a single whole number, not ",
                if (is.numeric(seed) && length(seed) == 1) format(seed) else
                  shape_text(seed))
  }
  env <- globalenv()
  had <- exists(".Random.seed", envir = env, inherits = FALSE)
  if (had) old <- get(".Random.seed", envir = env, inherits = FALSE)
  on.exit(if (had) assign(".Random.seed", old, envir = env) else
    rm(".Random.seed", envir = env))
  set.seed(seed)
  code
}

check_draw_matrix <- function(draws) {
  if (is.data.frame(draws)) draws <- as.matrix(draws)
  if (!is.matrix(draws) || !is.numeric(draws) || nrow(draws) < 1 ||
      ncol(draws) < 1) {
    input_error("draws must be a numeric matrix with one row per draw and ",
                "one named column per parameter, not ", shape_text(draws))
  }
  nm <- colnames(draws)
  if (is.null(nm) || anyNA(nm) || any(nm == "") || anyDuplicated(nm)) {
    input_error("draws must name every column by its parameter, each name ",
                "once (see subject_parameters())")
  }
  bad <- if (!all(is.finite(draws))) which(!is.finite(draws), arr.ind = TRUE)
  if (length(bad) > 0) {
    input_error("draws must hold finite numbers, but draw ", bad[1, 1],
                " has ", format(draws[bad[1, 1], bad[1, 2]]), " for \"",
                nm[bad[1, 2]], "\"")
  }
  if (identical(class(draws), c("parameter_draws", "matrix", "array")) &&
      is.double(draws)) {
    return(draws)
  }
  storage.mode(draws) <- "double"
  structure(unclass(draws), class = c("parameter_draws", "matrix", "array"))
}

#' @rdname parameter_draws
#' @export
print.parameter_draws <- function(x, ...) {
  cat(sprintf("%d draws of %d parameters: %s\n", nrow(x), ncol(x),
              paste(utils::head(colnames(x), 6), collapse = ", ")),
      if (ncol(x) > 6) "  ...\n" else "", sep = "")
  m <- colMeans(unclass(x))
  s <- if (nrow(x) > 1) apply(unclass(x), 2, stats::sd) else rep(NA, ncol(x))
  print(utils::head(data.frame(mean = m, sd = s), 6), digits = 4)
  invisible(x)
}

# The names of a model's parameters in draws, with the subject parameter each
# one becomes: "cd4:<term>" and "vl:<term>" (the fixed effects, CD4 first,
# as the subject's fixedCoefs), "random_cov[<a>,<b>]" for the upper triangle
# in the model's order, "residual_var[cd4]", "residual_var[vl]",
# "survival:<term>", "survival_shape" and "survival_time_base".
model_parameter_map <- function(model) {
  p_cd4 <- length(model$cd4)
  fixed <- c(paste0("cd4:", names(model$cd4)), paste0("vl:", names(model$vl)))
  re <- colnames(model$random_cov)
  upper <- which(upper.tri(model$random_cov, diag = TRUE), arr.ind = TRUE)
  upper <- upper[order(upper[, "col"], upper[, "row"]), , drop = FALSE]
  surv <- names(model$survival$coef)
  stats::setNames(
    c(sprintf("fixedCoefs[%d]", seq_along(fixed)),
      sprintf("randEffCov[%d,%d]", upper[, "row"], upper[, "col"]),
      "residualVar[cd4]", "residualVar[vl]",
      sprintf("survCoefs[%d]", seq_along(surv)), "survShape", "survTimeBase"),
    c(fixed,
      sprintf("random_cov[%s,%s]", re[upper[, "row"]], re[upper[, "col"]]),
      "residual_var[cd4]", "residual_var[vl]",
      paste0("survival:", surv), "survival_shape", "survival_time_base"))
}

# The point estimate of a model under those names.
model_parameters <- function(model) {
  upper <- which(upper.tri(model$random_cov, diag = TRUE), arr.ind = TRUE)
  upper <- upper[order(upper[, "col"], upper[, "row"]), , drop = FALSE]
  stats::setNames(
    c(model$cd4, model$vl, model$random_cov[upper],
      model$residual_var[["cd4"]], model$residual_var[["vl"]],
      model$survival$coef, model$survival$shape, model$survival$time_base),
    names(model_parameter_map(model)))
}

# Draws over a model's parameter names, checked against them.
check_model_draws <- function(draws, model) {
  draws <- check_draw_matrix(draws)
  map <- model_parameter_map(model)
  unknown <- setdiff(colnames(draws), names(map))
  if (length(unknown) > 0) {
    zk_error("model", "draws has parameters that the model does not have: ",
                paste0("\"", utils::head(unknown, 5), "\"", collapse = ", "),
                if (length(unknown) > 5) sprintf(" and %d more",
                                                 length(unknown) - 5),
                ". The model's parameters are named ",
                paste(utils::head(names(map), 3), collapse = ", "),
                ", ..., random_cov[cd4:(Intercept),cd4:time], ",
                "residual_var[cd4], survival:age, survival_shape")
  }
  draws
}

# Refuses the draws when any is invalid (problems[k] non-empty), naming the
# first and counting them, through the error function `fail`.
refuse_invalid_draws <- function(problems, fail) {
  bad <- which(problems != "")
  K <- length(problems)
  if (length(bad) > 0) {
    fail("draw ", bad[1], " of ", K, " is not a valid model: ",
         problems[bad[1]],
         if (length(bad) > 1) sprintf(" (%d of the %d draws are invalid)",
                                      length(bad), K),
         ". Draws are refused rather than dropped: remove them or ",
         "draw again")
  }
  invisible(NULL)
}

# The draws of infection_model(): a matrix, or a list of mean, cov, n and
# seed to draw from; every draw must make a valid model.
check_model_draw_values <- function(draws, model) {
  if (is.list(draws) && !is.data.frame(draws)) {
    extra <- setdiff(names(draws), c("mean", "cov", "n", "seed"))
    if (is.null(names(draws)) || length(extra) > 0 ||
        is.null(draws$mean) || is.null(draws$cov)) {
      model_error("draws must be a matrix with one row per draw, or a list ",
                  "of mean, cov and optionally n and seed, not ",
                  shape_text(draws))
    }
    if (is.numeric(draws$mean) && !is.null(names(draws$mean))) {
      check_model_draws(matrix(0, 1, length(draws$mean),
                               dimnames = list(NULL, names(draws$mean))),
                        model)
    }
    draws <- parameter_draws(mean = draws$mean, cov = draws$cov,
                             n = if (is.null(draws$n)) 100 else draws$n,
                             seed = draws$seed)
  }
  draws <- check_model_draws(draws, model)
  size <- magnitude_problem(unclass(draws), "a value of draws")
  if (!is.null(size)) model_error(size)
  # Draws are numbered, not named: names of rows would not survive the
  # model file.
  if (!is.null(rownames(draws))) rownames(draws) <- NULL
  base <- model_parameters(model)
  K <- nrow(draws)
  full <- matrix(base, K, length(base), byrow = TRUE,
                 dimnames = list(NULL, names(base)))
  full[, colnames(draws)] <- unclass(draws)
  upper <- which(upper.tri(model$random_cov, diag = TRUE), arr.ind = TRUE)
  upper <- upper[order(upper[, "col"], upper[, "row"]), , drop = FALSE]
  re <- full[, startsWith(names(base), "random_cov["), drop = FALSE]
  q <- nrow(model$random_cov)
  problems <- character(K)
  for (k in seq_len(K)) {
    d <- matrix(0, q, q)
    d[upper] <- re[k, ]
    d[upper[, 2:1, drop = FALSE]] <- re[k, ]
    ev <- eigen(d, symmetric = TRUE, only.values = TRUE)$values
    v <- full[k, c("residual_var[cd4]", "residual_var[vl]")]
    problems[k] <- if (q > 0 && min(ev) < -1e-10 * max(1, abs(ev))) {
      sprintf("its random_cov is not positive semi-definite (eigenvalue %s)",
              format(min(ev), digits = 3))
    } else if (any(v <= 0)) {
      sprintf("its %s %s is not positive", names(v)[v <= 0][1],
              format(v[v <= 0][1]))
    } else if (full[k, "survival_shape"] <= 0) {
      sprintf("its survival_shape %s is not positive",
              format(full[k, "survival_shape"]))
    } else if (full[k, "survival_time_base"] < 0) {
      sprintf("its survival_time_base %s is negative",
              format(full[k, "survival_time_base"]))
    } else ""
  }
  refuse_invalid_draws(problems, function(...) model_error("draws: ", ...))
  draws
}

# The same draws under the names of the parameters of a subject built from
# the model.
subject_draws_of_model <- function(draws, model) {
  map <- model_parameter_map(model)
  out <- unclass(draws)
  colnames(out) <- unname(map[colnames(draws)])
  parameter_draws(out)
}
