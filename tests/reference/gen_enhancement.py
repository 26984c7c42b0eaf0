"""Writes the enhancement-network fixtures: for every tiny configuration a model file, a
sequence of input spectrum frames and the reference outputs per hop.

    /usr/bin/python3 gen_enhancement.py --out DIR [--hops N] [--reference-sizes]

Layout of DIR (paths in the index are relative to DIR):

    index.json
    gru_exponential.npy                float32 [n, 4]: x, E(x), sigmoid(x), tanh(x) of the GRU
                                       gates in single precision (scalar form, bit-exact)
    <config>/model.zelmodel
    <config>/input.npy                 float32 [hops, bins, 2]  (real, imaginary) per bin
    <config>/expected_frame.npy        float64 [hops, bins, 2]  enhanced frame (enhancement only)
    <config>/expected_probability.npy  float64 [hops]           speech probability (speech head)
    <config>/voiceprint.npy            float32 [1, embedding]   (target-speaker configs)
    <config>/expected_frame_without_voiceprint.npy   float64 [hops, bins, 2]  (target-speaker
                                       configs: the same input with no voiceprint stored)
    <config>/trace/<tensor>.npy        float64 intermediates of hop TRACE_HOP, in the engine's
                                       tensor shapes (for debugging a mismatch)
    reference/<DFN-48k|DFN-VAD-48k|FE-16k>.zelmodel             (with --reference-sizes)

Each hop is processed like the runner does: shift the frame into the history, run the network,
read the frame back. The test calls `reset` on the runner before hop `reset_before_hop`. The
expected values are float64 runs of the NumPy reference; `f32_drift` records how far a float32
run of the same reference strays, as a guide for the tolerance."""

from __future__ import annotations

import argparse
import json
import os
import sys

import numpy as np

_HERE = os.path.dirname(os.path.abspath(__file__))
for _p in (os.path.join(_HERE, "..", "..", "tools"), os.path.join(_HERE, "..")):
    _p = os.path.abspath(_p)
    if _p not in sys.path:
        sys.path.insert(0, _p)

from zelwriter import factories_enhancement as en  # noqa: E402
from zelwriter.networks import DeepFilterNet, DfnVad, FastEnhancer  # noqa: E402
from reference.runner import Runner, geometry  # noqa: E402

HOPS = 36
# All-zero input hops: the first ones meet a fresh network, the later stretch is longer than any
# history, so its last hops run an all-zero window on a network whose GRU states are not zero.
SILENT = list(range(0, 3)) + list(range(14, 20))
RESET_BEFORE = 24
TRACE_HOP = 10  # hop whose intermediate tensors are written for debugging
VOICEPRINT_ID = 7

# Tolerances the C++ must meet against the float64 reference (see the index).
FRAME_RTOL = 1e-4  # of the largest expected magnitude over the config's whole sequence
PROBABILITY_ATOL = 1e-4


def input_frames(rng, bins: int, hops: int) -> np.ndarray:
    """[hops, bins] complex: tilted random spectra with a level that varies per hop, and
    all-zero hops at SILENT."""
    tilt = 1.0 / np.sqrt(1.0 + np.arange(bins) / 4.0)
    level = 4.0 * np.exp(rng.uniform(-1.5, 1.0, hops))
    x = (rng.standard_normal((hops, bins)) + 1j * rng.standard_normal((hops, bins)))
    x = x * tilt[None, :] * level[:, None]
    x[[h for h in SILENT if h < hops]] = 0
    return x.astype(np.complex64)


def run(network, frames, dt, voiceprint, trace=None):
    """(frames [hops, bins, 2] or None, probabilities [hops] or None); `trace`, a dict, receives
    the intermediates of hop TRACE_HOP."""
    runner = Runner(network, dt, voiceprint)
    outs, probs = [], []
    for hop, frame in enumerate(frames):
        if hop == RESET_BEFORE:
            runner.reset()
        runner.net.trace = trace if hop == TRACE_HOP else None
        out, prob = runner.process(frame.astype(np.complex128 if dt == np.float64 else np.complex64))
        outs.append(out)
        probs.append(prob)
    outs = None if outs[0] is None else np.stack([np.stack([o.real, o.imag], -1) for o in outs])
    probs = None if probs[0] is None else np.array(probs, np.float64)
    return outs, probs


