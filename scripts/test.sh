#!/usr/bin/env bash
# Sets the machine up, builds and runs every test:
#   1. Release build, all C++ tests;
#   2. ASan+UBSan build, the C++ tests; the Python module is built in that tree too;
#   3. ThreadSanitizer build, the tests labelled "threads";
#   4. a 60 s run of the container-reader fuzzer, then clang-format in check mode over our C and
#      C++, both on one core in the background of 5 and 6, which run on another;
#   5. the module's exit and thread tests on the ASan+UBSan module, in an interpreter with the
#      sanitizer runtimes preloaded;
#   6. pytest over the Python tests (writer, module, installs).
# Builds and runs tests with JOBS parallel jobs (default: one per core).
# Ends with one summary line and exits non-zero on any failure.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh || { echo "setup failed"; exit 1; }

JOBS=${JOBS:-$(nproc)}
PY=/usr/bin/python3
passed=0
failed=0
status=0
log=$(mktemp)

ctest_stage() {  # name, build dir, extra cmake args..., -- ctest args...
  local name=$1 dir=$2; shift 2
  local cmake_args=() ctest_args=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do cmake_args+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  ctest_args=("$@")
  echo "=== $name: configure and build ($dir)"
  # With ONLY_LABEL set, build just the test executables carrying that label (and what they need).
  local targets=()
  if cmake -S . -B "$dir" -G Ninja "${cmake_args[@]}" >"$log" 2>&1 && [ -n "${ONLY_LABEL:-}" ]; then
    mapfile -t targets < <(ctest --test-dir "$dir" -N -L "$ONLY_LABEL" | sed -n 's/^ *Test *#[0-9]*: *//p')
    [ "${#targets[@]}" -gt 0 ] && targets=(--target "${targets[@]}")
  fi
  if [ ! -f "$dir/build.ninja" ] || ! cmake --build "$dir" -j "$JOBS" "${targets[@]}" >>"$log" 2>&1; then
    tail -n 80 "$log"
    echo "=== $name: BUILD FAILED"
    failed=$((failed + 1)); status=1; stage_built=0; return
  fi
  stage_built=1
  echo "=== $name: tests"
  ctest --test-dir "$dir" --output-on-failure -j "$JOBS" "${ctest_args[@]}" 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
  if [ -n "$line" ]; then
    local f t
    f=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
    t=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")
    passed=$((passed + t - f)); failed=$((failed + f))
  elif [ "$rc" -ne 0 ]; then
    failed=$((failed + 1))
  fi
  [ "$rc" -eq 0 ] || status=1
}

ctest_stage "release" build/release -DCMAKE_BUILD_TYPE=Release
# The sanitizer trees reuse the Release tree's fixtures and compile the libraries at -O1 (the tests'
# own code at -O0, cmake/ZelHelpers.cmake) with line tables only: half the compile time of -O2 -g,
# and reports still name file and line.
SANITIZER_TREE=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_BUILD_BENCH=OFF
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
  "-DZEL_SHARED_FIXTURES=$PWD/build/release/fixtures")
# The ASan+UBSan tree builds the Python module too, for its exit and thread tests below.
ctest_stage "asan+ubsan" build/asan "${SANITIZER_TREE[@]}" -DZEL_BUILD_PYTHON=ON -DZEL_SANITIZE=address -- -L cpp

asan_built=$stage_built

ONLY_LABEL=threads ctest_stage "tsan" build/tsan "${SANITIZER_TREE[@]}" -DZEL_BUILD_PYTHON=OFF \
  -DZEL_SANITIZE=thread -- -L threads --no-tests=ignore

# A short coverage-guided run of the container-reader fuzzer (clang, libFuzzer, ASan+UBSan), built
# here. It runs in the background, and the format check after it, on one core while the two
# Python stages below run on another.
fuzz_seconds=${FUZZ_SECONDS:-60}
side=$(mktemp -d)
fuzz_built=1
echo "=== fuzz: container reader, build"
if ! JOBS=$JOBS bash scripts/fuzz_zelmodel.sh --build >"$side/fuzz.log" 2>&1; then
  tail -n 40 "$side/fuzz.log"
  echo "=== fuzz: BUILD FAILED"
  failed=$((failed + 1)); status=1; fuzz_built=0
