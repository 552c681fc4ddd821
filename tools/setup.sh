#!/usr/bin/env bash
# Installs what zentrovaKit needs (tools/install_deps.R reads the list from
# DESCRIPTION), then builds and installs the package itself. Safe to re-run:
# packages already present at a version that will do are left alone.
set -euo pipefail
# Only shell builtins until R is found, so that a bare PATH still gets the
# message below.
case "$0" in
  */*) cd "${0%/*}/.." ;;
  *) cd .. ;;
esac

if ! command -v Rscript >/dev/null 2>&1 || ! command -v R >/dev/null 2>&1; then
  echo "setup: R is not installed (no R or Rscript on PATH): install R >= 4.1 with its development files (apt-get install r-base-dev), then re-run bash tools/setup.sh" >&2
  exit 1
fi

# CRAN's packages and zentrovaKit compile from source with the compilers
# R was configured with (or that ~/.R/Makevars or R_MAKEVARS_USER names).
for var in CC CXX MAKE; do
  tool=$(R CMD config "$var" 2>/dev/null) || tool=""
  tool=${tool%% *}
  if [ -z "$tool" ] || ! command -v "$tool" >/dev/null 2>&1; then
    echo "setup: no ${var} for R: '${tool}' is not found; install a C/C++ compiler and make (apt-get install build-essential) or fix ${var} in ~/.R/Makevars, then re-run bash tools/setup.sh" >&2
    exit 1
  fi
done

Rscript tools/install_deps.R

# Build from a tarball so that what gets installed is what R CMD check sees;
# the package's own sources compile in parallel (install_deps.R runs whole
# packages side by side instead).
if [ -z "${MAKEFLAGS:-}" ]; then
  export MAKEFLAGS="-j${ZK_SETUP_NCPUS:-$(nproc 2>/dev/null || echo 1)}"
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
R CMD build --no-manual . >"$out/build.log" 2>&1 || { cat "$out/build.log"; exit 1; }
mv zentrovaKit_*.tar.gz "$out/"
R CMD INSTALL "$out"/zentrovaKit_*.tar.gz >"$out/install.log" 2>&1 || { cat "$out/install.log"; exit 1; }
echo "zentrovaKit $(Rscript -e 'cat(format(packageVersion("zentrovaKit")))') installed"
