# The designs have no routine of their own: they are read back out of PostW
# (see stacked_design() in helper-fixtures.R) or checked through the
# covariance they produce.

test_that("worked rows: shifted time, splines, logs and products at w = 0.5", {
  X <- stacked_design(tiny_subject(), 0.5)
  # Viral-load row on top in the viral-load columns, CD4 row below in the
  # CD4 columns: the blocks sit on the anti-diagonal.
  want <- rbind(c(numeric(15), tiny_expected$vl),
                c(tiny_expected$cd4, numeric(23)))
  expect_equal(X, want, tolerance = 1e-9)
})

test_that("random-effects design of the worked rows", {
  s <- tiny_subject()
  s$survCoefs[] <- 0
  s$survTimeBase <- -0.5
  s$survShape <- 1
  Z <- tiny_expected$Z
  X <- rbind(c(numeric(15), tiny_expected$vl), c(tiny_expected$cd4, numeric(23)))
  want <- ref_logmvn(s$y, drop(X %*% s$fixedCoefs),
                     Z %*% s$randEffCov %*% t(Z) + s$residualCov)
  expect_equal(log(post(s, 0.5)), want, tolerance = tol)
})

test_that("whole designs follow the reference over offsets", {
  s <- example_subject
  for (w in c(0, 1.7)) {
    want <- with(list(cd4 = ref_fixed_design(s$cd4Model, s$cd4Data, w, FALSE),
                      vl = ref_fixed_design(s$vlModel, s$vlData, w, TRUE)),
                 rbind(cbind(matrix(0, nrow(vl), ncol(cd4)), vl),
                       cbind(cd4, matrix(0, nrow(cd4), ncol(vl)))))
    expect_equal(stacked_design(s, w), want, tolerance = 1e-8,
                 label = sprintf("w = %g", w))
  }
})

test_that("positions: integer, double and fractional; repeats; shared columns", {
  s <- tiny_subject()
  want <- stacked_design(s, 0.5)
  for (pos in list(c(2L), 2, 2.9)) {
    s2 <- s
    s2$cd4Model$colsDTime <- pos
    expect_identical(stacked_design(s2, 0.5), want)
  }

  # A repeated position keeps the column written last; the age products read
  # the age columns as they stand after that.
  s2 <- s
  s2$cd4Model$colsAge <- c(3, 3, 5, 6)
  cd4 <- stacked_design(s2, 0.5)[2, 1:15]
  expect_equal(cd4[3:6], c(10, 99, 4.5, 0), tolerance = 1e-9)
  expect_equal(cd4[12:15], c(20, 20, 9, 0), tolerance = 1e-9)

  # A product source that is also the time column reads the rewritten time.
  s2 <- s
  s2$cd4Model$colsGender <- 2
  expect_equal(stacked_design(s2, 0.5)[2, 11], 4, tolerance = 1e-9)

  # Fewer positions than the value has columns: the leading columns.
  s2 <- s
  s2$cd4Model$colsAge <- 3:4
  s2$cd4Model$colsDTimeAge <- 12:13
  cd4 <- stacked_design(s2, 0.5)[2, 1:15]
  expect_equal(cd4[3:6], c(25, 10, 99, 99), tolerance = 1e-9)
  expect_equal(cd4[12:15], c(50, 20, 99, 99), tolerance = 1e-9)
})

test_that("empty groups leave dm as it is but the columns must exist", {
  s <- tiny_subject()
  for (key in grep("^cols", names(s$cd4Model), value = TRUE)) {
    s$cd4Model[[key]] <- integer(0)
  }
  expect_equal(stacked_design(s, 0.5)[2, 1:15], drop(s$cd4Model$dm),
               tolerance = 1e-9)
  s$cd4Data$Calendar <- NULL
  expect_error(post(s, 0.5), rcpp_message("index_out_of_bounds", "Calendar"),
               fixed = TRUE)
})

