# A subject's parameters under the names the draws use, and draws turned
# into the native mixture's inputs for one subject.

#' @rdname parameter_draws
#' @export
subject_parameters <- function(subject) {
  subject <- as_subject(subject)
  parameters_of(unclass(subject))
}

# The parameters of a validated subject (its list), named; `variances` are
# its residual_variances() when the caller has them already.
parameters_of <- function(s, variances = residual_variances(s)) {
  q <- nrow(s$randEffCov)
  fixed <- as.double(s$fixedCoefs)
  surv <- as.double(s$survCoefs)
  variances <- variances[!is.na(variances)]
  layout <- parameter_layout(length(fixed), q, names(variances),
                             length(surv))
  out <- c(fixed, s$randEffCov[layout$upper], variances, surv,
           s$survShape, s$survTimeBase)
  names(out) <- layout$names
  out
}

# The names of the parameters for these sizes and the positions of each
# kind among them.
parameter_layout <- function(p, q, variances, k) {
  last <- parameter_layouts$last
  if (identical(last$sizes, c(p, q, k)) &&
      identical(last$variances, variances)) {
    return(last)
  }
  # The upper triangle, diagonal included, column by column.
  rows <- sequence(seq_len(q))
  cols <- rep.int(seq_len(q), seq_len(q))
  v <- length(variances)
  start <- cumsum(c(0L, p, length(rows), v, k))
  out <- list(
    names = c(sprintf("fixedCoefs[%d]", seq_len(p)),
              sprintf("randEffCov[%d,%d]", rows, cols), variances,
              sprintf("survCoefs[%d]", seq_len(k)), "survShape",
              "survTimeBase"),
    upper = cbind(rows, cols),
    # Positions of the triangle in a q x q matrix, and of its mirror.
    upper_cells = (cols - 1L) * q + rows,
    lower_cells = (rows - 1L) * q + cols,
    fixed = start[1] + seq_len(p), rand = start[2] + seq_along(rows),
    var = start[3] + seq_len(v), surv = start[4] + seq_len(k),
    shape = start[5] + 1L, time_base = start[5] + 2L,
    vl = start[3] + match("residualVar[vl]", variances),
    cd4 = start[3] + match("residualVar[cd4]", variances))
  out$sizes <- c(p, q, k)
  out$variances <- variances
  parameter_layouts$last <- out
  out
}
# The last layout made: a batch asks for the same one for every person.
parameter_layouts <- new.env(parent = emptyenv())

