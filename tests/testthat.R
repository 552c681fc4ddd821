library(testthat)
library(zentrovaKit)

test_check("zentrovaKit")