test_that("a design without rows needs no keys and no columns", {
  s <- tiny_subject_without_cd4()
  expect_equal(post(s, 0.5), ref_postw(0.5, s), tolerance = tol)
  # The CD4 columns stay in the stacked design, all zero.
  expect_equal(stacked_design(s, 0.5), matrix(c(numeric(15), tiny_expected$vl), 1),
               tolerance = 1e-9)

  s$vlModel <- list(dm = matrix(0, 0, 23))
  s$vlData <- list()
  s$randEffModel <- list(dm = matrix(0, 0, 4))
  s$randEffData <- data.frame()
  s$y <- numeric(0)
  s$residualCov <- matrix(0, 0, 0)
  hazard <- (0.2 + 0.5)^1.3 * exp(sum(c(1, 1, 39.5) * s$survCoefs))
  expect_equal(post(s, 0.5), exp(-hazard), tolerance = tol)
})

test_that("the first missing name in lookup order is reported", {
  drop_names <- function(s, where, names) {
    s[[where]][names] <- NULL
    s
  }
  cases <- list(
    list(where = "cd4Model", drop = c("colsTrans", "colsDTimeAge"),
         want = "colsDTimeAge"),
    list(where = "cd4Model", drop = "dm", want = "dm"),
    list(where = "cd4Data", drop = c("Age", "Calendar"), want = "Age"),
    list(where = "vlModel", drop = c("colsLogDTime", "colsCalendar"),
         want = "colsLogDTime"),
    list(where = "vlModel", drop = c("colsTrans", "colsAge"), want = "colsTrans"),
    list(where = "vlModel", drop = "colsLogDTimeAge", want = "colsLogDTimeAge"),
    list(where = "vlData", drop = c("DTime", "Calendar"), want = "DTime"),
    list(where = "randEffModel", drop = c("colsLogDTimeConsr", "colsDTimeConsr"),
         want = "colsDTimeConsr"),
    list(where = "randEffData", drop = c("DTime", "Consr"), want = "Consr")
  )
  for (case in cases) {
    s <- drop_names(tiny_subject(), case$where, case$drop)
    msg <- rcpp_message("index_out_of_bounds", case$want)
    expect_error(post(s, 0.5), msg, fixed = TRUE,
                 label = paste(case$where, paste(case$drop, collapse = "+")))
  }

  # Keys come before columns, and the CD4 design before the viral-load one.
  s <- drop_names(tiny_subject(), "cd4Model", "colsTrans")
  s <- drop_names(s, "cd4Data", "Age")
  expect_error(post(s, 0.5), "[index='colsTrans']", fixed = TRUE)
  s <- drop_names(tiny_subject(), "vlModel", "colsDTime")
  s <- drop_names(s, "cd4Data", "Calendar")
  expect_error(post(s, 0.5), "[index='Calendar']", fixed = TRUE)
  s <- drop_names(tiny_subject(), "randEffModel", "colsLogDTimeConsr")
  s <- drop_names(s, "randEffData", "Consc")
  expect_error(post(s, 0.5), "[index='colsLogDTimeConsr']", fixed = TRUE)
})

test_that("names: first match wins, exact match only, none at all", {
  s <- tiny_subject()
  want <- post(s, 0.5)
  s2 <- s
  s2$cd4Model <- c(list(colsDTime = 2), s$cd4Model["dm"],
                   list(colsDTime = 7), s$cd4Model[-c(1, 2)])
  expect_identical(post(s2, 0.5), want)

  s2 <- s
  names(s2$cd4Model)[names(s2$cd4Model) == "colsAge"] <- "colsage"
  expect_error(post(s2, 0.5), "[index='colsAge']", fixed = TRUE)

  for (where in c("cd4Model", "vlModel", "randEffModel", "cd4Data", "randEffData")) {
    s2 <- s
    names(s2[[where]]) <- NULL
    expect_error(post(s2, 0.5), "Object was created without names.",
                 fixed = TRUE, label = where)
  }
})

test_that("keys and columns of the wrong kind", {
  cases <- list(
    list(where = "cd4Model", key = "dm", value = 1:15, msg = rcpp_message("not_a_matrix")),
    list(where = "cd4Model", key = "colsAge", value = as.character(3:6),
         msg = rcpp_message("not_compatible", "character")),
    list(where = "vlModel", key = "colsGender", value = list(11),
         msg = rcpp_message("not_compatible", "list")),
    list(where = "randEffData", key = "Consc", value = c("a", "b"),
         msg = rcpp_message("not_compatible", "character"))
  )
  for (case in cases) {
    s <- tiny_subject()
    s[[case$where]][[case$key]] <- case$value
    expect_error(post(s, 0.5), case$msg, fixed = TRUE, label = case$key)
  }
  s <- tiny_subject()
  s$cd4Model["colsAge"] <- list(NULL)
  expect_error(post(s, 0.5), "[type=NULL; target=double]", fixed = TRUE)
})

