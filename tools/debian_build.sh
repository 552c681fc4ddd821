#!/usr/bin/env bash
# Builds zentrovaKit against Debian's prebuilt Rcpp, RcppArmadillo and
# RcppEigen (older than CRAN's) and runs the tests there, in a throw-away
# library, to show the code still builds with them. RcppNumerical has no
# Debian package, so the CRAN one installed by tools/setup.sh is used.
set -euo pipefail
cd "$(dirname "$0")/.."

apt-get install -y -q r-cran-rcpp r-cran-rcpparmadillo r-cran-rcppeigen >/dev/null
lib=$(mktemp -d)
trap 'rm -rf "$lib"' EXIT
cp -r /usr/lib/R/site-library/Rcpp /usr/lib/R/site-library/RcppArmadillo \
  /usr/lib/R/site-library/RcppEigen "$lib/"
numerical=$(Rscript -e 'cat(find.package("RcppNumerical"))')
cp -r "$numerical" "$lib/"
R_LIBS="$lib" Rscript -e 'for (p in c("Rcpp", "RcppArmadillo", "RcppEigen", "RcppNumerical")) cat(p, format(packageVersion(p)), "\n")'
R_LIBS="$lib" R CMD INSTALL . >"$lib/install.log" 2>&1 || { cat "$lib/install.log"; exit 1; }
R_LIBS="$lib" Rscript tools/run_tests.R
