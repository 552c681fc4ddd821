// Memory that R has freed handed back to the system, where the C library
// can (glibc); elsewhere nothing.
#include <RcppArmadillo.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

// glibc keeps the pages of freed objects for the process, in the middle of
// its heap too, so that a long-lived process (the app serving one session
// after another) holds the peak of every session past it. malloc_trim()
// returns the free pages; TRUE when some were returned.
extern "C" SEXP _zentrovaKit_ReleaseMemory() {
  BEGIN_RCPP
#if defined(__GLIBC__)
  return Rcpp::wrap(malloc_trim(0) != 0);
#else
  return Rcpp::wrap(false);
#endif
  END_RCPP
}