test_that("input outside the shapes a design can take is refused by name", {
  cases <- list(
    list(where = "cd4Model", key = "colsAge", value = c(3, 4, 5, 0),
         msg = "cd4Model$colsAge: position 0 is not a column of cd4Model$dm, which has 15 columns"),
    list(where = "cd4Model", key = "colsDTime", value = NA,
         msg = "cd4Model$colsDTime: position NA is not a column"),
    list(where = "vlModel", key = "colsLogDTime", value = 24,
         msg = "vlModel$colsLogDTime: position 24 is not a column of vlModel$dm, which has 23 columns"),
    list(where = "vlModel", key = "colsGender", value = -1,
         msg = "vlModel$colsGender: position -1 is not a column"),
    list(where = "randEffModel", key = "colsDTimeConsc", value = 0.5,
         msg = "randEffModel$colsDTimeConsc: position 0.5 is not a column"),
    list(where = "randEffModel", key = "colsDTimeConsr", value = NaN,
         msg = "position NaN is not a column"),
    list(where = "cd4Model", key = "colsDTime", value = c(2, 3),
         msg = "cd4Model$colsDTime lists 2 positions but the shifted time has 1 column"),
    list(where = "cd4Model", key = "colsAge", value = 3:7,
         msg = "cd4Model$colsAge lists 5 positions but the age spline basis has 4 columns"),
    list(where = "vlModel", key = "colsCalendar", value = 8:11,
         msg = "vlModel$colsCalendar lists 4 positions but the calendar spline basis has 3 columns"),
    list(where = "vlModel", key = "colsLogDTimeGender", value = c(19, 20),
         msg = "vlModel$colsLogDTimeGender lists 2 positions but vlModel$colsGender lists 1"),
    list(where = "cd4Model", key = "colsDTime", value = integer(0),
         msg = "cd4Model$colsDTimeGender is not empty, so cd4Model$colsDTime must name the time column"),
    list(where = "vlModel", key = "colsLogDTime", value = integer(0),
         msg = "vlModel$colsLogDTimeGender is not empty, so vlModel$colsLogDTime must name the time column"),
    list(where = "randEffModel", key = "colsLogDTimeConsr", value = 3:4,
         msg = "randEffModel$colsLogDTimeConsr lists 2 positions but its value has 1 column"),
    list(where = "cd4Data", key = NULL, value = data.frame(DTime = 1, Age = 40, Calendar = 20)[0, ],
         msg = "cd4Data$DTime has 0 values but cd4Model$dm has 1 rows"),
    list(where = "randEffData", key = "Consr", value = NULL, short = TRUE,
         msg = "randEffData$Consr has 1 values but randEffModel$dm has 2 rows")
  )
  for (case in cases) {
    s <- tiny_subject()
    if (is.null(case$key)) {
      s[[case$where]] <- case$value
    } else if (isTRUE(case$short)) {
      # Built by hand: data.frame() would recycle the short column.
      columns <- as.list(s[[case$where]])
      columns[[case$key]] <- 1
      s[[case$where]] <- structure(columns, class = "data.frame",
                                   row.names = c(NA, -2L))
    } else {
      s[[case$where]][case$key] <- list(case$value)
    }
    expect_error(post(s, 0.5), case$msg, fixed = TRUE,
                 label = paste(case$where, case$key))
  }
})

test_that("longer data columns contribute their leading rows", {
  s <- tiny_subject()
  want <- post(s, 0.5)
  s$cd4Data <- rbind(s$cd4Data, data.frame(DTime = 9, Age = 60, Calendar = 3))
  s$randEffData <- rbind(s$randEffData, data.frame(DTime = 9, Consc = 5, Consr = 5))
  expect_identical(post(s, 0.5), want)
})

test_that("no input is changed, whatever the routine", {
  s <- tiny_subject()
  s$survCovariates <- matrix(c(1, 1, 40), 1)
  before <- unserialize(serialize(s, NULL)) # a deep copy
  post(s, 0.5)
  vpost(s, c(0, 1, 2))
  integrate_post(s, 0, 3)
  expect_identical(s, before)
})
