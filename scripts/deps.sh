#!/usr/bin/env bash
# Installs the Debian packages the build, the program and the tests need.
# Idempotent: does nothing when everything is there already.
#   scripts/deps.sh [PACKAGE...]        everything: build, run, test, package
#   scripts/deps.sh --run [PACKAGE...]  only what building and running psi3 need
set -euo pipefail
# Building and running.
packages=(cmake ninja-build ccache g++ pkg-config qt6-base-dev libgl-dev fonts-ipafont-gothic
          # header-only: command lines, and the column descriptions beside the data
          libcli11-dev nlohmann-json3-dev
          # the procedure files: their schema check and their hash
          libvalijson-dev libssl-dev)
lean_packages=()
if [ "${1:-}" = --run ]; then
  shift
  packages+=("$@")
else
packages+=(libgtest-dev libgmock-dev libbenchmark-dev
          # manual pages, the Debian package and its checks (scripts/package-test.sh)
          help2man gzip man-db dpkg-dev file lintian desktop-file-utils
          # a private X server for the screen checks of the windows
          xvfb
          # locale definitions: some tests run under a decimal-comma locale
          # (tests/ensure-comma-locale.sh compiles it)
          locales
          # pdftotext, pdffonts and pdftoppm read the tools' PDF report in the tests
          poppler-utils
          "$@")
# Node and npm run the BIDS validator in the tests (installed from the npm
# registry into the build tree).  Debian's packages only when there is no
# node or npm at all: a Node from elsewhere (NodeSource) bundles its own npm
# and conflicts with Debian's npm package.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi
# Installed without their recommendations (pandas would bring 90 packages):
# pandas reads the tools' CSV tables in the tests.
lean_packages=(python3-pandas)
fi
missing=() missing_lean=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
for p in "${lean_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing_lean+=("$p")
done
if ((${#missing[@]} + ${#missing_lean[@]})); then
  echo "Installing: ${missing[*]} ${missing_lean[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update
  if ((${#missing[@]})); then
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y "${missing[@]}"
  fi
  if ((${#missing_lean[@]})); then
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing_lean[@]}"
  fi
fi
