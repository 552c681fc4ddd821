# The functions the fuzz harness throws malformed calls at: one
# fuzz_target() line each, with a set of arguments for which the function
# returns a value. The harness derives every malformed call from those
# arguments (tests/fuzz/fuzz.R), so a new R function needs only its line:
#   fuzz_target("infection_time", zk$infection_time, list(subject = s, upper = 20)),
fuzz_targets <- function() {
  zk <- asNamespace("zentrovaKit")
  s <- zentrovaKit::example_subject
  attr(s, "w_true") <- NULL
  routine <- function(name) {
    symbol <- get(name, envir = zk)
    function(...) .Call(symbol, ...)
  }
  lspline <- list(x = c(20, 39.5, 50, NA), knots = c(25, 35, 45))
  mvn <- list(point = c(1, 2, 0.5), mean = c(0, 0, 1),
              covariance = matrix(c(4, 2, 0, 2, 3, 1, 0, 1, 2), 3))
  post <- c(list(w = 2.5), s)
  vpost <- c(list(ws = c(0, 1.5, 3)), s)
  ipost <- c(list(lower = 0, upper = 20), s)
  # An integral that is NaN or infinite is a failure, whatever it says.
  finite_integral <- function(value) {
    if (is.list(value) && is.numeric(value$value) && length(value$value) == 1L &&
        !is.finite(value$value) && identical(value$errorCode, 0L)) {
      "a value that is not finite came with errorCode 0"
    }
  }
  native_integral <- function(fit) finite_integral(fit$native)
  settings <- list(lower = 0, upper = 20, level = 0.95, relTol = 1e-8,
                   t = c(1, 2), gridSize = 51, maxEvaluations = 2000)
  summary <- c(list(settings = settings), s)
  # Two draws of the parameters, for the mixture routines.
  draws <- zk$subject_draws(s, rbind(zentrovaKit::subject_parameters(s),
                                     zentrovaKit::subject_parameters(s)))
  mixture_summary <- c(list(settings = settings, draws = draws), s)
  mixture_log <- c(list(ws = c(0, 1.5, 3), lower = 0, upper = 20,
                        draws = draws), s)
  # A partition as the summariser returns it, for the routines that evaluate
  # it after the summary.
  part <- zk$infection_time(s, upper = 20, min_age = NULL)$partition
  partition_at <- function(...) c(part, list(...))
  # A summary that says it converged holds finite figures.
  sound_summary <- function(value) {
    if (is.list(value) && identical(value$status, 0L) &&
        !all(is.finite(c(value$logConstant, value$median, value$mode)))) {
      "status 0 with a constant, median or mode that is not finite"
    }
  }
  # A person of the general marker model (the example subject with a
  # recency result and a censored ambiguity) and two draws of its model.
  mx <- zentrovaKit::marker_model(zentrovaKit::example_model, list(
    zentrovaKit::marker_spec("odn",
      mean = list("(Intercept)" = "intercept",
                  rise = list("log_time_spline", knots = 2.4, scale = 0.15)),
      coefs = c("(Intercept)" = 0.05, rise1 = 1.3, rise2 = 0),
      residual_var = 0.04, random = "rise1", range = c(0, 6),
      censor = "both"),
    zentrovaKit::marker_spec("ambiguity",
      mean = list("(Intercept)" = "intercept",
                  slope = list("time_spline", knots = 8)),
      coefs = c("(Intercept)" = -0.05, slope1 = 0.2, slope2 = 0.05),
      residual_var = 0.01, random = "slope1", unit = "percent",
      range = c(0, 100), censor = "below")),
    random_var = c("odn:rise1" = 0.1, "ambiguity:slope1" = 0.005))
  mvalues <- data.frame(marker = c("odn", "ambiguity"), time = 0,
                        value = c(1.9, 0))
  mperson <- zk$marker_person(mx, s, mvalues)
  mtheta <- zentrovaKit::marker_parameters(mx)
  mdraws <- zk$marker_draws_list(mx, rbind(mtheta, mtheta), mperson)
  c(list(
    # The registered .Call routines, called directly.
    fuzz_target("_zentrovaKit_LogMarkerPostW",
                routine("_zentrovaKit_LogMarkerPostW"),
                list(ws = c(0, 1.5, 3), person = mperson)),
    fuzz_target("_zentrovaKit_SummariseMarkerPostW",
                routine("_zentrovaKit_SummariseMarkerPostW"),
                list(settings = settings, person = mperson),
                check = sound_summary),
    fuzz_target("_zentrovaKit_SummariseMarkerMixturePostW",
                routine("_zentrovaKit_SummariseMarkerMixturePostW"),
                list(settings = settings, draws = mdraws, person = mperson),
                check = sound_summary),
    fuzz_target("_zentrovaKit_MarkerLogLikelihoods",
                routine("_zentrovaKit_MarkerLogLikelihoods"),
                list(people = list(mperson, mperson), ws = c(1, 2),
                     draws = mdraws)),
    fuzz_target("marker_infection_time", zk$marker_infection_time,
                list(x = mx, subject = s, values = mvalues, upper = 20),
                check = native_integral),
    fuzz_target("_zentrovaKit_Lspline", routine("_zentrovaKit_Lspline"), lspline),
    fuzz_target("_zentrovaKit_GetLogMVNPdf", routine("_zentrovaKit_GetLogMVNPdf"), mvn),
    fuzz_target("_zentrovaKit_PostW", routine("_zentrovaKit_PostW"), post),
    fuzz_target("_zentrovaKit_VPostW", routine("_zentrovaKit_VPostW"), vpost),
    fuzz_target("_zentrovaKit_IntegratePostW", routine("_zentrovaKit_IntegratePostW"), ipost,
                check = finite_integral),
    fuzz_target("_zentrovaKit_LogVPostW", routine("_zentrovaKit_LogVPostW"), vpost),
    fuzz_target("_zentrovaKit_SummarisePostW", routine("_zentrovaKit_SummarisePostW"),
                summary, check = sound_summary),
    fuzz_target("_zentrovaKit_SummariseMixturePostW",
                routine("_zentrovaKit_SummariseMixturePostW"), mixture_summary,
                check = sound_summary),
    fuzz_target("_zentrovaKit_LogMixturePostW",
                routine("_zentrovaKit_LogMixturePostW"), mixture_log),
    fuzz_target("_zentrovaKit_PartitionDensity",
                routine("_zentrovaKit_PartitionDensity"), partition_at(w = c(0.5, NA, 3))),
    fuzz_target("_zentrovaKit_PartitionCdf",
                routine("_zentrovaKit_PartitionCdf"), partition_at(t = c(1, 2, NA))),
    fuzz_target("_zentrovaKit_PartitionQuantile",
                routine("_zentrovaKit_PartitionQuantile"), partition_at(probs = c(0.1, 0.5, NA))),
    # The R functions a user calls.
    fuzz_target("Lspline", zk$Lspline, lspline),
    fuzz_target("GetLogMVNPdf", zk$GetLogMVNPdf, mvn),
    fuzz_target("PostW", zk$PostW, post),
    fuzz_target("VPostW", zk$VPostW, vpost),
    fuzz_target("IntegratePostW", zk$IntegratePostW, ipost, check = finite_integral),
    fuzz_target("subject_posterior", zk$subject_posterior, s),
    fuzz_target("infection_time", zk$infection_time,
                list(subject = s, lower = 0, upper = 20, level = 0.95),
                check = native_integral),
    fuzz_target("prob_infected_before", zk$prob_infected_before,
                list(x = zk$infection_time(s), t = c(1, 2, 5))),
    fuzz_target("quantile.infection_time", zk$quantile.infection_time,
                list(x = zk$infection_time(s), probs = c(0.1, 0.5))),
    fuzz_target("infection_times", zk$infection_times,
                list(subjects = list(a = s, b = s), upper = 10))
  ),
  # The model file and the register front doors (targets-files.R), where
  # that file was loaded too.
  if (exists("fuzz_file_targets")) fuzz_file_targets(),
  # The register's CSV reader on byte-mutated files (targets-csv.R).
  if (exists("fuzz_csv_targets")) fuzz_csv_targets())
}
