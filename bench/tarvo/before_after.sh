#!/usr/bin/env bash
# The reference-size enhancement processors through the C interface (FE-16k and DFN-48k, one hop
# per block at the model's rate) and the signal chain alone (Passthrough at 48 kHz), before and
# after a change, in one run: builds the C-interface
# benchmark of a base commit (default: the merge base with main) from `git archive` in
# build/before, and of the working tree in build/release, then runs the two alternately and
# prints the median real-time factor (CPU time / audio time) of each side and their ratio. Every
# run is pinned to one processor (ZEL_BENCH_CPU, default the last one): on a shared machine the
# scheduler's moves otherwise blur the difference.
#
#   bash bench/tarvo/before_after.sh [base-commit] [rounds, default 7]
set -euo pipefail
cd "$(dirname "$0")/../.."
BASE=${1:-$(git merge-base HEAD main)}
ROUNDS=${2:-7}
JOBS=${JOBS:-4}
CPU=${ZEL_BENCH_CPU:-$(($(nproc) - 1))}
PY=/usr/bin/python3

build() {  # source dir, build dir, targets...
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$2" -j "$JOBS" --target "${@:3}" >/dev/null
}

# The base's sources are unpacked again only when the base changes, so its tree builds once.
base_commit=$(git rev-parse "$BASE^{commit}")
if [ "$(cat build/before-src/.base-commit 2>/dev/null)" != "$base_commit" ]; then
  rm -rf build/before-src
  mkdir -p build/before-src
  git archive "$base_commit" | tar -x -C build/before-src
  echo "$base_commit" >build/before-src/.base-commit
fi
grep -m1 "model name" /proc/cpuinfo | sed "s/.*: /machine: /"
echo "before: $(git rev-parse --short "$BASE"); after: the working tree at $(git rev-parse --short HEAD)"
build build/before-src build/before processor_capi_bench
# The working tree's benchmark of the networks brings the reference-size model files with it.
build . build/release processor_capi_bench networks_bench_enhancement

models=$PWD/build/release/fixtures/networks_bench_models
out=$(mktemp -d)
for round in $(seq "$ROUNDS"); do
  for side in before release; do
    for model in FE-16k DFN-48k; do
      ZEL_BENCH_MODEL=$models/$model.zelmodel taskset -c "$CPU" build/$side/bench/processor_capi_bench \
        --benchmark_filter=BM_Capi_Model --benchmark_min_time=1 --benchmark_format=json \
        >"$out/$side-$model-$round.json"
    done
    # The signal chain alone: a Passthrough model at 48 kHz, one hop per block.
    taskset -c "$CPU" build/$side/bench/processor_capi_bench \
      --benchmark_filter='BM_Capi_Passthrough_48k_480$' --benchmark_min_time=1 --benchmark_format=json \
      >"$out/$side-Passthrough-$round.json"
  done
done

$PY - "$out" "$ROUNDS" <<'EOF'
import json, statistics, sys
out, rounds = sys.argv[1], int(sys.argv[2])
def rtf(side, model):
    values = []
    for r in range(1, rounds + 1):
        with open(f"{out}/{side}-{model}-{r}.json") as f:
            values.append(json.load(f)["benchmarks"][0]["rtf"])
    return statistics.median(values)
with open(f"{out}/release-FE-16k-1.json") as f:
    ctx = json.load(f)["context"]
print(f"host {ctx['host_name']}, {ctx['num_cpus']} CPUs at {ctx['mhz_per_cpu']} MHz, {rounds} rounds, median")
for model in ("FE-16k", "DFN-48k", "Passthrough"):
    b, a = rtf("before", model), rtf("release", model)
    print(f"{model:11s} real-time factor before {b:.5f}  after {a:.5f}  before/after {b / a:.2f}x")
EOF
rm -rf "$out"
