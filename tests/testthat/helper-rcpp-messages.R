# The wordings of Rcpp's own conversion errors, which the routines pass on
# unchanged and callers match: one table, so that a change of Rcpp's wording
# is one edit here.
rcpp_message <- function(kind, ...) {
  switch(kind,
    not_a_matrix = "Not a matrix.",
    not_compatible = sprintf(
      "Not compatible with requested type: [type=%s; target=double].", ...),
    index_out_of_bounds = sprintf("Index out of bounds: [index='%s'].", ...),
    single_value = sprintf("Expecting a single value: [extent=%d].", ...),
    stop("unknown Rcpp message kind ", kind))
}
