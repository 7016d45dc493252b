#!/usr/bin/env bash
# Makes sure the German locale de_DE.UTF-8 exists: its decimal mark is a
# comma, so the tests that run under it show whether files written for
# machines follow the locale (they must not).  Idempotent: does nothing when
# the locale is there; otherwise installs Debian's `locales` (through
# scripts/deps.sh) and compiles the locale with localedef, as root or through
# sudo.  Exit status 0 when `LC_ALL=de_DE.UTF-8` works afterwards.
#   tests/ensure-comma-locale.sh
set -euo pipefail
available() { locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\{0,1\}8'; }
if available; then
  exit 0
fi
cd "$(dirname "$0")/.."
bash scripts/deps.sh locales
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
echo "Compiling the locale de_DE.UTF-8"
$SUDO localedef -i de_DE -f UTF-8 de_DE.UTF-8
if ! available; then
  echo "ensure-comma-locale.sh: de_DE.UTF-8 is still missing after localedef" >&2
  exit 1
fi
