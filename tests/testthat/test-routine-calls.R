# How every routine is called: registration, argument counts, the types and
# shapes each argument may take, and failures as classed R conditions.

test_that("the five routines, the summariser's two, the mixture's two, the partition's three, the file check, the register's input builder and duplicate search, the CSV quote scan, the delay likelihood, the interrupt raiser, the memory release and the general marker model's four are registered and dynamic lookup is off", {
  dll <- getLoadedDLLs()[["zentrovaKit"]]
  routines <- getDLLRegisteredRoutines(dll)$.Call
  counts <- vapply(routines, function(r) r$numParameters, integer(1))
  expect_identical(
    counts[order(names(counts))],
    c(`_zentrovaKit_DelayLogLikelihood` = 3L,
      `_zentrovaKit_DuplicateRows` = 1L, `_zentrovaKit_FileKind` = 1L,
      `_zentrovaKit_GetLogMVNPdf` = 3L, `_zentrovaKit_IntegratePostW` = 16L,
      `_zentrovaKit_LogMarkerPostW` = 2L,
      `_zentrovaKit_LogMixturePostW` = 18L,
      `_zentrovaKit_LogVPostW` = 15L, `_zentrovaKit_Lspline` = 2L,
      `_zentrovaKit_MarkerLogLikelihoods` = 3L,
      `_zentrovaKit_PartitionCdf` = 3L, `_zentrovaKit_PartitionDensity` = 3L,
      `_zentrovaKit_PartitionQuantile` = 3L,
      `_zentrovaKit_PostW` = 15L, `_zentrovaKit_QuoteScan` = 3L,
      `_zentrovaKit_RaiseInterrupt` = 0L,
      `_zentrovaKit_RegisterInputs` = 2L,
      `_zentrovaKit_ReleaseMemory` = 0L,
      `_zentrovaKit_SummariseMarkerMixturePostW` = 3L,
      `_zentrovaKit_SummariseMarkerPostW` = 2L,
      `_zentrovaKit_SummariseMixturePostW` = 16L,
      `_zentrovaKit_SummarisePostW` = 15L,
      `_zentrovaKit_VPostW` = 15L)
  )
  expect_false(unclass(dll)[["dynamicLookup"]])
  expect_length(getDLLRegisteredRoutines(dll)$.C, 0)
  expect_error(.Call("_zentrovaKit_Lspline", 1, 1, PACKAGE = "zentrovaKit"),
               NA)
  expect_error(.Call("R_init_zentrovaKit", PACKAGE = "zentrovaKit"))
})

test_that("R checks the number of arguments before a routine runs", {
  expect_error(.Call(zentrovaKit:::`_zentrovaKit_Lspline`, 1),
               "expecting 2")
})

test_that("a single number must have length one", {
  s <- tiny_subject()
  cases <- list(list(value = c(1, 2), extent = 2),
                list(value = numeric(0), extent = 0),
                list(value = NULL, extent = 0))
  for (case in cases) {
    msg <- rcpp_message("single_value", case$extent)
    expect_error(post(s, case$value), msg, fixed = TRUE)
    s2 <- s
    s2["survShape"] <- list(case$value)
    expect_error(post(s2, 0.5), msg, fixed = TRUE)
    expect_error(integrate_post(s, 0, case$value), msg, fixed = TRUE)
  }
})

test_that("matrix arguments must carry dimensions", {
  s <- tiny_subject()
  s$residualCov <- c(0.3, 0, 0, 2)
  expect_error(post(s, 0.5), rcpp_message("not_a_matrix"), fixed = TRUE)
})

test_that("values that are not numbers are refused by their type", {
  s <- tiny_subject()
  cases <- list(
    list(arg = "y", value = c("a", "b"), type = "character"),
    list(arg = "survTimeBase", value = "1", type = "character"),
    list(arg = "fixedCoefs", value = list(1, 2), type = "list"),
    list(arg = "residualCov", value = NULL, type = "NULL")
  )
  for (case in cases) {
    s2 <- s
    s2[case$arg] <- list(case$value)
    msg <- rcpp_message("not_compatible", case$type)
    expect_error(post(s2, 0.5), msg, fixed = TRUE, label = case$arg)
  }
})

