# The app in a real browser: the whole walk on the bundled register and on
# a messy export, the downloads compared with estimate_infections() on the
# same inputs, and bad uploads that leave the session going.

test_that("the walk on the bundled register gives what estimate_infections() gives", {
  skip_without_browser()
  app <- app_driver("bundled")
  on.exit(app$stop(), add = TRUE)

  wait_for(app, "#data-status .alert")
  expect_match(page_text(app, "#data-status"), "example register")
  app$set_inputs(steps = "model")
  expect_match(app$wait_for_value(output = "model-summary",
                                  ignore = list(NULL, "")),
               "Infection-time model")
  run_check(app, "300 of 300 people can be estimated; 0 are refused.")
  wait_for_text(app, "#check-rules", "after treatment start")
  expect_match(page_text(app, "#check-rules"), "after treatment start")

  app$set_inputs(steps = "run")
  app$click("run-run")
  wait_for(app, "#run-status .alert-success", timeout = 120000)
  expect_match(page_text(app, "#run-status"), "Finished: 300 people")

  # One person's page: the facts, the measurements and the posterior.
  app$set_inputs(steps = "results")
  app$wait_for_idle()
  # A click on the fourth row of the table opens that person.
  app$set_inputs(`results-table_rows_selected` = 4,
                 allow_no_input_binding_ = TRUE)
  wait_for(app, "#results-person_plot img")
  facts <- page_text(app, "#results-person_facts")
  expect_match(facts, "Person P00004")
  expect_match(facts, "upper limit is the last negative test")

  app$set_inputs(steps = "downloads")
  app$wait_for_idle()
  # The package's own CSV: read back whole, posterior and metadata too.
  got <- download_estimates(app)
  ref <- estimate_infections(example_people, example_measurements,
                             example_model)
  expect_identical(without_run(got), without_run(ref))
  expect_identical(attr(got, "run")$model_hash,
                   zentrovaKit:::model_hash(example_model))
  expect_identical(attr(got, "run")$settings$level, 0.95)

  report <- readLines(app$get_download("downloads-report"), warn = FALSE)
  html <- paste(report, collapse = "\n")
  # One model identity: the page and the report name the model as the
  # estimates file does.
  expect_match(html, attr(got, "run")$model_hash, fixed = TRUE)
  expect_match(app$get_js("document.querySelector('#model-status').textContent"),
               attr(got, "run")$model_hash, fixed = TRUE)
  expect_match(html, "after treatment start", fixed = TRUE)
  # Self-contained: the figures are inside, nothing is fetched.
  expect_gte(length(gregexpr("data:image/png;base64,", html)[[1]]), 3)
  expect_false(grepl("(src|href)=\"https?:", html))
})

