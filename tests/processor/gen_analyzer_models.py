"""Analysis models of the analyzer-pair tests (one ObservabilityUnet, one SondrelCrnn) and the
scores the C interface must give for an all-zero input of max_frames frames (what an analysis
sees right after creation or after a reset): the NumPy reference of the analysis networks
followed by the combination of the ten outputs into seven scores, in float32."""

import argparse
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
for p in (os.path.join(HERE, "..", "reference"), os.path.join(HERE, "..", "..", "tools")):
    p = os.path.abspath(p)
    if p not in sys.path:
        sys.path.insert(0, p)

from zelwriter import validator  # noqa: E402
from zelwriter import factories_analysis as fa  # noqa: E402

import analysis  # noqa: E402
import analysis_layers as L  # noqa: E402

# Unequal weights, so that a weight paired with the wrong output shows.
WEIGHTS = (0.2, 0.3, 0.5)
# A component that lowers the risk and one that outweighs the rest: any finite weight is a model's.
SIGNED_WEIGHTS = (-0.1, 0.6, 25.0)

MODELS = [
    ("analyzer_unet", fa.observability_unet_model,
     dict(seed=41, fft_size=30, base_channels=3, num_stages=2, kernel=(3, 3), max_frames=24,
          weights=WEIGHTS)),
    ("analyzer_crnn", fa.sondrel_crnn_model,
     dict(seed=42, fft_size=30, max_frames=20, min_frames=1, weights=WEIGHTS)),
    ("analyzer_crnn_signed_weights", fa.sondrel_crnn_model,
     dict(seed=43, fft_size=30, max_frames=20, min_frames=1, weights=SIGNED_WEIGHTS)),
]


def scores(o: np.ndarray, w) -> np.ndarray:
    """The seven scores from the ten outputs, in float32 and in the library's order of sums."""
    o = o.astype(np.float32)
    w = np.asarray(w, np.float32)
    risk = (o[0] * w[1] + o[2] * w[0]) + o[1] * w[2]
    a, b = o[6], o[7]
    interfering = b if np.isnan(a) else a if np.isnan(b) else max(a, b)
    return np.array([risk, o[3], o[4], interfering, o[5], o[8], o[9]], np.float32)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    out = parser.parse_args().out
    os.makedirs(out, exist_ok=True)
    for name, factory, kwargs in MODELS:
        model = factory(id=name, **kwargs)
        data = model.write(os.path.join(out, f"{name}.zelmodel"))
        decoded = validator.read(data)
        md = decoded["metadata"]
        bins = md["stft"]["fft_size"] // 2 + 1
        net = L.params(decoded["network"])
        zeros = np.zeros((md["max_frames"] * bins, 2), np.float32)
        output, *_ = analysis.analyzer_process(decoded["network_kind"], net, bins, zeros)
        np.save(os.path.join(out, f"{name}_zeros_output.npy"), np.asarray(output, np.float64))
        np.save(os.path.join(out, f"{name}_zeros_scores.npy"), scores(np.asarray(output), kwargs["weights"]))


if __name__ == "__main__":
    main()
