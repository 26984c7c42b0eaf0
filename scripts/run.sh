#!/usr/bin/env bash
# The main job: sets the machine up, builds the library, the C example and the Python module,
# writes two model files and a short noisy recording, enhances it with the C example (printing
# the delay and real-time factor) and with the Python example, and checks that both outputs are
# equal bit for bit. Builds with JOBS parallel jobs (default: every core); only the targets the job
# needs, so the tests and benchmarks are left to scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$JOBS" --target enhance_wav zel_sdk
bash examples/demo.sh build/release
