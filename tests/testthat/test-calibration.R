# The calibration figures quoted in DEVELOPING.md are the ones the script
# prints.

test_that("DEVELOPING.md quotes what inst/scripts/calibration.R prints", {
  root <- normalizePath(file.path("..", ".."), mustWork = FALSE)
  readme <- file.path(root, "DEVELOPING.md")
  script <- file.path(root, "inst", "scripts", "calibration.R")
  # Only a source checkout has both (R CMD check sees neither).
  skip_if_not(file.exists(readme) && file.exists(script),
              "not run from a source checkout")
  out <- system2(file.path(R.home("bin"), "Rscript"), shQuote(script),
                 stdout = TRUE, stderr = FALSE)
  expect_match(out, "^Natural limits: coverage of the 95% interval ",
               all = FALSE)
  quoted <- readLines(readme)
  for (line in out) {
    expect_true(line %in% quoted, info = line)
  }
})
