#!/usr/bin/env bash
# Fuzzes the results-file reader with libFuzzer (clang 14) for a bounded time.
#   tools/fuzz/run-fuzzer.sh [SECONDS]      default 300
# New interesting inputs go to build-fuzz/corpus; copy small ones that find
# something new into tools/fuzz/corpus/ to keep them in the replay test.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-300}
command -v clang++-14 >/dev/null || { apt-get update && apt-get install -y clang-14 libclang-rt-14-dev; }
mkdir -p build-fuzz/corpus
clang++-14 -std=gnu++20 -O1 -g -fsanitize=fuzzer,address,undefined \
  -Imodel -Iengine -Iresults \
  tools/fuzz/fuzz_reader.cpp results/resultsreader.cpp model/model.cpp model/fpcheck.cpp \
  -o build-fuzz/fuzz_reader
./build-fuzz/fuzz_reader -max_total_time="$seconds" -max_len=8192 build-fuzz/corpus tools/fuzz/corpus
