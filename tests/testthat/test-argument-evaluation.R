# Regression tests for the list and data-frame arguments of the posterior
# routines: an argument that is a call or a symbol used to be evaluated in
# the global environment by the conversion to a list or data frame, and a
# non-list whose class says "data.frame" was indexed as a list, an R error
# thrown past the C++ destructors (src/entry_points.cpp).

evaluating_call <- quote(assign(".zk_evaluated", TRUE, envir = globalenv()))

posterior_with <- function(name, value) {
  s <- example_subject
  s[name] <- list(value)
  do.call(PostW, c(list(w = 1), s), quote = TRUE)
}

test_that("code given as a list or data argument is converted, never run", {
  on.exit(suppressWarnings(rm(".zk_evaluated", envir = globalenv())))
  cases <- list(
    list(name = "cd4Model", value = evaluating_call,
         message = "Index out of bounds: [index='dm']."),
    list(name = "randEffModel", value = quote(zk_unbound_symbol),
         message = "Object was created without names."),
    list(name = "cd4Data", value = evaluating_call,
         message = "cannot coerce class"),
    list(name = "vlData",
         value = list(DTime = evaluating_call, Age = 34, Calendar = 18),
         message = "vlData: element 1 is of type language, not a column of values"),
    list(name = "randEffData",
         value = list(DTime = 0, Consc = quote(zk_unbound_symbol)),
         message = "randEffData: element 2 is of type symbol, not a column of values")
  )
  for (case in cases) {
    expect_error(posterior_with(case$name, case$value), case$message,
                 fixed = TRUE, info = case$name)
    expect_false(exists(".zk_evaluated", envir = globalenv()), info = case$name)
  }
  s <- example_subject
  s$vlModel <- evaluating_call
  expect_error(do.call(VPostW, c(list(ws = 1:2), s), quote = TRUE), "index='dm'")
  expect_error(do.call(IntegratePostW, c(list(lower = 0, upper = 1), s),
                       quote = TRUE), "index='dm'")
  expect_false(exists(".zk_evaluated", envir = globalenv()))
})

test_that("a non-list classed as a data frame is refused", {
  fake <- structure(c(DTime = 0, Age = 34, Calendar = 18), class = "data.frame")
  expect_error(posterior_with("vlData", fake),
               "vlData must be a data frame, not of type double", fixed = TRUE)
})

test_that("other objects still go through as.list() and as.data.frame()", {
  s <- example_subject
  expected <- do.call(PostW, c(list(w = 1.5), s))
  s$cd4Model <- list2env(s$cd4Model)
  s$cd4Data <- as.list(s$cd4Data)
  s$randEffData <- as.matrix(s$randEffData)
  expect_identical(do.call(PostW, c(list(w = 1.5), s)), expected)
})