test_that("a messy export: bad uploads are messages, the mapping makes the estimates", {
  skip_without_browser()
  app <- app_driver("messy")
  on.exit(app$stop(), add = TRUE)
  dir <- test_path("fixtures", "app")

  app$set_inputs(`data-source` = "upload")
  # A file that is not a table, then an empty one: messages, and the
  # session goes on.
  junk <- tempfile(fileext = ".csv")
  writeBin(as.raw(c(0x89, 0x50, 0x4e, 0x47, 0x00, 0x01, 0xff, 0xfe)), junk)
  on.exit(unlink(junk), add = TRUE)
  app$upload_file(`data-people` = junk)
  wait_for(app, "#data-status .alert-danger")
  expect_match(page_text(app, "#data-status"), "is not a text file")
  empty <- tempfile(fileext = ".csv")
  file.create(empty)
  on.exit(unlink(empty), add = TRUE)
  app$upload_file(`data-measurements` = empty)
  app$wait_for_idle()
  expect_match(page_text(app, "#data-status"), "is empty")

  app$upload_file(`data-people` = file.path(dir, "cases.csv"))
  app$upload_file(`data-measurements` = file.path(dir, "labs.csv"))
  wait_for(app, "#data-status .alert-success")
  expect_match(page_text(app, "#data-status"),
               "Read 12 rows of people (9 columns) and 67 rows", fixed = TRUE)

  # A second browser session on the same app sees none of it.
  other <- chromote::ChromoteSession$new()
  other$Page$navigate(app$get_url())
  for (i in 1:100) {
    txt <- other$Runtime$evaluate(
      "(function() { var e = document.querySelector('#data-status'); return e ? e.innerText : ''; })()")$result$value
    if (nzchar(txt)) break
    Sys.sleep(0.2)
  }
  expect_match(txt, "example register")
  other$close()

  app$set_inputs(steps = "mapping")
  app$set_inputs(`mapping-p_id` = "patient_id",
                 `mapping-p_first_positive` = "diag_date",
                 `mapping-p_birth_date` = "dob", `mapping-p_gender` = "sex",
                 `mapping-p_region` = "origin",
                 `mapping-p_transmission` = "route",
                 `mapping-p_arrival` = "arrived",
                 `mapping-p_last_negative` = "last_neg",
                 `mapping-p_treatment_start` = "art_start",
                 `mapping-date_formats` = "%d/%m/%Y",
                 `mapping-m_id` = "patient_id",
                 `mapping-m_date` = "sample_date",
                 `mapping-m_marker` = "test", `mapping-m_value` = "result")
  wait_for(app, "#mapping-lv_transmission_1")
  expect_match(page_text(app, "#mapping-levels"),
               "Transmission group \"HET\" is", fixed = TRUE)
  app$set_inputs(`mapping-lv_gender_1` = "Female",
                 `mapping-lv_gender_2` = "Male",
                 `mapping-lv_region_1` = "Africa",
                 `mapping-lv_region_2` = "Europe",
                 `mapping-lv_transmission_1` = "Heterosexual",
                 `mapping-cd4_codes` = "CD4", `mapping-vl_codes` = "HIV-RNA")
  wait_for(app, "#mapping-status .alert-success, #mapping-status .alert-warning")
  # The impossible date is listed with its row among the values not read.
  app$wait_for_js("document.querySelector('#mapping-problems').innerText.indexOf('31/02/2017') >= 0")
  expect_match(page_text(app, "#mapping-problems"), "fits none of the date formats",
               fixed = TRUE)
  # The mapping saved from the page is a mapping file the R functions read.
  saved <- read_register_mapping(app$get_download("mapping-save"))
  expect_identical(saved$people_columns[["first_positive"]], "diag_date")
  expect_identical(saved$levels$gender, c(F = "Female", M = "Male"))
  expect_identical(saved$markers, list(cd4 = "CD4", vl = "HIV-RNA", ignore = character(0)))

  # The unknown transmission group is integrated over: only the
  # impossible first positive test costs its person.
  run_check(app, "11 of 12 people can be estimated; 1 is refused")
  wait_for_text(app, "#check-refused", "P00007")
  refused <- page_text(app, "#check-refused")
  expect_match(refused, "person \"P00007\": first positive test (column \"diag_date\") \"31/02/2017\" refused",
               fixed = TRUE)
  wait_for_text(app, "#check-rules", "measurement of an id not in people")
  expect_match(page_text(app, "#check-rules"),
               "measurement of an id not in people")

  got <- run_and_download(app)

  # The same export prepared by hand for estimate_infections().
  cases <- utils::read.csv2(file.path(dir, "cases.csv"),
                            colClasses = "character", na.strings = "")
  labs <- utils::read.csv2(file.path(dir, "labs.csv"),
                           colClasses = "character", na.strings = "")
  day <- function(x) as.Date(x, format = "%d/%m/%Y")
  people <- data.frame(
    patient_id = cases$patient_id, diag_date = day(cases$diag_date),
    dob = day(cases$dob),
    sex = c(F = "Female", M = "Male")[cases$sex],
    origin = c(`Western Europe` = "Europe",
               `Sub-Saharan Africa` = "Africa")[cases$origin],
    route = c(HET = "Heterosexual", MSM = "MSM")[cases$route],
    arrived = day(cases$arrived), last_neg = day(cases$last_neg),
    art_start = day(cases$art_start), stringsAsFactors = FALSE)
  labs$result[labs$result == "TND"] <- "<50"
  labs$sample_date <- day(labs$sample_date)
  ref <- suppressWarnings(estimate_infections(
    people, labs, example_model,
    people_columns = c(id = "patient_id", first_positive = "diag_date",
                       birth_date = "dob", gender = "sex", region = "origin",
                       transmission = "route", arrival = "arrived",
                       last_negative = "last_neg",
                       treatment_start = "art_start"),
    measurement_columns = c(id = "patient_id", date = "sample_date",
                            marker = "test", value = "result"),
    markers = c(cd4 = "CD4", vl = "HIV-RNA")))
  want <- without_run(ref)
  # By hand the impossible date is only missing; the app names it.
  seven <- got$id == "P00007"
  named <- c("message", "problems")
  expect_identical(got[, !names(got) %in% named],
                   want[, !names(want) %in% named])
  expect_identical(got[!seven, named], want[!seven, named])
  expect_match(got$problems[seven], "\"31/02/2017\" refused", fixed = TRUE)
})

