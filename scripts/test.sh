#!/usr/bin/env bash
# Builds everything and runs every test.
#   scripts/test.sh [--sanitize] [--werror] [--no-gui]
#     (no option)  Release build in build/
#     --sanitize   AddressSanitizer + UBSan build in build-asan/
#     --werror     the project's compiler warnings are errors
#     --no-gui     without Qt (-DPSI_GUI=OFF) in build-nogui/: the core,
#                  the file formats and both tools
set -euo pipefail
usage() { sed -n '2,8s/^# \{0,1\}//p' "$0"; }
sanitize=0
nogui=0
werror=OFF
for arg in "$@"; do
  case "$arg" in
    --sanitize) sanitize=1 ;;
    --werror) werror=ON ;;
    --no-gui) nogui=1 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "scripts/test.sh: unknown argument '$arg'" >&2; usage >&2; exit 2 ;;
  esac
done
cd "$(dirname "$0")/.."
bash scripts/deps.sh
# The build trees are CMake's presets (CMakePresets.json).
preset=release dir=build
if ((sanitize && nogui)); then
  echo "scripts/test.sh: --sanitize and --no-gui are separate builds; give one" >&2
  exit 2
elif ((sanitize)); then
  preset=asan dir=build-asan
elif ((nogui)); then
  preset=nogui dir=build-nogui
fi
# PSI_WERROR is always given, so a cached ON from an earlier run does not linger.
cmake --preset "$preset" -DPSI_WERROR="$werror"
cmake --build "$dir"
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cd "$dir"
ctest --output-on-failure -j2
