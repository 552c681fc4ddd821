# A register batch in blocks and chunks: the rows of each person's
# measurements, the people split into chunks with only their own rows, and
# the worker that builds and estimates a block chunk by chunk.

# A function of people rows giving the rows of the measurements of those
# people, person by person in the order met and each person's in the
# table's order (what register_chunks() gives a chunk). The measurements
# are ordered by person once.
person_rows <- function(p, m) {
  ids <- unique(p$id[!is.na(p$id)])
  where <- match(p$id, ids)
  at <- match(m$id, ids)
  by_person <- order(at)
  count <- tabulate(at, length(ids))
  before <- cumsum(count) - count
  function(i) {
    pos <- unique(where[i])
    pos <- pos[!is.na(pos)]
    k <- count[pos]
    by_person[rep(before[pos], k) + sequence(k)]
  }
}

# The people in chunks of chunk_size, each with only its own rows of the
# measurements; the measurements are split by person once.
register_chunks <- function(p, m, chunk_size) {
  n <- nrow(p)
  rows_of <- person_rows(p, m)
  starts <- seq(1L, max(n, 1L), by = as.integer(chunk_size))
  lapply(starts[starts <= n], function(s) {
    idx <- s:min(n, s + as.integer(chunk_size) - 1L)
    list(people = frame_rows(p, idx),
         measurements = frame_rows(m, rows_of(idx)))
  })
}

# Built apart from the caller so that the closure a worker receives carries
# the chunk builder (the register's rules, register_chunk_builder()), the
# settings and the progressor, not the tables. A worker splits its block
# into chunks of chunk_size people (the unit of the rules and of the
# progress) and sends the block's rows back as one set of columns, so that
# joining the blocks costs a few vector copies rather than a pass over
# every person's row.
register_worker <- function(build, fit_settings, chunk_size, step) {
  force(build)
  force(fit_settings)
  force(chunk_size)
  force(step)
  function(block) {
    chunks <- register_chunks(block$people, block$measurements, chunk_size)
    bind_columns(lapply(chunks, function(chunk) {
      out <- estimate_chunk(build(chunk$people, chunk$measurements),
                            fit_settings)
      step(amount = nrow(chunk$people))
      out
    }), lists = "rules")
  }
}