test_that("a mapping file loaded on the page reads the shipped export as read_register() does", {
  skip_without_browser()
  app <- app_driver("mapping-file")
  on.exit(app$stop(), add = TRUE)
  dir <- system.file("extdata", "messy_export", package = "zentrovaKit")
  app$set_inputs(`data-source` = "upload")
  app$upload_file(`data-people` = file.path(dir, "cases.csv"))
  app$upload_file(`data-measurements` = file.path(dir, "labs.csv"))
  wait_for(app, "#data-status .alert-success")
  app$set_inputs(steps = "mapping")
  # A broken mapping file is a message; the good one then loads.
  bad <- tempfile(fileext = ".json")
  writeLines("{\"version\": 1, \"people_colums\": {}}", bad)
  on.exit(unlink(bad), add = TRUE)
  app$upload_file(`mapping-mapping_file` = bad)
  wait_for(app, "#mapping-loaded .alert-danger")
  expect_match(page_text(app, "#mapping-loaded"), "people_colums")
  # A mapping that names a column these files do not have says which.
  renamed <- tempfile(fileext = ".json")
  on.exit(unlink(renamed), add = TRUE)
  text <- readLines(file.path(dir, "mapping.json"))
  writeLines(sub("\"case_id\"", "\"case_nr\"", text, fixed = TRUE), renamed)
  app$upload_file(`mapping-mapping_file` = renamed)
  wait_for(app, "#mapping-loaded .alert-warning")
  expect_match(page_text(app, "#mapping-loaded"),
               "names columns these files do not have: \"case_nr\" (person id)",
               fixed = TRUE)
  expect_match(page_text(app, "#mapping-people_columns"),
               "names the column \"case_nr\" for this, but cases.csv has no such column",
               fixed = TRUE)
  app$upload_file(`mapping-mapping_file` = file.path(dir, "mapping.json"))
  wait_for(app, "#mapping-loaded .alert-success")
  wait_for(app, "#mapping-status .alert-success, #mapping-status .alert-warning")

  app$set_inputs(steps = "check")
  app$click("check-check")
  wait_for(app, "#check-status .alert")
  got <- run_and_download(app)
  ref <- suppressWarnings(estimate_infections(
    file.path(dir, "cases.csv"), file.path(dir, "labs.csv"), example_model,
    mapping = file.path(dir, "mapping.json")))
  expect_identical(got, without_run(ref))
  expect_identical(nrow(got), 121L)
})

test_that("a file over the upload limit is named in the status at once", {
  skip_without_browser()
  app <- app_driver("too-big", max_upload_mb = 0.01)
  on.exit(app$stop(), add = TRUE)
  big <- file.path(temp_dir(), "big cases.csv")
  utils::write.csv(example_people, big, row.names = FALSE, na = "")
  app$set_inputs(`data-source` = "upload")
  app$upload_file(`data-people` = big)
  wait_for(app, "#data-status .alert-danger")
  status <- page_text(app, "#data-status")
  expect_match(status, sprintf("The people file \"big cases.csv\" is %.1f MB; the app takes files up to 0.01 MB",
                               file.size(big) / 1024^2), fixed = TRUE)
  # The measurements, not chosen yet, are still asked for.
  expect_match(status, "No measurements file yet")
})

