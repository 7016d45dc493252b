#!/usr/bin/env bash
# Builds everything and runs every test.
#   scripts/test.sh [--sanitize] [--werror] [--no-gui] [-- CTEST_ARGUMENTS...]
#     (no option)  Release build in build/
#     --sanitize   AddressSanitizer + UBSan build in build-asan/
#     --werror     the project's compiler warnings are errors
#     --no-gui     without Qt (-DPSI_GUI=OFF) in build-nogui/: the core,
#                  the file formats and both tools
#     -- ...       passed on to ctest, e.g. -- -R datafile -L results
set -euo pipefail
usage() { sed -n '2,9s/^# \{0,1\}//p' "$0"; }
sanitize=0
nogui=0
werror=OFF
while (($#)); do
  case "$1" in
    --sanitize) sanitize=1 ;;
    --werror) werror=ON ;;
    --no-gui) nogui=1 ;;
    --) shift; break ;;
    -h|--help) usage; exit 0 ;;
    *) echo "scripts/test.sh: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
cd "$(dirname "$0")/.."
bash scripts/deps.sh
# The build trees are CMake's presets (CMakePresets.json).
preset=release
if ((sanitize && nogui)); then
  echo "scripts/test.sh: --sanitize and --no-gui are separate builds; give one" >&2
  exit 2
elif ((sanitize)); then
  preset=asan
elif ((nogui)); then
  preset=nogui
fi
# PSI_WERROR is always given, so a cached ON from an earlier run does not linger.
cmake --preset "$preset" -DPSI_WERROR="$werror"
cmake --build --preset "$preset"
# The test presets set the offscreen platform and the sanitizers' options.
ctest --preset "$preset" "$@"
