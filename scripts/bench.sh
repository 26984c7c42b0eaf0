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

# The Python module's process call against the C call it wraps (ratio within this run).
if compgen -G "build/release/python/zel_sdk*.so" >/dev/null; then
  echo "=== python: Processor.process against the C call"
  model=build/release/fixtures/networks_bench_models/DFN-48k.zelmodel
  args=()
  [ -f "$model" ] && args=(--model "$model")
  PYTHONPATH=build/release/python:tools /usr/bin/python3 bench/python/process_bench.py "${args[@]}"
  echo "=== python: ProcessorAsync.process_async against Processor.process"
  PYTHONPATH=build/release/python:tools /usr/bin/python3 bench/python/async_bench.py "${args[@]}"
fi
