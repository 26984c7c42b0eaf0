"""Fixtures of the analysis networks, the speaker network and their runners.

    /usr/bin/python3 tests/reference/gen_analysis.py --out DIR [--part all|analysis|layers|titanet]

writes DIR/index.json and, per model, DIR/<model>.zelmodel with one folder per input case:

    <model>/<case>/spectrum.npy    float32 [n, 2]   complex values (real, imaginary), frame-major,
                                                    exactly what the runner's `process` receives
    analysis models (metadata Analysis):
      magnitude.npy   float32 [T, bins]  the runner's spectrogram (the network input [1, 1, T, bins])
      head1.npy, head2.npy float64 [1, out]  the two heads of the network
      output.npy      float64 [10]       the runner's AnalysisOutput
      embeddings.npy  float64 [N, E]     SondrelCrnn only: the segment embeddings fed to the GRU
    TitaNet (metadata Enrollment):
      features.npy    float32 [1, M, T]  compute_features (single precision, see titanet.py)
      pooled.npy      float64 [1, 2C, 1] attentive statistics pooling of the encoder output
      embedding_raw.npy float64 [1, E, 1] TitaNet::forward on features.npy
      embedding.npy   float64 [1, E]     the runner's L2-normalised result

and layer cases under DIR/layers/<layer>/<case>/ (weights as .npy, the configuration in the
index). Every expected value is computed by the float64 references from the float32 weights
stored in the model file; each case also records `f32_deviation`, the largest difference a
float32 run of the same reference shows, as a guide for tolerances (see `tolerances`).
"""

from __future__ import annotations

import argparse
import json
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.abspath(os.path.join(HERE, "..", "..", "tools"))
for p in (HERE, TOOLS):
    if p not in sys.path:
        sys.path.insert(0, p)

from zelwriter import Activation, validator  # noqa: E402
from zelwriter import factories_analysis as fa  # noqa: E402

import analysis  # noqa: E402
import analysis_layers as L  # noqa: E402
import titanet  # noqa: E402

# Comparison guide for the C++ tests, per expected file: |got - want| <= atol + rtol * max|want|
# element by element (NaN expected: NaN required). About a hundred times the float32 drift the
# cases show (`f32_deviation`), far below what a wrong layer, epsilon or order produces.
TOLERANCES = {
    "head1": {"atol": 1e-5, "rtol": 1e-4},
    "head2": {"atol": 1e-5, "rtol": 1e-4},
    "output": {"atol": 1e-5, "rtol": 1e-4},
    "embeddings": {"atol": 1e-5, "rtol": 1e-4},
    "magnitude": {"atol": 0.0, "rtol": 0.0},
    "features": {"atol": 1e-5, "rtol": 1e-5},
    "pooled": {"atol": 1e-5, "rtol": 1e-4},
    "embedding_raw": {"atol": 1e-5, "rtol": 1e-4},
    "embedding": {"atol": 1e-5, "rtol": 1e-4},
}


# --- model configurations ---------------------------------------------------------------------

H = fa.head_config

ANALYSIS_MODELS = [
    # name, factory, model kwargs, frame counts to run
    ("unet_two_stages", fa.observability_unet_model,
     dict(seed=11, fft_size=30, base_channels=3, num_stages=2, kernel=(3, 3), max_frames=40),
     [4, 21, 40]),
    ("unet_no_stage", fa.observability_unet_model,
     dict(seed=12, fft_size=18, base_channels=5, num_stages=0, kernel=(3, 5), max_frames=12,
          min_frames=1, head2_outputs=8, conv_bias=False, projection_bias=False,
          head1=H(hidden_sizes=(), output_activation=Activation.Linear, temperature=2.0),
          head2=H(hidden_sizes=(), output_activation=Activation.Sigmoid, temperature=1.0),
          head_options=dict(norm_weight=False, norm_bias=False)),
     [1, 2, 12]),
    ("unet_three_stages", fa.observability_unet_model,
     dict(seed=13, fft_size=62, base_channels=2, num_stages=3, kernel=(1, 3), max_frames=35,
          stage_count=1,
          head1=H(hidden_sizes=(5, 4, 3), hidden_activation=Activation.SiLU,
                  output_activation=Activation.Tanh, temperature=0.25),
          head2=H(hidden_sizes=(9,), hidden_activation=Activation.LeakyReLU,
                  output_activation=Activation.Sigmoid, temperature=3.0)),
     [8, 17, 35]),
    ("unet_even_kernel", fa.observability_unet_model,
     dict(seed=14, fft_size=20, base_channels=9, num_stages=1, kernel=(2, 3), max_frames=16,
          head1=H(hidden_sizes=(17,), hidden_activation=Activation.Tanh,
                  output_activation=Activation.Sigmoid, temperature=1.0)),
     [2, 3, 16]),
    ("crnn_default", fa.sondrel_crnn_model,
     dict(seed=21, fft_size=30, max_frames=37, min_frames=0),
     [0, 1, 8, 9, 37]),
    ("crnn_sparse_hop", fa.sondrel_crnn_model,
     dict(seed=22, fft_size=18, max_frames=30, segment_frames=6, segment_hop=9, kernel_h=5,
          kernel_w=1, conv1_channels=2, conv2_channels=4, conv_channels=3,
          pool1_size=(20, 9), pool2_size=(4, 4), pool3_size=(2, 3), gru_layers=1, gru_hidden=19,
          conv_bias=False,
          head1=H(hidden_sizes=(), output_activation=Activation.Linear, temperature=1.0),
          head2=H(hidden_sizes=(8, 6, 4), hidden_activation=Activation.SiLU,
                  output_activation=Activation.Tanh, temperature=3.0)),
     [5, 7, 16, 30]),
    ("crnn_single_segment", fa.sondrel_crnn_model,
     dict(seed=23, fft_size=14, max_frames=5, segment_frames=5, segment_hop=0,
          conv1_channels=1, conv2_channels=2, conv_channels=3, pool1_size=(4, 4),
          pool2_size=(2, 2), pool3_size=(1, 1), gru_layers=4, gru_hidden=3,
          gru_num_layers_field=0, head2_outputs=9,
          head1=H(hidden_sizes=(2,), hidden_activation=Activation.GELU,
                  output_activation=Activation.Sigmoid, temperature=0.1)),
     [0, 1, 5]),
]


