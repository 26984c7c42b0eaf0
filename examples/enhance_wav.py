"""Enhances a mono 16-bit WAV file with a model file through the Python module zel_sdk: the
Python form of enhance_wav.c, with the same calls block for block, so its output equals the C
program's bit for bit.

    PYTHONPATH=build/release/python /usr/bin/python3 examples/enhance_wav.py MODEL.zelmodel IN.wav OUT.wav

The output is a 16-bit WAV file; an OUT name ending in .f32 gets the float samples themselves, raw
little-endian, as enhance_wav.c writes them. The processor's delay is compensated, so the output
lines up with the input sample for sample.
"""

import sys
import wave

import numpy as np
import zel_sdk

if len(sys.argv) != 4:
    sys.exit(f"usage: {sys.argv[0]} MODEL.zelmodel IN.wav OUT.wav|OUT.f32")
model_path, in_path, out_path = sys.argv[1:]
with wave.open(in_path, "rb") as w:
    if w.getnchannels() != 1 or w.getsampwidth() != 2:
        sys.exit(f"{in_path}: only mono 16-bit PCM is supported")
    rate = w.getframerate()
    audio = np.frombuffer(w.readframes(w.getnframes()), "<i2").astype(np.float32) / np.float32(32768)

model = zel_sdk.Model.from_file(model_path)
config = zel_sdk.ProcessorConfig.optimal(model, sample_rate=rate)
processor = zel_sdk.Processor(model, config)
delay = processor.get_context().get_audio_delay()

# Feed the recording and `delay` samples of silence, then drop the first `delay` outputs.
block = config.block_size
padded = np.zeros(-(-(audio.size + delay) // block) * block, np.float32)
padded[: audio.size] = audio
out = np.empty_like(padded)
for i in range(0, padded.size, block):
    out[i : i + block] = processor.process(padded[i : i + block])
out = out[delay : delay + audio.size]
print(f"model: {model.get_id()}, delay: {delay} samples")

if out_path.endswith(".f32"):
    out.astype("<f4").tofile(out_path)
else:
    scaled = out * np.float32(32768)
    scaled = np.minimum(np.where(scaled >= -32768, scaled, -32768), 32767)  # NaN to -32768, as in C
    with wave.open(out_path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(scaled.astype("<i2").tobytes())
print(f"wrote {out_path}")
