# A subject built by hand from register values, with the column positions
# of the synthetic model written out (CD4: 19 columns, viral load: 27,
# random effects: CD4 intercept and slope, viral-load intercept, slope and
# log-time slope), as a reference for register_subjects().
hand_subject <- function(model, age, calendar, male, africa, msm,
                         cd4_time, cd4_value, vl_time, vl_value) {
  n_cd4 <- length(cd4_time)
  n_vl <- length(vl_time)
  n <- n_cd4 + n_vl
  cd4_dm <- matrix(0, n_cd4, 19)
  cd4_dm[, 1] <- 1
  cd4_dm[, 10:12] <- rep(c(male, africa, msm), each = n_cd4)
  vl_dm <- matrix(0, n_vl, 27)
  vl_dm[, 1] <- 1
  vl_dm[, 11:13] <- rep(c(male, africa, msm), each = n_vl)
  person <- function(t) data.frame(DTime = t, Age = rep(age, length(t)),
                                   Calendar = rep(calendar, length(t)))
  is_cd4 <- rep(c(0, 1), c(n_vl, n_cd4))
  list(
    y = c(log10(vl_value), sqrt(cd4_value)),
    survCovariates = matrix(c(1, male, age, africa), 1),
    survTimeBase = 0.1,
    survCoefs = matrix(c(-2.6, 0.1, 0.01, 0.3)),
    survShape = 1.2,
    fixedCoefs = matrix(unname(c(model$cd4, model$vl))),
    randEffCov = unname(model$random_cov),
    cd4Model = list(dm = cd4_dm, colsDTime = 2, colsAge = 3:6,
                    colsCalendar = 7:9, colsGender = 10, colsRegion = 11,
                    colsTrans = 12, colsDTimeGender = 13,
                    colsDTimeRegion = 14, colsDTimeTrans = 15,
                    colsDTimeAge = 16:19),
    cd4Data = person(cd4_time),
    vlModel = list(dm = vl_dm, colsDTime = 2, colsLogDTime = 3,
                   colsAge = 4:7, colsCalendar = 8:10, colsGender = 11,
                   colsRegion = 12, colsTrans = 13, colsDTimeGender = 14,
                   colsDTimeRegion = 15, colsDTimeTrans = 16,
                   colsDTimeAge = 17:20, colsLogDTimeGender = 21,
                   colsLogDTimeRegion = 22, colsLogDTimeTrans = 23,
                   colsLogDTimeAge = 24:27),
    vlData = person(vl_time),
    randEffModel = list(dm = cbind(is_cd4, 0, 1 - is_cd4, 0, 0,
                                   deparse.level = 0),
                        colsDTimeConsc = 2, colsDTimeConsr = 4,
                        colsLogDTimeConsr = 5),
    randEffData = data.frame(DTime = c(vl_time, cd4_time), Consc = is_cd4,
                             Consr = 1 - is_cd4),
    residualCov = diag(rep(c(0.12, 4), c(n_vl, n_cd4)), n)
  )
}

# The fourteen inputs of a subject as plain values, for comparisons.
plain_inputs <- function(s) {
  s <- unclass(s)
  attributes(s) <- list(names = names(s))
  s
}

# A small register with the awkward cases, as of the fixed date "today".
awkward_today <- as.Date("2024-06-30")
awkward_register <- function() {
  people <- data.frame(
    id = c("A", "B", "C", "D", "E", "F", "G", "H", "I", "I"),
    first_positive = as.Date(c("2018-03-01", "2019-05-10", "2020-01-15",
                               "2017-07-01", "2016-02-01", "2021-09-09",
                               "2015-01-01", "2019-01-01", "2018-01-01",
                               "2018-02-01")),
    birth_date = as.Date(c("1980-03-01", "1990-01-01", "1975-06-01",
                           "1985-01-01", "1970-01-01", "1988-08-08",
                           "1980-01-01", "1900-01-01", "1980-01-01",
                           "1980-01-01")),
    gender = c("Male", "Female", "Male", "Female", "Male", "Male", "Female",
               "Male", "Male", "Male"),
    region = c("Europe", "Africa", "Europe", "Asia", "Europe", "Europe",
               "Europe", "Europe", "Europe", "Europe"),
    transmission = c("MSM", "Heterosexual", "MSM", "Heterosexual", "MSM",
                     "MSM", "Heterosexual", "MSM", "MSM", "MSM"),
    last_negative = as.Date(c("2015-03-01", NA, NA, NA, NA, NA, NA, NA, NA,
                              NA)),
    treatment_start = as.Date(c("2018-09-01", NA, "2020-01-10", NA, NA, NA,
                                NA, NA, NA, NA)),
    stringsAsFactors = FALSE)
  m <- function(id, date, marker, value, below = FALSE) {
    data.frame(id = id, date = as.Date(date), marker = marker, value = value,
               below_limit = below, stringsAsFactors = FALSE)
  }
  measurements <- rbind(
    # A: unsorted, a missing value, one below the limit, one after treatment.
    m("A", "2018-06-01", "cd4", 410), m("A", "2018-03-01", "vl", 25000),
    m("A", "2018-03-01", "cd4", 380), m("A", "2018-04-15", "vl", NA),
    m("A", "2018-06-01", "vl", NA, TRUE), m("A", "2019-01-10", "cd4", 700),
    m("A", "2019-01-10", "vl", NA, TRUE),
    # B: viral loads only.
    m("B", "2019-08-01", "vl", 5300), m("B", "2019-05-10", "vl", 120000),
    # C: every measurement after the start of treatment.
    m("C", "2020-02-01", "cd4", 600), m("C", "2020-02-01", "vl", 40),
    # D: an unknown region; E: a measurement before the first positive test.
    m("D", "2017-07-01", "cd4", 500),
    m("E", "2016-01-01", "cd4", 350), m("E", "2016-02-01", "cd4", 340),
    # F: a viral load that looks log10-transformed; G: an impossible CD4.
    m("F", "2021-09-09", "vl", 4.7), m("G", "2015-01-01", "cd4", 6000),
    # H: a person aged 119; I: an id given twice in people.
    m("H", "2019-01-01", "cd4", 300), m("I", "2018-03-01", "cd4", 300),
    # Z is not in people.
    m("Z", "2018-03-01", "cd4", 300))
  list(people = people, measurements = measurements)
}
