# The residual covariance of a subject checked at the cost its structure
# needs: a diagonal through its entries, small diagonal blocks through their
# own factors; only a large dense block is left to the native routines.

# Diagonal blocks up to this many rows are factorised here (at most n times
# this squared in all); a larger block is checked for symmetry only, and the
# native routines factorise the covariance of the measurements themselves
# and explain a failure with its offset.
max_checked_block <- 64L

# The blocks of a square matrix: the last row of each diagonal block outside
# which it is zero in both triangles. One pass over the columns.
block_ends <- function(r) {
  n <- nrow(r)
  lo <- hi <- seq_len(n)
  for (j in seq_len(n)) {
    nz <- which(r[, j] != 0)
    if (length(nz) > 0) {
      lo[j] <- min(nz[1], j)
      hi[j] <- max(nz[length(nz)], j)
    }
  }
  # Row k ends a block when no column up to k reaches below it and no
  # column after it reaches above it.
  right_lo <- c(rev(cummin(rev(lo)))[-1], n + 1L)
  which(cummax(hi) <= seq_len(n) & right_lo > seq_len(n))
}

# Checks a residual covariance already known to be a finite n x n double
# matrix: symmetric and positive definite, with a warning when it is close
# to singular. Returns "diagonal", "blocks" or "dense" (a block too large to
# factorise here).
check_residual_cov <- function(r) {
  d <- diag(r)
  n <- length(d)
  if (sum(r != 0) == sum(d != 0)) {
    if (any(d <= 0)) {
      input_error("residualCov must be positive definite (it is the ",
                  "residual covariance of y), but its diagonal element ",
                  which(d <= 0)[1], " is ", format(d[d <= 0][1]))
    }
    # The reciprocal condition number of a diagonal, exactly.
    near_singular_warning(min(d) / max(d))
    return("diagonal")
  }
  ends <- block_ends(r)
  starts <- c(1L, ends[-length(ends)] + 1L)
  norm <- inverse_norm <- 0
  dense <- FALSE
  for (b in seq_along(ends)) {
    i <- starts[b]:ends[b]
    block <- r[i, i, drop = FALSE]
    check_symmetric(block, "residualCov")
    if (length(i) > max_checked_block) {
      dense <- TRUE
      next
    }
    factor <- tryCatch(chol(block), error = function(e) NULL)
    if (is.null(factor)) {
      input_error("residualCov must be positive definite (it is the ",
                  "residual covariance of y), but its block of rows ",
                  i[1], " to ", i[length(i)], " is not")
    }
    # The 1-norm condition number of a block-diagonal matrix is the largest
    # block norm times the largest norm of a block's inverse.
    norm <- max(norm, colSums(abs(block)))
    inverse_norm <- max(inverse_norm, colSums(abs(chol2inv(factor))))
  }
  if (!dense) near_singular_warning(1 / (norm * inverse_norm))
  if (dense) "dense" else "blocks"
}

near_singular_warning <- function(rcond) {
  if (rcond < near_singular_rcond) {
    subject_warning(sprintf(paste0(
      "residualCov is numerically close to singular (reciprocal condition ",
      "number %.2g, below %g): the covariance of the measurements may not ",
      "factorise at some offsets; check for repeated measurements or ",
      "correlations of nearly 1"), rcond, near_singular_rcond),
      "zentrovaKit_near_singular_covariance")
  }
}