def kinds(network, tse: bool) -> tuple[str, str]:
    if isinstance(network, DfnVad):
        return "DfnVad", "Vad"
    if isinstance(network, DeepFilterNet):
        return "DeepFilterNet", "TseEnhancement" if tse else "Enhancement"
    if isinstance(network, FastEnhancer):
        return "FastEnhancer", "Enhancement"
    raise TypeError(type(network).__name__)


def config_fields(network) -> dict:
    """The network's configuration fields (no weights), JSON-ready."""
    import dataclasses
    rec = network.config if isinstance(network, DeepFilterNet) else network
    out = {}
    for f in dataclasses.fields(rec):
        v = getattr(rec, f.name)
        if f.name == "kind" or isinstance(v, np.ndarray) or (dataclasses.is_dataclass(v)
                                                             and f.name not in ("vad", "speaker_fusion")):
            continue
        if dataclasses.is_dataclass(v):
            v = {k: (list(x) if isinstance(x, tuple) else x) for k, x in dataclasses.asdict(v).items()}
        elif isinstance(v, tuple):
            v = list(v)
        elif v is not None and not isinstance(v, (bool, int, float, str, dict, list)):
            v = int(v)
        out[f.name] = int(v) if hasattr(v, "__index__") and not isinstance(v, bool) else v
    return out


def gru_exponential_table() -> np.ndarray:
    """float32 [n, 4]: x, E(x), sigmoid and tanh of the GRU gates, computed in single precision
    with the scalar form's separate multiply and add: bit-exact values for the scalar kernel."""
    from reference.layers import approx_exp, gate_sigmoid, gate_tanh
    f = np.float32
    edge = [0.0, -0.0, 1.0, -1.0, 0.5, -0.5, 87.0, 88.0, 88.5, 200.0, -87.0, -87.5, -200.0,
            1e-8, -1e-8, np.nan, np.inf, -np.inf, 0.34657359, 0.3465736, 60.0, -60.0]
    grid = np.linspace(-100.0, 100.0, 4001)
    x = np.concatenate([np.array(edge, f), grid.astype(f),
                        np.random.default_rng(7).uniform(-10, 10, 1000).astype(f)])
    return np.stack([x, approx_exp(x), gate_sigmoid(x), gate_tanh(x)], axis=1).astype(f)