def _spectrum(rng, frames: int, bins: int, scale: float = 1.0, extra: int = 0) -> np.ndarray:
    return (rng.standard_normal((frames * bins + extra, 2)) * scale).astype(np.float32)


def _save(path: str, name: str, array) -> str:
    os.makedirs(path, exist_ok=True)
    np.save(os.path.join(path, name), array)
    return name


def _max_dev(a, b) -> float:
    a, b = np.asarray(a, np.float64), np.asarray(b, np.float64)
    with np.errstate(invalid="ignore"):
        d = np.abs(a - b)
    d = d[~(np.isnan(a) & np.isnan(b))]
    return float(d.max()) if d.size else 0.0


def _check_roundtrip(data: bytes):
    """The file as the validator reads it: the references run on the decoded weights."""
    return validator.read(data)


def analysis_cases(out: str, rng) -> list:
    entries = []
    for name, factory, kwargs, frame_counts in ANALYSIS_MODELS:
        model = factory(id=name, **kwargs)
        data = model.write(os.path.join(out, f"{name}.zelmodel"))
        decoded = _check_roundtrip(data)
        kind = decoded["network_kind"]
        md = decoded["metadata"]
        bins = md["stft"]["fft_size"] // 2 + 1
        net = L.params(decoded["network"])  # the reference runs on what the file holds
        inputs = []
        for t in frame_counts:
            inputs.append((f"t{t}", _spectrum(rng, t, bins)))
        t = frame_counts[-1]
        inputs.append((f"t{t}_zeros", np.zeros((t * bins, 2), np.float32)))
        inputs.append((f"t{t}_loud", _spectrum(rng, t, bins, scale=1000.0)))
        inputs.append((f"t{frame_counts[1]}_trailing", _spectrum(rng, frame_counts[1], bins,
                                                                 extra=bins - 1)))
        cases = []
        for case, spectrum in inputs:
            folder = os.path.join(out, name, case)
            rel = f"{name}/{case}"
            output, h1, h2, mag = analysis.analyzer_process(kind, net, bins, spectrum)
            out32, *_ = analysis.analyzer_process(kind, net, bins, spectrum, np.float32)
            files = {"spectrum": _save(folder, "spectrum.npy", spectrum),
                     "magnitude": _save(folder, "magnitude.npy", mag),
                     "head1": _save(folder, "head1.npy", h1),
                     "head2": _save(folder, "head2.npy", h2),
                     "output": _save(folder, "output.npy", output)}
            entry = {"name": case, "folder": rel, "frames": int(mag.shape[0]),
                     "files": files, "f32_deviation": _max_dev(output, out32)}
            if kind == analysis.SONDREL_CRNN:
                emb = analysis.crnn_embeddings(net, mag[None, None])
                files["embeddings"] = _save(folder, "embeddings.npy", emb)
                entry["segments"] = int(emb.shape[0])
            cases.append(entry)
        entries.append({
            "name": name, "file": f"{name}.zelmodel", "network_kind": kind,
            "metadata_kind": decoded["metadata_kind"], "bins": bins,
            "max_frames": md["max_frames"], "min_frames": md["min_frames"],
            "memory": {k: decoded[k] for k in ("state_bytes", "stack_bytes", "heap_bytes")},
            "cases": cases})
    return entries


