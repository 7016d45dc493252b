#!/usr/bin/env bash
# Builds the program (Release) and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --run
cmake --preset release
cmake --build build --target psi3
exec ./build/bin/psi3 "$@"