test_that("the page answers during a run, and a cancel keeps the people done", {
  skip_without_browser()
  dir <- temp_dir()
  copy <- function(x, k) {
    x$id <- paste0(x$id, "-", k)
    x
  }
  people <- do.call(rbind, lapply(1:5, function(k) copy(example_people, k)))
  meas <- do.call(rbind, lapply(1:5, function(k) copy(example_measurements, k)))
  utils::write.csv(people, file.path(dir, "people.csv"), row.names = FALSE,
                   na = "")
  utils::write.csv(meas, file.path(dir, "measurements.csv"),
                   row.names = FALSE, na = "")
  app <- app_driver("cancel")
  on.exit(app$stop(), add = TRUE)
  app$set_inputs(`data-source` = "upload")
  app$upload_file(`data-people` = file.path(dir, "people.csv"))
  app$upload_file(`data-measurements` = file.path(dir, "measurements.csv"))
  wait_for(app, "#data-status .alert-success")
  run_check(app)
  app$set_inputs(steps = "run")
  app$click("run-run", wait_ = FALSE)
  app$wait_for_js("document.querySelector('#run-progress').innerText.indexOf(' of 1500 people') > 0 && document.querySelector('#run-progress').innerText.indexOf('1500 of 1500') < 0",
                  timeout = 60000, interval = 50)
  # An answer while the estimates run: the run is in another process.
  app$click("run-about", wait_ = FALSE)
  wait_for(app, "#run-about_list")
  expect_false(app$get_js("document.querySelector('#run-status .alert') !== null"))
  app$click("run-cancel", wait_ = FALSE)
  wait_for(app, "#run-status .alert-warning")
  status <- page_text(app, "#run-status")
  expect_match(status, "Cancelled: [0-9]+ of 1500 people were estimated")
  done <- as.integer(sub(".*Cancelled: ([0-9]+) of.*", "\\1", status))
  expect_gt(done, 0)
  expect_lt(done, 1500)
  app$set_inputs(steps = "downloads")
  app$wait_for_idle()
  got <- download_estimates(app)
  expect_identical(got$id, people$id[seq_len(done)])
})

