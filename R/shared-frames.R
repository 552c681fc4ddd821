# Plain data frames: made and indexed without the checks and row names of
# data.frame() and `[.data.frame`, which cost more than the work around
# them on the register path.

# A data frame of equally long columns, without data.frame()'s checks,
# which cost more than the rest of building a subject.
frame <- function(columns) {
  n <- length(columns[[1]])
  attr(columns, "row.names") <- if (n > 0) c(NA_integer_, -n) else integer(0)
  class(columns) <- "data.frame"
  columns
}

# Rows of a data frame of plain columns, without the row names and checks
# of `[.data.frame`, which cost more than the rest of a chunk's split.
frame_rows <- function(x, i) {
  frame(lapply(x, `[`, i))
}
