# The synthetic recency-assay and sequence-ambiguity markers beside the
# synthetic CD4 and viral-load model of data-raw/model.R: their true model,
# and simulators of registers (one recency result and one sequence at
# diagnosis) and of seroconverter cohorts (several of each over follow-up).
#
# The dynamics follow published summaries; nothing is estimated from real
# people here.
# * Recency assay: the limiting-antigen (LAg) avidity EIA's normalised
#   optical density (ODn) rises over the first one to two years after
#   infection to a plateau that differs widely between people (Duong et al.
#   2012, PLoS One 7:e33328; Duong et al. 2015, PLoS One 10:e0114947, which
#   gives a mean duration of recent infection of about 130 days at an ODn
#   threshold of 1.5 over a 2-year cut-off). Here ODn(t) = a + b log(1 +
#   t / 0.15) up to t = 1.5 years and flat after, with b varying between
#   people (plateau about 3.2 ODn, SD 0.8, so that about 2% of people never
#   pass 1.5) and a reading error of SD 0.2;
#   the assay reads 0 to 6 and a reading at either end is censored.
# * Sequence ambiguity: the percentage of ambiguous nucleotide calls in a
#   population-sequenced pol region grows by about 0.2 percentage points a
#   year over the first 8 years, then more slowly (Kouyos et al. 2011, Clin
#   Infect Dis 52:532-539; Ragonnet-Cronin et al. 2012, PLoS One
#   7:e46854; Andersson et al. 2013, BMC Infect Dis 13:180), so that above
#   0.5% is strong evidence against an infection in the last year. Here
#   the slope varies between people (SD 0.07 points a year), the level at
#   infection a little (SD 0.08), the reading by SD 0.1, and a reading of
#   0 (no ambiguous call) stands for "0 or less" on the latent scale.
# Run from a source checkout after source("data-raw/model.R").

zk_odn_scale <- 0.15                      # years, in log(1 + t / scale)
zk_odn_knot <- log1p(1.5 / zk_odn_scale)  # levels off after 1.5 years

zk_odn_spec <- function(coefs = c("(Intercept)" = 0.05,
                                  rise1 = 3.2 / zk_odn_knot, rise2 = 0),
                        residual_var = 0.2^2) {
  zentrovaKit::marker_spec(
    "odn", mean = list("(Intercept)" = "intercept",
                       rise = list("log_time_spline", knots = zk_odn_knot,
                                   scale = zk_odn_scale)),
    coefs = coefs, residual_var = residual_var, random = "rise1",
    unit = "ODn", range = c(0, 6), censor = "both")
}

zk_ambiguity_spec <- function(coefs = c("(Intercept)" = -0.05, slope1 = 0.2,
                                        slope2 = 0.05),
                              residual_var = 0.1^2) {
  zentrovaKit::marker_spec(
    "ambiguity", mean = list("(Intercept)" = "intercept",
                             slope = list("time_spline", knots = 8)),
    coefs = coefs, residual_var = residual_var,
    random = c("(Intercept)", "slope1"), unit = "percent",
    range = c(0, 100), censor = "below")
}

# Covariance of the new random effects: ODn rise, ambiguity level and
# slope; a faster ODn rise goes a little with faster diversification.
zk_marker_cov <- local({
  sd <- c(0.8 / zk_odn_knot, 0.08, 0.07)
  r <- diag(3)
  r[1, 3] <- r[3, 1] <- 0.3
  v <- outer(sd, sd) * r
  nm <- c("odn:rise1", "ambiguity:(Intercept)", "ambiguity:slope1")
  dimnames(v) <- list(nm, nm)
  v
})

# The marker model of the truth over an infection model whose random
# effects are those of zk_params (independent of the new ones).
zk_marker_model <- function(base, markers = c("odn", "ambiguity"),
                            specs = list(odn = zk_odn_spec(),
                                         ambiguity = zk_ambiguity_spec()),
                            new_cov = zk_marker_cov) {
  specs <- specs[markers]
  q0 <- nrow(zk_params$randEffCov)
  keep <- grepl(paste0("^(", paste(markers, collapse = "|"), "):"),
                rownames(new_cov))
  new_cov <- new_cov[keep, keep, drop = FALSE]
  nm <- c(rownames(base$random_cov), rownames(new_cov))
  v <- matrix(0, length(nm), length(nm), dimnames = list(nm, nm))
  v[seq_len(q0), seq_len(q0)] <- zk_params$randEffCov
  v[q0 + seq_len(nrow(new_cov)), q0 + seq_len(nrow(new_cov))] <- new_cov
  zentrovaKit::marker_model(base, unname(specs), random_cov = v)
}