# The two residual variances when residualCov is diagonal with one value on
# the viral-load rows and one on the CD4 rows; none otherwise.
residual_variances <- function(s) {
  r <- s$residualCov
  n_vl <- nrow(s$vlData)
  # A vector is the diagonal of a register subject of many measurements.
  d <- if (is.matrix(r)) diag(r) else r
  n <- length(d)
  # Read again, not taken from its checks: a subject's entries may have
  # been changed since.
  if (is.matrix(r) && sum(r != 0) != sum(d != 0)) return(numeric(0))
  vl <- seq_len(n_vl)
  cd4 <- seq_len(n - n_vl) + n_vl
  if ((n_vl > 0 && any(d[vl] != d[1])) ||
      (n > n_vl && any(d[cd4] != d[n_vl + 1]))) {
    return(numeric(0))
  }
  # An empty block still counts as a valid layout.
  c("residualVar[vl]" = if (n_vl > 0) d[1] else NA_real_,
    "residualVar[cd4]" = if (n > n_vl) d[n_vl + 1] else NA_real_)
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
  variances <- residual_variances(s)
  base <- parameters_of(s, variances)
  layout <- parameter_layout(length(s$fixedCoefs), nrow(s$randEffCov),
                             names(variances)[!is.na(variances)],
                             length(s$survCoefs))
  two_variances <- length(variances) > 0
  given <- colnames(draws)
  if (two_variances && anyNA(variances)) {
    # A residual variance of a marker the person has no measurements of
    # does not enter the posterior; draws made for a whole cohort may
    # carry it.
    absent <- given %in% names(variances)[is.na(variances)]
    if (any(absent)) {
      draws <- draws[, !absent, drop = FALSE]
      given <- given[!absent]
    }
  }
  at <- match(given, layout$names)
  if (anyNA(at)) {
    unknown <- given[is.na(at)]
    hint <- if (any(startsWith(unknown, "residualVar"))) {
      " (residualVar[...] needs a diagonal residualCov with one variance per marker)"
    } else ""
    input_error("draws has parameters that the subject does not have: ",
                paste0("\"", utils::head(unknown, 5), "\"", collapse = ", "),
                if (length(unknown) > 5) sprintf(" and %d more",
                                                 length(unknown) - 5),
                hint, ". Its parameters are ",
                paste(utils::head(layout$names, 4), collapse = ", "), ", ... ",
                "(see subject_parameters())")
  }
  K <- nrow(draws)
  # One column per draw, one row per parameter.
  full <- matrix(base, length(base), K)
  full[at, ] <- t(draws)
  q <- nrow(s$randEffCov)
  # Each draw's random-effects covariance as a column of q * q.
  rand_cov <- matrix(0, q * q, K)
  rand <- full[layout$rand, , drop = FALSE]
  rand_cov[layout$upper_cells, ] <- rand
  rand_cov[layout$lower_cells, ] <- rand
  problems <- character(K)
  # Draws that leave the random-effects covariance alone keep the
  # subject's own, which its checks found positive semi-definite.
  drawn <- q > 0 && any(at %in% layout$rand)
  for (k in if (drawn) seq_len(K) else integer(0)) {
    ev <- eigen(matrix(rand_cov[, k], q, q), symmetric = TRUE,
                only.values = TRUE)$values
    if (min(ev) < -1e-10 * max(1, abs(ev))) {
      problems[k] <- sprintf(
        "its randEffCov is not positive semi-definite (eigenvalue %s)",
        format(min(ev), digits = 3))
    }
  }
  # A residual covariance with one variance per marker goes to the native
  # side as those two variances per draw, never as K copies of n x n.
  residual <- if (two_variances) {
    rbind(if (is.na(layout$vl)) rep(0, K) else full[layout$vl, ],
          if (is.na(layout$cd4)) rep(0, K) else full[layout$cd4, ])
  } else {
    matrix(as.double(s$residualCov), length(s$residualCov), K)
  }
  var <- full[layout$var, , drop = FALSE]
  for (k in if (any(var <= 0)) which(colSums(var <= 0) > 0)) {
    problems[k] <- sprintf("its residual variance %s is not positive",
                           format(var[var[, k] <= 0, k][1]))
  }
  shape <- full[layout$shape, ]
  time_base <- full[layout$time_base, ]
  for (k in which(shape <= 0)) {
    problems[k] <- sprintf("its survShape %s is not positive",
                           format(shape[k]))
  }
  for (k in which(time_base < 0)) {
    problems[k] <- sprintf("its survTimeBase %s is negative",
                           format(time_base[k]))
  }
  if (any(problems != "")) refuse_invalid_draws(problems, input_error)
  out <- list(fixedCoefs = full[layout$fixed, , drop = FALSE],
              randEffCov = rand_cov, residualCov = residual,
              survCoefs = full[layout$surv, , drop = FALSE],
              survShape = shape, survTimeBase = time_base)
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


# The subject under draw k of its native draws (subject_draws()): what the
# mixture evaluates for that draw, so that a failure of the mixture can be
# explained one draw at a time.
draw_subject <- function(subject, inputs, k) {
  s <- unclass(subject)
  s$fixedCoefs[] <- inputs$fixedCoefs[, k]
  s$randEffCov[] <- inputs$randEffCov[, k]
  if (!is.null(inputs$residualVar)) {
    n_vl <- nrow(s$vlData)
    d <- c(rep(inputs$residualVar[1, k], n_vl),
           rep(inputs$residualVar[2, k], length(s$y) - n_vl))
    if (is.matrix(s$residualCov)) diag(s$residualCov) <- d else
      s$residualCov <- d
  }
  s$survCoefs[] <- inputs$survCoefs[, k]
  s$survShape <- inputs$survShape[[k]]
  s$survTimeBase <- inputs$survTimeBase[[k]]
  s
}
