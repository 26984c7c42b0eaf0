#!/usr/bin/env bash
# Writes two model files and a short noisy recording, enhances the recording with the C example
# program (printing its delay and real-time factor) and with the Python example over the module
# zel_sdk, and checks that both give the same float samples, bit for bit.
#
#   examples/demo.sh [BUILD_DIR]      (default: build)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
example="$build/examples/enhance_wav"
if [[ ! -x "$example" ]] || ! compgen -G "$build/python/zel_sdk*.so" >/dev/null; then
  echo "build the examples' targets first: cmake --build $build --target enhance_wav zel_sdk" >&2
  exit 1
fi
# The models, the recording and the enhanced files stay in the build tree for listening (the
# .f32 files hold the raw float samples the two programs are compared by).
work="$build/examples/demo"
mkdir -p "$work"

# Two models at 48 kHz (fft 960, hop 480): Passthrough (the signal chain alone) and a
# DeepFilterNet of the reference size with seeded random weights (there are no trained models:
# it runs the whole network, but changes the audio without improving it).
PYTHONPATH="$root/tools" /usr/bin/python3 - "$work/passthrough.zelmodel" "$work/dfn48k.zelmodel" <<'PY'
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

for name in passthrough dfn48k; do
  model="$work/$name.zelmodel"
  "$example" "$model" "$work/noisy.wav" "$work/enhanced-$name.wav"
  # The same recording through the Python module; both programs write their float samples.
  "$example" "$model" "$work/noisy.wav" "$work/enhanced-$name-c.f32" >/dev/null
  PYTHONPATH="$build/python" /usr/bin/python3 "$root/examples/enhance_wav.py" "$model" "$work/noisy.wav" \
    "$work/enhanced-$name-py.f32" >/dev/null
  samples=$(($(stat -c %s "$work/enhanced-$name-c.f32") / 4))
  if ! cmp -s "$work/enhanced-$name-c.f32" "$work/enhanced-$name-py.f32"; then
    echo "C and Python outputs differ: $work/enhanced-$name-c.f32 $work/enhanced-$name-py.f32" >&2
    exit 1
  fi
  echo "C and Python outputs are equal bit for bit ($samples float samples)"
  echo
done
