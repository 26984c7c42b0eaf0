"""Model files with real networks for the reset tests of the C handles: an enhancement network
with a speech head, a VAD network and an analysis network, each with the state a reset must clear.

    /usr/bin/python3 gen_reset_models.py --out DIR

Writes DIR/<name>.zelmodel; tests/capi/after_reset_test.cpp reads them."""

from __future__ import annotations

import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.abspath(os.path.join(HERE, "..", "..", "tools"))
if TOOLS not in sys.path:
    sys.path.insert(0, TOOLS)

import zelwriter as z  # noqa: E402
from zelwriter import factories_analysis as fa  # noqa: E402
from zelwriter import factories_enhancement as en  # noqa: E402


def models():
    """(name, model) of every file."""
    # Detectors with a hold of half a second, so that a history that survives a reset shows.
    hold = z.Duration(0, 500_000_000)
    yield "enhancement", en.model_for(en.build("dfn_tiny_separable_vad"), id="reset-enhancement",
                                      sample_rate=16000,
                                      vad_config=z.VadConfig(sensitivity=6.0, speech_hold_duration=hold))
    # The seeded VAD network answers about 0.4508 to loud noise and 0.4526 to silence: its
    # threshold lies between the two.
    yield "vad", en.model_for(en.build("dfn_vad_tiny"), id="reset-vad", sample_rate=16000,
                              vad_config=z.VadConfig(sensitivity=0.4517, speech_hold_duration=hold))
    yield "analysis", fa.sondrel_crnn_model(id="reset-analysis", max_frames=12)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", required=True)
    args = ap.parse_args(argv)
    os.makedirs(args.out, exist_ok=True)
    for name, model in models():
        model.write(os.path.join(args.out, f"{name}.zelmodel"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
