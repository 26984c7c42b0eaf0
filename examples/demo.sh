#!/usr/bin/env bash
# Writes a model file and a short noisy recording, then enhances the recording
# with the example program and prints its delay and real-time factor.
#
#   examples/demo.sh [BUILD_DIR]      (default: build)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
example="$build/examples/enhance_wav"
if [[ ! -x "$example" ]]; then
  echo "build the example first: cmake --build $build --target enhance_wav" >&2
  exit 1
fi
# The model, the recording and the enhanced file stay in the build tree for listening.
work="$build/examples/demo"
mkdir -p "$work"

# Two models at 48 kHz (fft 960, hop 480): Passthrough (the signal chain alone) and a
# DeepFilterNet of the reference size with seeded random weights (there are no trained models:
# it runs the whole network, but changes the audio without improving it).
PYTHONPATH="$root/tools" /usr/bin/python3 - "$work/demo.zelmodel" "$work/dfn48k.zelmodel" <<'PY'
import sys
import zelwriter as z
from zelwriter import factories_enhancement as fe
z.passthrough_enhancement_model(id="demo-passthrough").write(sys.argv[1])
fe.model_for(fe.build("DFN-48k"), id="demo-dfn48k-random", sample_rate=48000).write(sys.argv[2])
PY

# Two seconds of a gliding tone with pink-ish noise, mono 16-bit at 48 kHz.
if command -v sox >/dev/null 2>&1; then
  sox -n -r 48000 -b 16 -c 1 "$work/tone.wav" synth 2 sine 300-900 vol 0.3
  sox -n -r 48000 -b 16 -c 1 "$work/noise.wav" synth 2 pinknoise vol 0.05
  sox -m "$work/tone.wav" "$work/noise.wav" "$work/noisy.wav"
else
  /usr/bin/python3 - "$work/noisy.wav" <<'PY'
import sys, wave
import numpy as np
rate = 48000
t = np.arange(2 * rate) / rate
x = 0.3 * np.sin(2 * np.pi * (300 * t + 150 * t * t)) + 0.05 * np.random.default_rng(1).standard_normal(t.size)
with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(rate)
    w.writeframes((np.clip(x, -1, 1) * 32767).astype("<i2").tobytes())
PY
fi

"$example" "$work/demo.zelmodel" "$work/noisy.wav" "$work/enhanced.wav"
echo
"$example" "$work/dfn48k.zelmodel" "$work/noisy.wav" "$work/enhanced-dfn48k.wav"
