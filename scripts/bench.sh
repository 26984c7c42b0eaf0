#!/usr/bin/env bash
# Sets the machine up, builds the Release tree and runs every benchmark.
# Extra arguments go to each benchmark executable (e.g. --benchmark_filter=FFT).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)"
shopt -s nullglob
for b in build/release/bench/*; do
  [ -x "$b" ] || continue
  echo "=== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true "$@"
done