test_that("a fresh export without a mapping: every guess checked, prompts not errors, downloads as the page, a warning before leaving, an audit without serious findings", {
  skip_without_browser()
  app <- app_driver("fresh")
  on.exit(app$stop(), add = TRUE)
  dir <- system.file("extdata", "messy_export", package = "zentrovaKit")
  truth <- read_register_mapping(file.path(dir, "mapping.json"))
  # The export with CD4 percentages besides the counts, as many
  # laboratories report them: never to be taken as counts.
  labs <- file.path(temp_dir(), "labs.csv")
  writeBin(c(readBin(file.path(dir, "labs.csv"), "raw", 1e6), charToRaw(paste0(
    "\"100000\";\"26/06/2014\";\"CD4PCT\";\"22\";\"\";\"\";\"no\"\n",
    "\"100001\";\"11/07/2019\";\"CD4PCT\";\"18,5\";\"\";\"\";\"no\"\n",
    "\"100002\";\"22/12/2019\";\"CD4PCT\";\"31\";\"\";\"\";\"no\"\n"))), labs)
  app$set_inputs(`data-source` = "upload")
  app$upload_file(`data-people` = file.path(dir, "cases.csv"))
  app$upload_file(`data-measurements` = labs)
  wait_for(app, "#data-status .alert-success")
  app$set_inputs(steps = "mapping")
  wait_for(app, "#mapping-status .alert")

  # Every guess against the mapping the export came with.
  vals <- app$get_values(input = TRUE)$input
  for (r in names(truth$people_columns)) {
    expect_identical(vals[[paste0("mapping-p_", r)]],
                     truth$people_columns[[r]], label = r)
  }
  for (r in names(truth$measurement_columns)) {
    expect_identical(vals[[paste0("mapping-m_", r)]],
                     truth$measurement_columns[[r]], label = r)
  }
  expect_setequal(vals[["mapping-cd4_codes"]], truth$markers$cd4)
  expect_setequal(vals[["mapping-vl_codes"]], truth$markers$vl)
  expect_identical(vals[["mapping-ignore_codes"]], "CD4PCT")
  expect_match(page_text(app, "#mapping-lab"),
               "\"CD4PCT\" is not taken as a CD4 count: its name says a percentage",
               fixed = TRUE)
  expect_setequal(vals[["mapping-date_formats"]],
                  c("%Y-%m-%d", "%d/%m/%Y", "%Y-%m-%d %H:%M:%S"))
  expect_match(page_text(app, "#mapping-people_columns"),
               "Guessed from the column's name")
  expect_match(page_text(app, "#mapping-dates"),
               "\"12/31/2019\" fits only month/day", fixed = TRUE)

  # A choice taken away is a prompt that names it, not an R error.
  app$set_inputs(`mapping-p_id` = "")
  wait_for_text(app, "#mapping-status", "Choose the column of the person id")
  expect_true(app$get_js("document.querySelector('#mapping-status .alert-info') !== null"))
  app$set_inputs(`mapping-p_id` = "case_id")
  wait_for(app, "#mapping-status .alert-warning")
  expect_match(page_text(app, "#mapping-status"), "5 values could not be read")

  # No run yet: leaving the page is not held up.
  unload <- "(function() { var e = new Event('beforeunload', {cancelable: true}); window.dispatchEvent(e); return e.defaultPrevented; })()"
  expect_false(app$get_js(unload))
  run_check(app, "110 of 121 people can be estimated; 11 are refused")
  app$set_inputs(steps = "run")
  app$click("run-run")
  wait_for(app, "#run-status .alert-success", timeout = 120000)
  expect_true(app$get_js(unload))

  # The downloads follow the page's choices.
  app$set_inputs(steps = "downloads")
  app$wait_for_idle()
  plain <- app$get_download("downloads-png_expected")
  plain_bytes <- readBin(plain, "raw", file.size(plain))
  app$set_inputs(steps = "results")
  app$set_inputs(`results-group` = "transmission", `results-view` = "expected")
  app$set_inputs(`results-by` = "quarter")
  app$set_inputs(steps = "downloads")
  wait_for_text(app, "#downloads-choices", "grouped by transmission, by quarter")
  grouped <- app$get_download("downloads-png_expected")
  expect_false(identical(readBin(grouped, "raw", file.size(grouped)),
                         plain_bytes))
  html <- paste(readLines(app$get_download("downloads-report"), warn = FALSE),
                collapse = "\n")
  est <- download_estimates(app)
  expect_match(html, "<h2>Summary</h2>", fixed = TRUE)
  expect_lt(regexpr("<h2>Summary</h2>", html), regexpr("<h2>Model</h2>", html))
  expect_match(html, "Expected infections by quarter", fixed = TRUE)
  expect_match(html, "grouped by transmission", fixed = TRUE)
  expect_match(html, "<td>Heterosexual</td>", fixed = TRUE)
  expect_match(html, attr(est, "run")$model_hash, fixed = TRUE)
  # The people not estimated and the values not read, with their reasons,
  # as the R functions give them for the mapping the page saved.
  saved <- read_register_mapping(app$get_download("mapping-save"))
  expect_identical(saved$markers$ignore, "CD4PCT")
  reg <- read_register(file.path(dir, "cases.csv"), labs, saved)
  chk <- suppressWarnings(check_register(reg, NULL, example_model))
  refused <- utils::read.csv(app$get_download("downloads-refused"),
                             colClasses = "character")
  expect_identical(refused$id, chk$report$id[startsWith(chk$report$status, "error")])
  expect_true(all(nzchar(refused$reason)))
  unread <- utils::read.csv(app$get_download("downloads-problems"),
                            colClasses = "character", na.strings = "")
  expect_identical(as.integer(unread$row), reg$problems$row)
  expect_identical(unread$value, reg$problems$value)
  # Each by the name of its file, not the upload's temporary one.
  expect_true(all(unread$file %in% c("cases.csv", "labs.csv")))
  ref <- suppressWarnings(estimate_infections(reg, NULL, example_model))
  expect_identical(without_run(est), without_run(ref))

  # The audit of every step, at a desktop's and at a phone's width; at
  # 390 px nothing is wider than the window.
  for (w in c(1280, 390)) {
    app$set_window_size(w, if (w == 390) 844 else 800)
    for (s in c("data", "model", "mapping", "check", "run", "results",
                "downloads", "incidence")) {
      app$set_inputs(steps = s)
      app$wait_for_idle()
      audit <- axe_audit(app)
      expect(!any(audit$impact %in% c("serious", "critical")),
             sprintf("step %s at %d px:\n%s", s, w, serious_findings(audit)))
      if (w == 390) {
        expect_lte(app$get_js("document.documentElement.scrollWidth"), 390,
                   label = paste("the page width of step", s))
      }
    }
  }
  # The menu closes after a choice.
  app$click(selector = "nav button.navbar-toggle, nav button.navbar-toggler")
  wait_for(app, ".navbar-collapse.show")
  app$click(selector = ".navbar-collapse .nav-link[data-value='model']")
  app$wait_for_js("document.querySelector('.navbar-collapse.show') === null")
})