def generate(out_dir: str, hops: int = HOPS, reference_sizes: bool = False) -> dict:
    os.makedirs(out_dir, exist_ok=True)
    index = {
        "version": 1,
        "hops": hops,
        "tolerance": {
            "frame_rtol": FRAME_RTOL,
            "frame_rule": "per config: max |got - expected| over every hop and bin (real and "
                          "imaginary separately) <= frame_rtol * max |expected|; hops whose "
                          "window is all zero (expected frame all zero) must be exactly zero, "
                          "and FastEnhancer's highest bin is exactly zero on every hop",
            "probability_atol": PROBABILITY_ATOL,
        },
        "configs": [],
        "gru_exponential": {"file": "gru_exponential.npy",
                            "columns": ["x", "exp", "sigmoid", "tanh"], "bit_exact": True},
    }
    with np.errstate(invalid="ignore", over="ignore"):
        np.save(os.path.join(out_dir, "gru_exponential.npy"), gru_exponential_table())
    for i, name in enumerate(en.TINY):
        network = en.build(name)
        rng = np.random.default_rng(1000 + i)
        bins, frames_kept = geometry(network)
        tse = isinstance(network, DeepFilterNet) and network.config.speaker_fusion is not None
        voiceprint = None
        if tse:
            voiceprint = rng.standard_normal((1, network.config.speaker_fusion.embedding_size)).astype(np.float32)
        net_kind, meta_kind = kinds(network, tse)
        model = en.model_for(network, id=name, sample_rate=16000, tse=tse,
                             voiceprint_id=VOICEPRINT_ID)
        sub = os.path.join(out_dir, name)
        os.makedirs(sub, exist_ok=True)
        model.write(os.path.join(sub, "model.zelmodel"))
        x = input_frames(rng, bins, hops)
        np.save(os.path.join(sub, "input.npy"), np.stack([x.real, x.imag], -1).astype(np.float32))
        trace = {}
        frames64, probs64 = run(network, x, np.float64, voiceprint, trace)
        frames32, probs32 = run(network, x, np.float32, voiceprint)
        entry = {
            "name": name, "network": net_kind, "metadata_kind": meta_kind,
            "model": f"{name}/model.zelmodel", "bins": bins, "frames": frames_kept,
            "hops": hops, "reset_before_hop": RESET_BEFORE, "silent_hops": SILENT,
            "lookahead": model.metadata.lookahead,
            "memory": {"state_bytes": model.memory.state_bytes,
                       "stack_bytes": model.memory.stack_bytes,
                       "heap_bytes": model.memory.heap_bytes, "upper_bound": True},
            "parameters": en.parameter_count(network),
            "input": f"{name}/input.npy", "expected_frame": None, "expected_probability": None,
            "voiceprint": None, "f32_drift": {}, "config": config_fields(network),
        }
        if frames64 is not None:
            np.save(os.path.join(sub, "expected_frame.npy"), frames64)
            entry["expected_frame"] = f"{name}/expected_frame.npy"
            peak = float(np.max(np.abs(frames64)))
            entry["frame_peak"] = peak
            entry["f32_drift"]["frame"] = float(np.max(np.abs(frames64 - frames32)) / peak)
        if probs64 is not None:
            np.save(os.path.join(sub, "expected_probability.npy"), probs64)
            entry["expected_probability"] = f"{name}/expected_probability.npy"
            entry["f32_drift"]["probability"] = float(np.max(np.abs(probs64 - probs32)))
        if voiceprint is not None:
            np.save(os.path.join(sub, "voiceprint.npy"), voiceprint)
            plain, _ = run(network, x, np.float64, None)
            np.save(os.path.join(sub, "expected_frame_without_voiceprint.npy"), plain)
            entry["voiceprint"] = {"file": f"{name}/voiceprint.npy", "id": VOICEPRINT_ID,
                                   "expected_frame_without_voiceprint":
                                       f"{name}/expected_frame_without_voiceprint.npy"}
        os.makedirs(os.path.join(sub, "trace"), exist_ok=True)
        entry["trace"] = {"hop": TRACE_HOP, "tensors": {}}
        for tname, t in trace.items():
            np.save(os.path.join(sub, "trace", f"{tname}.npy"), t)
            entry["trace"]["tensors"][tname] = f"{name}/trace/{tname}.npy"
        index["configs"].append(entry)
    if reference_sizes:
        ref_dir = os.path.join(out_dir, "reference")
        os.makedirs(ref_dir, exist_ok=True)
        for name in en.REFERENCE:
            network = en.build(name)
            en.model_for(network, id=name, sample_rate=en.REFERENCE_SAMPLE_RATE[name]).write(
                os.path.join(ref_dir, f"{name}.zelmodel"))
        index["reference_models"] = {n: f"reference/{n}.zelmodel" for n in en.REFERENCE}
    with open(os.path.join(out_dir, "index.json"), "w") as fh:
        json.dump(index, fh, indent=1)
    return index


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", required=True)
    ap.add_argument("--hops", type=int, default=HOPS)
    ap.add_argument("--reference-sizes", action="store_true",
                    help="also write the DFN-48k, DFN-VAD-48k and FE-16k model files")
    args = ap.parse_args(argv)
    if args.hops <= RESET_BEFORE:
        ap.error(f"--hops must exceed {RESET_BEFORE} (the reset hop)")
    generate(args.out, args.hops, args.reference_sizes)
    return 0


if __name__ == "__main__":
    sys.exit(main())
