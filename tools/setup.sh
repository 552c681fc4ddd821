#!/usr/bin/env bash
# Installs what zentrovaKit needs from CRAN (Debian's r-cran-* builds as a
# fallback), then builds and installs the package itself. Safe to re-run:
# packages already present are left alone.
set -euo pipefail
cd "$(dirname "$0")/.."

Rscript tools/install_deps.R
# The memory checks (make valgrind, run by .ci/run) need valgrind.
if ! command -v valgrind >/dev/null 2>&1 && command -v apt-get >/dev/null 2>&1; then
  apt-get install -y -q valgrind >/dev/null
fi

# Build from a tarball so that what gets installed is what R CMD check sees.
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
R CMD build --no-build-vignettes --no-manual . >"$out/build.log" 2>&1 || { cat "$out/build.log"; exit 1; }
mv zentrovaKit_*.tar.gz "$out/"
R CMD INSTALL "$out"/zentrovaKit_*.tar.gz >"$out/install.log" 2>&1 || { cat "$out/install.log"; exit 1; }
echo "zentrovaKit $(Rscript -e 'cat(format(packageVersion("zentrovaKit")))') installed"
