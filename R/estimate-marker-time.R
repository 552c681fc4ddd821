# The infection time of one person under the general marker model, with or
# without the uncertainty of the new markers' parameters.

#' Infection time under the general marker model
#'
#' The posterior of `w` (years from infection to the origin of the person's
#' measurement times) from the person's CD4 counts and viral loads, as
#' [infection_time()] uses them, together with the measurements of the new
#' markers of a [marker_model()] (a recency assay, sequence ambiguity, ...).
#' A person may have any subset of the markers.
#'
#' The density is that of the general model: the markers' means in time
#' since infection `DTime + w`, their random effects under one covariance,
#' one residual variance per marker, censored values as
#' [marker_spec()] says, times the infection model's survival factor. It is
#' summarised by the same native summariser as [infection_time()] (its
#' adaptive integration, quantiles and HPD region). When the marker model
#' has draws of its parameters (and `draws` is not `FALSE`), the posterior
#' is averaged over them, each draw's prior normalised over the range of
#' `w`.
#'
#' @param x A [marker_model()].
#' @param subject The person's CD4 and viral load: a [subject_posterior()]
#'   or the list of its fourteen inputs (either design may have no rows).
#' @param values Data frame of the new markers' measurements: `marker`,
#'   `time` (years from the origin), `value` (in the marker's unit); see
#'   [check_marker_values()].
#' @param lower,upper Limits of `w`.
#' @param level Level of the interval.
#' @param interval `"equal-tailed"` or `"hpd"`.
#' @param draws `NULL` to use the model's draws if it has any, `FALSE` for
#'   the point estimate alone.
#' @param rel_tol Relative accuracy of the normalising constant.
#' @return An object of class `infection_time`.
#' @export
#' @examples
#' s <- example_subject
#' m <- read_infection_model(system.file("extdata", "example_model.json",
#'                                       package = "zentrovaKit"))
#' amb <- marker_spec("ambiguity",
#'   mean = list("(Intercept)" = "intercept", slope = "time"),
#'   coefs = c("(Intercept)" = 0, slope = 0.2), residual_var = 0.01,
#'   random = "slope", unit = "percent", range = c(0, 100), censor = "below")
#' mm <- marker_model(m, amb, random_var = c("ambiguity:slope" = 0.005))
#' marker_infection_time(mm, s, data.frame(marker = "ambiguity", time = 0,
#'                                         value = 0.9), upper = 20)
marker_infection_time <- function(x, subject, values = NULL, lower = 0,
                                  upper = 20, level = 0.95,
                                  interval = c("equal-tailed", "hpd"),
                                  draws = NULL, rel_tol = 1e-8) {
  if (!inherits(x, "marker_model")) {
    input_error("x must be a marker_model(), not ", shape_text(x))
  }
  interval <- match.arg(interval)
  settings <- check_settings(lower, upper, level, rel_tol, "rel_tol")
  person <- marker_person(x, subject, values)
  native <- summary_settings(settings)
  use_draws <- !isFALSE(draws) && !is.null(x$draws)
  est <- if (use_draws) {
    native_summarise_marker_mixture_post_w(
      native, marker_draws_list(x, x$draws, person), person)
  } else {
    native_summarise_marker_post_w(native, person)
  }
  fit <- infection_time_object(est, settings, interval)
  for (condition in fit$conditions) warning(condition)
  fit
}

# The draws of a marker model in the native routine's form: one column per
# draw of the new markers' parameters; the person's own CD4 and viral-load
# parameters and survival factor in every column.
marker_draws_list <- function(x, draws, person) {
  K <- nrow(draws)
  cols <- lapply(seq_len(K), function(k) {
    m <- with_marker_parameters(x, draws[k, ])
    # In the person's order of markers: its own CD4 and viral load (when it
    # has them), then the new ones.
    one <- lapply(names(person$markers), function(name) {
      new <- m$markers[[name]]
      if (is.null(new)) person$markers[[name]][c("coefs", "residualVar")]
      else list(coefs = new$coefs, residualVar = new$residual_var)
    })
    list(coefs = unlist(lapply(one, `[[`, "coefs"), use.names = FALSE),
         residualVar = vapply(one, `[[`, double(1), "residualVar"),
         randEffCov = as.double(m$random_cov))
  })
  list(coefs = do.call(cbind, lapply(cols, `[[`, "coefs")),
       residualVar = do.call(cbind, lapply(cols, `[[`, "residualVar")),
       randEffCov = do.call(cbind, lapply(cols, `[[`, "randEffCov")),
       survCoefs = matrix(person$survCoefs, length(person$survCoefs), K),
       survShape = rep(person$survShape, K),
       survTimeBase = rep(person$survTimeBase, K))
}