test_that("keys and columns that are not numbers get Rcpp's exact words from the five routines", {
  # Callers of PostW, VPostW and IntegratePostW match these texts; the
  # summariser's routines name the element before the same words.
  words <- function(type) {
    sprintf("Not compatible with requested type: [type=%s; target=double].",
            type)
  }
  cases <- list(
    list(where = "vlModel", key = "colsAge", value = as.character(4:7),
         msg = words("character")),
    list(where = "cd4Model", key = "dm", value = as.character(1:15),
         msg = "Not a matrix."),
    list(where = "cd4Model", key = "dm",
         value = matrix(as.character(1:15), 1), msg = words("character")),
    list(where = "randEffModel", key = "dm", value = list(1, 2),
         msg = "Not a matrix."),
    list(where = "vlModel", key = "colsGender", value = list(11),
         msg = words("list")),
    list(where = "cd4Model", key = "colsAge", value = NULL,
         msg = words("NULL")),
    list(where = "cd4Data", key = "Age", value = "40",
         msg = words("character")),
    list(where = "randEffData", key = "Consc", value = c("a", "b"),
         msg = words("character"))
  )
  for (case in cases) {
    s <- tiny_subject()
    s[[case$where]][case$key] <- list(case$value)
    label <- paste0(case$where, "$", case$key)
    for (call in list(c("PostW", 0.5), c("VPostW", 0.5),
                      c("IntegratePostW", 0, 1))) {
      args <- c(call[1], as.list(as.numeric(call[-1])), unname(s))
      e <- condition_of(do.call(routine, args))
      expect_identical(conditionMessage(e), case$msg,
                       label = paste(call[1], label))
    }
    settings <- list(lower = 0, upper = 5, level = 0.95, relTol = 1e-8,
                     t = numeric(0), gridSize = 11, maxEvaluations = 1000)
    e <- condition_of(do.call(routine, c("SummarisePostW", list(settings),
                                         unname(s))))
    named <- if (case$msg == "Not a matrix.") case$msg else
      paste0(label, ": ", case$msg)
    expect_identical(conditionMessage(e), named,
                     label = paste("SummarisePostW", label))
  }
})

test_that("the partition routines refuse a partition the summariser could not have returned", {
  part <- infection_time(example_subject, upper = 20, min_age = NULL)$partition
  m <- nrow(part$panels)
  swapped <- part$panels
  swapped[2, c("a", "b")] <- swapped[2, c("b", "a")]
  falling <- part$panels
  falling[3, "cumulative"] <- falling[2, "cumulative"] / 2
  not_finite <- part$coefficients
  not_finite[4, 2] <- NaN
  cases <- list(
    list(panels = part$panels[, 1:2], msg = paste0(
      "panels must have a row per panel and the 3 columns a, b and cumulative, not ",
      m, " x 2")),
    list(panels = part$panels[0, ], msg = "panels must have a row per panel"),
    list(panels = as.vector(part$panels), msg = rcpp_message("not_a_matrix")),
    list(coefficients = part$coefficients[, -1], msg = sprintf(
      "coefficients must be 15 x %d (a column per panel), not 15 x %d", m, m - 1)),
    list(coefficients = not_finite, msg = "coefficients must be finite"),
    list(panels = swapped, msg = "panels: row 2 must be finite with a < b"),
    list(panels = falling, msg = "panels: cumulative must rise from 0 to at most 1"),
    list(panels = matrix("1", m, 3), msg = rcpp_message("not_compatible", "character"))
  )
  for (case in cases) {
    bad <- utils::modifyList(part, case[c("panels", "coefficients")][
      !vapply(case[c("panels", "coefficients")], is.null, NA)])
    for (f in list(zentrovaKit:::partition_density, zentrovaKit:::partition_cdf,
                   zentrovaKit:::partition_quantile)) {
      e <- condition_of(f(bad, 0.5))
      expect_s3_class(e, "zentrovaKit_native_error")
      expect_true(startsWith(conditionMessage(e), case$msg),
                  label = conditionMessage(e))
    }
  }
  expect_error(zentrovaKit:::partition_quantile(part, c(0.5, 1.5)),
               "probs must lie between 0 and 1, not 1.5 (element 2)", fixed = TRUE)
  # NA in, NA out; ends and beyond clamp to the limits.
  expect_identical(zentrovaKit:::partition_cdf(part, c(NA, -1, 0, 20, 25)),
                   c(NA, 0, 0, 1, 1))
  expect_identical(zentrovaKit:::partition_quantile(part, c(NA, 0, 1)),
                   c(NA, 0, 20))
  expect_identical(zentrovaKit:::partition_density(part, c(NA, -1, 21)),
                   c(NA, 0, 0))
})