test_that("a run that waits for the background process says so", {
  skip_without_browser()
  dir <- temp_dir()
  copy <- function(x, k) {
    x$id <- paste0(x$id, "-", k)
    x
  }
  people <- do.call(rbind, lapply(1:40, function(k) copy(example_people, k)))
  meas <- do.call(rbind, lapply(1:40, function(k) copy(example_measurements, k)))
  utils::write.csv(people, file.path(dir, "people.csv"), row.names = FALSE,
                   na = "")
  utils::write.csv(meas, file.path(dir, "measurements.csv"),
                   row.names = FALSE, na = "")
  app <- app_driver("queued", sessions = 1L)
  on.exit(app$stop(), add = TRUE)
  # A second page, on the bundled register, checked and ready to run.
  other <- chromote::ChromoteSession$new()
  on.exit(other$close(), add = TRUE)
  other$Page$navigate(app$get_url())
  js <- function(code) other$Runtime$evaluate(code)$result$value
  progress <- "(function() { var e = document.querySelector('#run-progress'); return e ? e.textContent.replace(/\\s+/g, ' ') : ''; })()"
  for (i in 1:100) {
    if (isTRUE(js("document.getElementById('check-check') !== null && window.Shiny && Shiny.shinyapp && Shiny.shinyapp.isConnected()"))) break
    Sys.sleep(0.2)
  }
  # A page behind another is not drawn: each page comes to the front
  # while it is used.
  front <- function(page) invisible(page$Page$bringToFront())
  step <- function(value) {
    js(sprintf("document.querySelector(\".nav-link[data-value='%s']\").click()", value))
  }
  step("check")
  # A click before the page has bound its buttons is lost: click again
  # until the check is there.
  for (i in 1:100) {
    if (i %% 10 == 1) js("document.getElementById('check-check').click()")
    if (grepl("300 of 300 people can be estimated",
              js("document.querySelector('#check-status').textContent"))) break
    Sys.sleep(0.2)
  }
  front(app$get_chromote_session())

  app$set_inputs(`data-source` = "upload")
  app$upload_file(`data-people` = file.path(dir, "people.csv"))
  app$upload_file(`data-measurements` = file.path(dir, "measurements.csv"))
  wait_for(app, "#data-status .alert-success")
  run_check(app)
  app$set_inputs(steps = "run")
  app$click("run-run", wait_ = FALSE)
  app$wait_for_js("document.querySelector('#run-progress').textContent.indexOf(' of 12000 people') > 0",
                  timeout = 60000, interval = 50)
  front(other)
  step("run")
  js("document.getElementById('run-run').click()")
  for (i in 1:50) {
    shown <- js(progress)
    if (grepl("waiting", shown)) break
    Sys.sleep(0.1)
  }
  expect_match(shown, "waiting: the background processes are busy with the runs of other pages")
  # Once the first run ends, the waiting one runs.
  for (i in 1:600) {
    shown <- js(progress)
    if (grepl("300 of 300 people", shown)) break
    Sys.sleep(0.1)
  }
  expect_match(shown, "300 of 300 people")
  wait_for(app, "#run-status .alert-success", timeout = 120000)
})