# Values of the new markers at times since infection tsi (one person): the
# person's random effects b (ODn rise, ambiguity level, slope) are drawn
# once; each reading has its own error; readings beyond the assay's range
# are reported at its ends.
# With a sequence length, ambiguities are reported as whole calls in it (as
# registers hold them); without, as the model's continuous values.
zk_marker_values <- function(tsi_odn, tsi_amb, b = NULL,
                             specs = list(odn = zk_odn_spec(),
                                          ambiguity = zk_ambiguity_spec()),
                             sequence_length = 1200) {
  if (is.null(b)) b <- drop(MASS_free_mvn(zk_marker_cov))
  o <- specs$odn
  rise <- pmin(log1p(tsi_odn / zk_odn_scale), zk_odn_knot)
  after <- pmax(log1p(tsi_odn / zk_odn_scale) - zk_odn_knot, 0)
  odn <- o$coefs[1] + (o$coefs[2] + b[1]) * rise + o$coefs[3] * after +
    stats::rnorm(length(tsi_odn), 0, sqrt(o$residual_var))
  odn <- pmin(pmax(odn, 0), 6)
  a <- specs$ambiguity
  amb <- a$coefs[1] + b[2] + (a$coefs[2] + b[3]) * pmin(tsi_amb, 8) +
    a$coefs[3] * pmax(tsi_amb - 8, 0) +
    stats::rnorm(length(tsi_amb), 0, sqrt(a$residual_var))
  amb <- pmin(pmax(amb, 0), 100)
  if (!is.null(sequence_length)) {
    amb <- round(amb / 100 * sequence_length) / sequence_length * 100
  }
  list(odn = odn, ambiguity = amb, b = b)
}

MASS_free_mvn <- function(v) t(chol(v)) %*% stats::rnorm(nrow(v))

# One register person: CD4 and viral load as in the calibration scripts
# (data-raw/model.R), one recency result and one sequence at diagnosis
# (time 0 of the person's measurement times).
zk_register_person <- function(upper = 20) {
  age <- stats::runif(1, 20, 65)
  gender <- stats::rbinom(1, 1, 0.7)
  region <- stats::rbinom(1, 1, 0.3)
  n_cd4 <- sample(1:5, 1)
  n_vl <- sample(1:4, 1)
  times <- c(0, sort(round(stats::runif(max(n_cd4, n_vl) - 1, 0,
                                        stats::runif(1, 0.2, 2)), 3)))
  w_true <- zk_draw_offset(age, gender, region, zk_params, upper)
  s <- zk_make_subject(times[seq_len(n_cd4)], times[seq_len(n_vl)], age,
                       stats::runif(1, 10, 24), gender, region,
                       stats::rbinom(1, 1, 0.5), w_true)
  v <- zk_marker_values(w_true, w_true)
  values <- data.frame(marker = c("odn", "ambiguity"), time = 0,
                       value = unname(c(v$odn, v$ambiguity)))
  list(subject = s, values = values, w_true = w_true)
}

# A seroconverter cohort of the new markers: n people with known infection
# times, first seen 0.05 to 1 year after infection and followed for up to 10
# years, each with 2 to 6 readings of each marker; ambiguities continuous
# (the model's own form) unless a sequence length is given.
zk_seroconverters <- function(n, sequence_length = NULL) {
  do.call(rbind, lapply(seq_len(n), function(i) {
    k <- sample(2:6, 1)
    first <- stats::runif(1, 0.05, 1)
    tsi <- sort(c(first, stats::runif(k - 1, first, first + 10)))
    v <- zk_marker_values(tsi, tsi, sequence_length = sequence_length)
    data.frame(id = i, marker = rep(c("odn", "ambiguity"), each = k),
               time = rep(tsi, 2), value = c(v$odn, v$ambiguity))
  }))
}
