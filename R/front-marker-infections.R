# The infection dates of a register under a general marker model: the CD4
# and viral-load rules of the register path, the new markers' own rules,
# and one estimate per person from whatever markers the person has.

#' Estimate the infection dates of a register with more markers
#'
#' For each person of a register read by [read_register()], the posterior
#' of the infection time from the CD4 counts and viral loads (under the
#' rules of [register_subjects()]) and the values of the new markers of a
#' [marker_model()] (under the rules of [register_marker_values()]), by
#' [marker_infection_time()]. A person may have any subset of the new
#' markers; a bad row costs that row only. A person needs a CD4 count or a
#' viral load for the register path, which gives the covariates of the
#' prior and the limits of `w`; the others get a row that says so.
#'
#' @param register A `register_data` object from [read_register()].
#' @param x A [marker_model()].
#' @param level Level of the intervals.
#' @param window Days before the first positive test within which a new
#'   marker's value is kept.
#' @param ... The register rules of [register_subjects()] (such as `today`,
#'   `min_age`, `upper`).
#' @return A data frame with one row per person: `id`, `status` (`"ok"`,
#'   `"warning"` or `"error"`), `message`, `n_cd4`, `n_vl`, `n_new` (new
#'   markers' values used), `markers` (those the estimate used), `median`,
#'   `lower` and `upper` (years from infection to the origin of the
#'   person's times: the first positive test, or an earlier measurement
#'   kept),
#'   and `infection_date`, `infection_date_lower`, `infection_date_upper`;
#'   the rows left out of the new markers are in its attribute
#'   `"marker_values"` (see [register_marker_values()]).
#' @seealso [register_marker_values()], [marker_infection_time()].
#' @export
#' @examples
#' reg <- read_register(example_people[1:3, ], example_measurements[
#'   example_measurements$id %in% example_people$id[1:3], ])
#' amb <- marker_spec("ambiguity",
#'   mean = list("(Intercept)" = "intercept", slope = "time"),
#'   coefs = c("(Intercept)" = 0, slope = 0.2), residual_var = 0.01,
#'   random = "slope", unit = "percent", range = c(0, 100), censor = "below")
#' x <- marker_model(example_model, amb,
#'                   random_var = c("ambiguity:slope" = 0.005))
#' estimate_marker_infections(reg, x, today = as.Date("2026-12-21"))
estimate_marker_infections <- function(register, x, level = 0.95,
                                       window = 30, ...) {
  values <- register_marker_values(register, x, window)
  m <- register$measurements
  keep <- is.na(m$marker) | m$marker %in% c("cd4", "vl")
  base <- register
  base$measurements <- frame(lapply(as.list(m), `[`, keep))
  reg <- suppressWarnings(register_subjects(base, NULL, x$base, ...))
  report <- reg$report
  n <- nrow(report)
  out <- list(id = report$id, status = report$status,
              message = report$message, n_cd4 = report$n_cd4,
              n_vl = report$n_vl, n_new = integer(n),
              markers = rep(NA_character_, n), median = rep(NA_real_, n),
              lower = rep(NA_real_, n), upper = rep(NA_real_, n))
  used <- values[is.na(values$reason), , drop = FALSE]
  origin <- rep(as.Date(NA), n)
  for (i in seq_len(n)) {
    s <- reg$subjects[[i]]
    v <- used[used$id == report$id[i], c("marker", "time", "value"),
              drop = FALSE]
    out$n_new[i] <- nrow(v)
    if (is.null(s)) {
      if (nrow(v)) {
        out$message[i] <- paste0(out$message[i], "; ", nrow(v), " value",
                                 if (nrow(v) > 1) "s", " of ",
                                 name_list(unique(v$marker)), " not used: ",
                                 "the register path needs a CD4 count or a ",
                                 "viral load")
      }
      next
    }
    # The person's times count from the origin of its subject, which is
    # the first positive test or an earlier measurement kept.
    v$time <- v$time + (attr(s, "origin_shift") %||% 0)
    origin[i] <- attr(s, "origin")
    lim <- attr(s, "limits")
    fit <- tryCatch(withCallingHandlers(
      marker_infection_time(x, s, v, lower = lim[["lower"]],
                            upper = lim[["upper"]], level = level),
      warning = function(w) {
        out$status[i] <<- "warning"
        out$message[i] <<- conditionMessage(w)
        invokeRestart("muffleWarning")
      }), error = function(e) e)
    if (inherits(fit, "error")) {
      out$status[i] <- "error"
      out$message[i] <- conditionMessage(fit)
      next
    }
    out$markers[i] <- paste(c(if (report$n_cd4[i] > 0) "cd4",
                              if (report$n_vl[i] > 0) "vl",
                              unique(v$marker)), collapse = ", ")
    out$median[i] <- fit$median
    out$lower[i] <- fit$interval[["lower"]]
    out$upper[i] <- fit$interval[["upper"]]
  }
  days <- function(w) origin - round(w * 365.25)
  out$infection_date <- days(out$median)
  out$infection_date_lower <- days(out$upper)
  out$infection_date_upper <- days(out$lower)
  structure(frame(out), marker_values = values)
}
