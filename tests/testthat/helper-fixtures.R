# Small subjects shared by the tests, and a way to read the stacked design
# back out of the posterior.

tol <- 1e-10

# One viral-load row and one CD4 row: DTime 1.5, Age 40, Calendar 20, a
# gender column holding 1. Offset-dependent columns of "dm" hold 99 so that
# a column left unwritten shows.
tiny_subject <- function() {
  cd4_dm <- matrix(c(1, 99, rep(99, 4), rep(99, 3), 1, 99, rep(99, 4)), 1)
  vl_dm <- matrix(c(1, 99, 99, rep(99, 4), rep(99, 3), 1, 0, 99, 99,
                    rep(99, 4), 99, rep(99, 4)), 1)
  person <- data.frame(DTime = 1.5, Age = 40, Calendar = 20)
  none <- integer(0)
  list(
    y = c(4.1, 20.3),
    survCovariates = matrix(c(1, 1, 40), 1),
    survTimeBase = 0.2,
    survCoefs = matrix(c(-2, 0.1, 0.01)),
    survShape = 1.3,
    fixedCoefs = matrix(seq(0.01, by = 0.013, length.out = 15 + 23)),
    randEffCov = matrix(c(1, 0.2, 0.1, 0, 0.2, 0.5, 0, 0, 0.1, 0, 0.4, 0.05,
                          0, 0, 0.05, 0.2), 4),
    cd4Model = list(dm = cd4_dm, colsDTime = 2, colsAge = 3:6,
                    colsCalendar = 7:9, colsDTimeGender = 11,
                    colsDTimeRegion = none, colsDTimeTrans = none,
                    colsDTimeAge = 12:15, colsGender = 10, colsRegion = none,
                    colsTrans = none),
    cd4Data = person,
    vlModel = list(dm = vl_dm, colsDTime = 2, colsGender = 11,
                   colsRegion = 12, colsTrans = none, colsAge = 4:7,
                   colsLogDTime = 3, colsCalendar = 8:10,
                   colsDTimeGender = 13, colsDTimeRegion = 14,
                   colsDTimeTrans = none, colsDTimeAge = 15:18,
                   colsLogDTimeGender = 19, colsLogDTimeRegion = none,
                   colsLogDTimeTrans = none, colsLogDTimeAge = 20:23),
    vlData = person,
    randEffModel = list(dm = cbind(1, c(99, 99), c(99, 99), c(99, 99)),
                        colsDTimeConsc = 2, colsDTimeConsr = 3,
                        colsLogDTimeConsr = 4),
    randEffData = data.frame(DTime = c(1.5, 1.5), Consc = c(0, 1),
                             Consr = c(1, 0)),
    residualCov = diag(c(0.3, 2))
  )
}

# The tiny subject with its CD4 row taken out: a CD4 design without rows.
tiny_subject_without_cd4 <- function() {
  s <- tiny_subject()
  s$cd4Model <- list(dm = matrix(0, 0, 15))
  s$cd4Data <- data.frame()
  s$y <- s$y[1]
  s$residualCov <- s$residualCov[1, 1, drop = FALSE]
  s$randEffModel$dm <- s$randEffModel$dm[1, , drop = FALSE]
  s$randEffData <- s$randEffData[1, ]
  s
}

# At w = 0.5 the tiny subject's designs are these (L = log(2 + 0.013)).
tiny_expected <- local({
  L <- log(2.013)
  list(
    cd4 = c(1, 2, 25, 10, 4.5, 0, 16, 3.5, 0, 1, 2, 50, 20, 9, 0),
    vl = c(1, 2, L, 25, 10, 4.5, 0, 16, 3.5, 0, 1, 0, 2, 0, 50, 20, 9, 0, L,
           25 * L, 10 * L, 4.5 * L, 0),
    Z = rbind(c(1, 0, 2, L), c(1, 2, 0, 0))
  )
})

post <- function(s, w) do.call(PostW, c(list(w = w), s))
# The routines themselves, without the R functions' explanation of errors.
routine <- function(name, ...) {
  .Call(get(paste0("_zentrovaKit_", name), asNamespace("zentrovaKit")), ...)
}
vpost <- function(s, ws) do.call(VPostW, c(list(ws = ws), s))
integrate_post <- function(s, lower, upper) {
  do.call(IntegratePostW, c(list(lower = lower, upper = upper), s))
}

# Reads the stacked fixed-effects design at offset w out of PostW: with no
# survival factor, no random effects and an identity residual covariance the
# log-posterior is log N(y; X beta, I), so with beta = b * e_c the change
# from y = 0 to y = e_i gives b * X[i, c] - 1/2.
stacked_design <- function(s, w, b = 1e-3) {
  n <- length(s$y)
  p <- nrow(s$fixedCoefs)
  s$survCoefs[] <- 0
  s$survTimeBase <- -w
  s$survShape <- 1
  s$randEffCov[] <- 0
  s$residualCov <- diag(n)
  log_post <- function(y, beta) {
    s$y <- y
    s$fixedCoefs <- matrix(beta)
    log(post(s, w))
  }
  X <- matrix(NA_real_, n, p)
  for (col in seq_len(p)) {
    beta <- replace(numeric(p), col, b)
    base <- log_post(numeric(n), beta)
    for (i in seq_len(n)) {
      X[i, col] <- (log_post(replace(numeric(n), i, 1), beta) - base + 0.5) / b
    }
  }
  X
}

# The condition raised by expr, or NULL.
condition_of <- function(expr) tryCatch({ expr; NULL }, error = function(e) e)

# A double matrix whose dim attribute claims `dim` while it holds only the
# values of x, as a corrupted .rds file can carry one: `attr<-` refuses to
# build it, unserialize() does not.
lying_matrix <- function(x, dim) {
  text <- rawToChar(serialize(matrix(as.double(x), 1), NULL, ascii = TRUE))
  lines <- strsplit(text, "\n", fixed = TRUE)[[1]]
  at <- which(lines == "dim")
  stopifnot(length(at) == 1, lines[at + 2] == "2")
  lines[at + 3:4] <- as.character(dim)
  unserialize(charToRaw(paste0(paste(lines, collapse = "\n"), "\n")))
}