def titanet_cases(out: str, rng) -> list:
    name = "titanet_full"
    model = fa.titanet_full_model(id=name, seed=31, frames=32)
    data = model.write(os.path.join(out, f"{name}.zelmodel"))
    decoded = _check_roundtrip(data)
    md = decoded["metadata"]
    bins = md["stft"]["fft_size"] // 2 + 1
    net = L.params(decoded["network"])
    inputs = [(f"t{t}", _spectrum(rng, t, bins)) for t in (1, 2, 3, 7)]
    inputs.append(("t32", _spectrum(rng, 32, bins, scale=30.0)))
    inputs.append(("t5_zeros", np.zeros((5 * bins, 2), np.float32)))
    # From six frames on, the single-precision mean of the constant log floor is off by an ulp
    # and the band normalisation turns it into -0.158 everywhere, not 0.
    inputs.append(("t8_zeros", np.zeros((8 * bins, 2), np.float32)))
    inputs.append(("t4_trailing", _spectrum(rng, 4, bins, extra=bins - 1)))
    three_four = np.zeros((2 * bins, 2), np.float32)
    three_four[:, 0], three_four[:, 1] = 3.0, 4.0  # power 25 in every bin
    inputs.append(("t2_three_four", three_four))
    cases = []
    for case, spectrum in inputs:
        folder = os.path.join(out, name, case)
        emb, raw, feats = titanet.enrollment_process(net, bins, spectrum)
        p = titanet.params(net)
        pooled = L.attentive_stats_pool(titanet.encoder(feats.astype(np.float64), p), p)
        emb32, raw32, _ = titanet.enrollment_process(net, bins, spectrum, np.float32)
        files = {"spectrum": _save(folder, "spectrum.npy", spectrum),
                 "features": _save(folder, "features.npy", feats),
                 "pooled": _save(folder, "pooled.npy", pooled),
                 "embedding_raw": _save(folder, "embedding_raw.npy", raw),
                 "embedding": _save(folder, "embedding.npy", emb)}
        cases.append({"name": case, "folder": f"{name}/{case}", "frames": int(feats.shape[2]),
                      "files": files, "f32_deviation": _max_dev(emb, emb32),
                      "f32_deviation_raw": _max_dev(raw, raw32)})
    return [{"name": name, "file": f"{name}.zelmodel", "network_kind": decoded["network_kind"],
             "metadata_kind": decoded["metadata_kind"], "bins": bins, "frames": md["frames"],
             "memory": {k: decoded[k] for k in ("state_bytes", "stack_bytes", "heap_bytes")},
             "cases": cases}]


# --- layer cases ------------------------------------------------------------------------------


def _save_params(folder: str, prefix: str, p: dict, files: dict) -> None:
    for key, value in p.items():
        if isinstance(value, np.ndarray):
            files[f"{prefix}{key}"] = _save(folder, f"{prefix}{key}.npy", value)


