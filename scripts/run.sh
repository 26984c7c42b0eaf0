#!/usr/bin/env bash
# The main job: sets the machine up, builds the library and the example, writes a model
# file and a short noisy recording, enhances it and prints the delay and real-time factor.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)" --target enhance_wav
bash examples/demo.sh build/release
