# Under gctorture() R collects garbage at every allocation, so an R object
# that the C++ code allocates and then uses unprotected is freed under it:
# each routine, on a value path and on error paths, must give what it gives
# without the torture.

test_that("every routine protects the R objects it creates", {
  skip_on_cran()
  skip_if(Sys.getenv("ZK_MEMCHECK") == "valgrind", "too slow under valgrind")
  s <- example_subject
  # Integer inputs make the conversions allocate coerced copies.
  si <- s
  si$cd4Model$colsDTime <- 2L
  si$cd4Data$DTime <- c(0L, 0L, 1L, 1L)
  si$randEffData$Consc <- as.integer(si$randEffData$Consc)
  bad <- s
  bad$vlModel$colsAge <- c(4, 5, 6, 28)
  p <- subject_parameters(s)
  part <- infection_time(s, upper = 20, min_age = NULL)$partition
  mixture_draws <- zentrovaKit:::subject_draws(
    s, rbind(p, replace(p, "survShape", 1.1)))
  # A register chunk's vectors for the builder of its people's inputs.
  ns <- asNamespace("zentrovaKit")
  settings <- ns$rule_settings(example_model, ns$register_rule_arguments())
  day <- function(x) lapply(as.list(x), function(v)
    if (inherits(v, "Date")) unclass(v) else v)
  people <- example_people[1:5, ]
  plan <- ns$chunk_rules(day(people), day(example_measurements[
    example_measurements$id %in% people$id, ]), settings, character(0))
  chunk <- ns$register_input_chunk(plan, which(plan$ok), settings)
  layout <- ns$register_input_layout(example_model, settings$layout, 4L)
  # The nodes of two people for the register's likelihood.
  delay_nodes <- list(x = rep(c(0.5, 2), each = 15),
                      log_weight = rep(log(1 / 15), 30),
                      start = c(0L, 15L, 30L), log_constant = c(-3, -4),
                      covariates = matrix(c(1, 1, 30, 40), 2),
                      time_base = c(0.1, 0.1), lower = c(0, 0),
                      upper = c(5, 8), unit_x = c(0.25, 0.75),
                      unit_w = c(0.5, 0.5), age = 2L)
  # A person of the general marker model, with a censored value, and
  # draws of its new parameters.
  mx <- tiny_marker_model()
  mperson <- ns$marker_person(mx, s, data.frame(
    marker = c("odn", "ambiguity"), time = 0L, value = c(2, 0)))
  mtheta <- marker_parameters(mx)
  mdraws <- ns$marker_draws_list(mx, rbind(mtheta, mtheta), mperson)
  msettings <- list(lower = 0, upper = 20, level = 0.9, relTol = 1e-4,
                    t = 2.5, gridSize = 3L, maxEvaluations = 2000)
  calls <- list(
    LogMarkerPostW = function() .Call(ns$`_zentrovaKit_LogMarkerPostW`,
                                      c(1L, 3L), mperson),
    LogMarkerPostW_bad = function() .Call(
      ns$`_zentrovaKit_LogMarkerPostW`, 1,
      replace(mperson, "survCoefs", list(1))),
    SummariseMarkerPostW = function() .Call(
      ns$`_zentrovaKit_SummariseMarkerPostW`, msettings, mperson)$median,
    SummariseMarkerMixturePostW = function() .Call(
      ns$`_zentrovaKit_SummariseMarkerMixturePostW`, msettings, mdraws,
      mperson)$median,
    MarkerLogLikelihoods = function() .Call(
      ns$`_zentrovaKit_MarkerLogLikelihoods`, list(mperson, mperson),
      c(1, 2), mdraws),
    Lspline = function() Lspline(c(20L, 40L, NA), c(25, 35, 45)),
    GetLogMVNPdf = function() GetLogMVNPdf(c(1, 2), c(0L, 0L), matrix(c(4, 2, 2, 3), 2)),
    PostW = function() do.call(PostW, c(list(w = 2.5), si)),
    VPostW = function() do.call(VPostW, c(list(ws = c(1L, 3L)), s)),
    IntegratePostW = function() do.call(IntegratePostW, c(list(lower = 2.4, upper = 2.6), si)),
    LogVPostW = function() zentrovaKit:::log_posterior(si, c(1L, 3L)),
    SummarisePostW = function() zentrovaKit:::call_on_subject(
      zentrovaKit:::`_zentrovaKit_SummarisePostW`, si,
      list(lower = 2, upper = 3, level = 0.9, relTol = 1e-4, t = 2.5,
           gridSize = 3L, maxEvaluations = 200)),
    PartitionCdf = function() zentrovaKit:::partition_cdf(part, c(1L, NA, 3L)),
    PartitionQuantile = function() zentrovaKit:::partition_quantile(part, c(0.1, 0.5)),
    PartitionDensity = function() zentrovaKit:::partition_density(part, 2L),
    partition_bad = function() zentrovaKit:::partition_cdf(
      list(panels = part$panels, coefficients = part$coefficients[-1, ]), 1),
    data_converted = function() {
      m <- s
      m$cd4Data <- as.matrix(m$cd4Data)
      do.call(PostW, c(list(w = 1), m))
    },
    bad_position = function() do.call(PostW, c(list(w = 1), bad)),
    not_pd = function() GetLogMVNPdf(c(1, 2), c(0, 0), matrix(c(1, 2, 2, 1), 2)),
    not_numeric = function() Lspline("a", 1),
    mixture = function() zentrovaKit:::call_on_subject(
      zentrovaKit:::`_zentrovaKit_LogMixturePostW`, s, c(1L, 3L), 0, 20,
      mixture_draws),
    mixture_bad = function() zentrovaKit:::call_on_subject(
      zentrovaKit:::`_zentrovaKit_LogMixturePostW`, s, 1, 0, 20,
      mixture_draws[-1]),
    RegisterInputs = function() .Call(ns$`_zentrovaKit_RegisterInputs`,
                                      chunk, layout),
    RegisterInputs_bad = function() .Call(
      ns$`_zentrovaKit_RegisterInputs`, replace(chunk, "which", list(9L)),
      layout),
    DuplicateRows = function() .Call(ns$`_zentrovaKit_DuplicateRows`,
                                     list(c("a", NA, "a"), c(1, NaN, 1))),
    DuplicateRows_bad = function() .Call(ns$`_zentrovaKit_DuplicateRows`,
                                         list(1:3, 1:2)),
    DelayLogLikelihood = function() .Call(
      ns$`_zentrovaKit_DelayLogLikelihood`, delay_nodes, c(-2, 0.01, 0.2),
      TRUE),
    DelayLogLikelihood_bad = function() .Call(
      ns$`_zentrovaKit_DelayLogLikelihood`,
      replace(delay_nodes, "start", list(c(0L, 31L, 30L))), c(-2, 0.01, 0.2),
      TRUE)
  )
  run <- function() lapply(calls, function(f) tryCatch(f(), error = conditionMessage))
  expected <- run()
  gctorture(TRUE)
  got <- run()
  gctorture(FALSE)
  expect_identical(got, expected)
  expect_type(got$IntegratePostW, "list")
  expect_length(got$LogMarkerPostW, 2)
  expect_match(got$LogMarkerPostW_bad, "survCoefs must hold 4 values")
  expect_length(got$MarkerLogLikelihoods, 2)
  expect_match(got$bad_position, "position 28 is not a column")
  expect_length(got$mixture, 2)
  expect_match(got$mixture_bad, "no element \"fixedCoefs\"")
  expect_gt(length(got$RegisterInputs), 2)
  expect_match(got$RegisterInputs_bad, "'which'\\[1\\] is 9")
  expect_identical(got$DuplicateRows, c(FALSE, FALSE, TRUE))
  expect_match(got$DuplicateRows_bad, "column 2 has 2 values, not 3")
  expect_length(attr(got$DelayLogLikelihood, "gradient"), 3)
  expect_match(got$DelayLogLikelihood_bad, "'start' must not decrease")
})