def attention_pool_cases(out: str, rng) -> list:
    specs = [
        # name, B, T, D, head config, out_dim, options, input tweak
        ("t0", 1, 0, 5, H(hidden_sizes=(4,)), 3, {}, None),
        ("t1", 1, 1, 5, H(hidden_sizes=(4,)), 3, {}, None),
        ("equal_scores", 1, 6, 7, H(hidden_sizes=(3,)), 3, {}, "zero_attention"),
        ("sharp_temperature", 1, 9, 6, H(hidden_sizes=(5, 4), hidden_activation=Activation.ReLU,
                                         temperature=0.1), 7, {}, None),
        ("no_affine_zero_row", 1, 5, 8, H(hidden_sizes=(), output_activation=Activation.Linear),
         2, dict(norm_weight=False, norm_bias=False, bias=False), "zero_row"),
        ("zero_row_with_bias", 1, 4, 8, H(hidden_sizes=(), output_activation=Activation.Linear),
         2, {}, "zero_row"),
        ("batch_two_wide", 2, 4, 17, H(hidden_sizes=(9, 6, 5), hidden_activation=Activation.GELU,
                                       output_activation=Activation.Sigmoid, temperature=1.5),
         7, {}, None),
        ("nan_score", 1, 4, 5, H(hidden_sizes=(), output_activation=Activation.Linear), 3, {},
         "nan"),
    ]
    cases = []
    for name, b, t, d, head, out_dim, options, tweak in specs:
        rec = fa.attention_pool_params(rng, d, head, out_dim, **options)
        if tweak == "zero_attention":
            rec.attention.weight = np.zeros_like(rec.attention.weight)
        x = rng.standard_normal((b, t, d)).astype(np.float32)
        if tweak == "zero_row":
            x[0, 1] = 0.0
        if tweak == "nan":
            x[0, 2, 1] = np.nan
        p, hc = L.params(rec), L.params(head)
        y = L.attention_pool(x.astype(np.float64), p, hc)
        y32 = L.attention_pool(x, p, hc)
        folder = os.path.join(out, "layers", "attention_pool", name)
        files = {"input": _save(folder, "input.npy", x), "output": _save(folder, "output.npy", y)}
        files["norm_weight"] = _save(folder, "norm_weight.npy", p["norm"]["weight"]) \
            if p["norm"]["weight"] is not None else None
        files["norm_bias"] = _save(folder, "norm_bias.npy", p["norm"]["bias"]) \
            if p["norm"]["bias"] is not None else None
        layers = [("attention", p["attention"])] + [
            (f"hidden{i}", h) for i, h in enumerate(p["hidden"])] + [("output", p["output"])]
        for key, lp in layers:
            files[f"{key}_weight"] = _save(folder, f"{key}_weight.npy", lp["weight"])
            files[f"{key}_bias"] = _save(folder, f"{key}_bias.npy", lp["bias"]) \
                if lp["bias"] is not None else None
        cases.append({
            "name": name, "folder": f"layers/attention_pool/{name}",
            "hidden_sizes": [s for s in head.hidden_sizes if s is not None],
            "hidden_activation": int(head.hidden_activation),
            "output_activation": int(head.output_activation),
            "temperature": float(np.float32(head.temperature)), "in_dim": d, "out_dim": out_dim,
            "files": files, "expect_nan": bool(np.isnan(y).any()),
            "f32_deviation": _max_dev(y, y32)})
    return cases


def attentive_pool_cases(out: str, rng) -> list:
    specs = [
        # name, N, C, T, attention channels, tweak
        ("t1", 1, 4, 1, 3, None),
        ("constant_scores", 1, 5, 6, 4, "zero_scores"),
        ("zero_channel", 1, 5, 7, 4, "zero_channel"),
        ("batch_two", 2, 6, 9, 5, None),
        ("wide", 1, 19, 11, 7, None),
    ]
    cases = []
    for name, n, c, t, a, tweak in specs:
        p = {"attention_conv1": fa.conv_params(rng, a, 3 * c),
             "attention_norm": fa.batch_norm_params(rng, a),
             "attention_conv2": fa.conv_params(rng, c, a)}
        p = L.params(p)
        if tweak == "zero_scores":
            p["attention_conv2"]["weight"][:] = 0.0
        x = np.abs(rng.standard_normal((n, c, t))).astype(np.float32)
        if tweak == "zero_channel":
            x[0, 2] = 0.0
        y = L.attentive_stats_pool(x.astype(np.float64), p)
        y32 = L.attentive_stats_pool(x, p)
        folder = os.path.join(out, "layers", "attentive_pool", name)
        files = {"input": _save(folder, "input.npy", x), "output": _save(folder, "output.npy", y)}
        for key in ("attention_conv1", "attention_conv2"):
            files[f"{key}_weight"] = _save(folder, f"{key}_weight.npy", p[key]["weight"])
            files[f"{key}_bias"] = _save(folder, f"{key}_bias.npy", p[key]["bias"])
        for key in ("weight", "bias", "running_mean", "running_var"):
            files[f"attention_norm_{key}"] = _save(folder, f"attention_norm_{key}.npy",
                                                   p["attention_norm"][key])
        cases.append({"name": name, "folder": f"layers/attentive_pool/{name}", "channels": c,
                      "attention_channels": a, "frames": t, "files": files,
                      "f32_deviation": _max_dev(y, y32)})
    return cases


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--out", required=True)
    ap.add_argument("--part", choices=("all", "analysis", "layers", "titanet"), default="all")
    args = ap.parse_args(argv)
    os.makedirs(args.out, exist_ok=True)
    index = {"tolerances": TOLERANCES, "analysis": [], "titanet": [], "layers": {}}
    if args.part in ("all", "analysis"):
        index["analysis"] = analysis_cases(args.out, np.random.default_rng(101))
    if args.part in ("all", "layers"):
        index["layers"] = {
            "attention_pool": attention_pool_cases(args.out, np.random.default_rng(102)),
            "attentive_pool": attentive_pool_cases(args.out, np.random.default_rng(103))}
    if args.part in ("all", "titanet"):
        index["titanet"] = titanet_cases(args.out, np.random.default_rng(104))
    with open(os.path.join(args.out, "index.json"), "w") as fh:
        json.dump(index, fh, indent=1, sort_keys=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
