"""The network fixtures' models again, each with its measured arena peaks stored as its memory
requirements (zelwriter.arena_peaks), so that the runner tests can run every one with exactly
its stored sizes.

    /usr/bin/python3 gen_exact_models.py --out DIR --arena-peaks TOOL

writes DIR/<name>.zelmodel and DIR/index.json: {"models": {name: {"file", "memory"} or
{"file": null, "refused": reason}}}, for every configuration of the enhancement fixtures
(gen_enhancement.py) and every model of the analysis fixtures (gen_analysis.py), built with the
same factories and seeds. A model the tool refuses (no runner for its network in this build) is
listed as refused; a tool that stops fails the generation."""

from __future__ import annotations

import argparse
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
for p in (os.path.join(HERE, "..", "..", "tools"), os.path.join(HERE, ".."),
          os.path.join(HERE, "..", "reference")):
    p = os.path.abspath(p)
    if p not in sys.path:
        sys.path.insert(0, p)

from zelwriter import arena_peaks  # noqa: E402
from zelwriter import factories_analysis as fa  # noqa: E402
from zelwriter import factories_enhancement as en  # noqa: E402
from zelwriter.networks import DeepFilterNet  # noqa: E402

import gen_analysis  # noqa: E402
import gen_enhancement  # noqa: E402


def models():
    """(name, model) of every fixture model, as the fixture generators build them."""
    for name in en.TINY:
        network = en.build(name)
        tse = isinstance(network, DeepFilterNet) and network.config.speaker_fusion is not None
        yield name, en.model_for(network, id=name, sample_rate=16000, tse=tse,
                                 voiceprint_id=gen_enhancement.VOICEPRINT_ID)
    for name, factory, kwargs, _ in gen_analysis.ANALYSIS_MODELS:
        yield name, factory(id=name, **kwargs)
    yield "titanet_full", fa.titanet_full_model(id="titanet_full", seed=31, frames=32)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", required=True)
    ap.add_argument("--arena-peaks", required=True, help="path of the arena_peaks tool")
    args = ap.parse_args(argv)
    os.makedirs(args.out, exist_ok=True)
    index = {"models": {}}
    for name, model in models():
        try:
            exact = arena_peaks.with_exact_memory(model, args.arena_peaks)
        except arena_peaks.ArenaPeaksError as err:
            if err.stopped:
                raise
            index["models"][name] = {"file": None, "refused": str(err)}
            continue
        exact.write(os.path.join(args.out, f"{name}.zelmodel"))
        m = exact.memory
        index["models"][name] = {"file": f"{name}.zelmodel",
                                 "memory": {"state_bytes": m.state_bytes, "stack_bytes": m.stack_bytes,
                                            "heap_bytes": m.heap_bytes}}
    with open(os.path.join(args.out, "index.json"), "w") as fh:
        json.dump(index, fh, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
