#!/usr/bin/env bash
# Fuzzes the file readers with libFuzzer (clang 14) for a bounded time.
#   tools/fuzz/run-fuzzer.sh [SECONDS] [TARGET...]     default 300 s each
# TARGET: reader (the results-file reader, corpus tools/fuzz/corpus/) and
# datafile (the trial data and session readers with their writers, corpus
# tools/fuzz/corpus-datafile/); default both, one after the other.  Each is
# the CMake target psi3-fuzz-TARGET, built with the sanitizers in
# build-fuzz/.  New interesting inputs go to build-fuzz/corpus-TARGET; copy
# small ones that find something new into the source corpus to keep them in
# the replay tests.  A crash stops the run with status 1 and leaves its input
# as build-fuzz/crash-*.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-300}
case "$seconds" in
  ''|*[!0-9]*) echo "run-fuzzer.sh: SECONDS must be a whole number, not '$seconds'" >&2; exit 2 ;;
esac
shift || true
targets=("$@")
((${#targets[@]})) || targets=(reader datafile)
for target in "${targets[@]}"; do
  case "$target" in
    reader|datafile) ;;
    *) echo "run-fuzzer.sh: unknown target '$target' (reader or datafile)" >&2; exit 2 ;;
  esac
done
bash scripts/deps.sh clang-14 libclang-rt-14-dev
cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPSI_GUI=OFF -DPSI_SANITIZE=ON -DPSI_FUZZ=ON
cmake --build build-fuzz --target "${targets[@]/#/psi3-fuzz-}"
for target in "${targets[@]}"; do
  corpus=tools/fuzz/corpus
  options=()
  if [ "$target" = datafile ]; then
    corpus=tools/fuzz/corpus-datafile
    options=(-dict=tools/fuzz/datafile.dict)
  fi
  mkdir -p "build-fuzz/corpus-$target"
  echo "== fuzzing $target for $seconds s"
  ./build-fuzz/tools/psi3-fuzz-"$target" -max_total_time="$seconds" -max_len=8192 "${options[@]}" \
    -artifact_prefix=build-fuzz/ "build-fuzz/corpus-$target" "$corpus"
done