fi
echo "=== fuzz (${fuzz_seconds} s) and format check: in the background"
(
  if [ "$fuzz_built" -eq 1 ]; then
    bash scripts/fuzz_zelmodel.sh "$fuzz_seconds" >"$side/fuzz.log" 2>&1
    echo $? >"$side/fuzz.rc"
  fi
  JOBS=1 bash scripts/format_check.sh >"$side/format.log" 2>&1
  echo $? >"$side/format.rc"
) &
side_pid=$!

# The module's exit and thread tests (threads parked at the interpreter's end, exits with calls
# and downloads in flight, fork) on the ASan+UBSan module. CPython itself is not instrumented, so
# the sanitizer runtimes are preloaded into the interpreter, and leak checking is off (CPython
# leaves its objects to the process's end). Child interpreters inherit all of it. A report can
# come from a thread while the process exits with status 0: the tests look for reports in their
# children's output, and the stage in its own.
echo "=== asan+ubsan python: module exit and thread tests"
if [ "$asan_built" -eq 1 ]; then
  started=$SECONDS
  LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)" \
    ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ZEL_BUILD_DIR=$PWD/build/asan ZEL_FIXTURES=$PWD/build/release/fixtures \
    $PY -m pytest -q -p no:cacheprovider tests/python/test_daemon_exit.py \
    tests/python/test_exit_during_download.py tests/python/test_async_process.py 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  p=$(grep -Eo '[0-9]+ passed' "$log" | tail -n 1 | grep -Eo '[0-9]+' || echo 0)
  f=$(grep -Eo '[0-9]+ (failed|error|errors)' "$log" | awk '{s+=$1} END {print s+0}')
  passed=$((passed + p)); failed=$((failed + f))
  if [ "$rc" -ne 0 ]; then status=1; [ "$f" -eq 0 ] && failed=$((failed + 1)); fi
  if grep -qE "runtime error: |ERROR: (Address|Leak)Sanitizer" "$log"; then
    echo "=== asan+ubsan python: SANITIZER REPORT"
    failed=$((failed + 1)); status=1
  fi
  echo "=== asan+ubsan python: $((SECONDS - started)) s"
else
  echo "=== asan+ubsan python: skipped, the tree did not build"
fi

# Python tests: the writer's own tests and, once it exists, the module's.
pytest_dirs=()
for d in tests/tools tests/python tests/docs; do [ -d "$d" ] && pytest_dirs+=("$d"); done
if [ "${#pytest_dirs[@]}" -gt 0 ]; then
  echo "=== pytest"
  ZEL_BUILD_DIR=$PWD/build/release ZEL_FIXTURES=$PWD/build/release/fixtures \
    $PY -m pytest -q -p no:cacheprovider "${pytest_dirs[@]}" 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  p=$(grep -Eo '[0-9]+ passed' "$log" | tail -n 1 | grep -Eo '[0-9]+' || echo 0)
  f=$(grep -Eo '[0-9]+ (failed|error|errors)' "$log" | awk '{s+=$1} END {print s+0}')
  passed=$((passed + p)); failed=$((failed + f))
  if [ "$rc" -ne 0 ] && [ "$rc" -ne 5 ]; then status=1; [ "$f" -eq 0 ] && failed=$((failed + 1)); fi
fi

wait "$side_pid"
if [ -f "$side/fuzz.rc" ]; then
  echo "=== fuzz: container reader"
  if [ "$(cat "$side/fuzz.rc")" = 0 ]; then
    grep -E "^stat::number_of_executed_units|^Done" "$side/fuzz.log" | tail -n 2
    passed=$((passed + 1))
  else
    tail -n 40 "$side/fuzz.log"
    echo "=== fuzz: FAILED"
    failed=$((failed + 1)); status=1
  fi
fi
echo "=== format"
cat "$side/format.log"
if [ "$(cat "$side/format.rc" 2>/dev/null)" = 0 ]; then
  passed=$((passed + 1))
else
  failed=$((failed + 1)); status=1
fi
rm -rf "$side"

rm -f "$log"
echo "${passed} passed, ${failed} failed"
exit "$status"
