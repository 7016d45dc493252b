#!/usr/bin/env bash
# Builds the Debian package from the Release build in build/ (it stays in
# build/package/) and checks it: lintian finds no errors; the programs, the
# manual pages and the desktop entry work from the extracted package; apt
# can install it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset release
cmake --build build

rm -rf build/package
(cd build && cpack -G DEB -B "$PWD/package")
debs=("$PWD"/build/package/*.deb)
[ ${#debs[@]} -eq 1 ] || { echo "expected one package, got: ${debs[*]}"; exit 1; }
deb=${debs[0]}
version=$(dpkg-deb -f "$deb" Version)
echo "== $(basename "$deb")"
dpkg-deb -f "$deb" Package Version Section Maintainer Depends

echo "== lintian"
lintian --fail-on error --display-info "$deb"

echo "== the extracted package"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
root=$tmp/root
dpkg-deb -x "$deb" "$root"
bin=$root/usr/bin
fail() { echo "FAIL: $*"; exit 1; }

# psi3 answers --help and --version on a console.
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$bin/psi3" --help | grep -q '^Usage: psi3 ' \
  || fail "psi3 --help"
[ "$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$bin/psi3" --version | head -n1)" = "psi3 $version" ] \
  || fail "psi3 --version does not name the package version $version"
"$bin/psi3-simulate" --help | grep -q '^Usage: psi3-simulate ' || fail "psi3-simulate --help"

# A simulated run's results file, analysed again: the same four estimates.
"$bin/psi3-simulate" --mean 204 --sigma 3 --criterion 4 --seed 5 --results "$tmp/run.txt" > "$tmp/sim.out"
"$bin/psi3-analyze" "$tmp/run.txt" > "$tmp/analyze.out"
grep -E '^Est(Mean|Sigma|JND|Crtrn) ' "$tmp/sim.out" > "$tmp/sim.est"
grep -E '^Est(Mean|Sigma|JND|Crtrn) ' "$tmp/analyze.out" > "$tmp/analyze.est"
[ "$(wc -l < "$tmp/sim.est")" -eq 4 ] || fail "psi3-simulate printed no estimates"
diff "$tmp/sim.est" "$tmp/analyze.est" || fail "psi3-analyze disagrees with psi3-simulate"

# Manual pages: one for each program, rendered by man without warnings.
for program in psi3 psi3-simulate psi3-analyze; do
  page=$root/usr/share/man/man1/$program.1.gz
  [ -f "$page" ] || fail "no manual page for $program"
  text=$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l "$page" 2> "$tmp/man.err")
  [ ! -s "$tmp/man.err" ] || fail "man warns about $program.1: $(cat "$tmp/man.err")"
  grep -q "^NAME" <<< "$text" && grep -q "$program" <<< "$text" || fail "$program.1 renders wrong"
done
MANWIDTH=80 man -l "$root/usr/share/man/man1/psi3-analyze.1.gz" | head -n 12

# The menu entry validates and starts the installed program with its icon.
entry=$root/usr/share/applications/psi3.desktop
desktop-file-validate "$entry"
exec_cmd=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
[ -x "$root/usr/bin/$exec_cmd" ] || fail "the desktop entry runs '$exec_cmd', which the package does not install"
icon=$(sed -n 's/^Icon=//p' "$entry")
[ "$(file -b --mime-type "$root/usr/share/icons/hicolor/scalable/apps/$icon.svg")" = image/svg+xml ] \
  || fail "no SVG icon '$icon'"

echo "== apt-get install --simulate"
apt-get install --simulate "$deb" | tee "$tmp/apt.out"
grep -Eq "^Inst psi3 |^psi3 is already the newest" "$tmp/apt.out" || fail "apt would not install psi3"
echo "package test passed: $(basename "$deb")"
