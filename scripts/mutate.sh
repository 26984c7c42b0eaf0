#!/usr/bin/env bash
# A longer run of the whole-pipeline mutation test: writes COUNT mutants of the valid models of
# every network kind with SEED (tests/capi/gen_mutants.py) and runs every one through the C
# interface, each in a child process with a deadline, in the ASan+UBSan tree.
#   bash scripts/mutate.sh [--seed S] [--count N] [--jobs J] [--deadline SECONDS]
# Prints one line of figures; exits non-zero when a mutant stopped the process, tripped a
# sanitizer, missed its deadline or gave non-finite output (each is listed with its mutations).
# The mutants stay in build/mutants-SEED for a second look.
set -euo pipefail
cd "$(dirname "$0")/.."
SEED=1
COUNT=20000
JOBS=${JOBS:-3}
DEADLINE=60
while [ $# -gt 0 ]; do
  case $1 in
    --seed) SEED=$2; shift 2 ;;
    --count) COUNT=$2; shift 2 ;;
    --jobs) JOBS=$2; shift 2 ;;
    --deadline) DEADLINE=$2; shift 2 ;;
    *) echo "usage: bash scripts/mutate.sh [--seed S] [--count N] [--jobs J] [--deadline SECONDS]" >&2; exit 2 ;;
  esac
done
BUILD=build/asan
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_SANITIZE=address \
  -DZEL_BUILD_BENCH=OFF -DZEL_BUILD_PYTHON=OFF >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target capi_mutation_test arena_peaks
OUT=build/mutants-$SEED
echo "=== writing $COUNT mutants with seed $SEED to $OUT"
PYTHONPATH=tools:tests /usr/bin/python3 tests/capi/gen_mutants.py --out "$OUT" --seed "$SEED" \
  --count "$COUNT" --tool "$BUILD/tools/arena_peaks/arena_peaks"
echo "=== running them with $JOBS jobs"
ZEL_MUTANTS=$OUT ZEL_MUTANT_JOBS=$JOBS ZEL_MUTANT_DEADLINE=$DEADLINE \
  "$BUILD/tests/capi/capi_mutation_test" --gtest_brief=1
