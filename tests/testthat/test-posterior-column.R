# Each person's posterior is a column of the estimates, so it stays with
# that person through base R's and dplyr's verbs; the methods that need it
# say so when it was dropped.

posterior_fixture <- local({
  cache <- NULL
  function() {
    if (is.null(cache)) {
      people <- example_people[1:12, ]
      m <- example_measurements[example_measurements$id %in% people$id, ]
      est <- estimate_infections(people, m, example_model,
                                 today = as.Date("2030-01-01"))
      cache <<- list(people = people, est = est)
    }
    cache
  }
})

test_that("arrange, filter, slice, bind_rows, joins, [, rbind and merge keep each person's posterior", {
  skip_if_not_installed("dplyr")
  f <- posterior_fixture()
  est <- f$est
  people <- f$people
  ci <- confint(est, level = 0.9)
  q <- quantile(est, c(0.1, 0.5, 0.93))
  yearly <- expected_infections(est)
  variants <- list(
    arrange = dplyr::arrange(est, first_positive),
    filter = dplyr::filter(est, n_cd4 > 3),
    slice = dplyr::slice(est, c(5, 1, 3)),
    bind_rows = dplyr::bind_rows(est[7:12, ], est[1:6, ]),
    left_join = dplyr::left_join(est, people[c("id", "gender")], by = "id"),
    inner_join = dplyr::inner_join(people[c(3, 1), c("id", "region")], est,
                                   by = "id"),
    base = est[order(-est$median), ],
    rbind = rbind(est[7:12, ], est[1:6, ]),
    merge = merge(est, people[c("id", "region")], by = "id"))
  for (verb in names(variants)) {
    x <- variants[[verb]]
    rows <- match(x$id, est$id)
    # (bind_rows() keeps the numbers and drops the matrix's column names.)
    expect_identical(unname(x$posterior), unname(est$posterior[rows, ]),
                     label = verb)
    expect_equal(quantile(structure(x, class = class(est)), c(0.1, 0.5, 0.93)),
                 q[x$id, , drop = FALSE], label = verb)
    if (inherits(x, "infection_estimates")) {
      expect_equal(confint(x, level = 0.9), ci[x$id, , drop = FALSE],
                   label = verb)
    }
  }
  # The same people in another order give the same cohort answer.
  expect_equal(expected_infections(variants$arrange), yearly)
  expect_equal(expected_infections(variants$merge), yearly)
})

test_that("quantile() and confint() of a batch agree with the single estimates", {
  f <- posterior_fixture()
  est <- f$est
  q <- quantile(est, c(0.5, 0.025, 0.975))
  expect_equal(unname(q[, 1]), est$median, tolerance = 2e-3)
  # In the tails, linear between the 2% and 3% quantiles is within 1%.
  expect_equal(unname(q[, 2:3]),
               unname(cbind(est$interval_lower, est$interval_upper)),
               tolerance = 1e-2)
  # The whole percentages are the stored quantiles themselves.
  expect_identical(unname(quantile(est, 0.37)[, 1]),
                   unname(est$posterior[, "37%"]))
  expect_identical(dimnames(quantile(est, c(0.1, 0.25))),
                   list(est$id, c("10%", "25%")))
  expect_error(quantile(est, 1.2), class = "zentrovaKit_input_error")
})

test_that("a table whose posterior column was dropped says so", {
  f <- posterior_fixture()
  cases <- list(
    select = if (requireNamespace("dplyr", quietly = TRUE))
      dplyr::select(f$est, -posterior),
    columns = f$est[, c("id", "first_positive", "median", "level",
                        "interval_lower", "interval_upper")])
  for (how in names(cases)) {
    x <- cases[[how]]
    if (is.null(x)) next
    calls <- list(
      quantile = function() quantile(x, 0.5),
      confint = function() confint(x, level = 0.8),
      expected = function() expected_infections(x),
      delay = function() plot(x, type = "delay"))
    for (call in names(calls)) {
      expect_error(calls[[call]](), "column `posterior`",
                   class = "zentrovaKit_posterior_error",
                   label = paste(how, call))
    }
    # The batch's own level needs no posterior.
    expect_identical(confint(x), confint(f$est))
  }
})