test_that("the delay likelihood refuses nodes that a pass could not have laid out, naming the element", {
  ns <- asNamespace("zentrovaKit")
  # Two people of 15 posterior nodes each, a two-node normalisation, terms
  # (Intercept) and age.
  good <- list(x = rep(c(0.5, 2), each = 15), log_weight = rep(log(1 / 15), 30),
               start = c(0L, 15L, 30L), log_constant = c(-3, -4),
               covariates = matrix(c(1, 1, 30, 40), 2), time_base = c(0.1, 0.1),
               lower = c(0, 0), upper = c(5, 8), unit_x = c(0.25, 0.75),
               unit_w = c(0.5, 0.5), age = 2L)
  theta <- c(-2, 0.01, 0.2)
  call <- function(nodes = good, th = theta, grad = TRUE)
    .Call(ns$`_zentrovaKit_DelayLogLikelihood`, nodes, th, grad)
  # Person by person: log_constant + log(sum(w S(x))) - log(sum(span w_u S(z))).
  log_s <- function(i, x) -(0.1 + x)^exp(theta[3]) *
    exp(theta[1] + theta[2] * (good$covariates[i, 2] - x))
  expected <- sum(vapply(1:2, function(i) {
    x <- good$x[good$start[i] + 1:15]
    z <- good$upper[i] * good$unit_x
    good$log_constant[i] + log(sum(exp(good$log_weight[1:15] + log_s(i, x)))) -
      log(sum(good$upper[i] * good$unit_w * exp(log_s(i, z))))
  }, numeric(1)))
  got <- call()
  expect_equal(c(got), expected, tolerance = 1e-14)
  expect_length(attr(got, "gradient"), 3)
  expect_null(attr(call(grad = FALSE), "gradient"))
  cases <- list(
    list("x", as.character(good$x), "'x' must be of type double, not character"),
    list("log_weight", good$log_weight[-1], "'log_weight' must have length 30, not 29"),
    list("start", as.double(good$start), "'start' must be of type integer"),
    list("start", c(1L, 15L, 30L), "'start' must run from 0 to the number of nodes \\(30\\)"),
    list("start", c(0L, 31L, 30L), "'start' must not decrease \\(at person 2\\)"),
    list("covariates", c(1, 1, 30), "'covariates' must have length 4, not 3"),
    list("upper", 5, "'upper' must have length 2, not 1"),
    list("age", 3L, "'age' must be 0 \\(no age term\\) or the position of the age term, 1 to 2"),
    list("age", NA_integer_, "'age' must be 0"),
    list("unit_w", NULL, "the nodes have no element 'unit_w'"))
  for (case in cases) {
    nodes <- good
    nodes[case[[1]]] <- list(case[[2]])
    if (is.null(case[[2]])) nodes[[case[[1]]]] <- NULL
    expect_error(call(nodes), case[[3]], class = "Rcpp::exception",
                 label = case[[1]])
  }
  expect_error(call(unname(good)), "the nodes must be a named list")
  expect_error(call(th = 1:3), "theta must be a double vector")
  expect_error(call(grad = NA), "with_gradient must be TRUE or FALSE")
})

