# A subject's parameters under the names the draws use, and draws turned
# into the native mixture's inputs for one subject.

#' @rdname parameter_draws
#' @export
subject_parameters <- function(subject) {
  subject <- as_subject(subject)
  s <- unclass(subject)
  q <- nrow(s$randEffCov)
  upper <- which(upper.tri(s$randEffCov, diag = TRUE), arr.ind = TRUE)
  upper <- upper[order(upper[, "col"], upper[, "row"]), , drop = FALSE]
  out <- c(
    stats::setNames(as.double(s$fixedCoefs),
                    sprintf("fixedCoefs[%d]", seq_along(s$fixedCoefs))),
    stats::setNames(s$randEffCov[upper],
                    sprintf("randEffCov[%d,%d]", upper[, "row"],
                            upper[, "col"])),
    Filter(Negate(is.na), residual_variances(s)),
    stats::setNames(as.double(s$survCoefs),
                    sprintf("survCoefs[%d]", seq_along(s$survCoefs))),
    survShape = s$survShape, survTimeBase = s$survTimeBase)
  if (q == 0) out <- out[!startsWith(names(out), "randEffCov")]
  out
}

# The two residual variances when residualCov is diagonal with one value on
# the viral-load rows and one on the CD4 rows; none otherwise.
residual_variances <- function(s) {
  r <- s$residualCov
  n_vl <- nrow(s$vlData)
  # A vector is the diagonal of a register subject of many measurements.
  d <- if (is.matrix(r)) diag(r) else r
  n <- length(d)
  blocks <- list(vl = seq_len(n_vl), cd4 = seq_len(n - n_vl) + n_vl)
  if (is.matrix(r) && any(r[row(r) != col(r)] != 0)) return(numeric(0))
  out <- numeric(0)
  for (b in names(blocks)) {
    i <- blocks[[b]]
    if (length(i) == 0) {
      # An empty block still counts as a valid layout.
      out[[sprintf("residualVar[%s]", b)]] <- NA_real_
      next
    }
    if (any(d[i] != d[i[1]])) return(numeric(0))
    out[[sprintf("residualVar[%s]", b)]] <- d[i[1]]
  }
  out
}

# The native mixture's inputs for one subject: one column per draw of every
# input that the draws may change, the subject's own value where a draw
# leaves a parameter out. Refuses a draw that makes a covariance invalid.
subject_draws <- function(subject, draws) {
  # Weights of the draws, where they are not equal (a mixture over the
  # levels of an unknown covariate), travel as an attribute.
  weights <- attr(draws, "weights")
  draws <- check_draw_matrix(draws)
  s <- unclass(subject)
  base <- subject_parameters(subject)
  # A residual variance of a marker the person has no measurements of does
  # not enter the posterior; draws made for a whole cohort may carry it.
  absent <- setdiff(c("residualVar[vl]", "residualVar[cd4]"), names(base))
  two_variances <- length(residual_variances(s)) > 0
  if (two_variances) {
    draws <- draws[, !(colnames(draws) %in% absent), drop = FALSE]
  }
  unknown <- setdiff(colnames(draws), names(base))
  if (length(unknown) > 0) {
    hint <- if (any(startsWith(unknown, "residualVar"))) {
      " (residualVar[...] needs a diagonal residualCov with one variance per marker)"
    } else ""
    input_error("draws has parameters that the subject does not have: ",
                paste0("\"", utils::head(unknown, 5), "\"", collapse = ", "),
                if (length(unknown) > 5) sprintf(" and %d more",
                                                 length(unknown) - 5),
                hint, ". Its parameters are ",
                paste(utils::head(names(base), 4), collapse = ", "), ", ... ",
                "(see subject_parameters())")
  }
  K <- nrow(draws)
  full <- matrix(base, K, length(base), byrow = TRUE,
                 dimnames = list(NULL, names(base)))
  full[, colnames(draws)] <- unclass(draws)
  pick <- function(prefix) {
    full[, startsWith(names(base), prefix), drop = FALSE]
  }
  q <- nrow(s$randEffCov)
  n <- nrow(s$residualCov)
  upper <- which(upper.tri(s$randEffCov, diag = TRUE), arr.ind = TRUE)
  upper <- upper[order(upper[, "col"], upper[, "row"]), , drop = FALSE]
  lower_index <- cbind(upper[, "col"], upper[, "row"])
  rand <- pick("randEffCov[")
  rand_cov <- matrix(0, q * q, K)
  # A residual covariance with one variance per marker goes to the native
  # side as those two variances per draw, never as K copies of n x n.
  residual <- if (two_variances) matrix(0, 2, K) else
    matrix(as.double(s$residualCov), n * n, K)
  var <- pick("residualVar[")
  problems <- character(K)
  for (k in seq_len(K)) {
    d <- matrix(0, q, q)
    d[upper] <- rand[k, ]
    d[lower_index] <- rand[k, ]
    ev <- eigen(d, symmetric = TRUE, only.values = TRUE)$values
    if (q > 0 && min(ev) < -1e-10 * max(1, abs(ev))) {
      problems[k] <- sprintf("its randEffCov is not positive semi-definite (eigenvalue %s)",
                             format(min(ev), digits = 3))
    }
    rand_cov[, k] <- d
    if (ncol(var) > 0) {
      if (any(var[k, ] <= 0)) {
        problems[k] <- sprintf("its residual variance %s is not positive",
                               format(var[k, var[k, ] <= 0][1]))
      }
      of <- function(b) {
        name <- sprintf("residualVar[%s]", b)
        if (name %in% colnames(var)) var[k, name] else 0
      }
      residual[, k] <- c(of("vl"), of("cd4"))
    }
    if (full[k, "survShape"] <= 0) {
      problems[k] <- sprintf("its survShape %s is not positive",
                             format(full[k, "survShape"]))
    }
    if (full[k, "survTimeBase"] < 0) {
      problems[k] <- sprintf("its survTimeBase %s is negative",
                             format(full[k, "survTimeBase"]))
    }
  }
  refuse_invalid_draws(problems, input_error)
  out <- list(fixedCoefs = t(pick("fixedCoefs[")), randEffCov = rand_cov,
              residualCov = residual, survCoefs = t(pick("survCoefs[")),
              survShape = full[, "survShape"],
              survTimeBase = full[, "survTimeBase"])
  if (two_variances) names(out)[3] <- "residualVar"
  if (!is.null(weights)) {
    if (!is.numeric(weights) || length(weights) != K ||
        any(!is.finite(weights) | weights < 0) || sum(weights) <= 0) {
      input_error("the weights of the draws must be ", K, " finite numbers ",
                  ">= 0, not all 0")
    }
    out$weights <- as.double(weights)
  }
  out
}

# The log of the mixture density at the offsets ws over [lower, upper].
log_mixture_posterior <- function(subject, ws, draws, lower, upper) {
  call_on_subject(`_zentrovaKit_LogMixturePostW`, subject, as.double(ws),
                  as.double(lower), as.double(upper),
                  subject_draws(subject, draws))
}
