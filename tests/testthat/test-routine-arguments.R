# Regression tests for the list, data-frame and matrix arguments of the
# routines: nothing they hold is ever evaluated (a call at any depth, an
# active binding, a promise), and a matrix whose dim attribute lies about
# its length is refused before it is read (src/entry_points.cpp).

evaluating_call <- quote(assign(".zk_evaluated", TRUE, envir = globalenv()))

posterior_with <- function(name, value, routine = PostW, first = list(w = 1)) {
  s <- example_subject
  s[name] <- list(value)
  do.call(routine, c(first, s), quote = TRUE)
}

test_that("code in a list, data frame or environment is refused, never run", {
  on.exit(suppressWarnings(rm(".zk_evaluated", envir = globalenv())))
  active <- list2env(example_subject$vlModel)
  rm("dm", envir = active)
  makeActiveBinding("dm", function() eval(evaluating_call), active)
  promised <- list2env(as.list(example_subject$cd4Data))
  rm("Age", envir = promised)
  delayedAssign("Age", eval(evaluating_call), assign.env = promised)
  nested <- example_subject$cd4Data
  nested <- c(as.list(nested[-1]), list(DTime = list(evaluating_call)))
  cases <- list(
    list("cd4Model", evaluating_call,
         "cd4Model must be a list (a design: dm and its column positions), not of type language"),
    list("randEffModel", quote(zk_unbound_symbol),
         "randEffModel must be a list (a design: dm and its column positions), not of type symbol"),
    list("cd4Data", evaluating_call,
         "cd4Data must be a data frame, not of type language"),
    list("vlData", list(DTime = evaluating_call, Age = 34, Calendar = 18),
         "vlData$DTime is of type language, not a vector of values"),
    list("randEffData", list(DTime = 0, quote(zk_unbound_symbol)),
         "randEffData$[[2]] is of type symbol, not a vector of values"),
    list("cd4Data", nested, "cd4Data$DTime is of type list, not a vector of values"),
    list("vlModel", active, "vlModel$dm is an active binding; give a list of values"),
    list("cd4Data", promised, "cd4Data$Age is a promise (a delayed evaluation)"),
    list("randEffModel", as.pairlist(list(dm = evaluating_call)),
         "randEffModel$dm is of type language, not a vector of values"),
    list("vlData", as.pairlist(list(DTime = 0, Age = list(evaluating_call))),
         "vlData$Age is of type list, not a vector of values")
  )
  routines <- list(list(PostW, list(w = 1)), list(VPostW, list(ws = 1:2)),
                   list(IntegratePostW, list(lower = 0, upper = 1)))
  for (i in seq_along(cases)) {
    case <- cases[[i]]
    r <- routines[[(i - 1) %% 3 + 1]]
    expect_error(posterior_with(case[[1]], case[[2]], r[[1]], r[[2]]), case[[3]],
                 fixed = TRUE, info = case[[3]])
    expect_false(exists(".zk_evaluated", envir = globalenv()), info = case[[3]])
  }
})

test_that("a non-list classed as a data frame is refused", {
  fake <- structure(c(DTime = 0, Age = 34, Calendar = 18), class = "data.frame")
  expect_error(posterior_with("vlData", fake),
               "vlData must be a data frame, not of type double", fixed = TRUE)
})

test_that("lists, environments, pairlists and matrices convert as R would", {
  s <- example_subject
  expected <- do.call(PostW, c(list(w = 1.5), s))
  s$cd4Model <- list2env(s$cd4Model)
  s$vlModel <- as.pairlist(s$vlModel)
  s$cd4Data <- as.list(s$cd4Data)
  s$vlData <- list2env(as.list(s$vlData))
  s$randEffData <- as.matrix(s$randEffData)
  expect_identical(do.call(PostW, c(list(w = 1.5), s)), expected)
  # A matrix without column names gets as.data.frame()'s V1, V2, ...
  s <- example_subject
  s$randEffData <- unname(as.matrix(s$randEffData))
  expect_error(do.call(PostW, c(list(w = 1.5), s)),
               rcpp_message("index_out_of_bounds", "Consc"), fixed = TRUE)
})

test_that("a dim attribute that lies about the length is refused", {
  mvn <- list(point = c(1, 2), mean = c(0, 0), covariance = diag(2))
  expect_error(do.call(GetLogMVNPdf, modifyList(mvn, list(
    covariance = lying_matrix(c(1, 0, 0, 1), c(3000L, 3000L))))),
    "covariance: its dim attribute (3000 x 3000) does not match its 4 elements",
    fixed = TRUE)
  s <- example_subject
  dm_of <- function(key) {
    m <- s[[key]]$dm
    lying_matrix(m[seq_len(length(m) - 1)], dim(m))
  }
  cases <- list(
    list("survCovariates", lying_matrix(1:3, c(1L, 40L))),
    list("survCoefs", lying_matrix(1:2, c(4L, 1L))),
    list("fixedCoefs", lying_matrix(1:2, c(46L, 1L))),
    list("randEffCov", lying_matrix(1, c(5L, 5L))),
    list("residualCov", lying_matrix(1:4, c(7L, 7L))),
    list("cd4Model", modifyList(s$cd4Model, list(dm = dm_of("cd4Model"))), "cd4Model$dm"),
    list("vlModel", modifyList(s$vlModel, list(dm = dm_of("vlModel"))), "vlModel$dm"),
    list("randEffModel", modifyList(s$randEffModel, list(dm = dm_of("randEffModel"))),
         "randEffModel$dm"),
    list("randEffData", lying_matrix(1:3, c(7L, 3L)))
  )
  for (case in cases) {
    label <- if (length(case) == 3) case[[3]] else case[[1]]
    expect_error(posterior_with(case[[1]], case[[2]]),
                 paste0(label, ": its dim attribute"), fixed = TRUE, info = label)
  }
})
