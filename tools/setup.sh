#!/usr/bin/env bash
# Installs what zentrovaKit needs from CRAN (Debian's r-cran-* builds as a
# fallback), then builds and installs the package itself. Safe to re-run:
# packages already present are left alone.
set -euo pipefail
cd "$(dirname "$0")/.."

# Debian packages, installed only where the command is missing; the package
# lists are refreshed only when the first attempt fails.
apt_install() {
  command -v apt-get >/dev/null 2>&1 || return 1
  local as_root=""
  [ "$(id -u)" -eq 0 ] || as_root="sudo"
  $as_root apt-get install -y -q "$@" >/dev/null 2>&1 ||
    { $as_root apt-get update -q >/dev/null 2>&1 &&
      $as_root apt-get install -y -q "$@" >/dev/null 2>&1; }
}

# R CMD check --as-cran checks the size of the built documentation under
# inst/doc (the vignette) with qpdf and warns when it is missing; the memory
# checks (make valgrind, run by .ci/run) need valgrind.
for tool in qpdf valgrind; do
  command -v "$tool" >/dev/null 2>&1 || apt_install "$tool" ||
    echo "could not install $tool" >&2
done

Rscript tools/install_deps.R

# Build from a tarball so that what gets installed is what R CMD check sees.
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
R CMD build --no-manual . >"$out/build.log" 2>&1 || { cat "$out/build.log"; exit 1; }
mv zentrovaKit_*.tar.gz "$out/"
R CMD INSTALL "$out"/zentrovaKit_*.tar.gz >"$out/install.log" 2>&1 || { cat "$out/install.log"; exit 1; }
echo "zentrovaKit $(Rscript -e 'cat(format(packageVersion("zentrovaKit")))') installed"