test_that("the first faulty argument decides the message", {
  s <- tiny_subject()
  s$survCoefs <- 1:3 # not a matrix, position 5
  s$survShape <- c(1, 2) # not a single value, position 6
  expect_error(post(s, 0.5), rcpp_message("not_a_matrix"), fixed = TRUE)
  expect_error(post(s, "x"), "type=character", fixed = TRUE)
})

test_that("integer and logical input behaves as double", {
  s <- tiny_subject()
  s$survCovariates <- matrix(c(1L, 1L, 40L), 1)
  s$residualCov <- diag(c(1L, 2L))
  s$randEffData$Consc <- c(FALSE, TRUE)
  want <- post(s, 0.5)
  s$survCovariates <- matrix(c(1, 1, 40), 1)
  s$residualCov <- diag(c(1, 2))
  s$randEffData$Consc <- c(0, 1)
  expect_identical(post(s, 0.5), want)
  expect_identical(post(s, 1L), post(s, 1))
})

test_that("lists are taken as data frames, and other values as lists", {
  s <- tiny_subject()
  want <- post(s, 0.5)
  s$cd4Data <- as.list(s$cd4Data)
  s$randEffData <- as.list(s$randEffData)
  expect_identical(post(s, 0.5), want)
  # Columns are not recycled: a short one is a mistake, named as such.
  s$vlData <- list(DTime = 1:2, Age = 1:3)
  expect_error(post(s, 0.5), "vlData$Age has 3 values but vlData$DTime has 2",
               fixed = TRUE)
})

test_that("failures below the routine become classed R conditions", {
  s <- tiny_subject()
  s$residualCov <- diag(c(-5, -5))
  e <- condition_of(do.call(routine, unname(c("PostW", list(0.5), s))))
  expect_identical(conditionMessage(e), "chol(): decomposition failed")
  expect_s3_class(e, "C++Error")
  expect_identical(class(e)[1], "std::runtime_error")

  s <- tiny_subject()
  s$cd4Model$colsAge <- NULL
  e <- condition_of(post(s, 0.5))
  expect_identical(conditionMessage(e), rcpp_message("index_out_of_bounds", "colsAge"))
  expect_true(all(c("C++Error", "error", "condition") %in% class(e)))
})

test_that("no routine creates or changes .Random.seed", {
  had_seed <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (had_seed) saved <- get(".Random.seed", envir = globalenv())
  on.exit(if (had_seed) assign(".Random.seed", saved, envir = globalenv()))
  s <- tiny_subject()
  calls <- list(
    Lspline = function() Lspline(1, 2),
    GetLogMVNPdf = function() GetLogMVNPdf(1, 0, matrix(1)),
    PostW = function() post(s, 0.5),
    VPostW = function() vpost(s, c(0.5, 1)),
    IntegratePostW = function() integrate_post(s, 0, 1),
    failing = function() try(post(modifyList(s, list(residualCov = -diag(2))), 0.5),
                             silent = TRUE))
  for (name in names(calls)) {
    suppressWarnings(rm(".Random.seed", envir = globalenv()))
    calls[[name]]()
    expect_false(exists(".Random.seed", envir = globalenv(), inherits = FALSE),
                 info = name)
    set.seed(1)
    seed <- .Random.seed
    calls[[name]]()
    expect_identical(.Random.seed, seed, info = name)
  }
})

test_that("a result too large for memory leaves no converted argument behind", {
  # Sanitizers abort on an allocation of this size instead of failing it.
  skip_if(nzchar(Sys.getenv("ZK_MEMCHECK")), "memory checkers refuse huge allocations")
  # Both arguments are integer, so both are copied as double (8 and 80 MB)
  # before the 1e13-cell basis is refused.
  x <- rep(1L, 1e6)
  knots <- seq_len(1e7)
  used <- function() { gc(); sum(gc()[, 2]) }
  try(Lspline(x, knots), silent = TRUE)
  before <- used()
  for (i in 1:3) {
    expect_error(Lspline(x, knots), "cannot allocate")
  }
  expect_lt(used() - before, 20)
})
