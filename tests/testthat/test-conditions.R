# Every error and warning is a classed condition; native errors keep their
# message and their C++ classes; a batch row keeps the kind.

test_that("native errors become zentrovaKit_native_error with the routine's message", {
  zk <- asNamespace("zentrovaKit")
  bad_cov <- tiny_subject()
  bad_cov$residualCov <- diag(c(-5, -5))
  cases <- list(
    mvn = list(fun = GetLogMVNPdf, routine = "_zentrovaKit_GetLogMVNPdf",
               args = list(c(0, 0), c(0, 0), diag(c(1, -1)))),
    lspline = list(fun = Lspline, routine = "_zentrovaKit_Lspline",
                   args = list("a", 1)),
    post = list(fun = PostW, routine = "_zentrovaKit_PostW",
                args = c(list(0.5), bad_cov)),
    vpost = list(fun = VPostW, routine = "_zentrovaKit_VPostW",
                 args = c(list(c(0.5, 1)), bad_cov)),
    integrate = list(fun = IntegratePostW,
                     routine = "_zentrovaKit_IntegratePostW",
                     args = c(list(0, 1), bad_cov)))
  for (name in names(cases)) {
    case <- cases[[name]]
    raw <- condition_of(do.call(.Call, c(list(get(case$routine, zk)),
                                         unname(case$args))))
    e <- condition_of(do.call(case$fun, unname(case$args)))
    # A covariance that fails to factorise is explained (offset, reason)
    # around the routine's own message.
    expect_match(conditionMessage(e), conditionMessage(raw), fixed = TRUE,
                 info = name)
    expect_s3_class(e, c("zentrovaKit_native_error", "zentrovaKit_error"))
    # The C++ classes stay first, so handlers written for them still work.
    expect_identical(class(e)[seq_len(length(class(raw)) - 2)],
                     head(class(raw), -2), info = name)
    expect_identical(e$kind, "native", info = name)
  }
})

test_that("errors and warnings of the R layer carry their class and kind", {
  bad <- example_subject
  bad$residualCov <- bad$residualCov[-1, -1]
  impossible <- example_subject
  impossible$survCoefs[1] <- 1000 # infinite hazard
  w_degenerate <- tryCatch(infection_time(impossible, upper = 20, min_age = NULL), warning = identity)
  w_limit <- tryCatch(infection_time(example_cohort[["S004"]], upper = 20, min_age = NULL),
                      warning = identity)
  e_plot <- condition_of(plot(suppressWarnings(infection_time(impossible, upper = 20, min_age = NULL))))
  cases <- list(
    list(cond = condition_of(do.call(subject_posterior, bad)),
         class = c("zentrovaKit_input_error", "zentrovaKit_error"),
         kind = "input"),
    list(cond = condition_of(infection_time(example_subject, upper = -1, min_age = NULL)),
         class = c("zentrovaKit_input_error", "zentrovaKit_error"),
         kind = "input"),
    list(cond = w_degenerate,
         class = c("zentrovaKit_degenerate_posterior", "zentrovaKit_warning"),
         kind = "degenerate posterior"),
    list(cond = w_limit,
         class = c("zentrovaKit_limit_warning",
                   "zentrovaKit_degenerate_posterior", "zentrovaKit_warning"),
         kind = "upper limit"),
    list(cond = e_plot, class = "zentrovaKit_error", kind = "degenerate"),
    list(cond = simpleError("boom"), class = "error", kind = "R"))
  for (i in seq_along(cases)) {
    case <- cases[[i]]
    expect_s3_class(case$cond, case$class)
    expect_identical(zentrovaKit:::condition_kind(case$cond), case$kind,
                     info = i)
  }
  expect_identical(w_limit$side, "upper")
  expect_null(conditionCall(cases[[1]]$cond))
})
