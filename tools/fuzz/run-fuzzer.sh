#!/usr/bin/env bash
# Fuzzes the results-file reader with libFuzzer (clang 14) for a bounded time.
#   tools/fuzz/run-fuzzer.sh [SECONDS]      default 300
# The fuzzer is the CMake target psi3-fuzz-reader, built with the sanitizers
# in build-fuzz/.  New interesting inputs go to build-fuzz/corpus; copy small
# ones that find something new into tools/fuzz/corpus/ to keep them in the
# replay test.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-300}
case "$seconds" in
  ''|*[!0-9]*) echo "run-fuzzer.sh: SECONDS must be a whole number, not '$seconds'" >&2; exit 2 ;;
esac
bash scripts/deps.sh clang-14 libclang-rt-14-dev
cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPSI_GUI=OFF -DPSI_SANITIZE=ON -DPSI_FUZZ=ON
cmake --build build-fuzz --target psi3-fuzz-reader
mkdir -p build-fuzz/corpus
./build-fuzz/tools/psi3-fuzz-reader -max_total_time="$seconds" -max_len=8192 build-fuzz/corpus tools/fuzz/corpus
