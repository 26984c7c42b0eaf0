#!/usr/bin/env bash
# Builds the container-reader fuzzer (clang, libFuzzer, ASan+UBSan) and runs it
# for SECONDS seconds (default 60) over a corpus seeded with small valid
# containers and, when built, the model-file writer's catalogue.
#   bash scripts/fuzz_zelmodel.sh 60
#   bash scripts/fuzz_zelmodel.sh --build   builds it and stops
# Exits non-zero when the fuzzer finds a crash; the crashing input is left in
# build/fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_ONLY=0
if [ "${1:-}" = "--build" ]; then BUILD_ONLY=1; shift; fi
SECONDS_TO_RUN=${1:-60}
BUILD=build/fuzz
JOBS=${JOBS:-3}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  -DZEL_SANITIZE=address -DZEL_FUZZ=ON -DZEL_BUILD_BENCH=OFF -DZEL_BUILD_PYTHON=OFF >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target zelmodel_fuzz_from_slice
[ "$BUILD_ONLY" -eq 1 ] && exit 0
mkdir -p "$BUILD/corpus" "$BUILD/seeds" "$BUILD/artifacts"
# The writer's catalogue joins the seeds: the Release tree's when it has one,
# else generated in the fuzz tree.
catalogue=""
if [ -d build/release/fixtures/zelmodel_catalogue ]; then
  catalogue="build/release/fixtures/zelmodel_catalogue"
elif cmake --build "$BUILD" --target fixtures_zelmodel_catalogue >/dev/null 2>&1; then
  catalogue="$BUILD/fixtures/zelmodel_catalogue"
fi
/usr/bin/python3 tests/zelmodel/fuzz/seeds.py "$BUILD/seeds" $catalogue
exec "$BUILD/tests/zelmodel/fuzz/zelmodel_fuzz_from_slice" "$BUILD/corpus" "$BUILD/seeds" \
  -max_total_time="$SECONDS_TO_RUN" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
  -artifact_prefix="$BUILD/artifacts/" -print_final_stats=1
