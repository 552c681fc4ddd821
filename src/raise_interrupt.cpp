// A user interrupt raised again from R code, so that a run which caught one
// to tidy up ends as R itself ends at an interrupt.
#include <RcppArmadillo.h>

// BEGIN_RCPP/END_RCPP hand Rcpp's interrupt exception to R's own interrupt
// handling (Rf_onintr): the caller's interrupt handlers run, and without
// one R returns to its prompt, or ends a script, as it does at a Ctrl-C
// (with no "Execution halted", which an error or an abort would print).
extern "C" SEXP _zentrovaKit_RaiseInterrupt() {
  BEGIN_RCPP
  throw Rcpp::internal::InterruptedException();
  END_RCPP
}
