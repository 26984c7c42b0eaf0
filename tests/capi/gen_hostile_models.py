"""Model files a careless or hostile writer could make, with what each C creation must answer.

    /usr/bin/python3 gen_hostile_models.py --out DIR [--tool ARENA_PEAKS]

Every file has valid framing and checksums and loads; what is wrong lies in its records: working
memory below the network's needs or beyond what can be had, non-finite or overflowing factors of
the audio, geometry no sensible model has. A few files at the edges of the bounds are accepted. Writes
DIR/<name>.zelmodel and DIR/index.json: {"models": [{"name", "file", "processor", "vad",
"analyzer"}]}, the statuses zel_processor_create, zel_vad_create and zel_analyzer_pair_create
must answer (0 or 105)."""

from __future__ import annotations

import argparse
import dataclasses
import json
import math
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
for p in (os.path.join(HERE, "..", "..", "tools"), os.path.join(HERE, "..")):
    p = os.path.abspath(p)
    if p not in sys.path:
        sys.path.insert(0, p)

import zelwriter as z  # noqa: E402
from zelwriter import factories_analysis as fa  # noqa: E402
from zelwriter import factories_enhancement as en  # noqa: E402

REFUSED = 105

MIXER = z.DynamicOaConfig(smoothing_time=z.Duration(0, 20_000_000), mixer_time_b=z.Duration(0, 0),
                          mixer_time_c=z.Duration(0, 50_000_000), vad_threshold_low_clip=0.2,
                          vad_threshold_max=0.6, max_dry_wet=0.9, mixer_value_d=0.5,
                          mixer_time_d=z.Duration(0, 40_000_000))


def exact_memory(model: z.Model, tool: str | None, out: str) -> z.Model:
    """`model` with the arena peaks the tool measures (exactly what its network needs)."""
    if tool is None:
        return model
    path = os.path.join(out, "peaks.zelmodel")
    model.write(path)
    proc = subprocess.run([tool, path, "--generous", str(16 << 20)], capture_output=True, text=True,
                          check=True)
    os.remove(path)
    peaks = json.loads(proc.stdout)
    return dataclasses.replace(model, memory=z.MemoryRequirements(**{k: int(v) for k, v in peaks.items()}))


def with_metadata(model: z.Model, **fields) -> z.Model:
    return dataclasses.replace(model, metadata=dataclasses.replace(model.metadata, **fields))


def with_stft(model: z.Model, **fields) -> z.Model:
    return with_metadata(model, stft=dataclasses.replace(model.metadata.stft, **fields))


def with_memory(model: z.Model, **fields) -> z.Model:
    return dataclasses.replace(model, memory=dataclasses.replace(model.memory, **fields))


def passthrough(rate=48000, fft=960, hop=480, **metadata) -> z.Model:
    return z.passthrough_enhancement_model(
        id="hostile-passthrough", stft=z.StftConfig(sample_rate=rate, fft_size=fft, window_size=fft, hop_size=hop),
        **metadata)


def cases(tool: str | None, out: str):
    """(name, model, handle kind that accepts the unchanged model, accepted) of every file."""
    networks = {
        "dfn": ("processor", en.model_for(en.build("dfn_tiny_separable_vad"), id="dfn", sample_rate=16000,
                                          mixer_config=MIXER, vad_config=z.VadConfig())),
        "fast_enhancer": ("processor", en.model_for(en.build("fe_tiny"), id="fe", sample_rate=16000)),
        "dfn_vad": ("vad", en.model_for(en.build("dfn_vad_tiny"), id="vad", sample_rate=16000)),
        "sondrel_crnn": ("analyzer", fa.sondrel_crnn_model(id="crnn", max_frames=12)),
        "observability_unet": ("analyzer", fa.observability_unet_model(id="unet", max_frames=12)),
    }
    for name, (kind, model) in networks.items():
        model = exact_memory(model, tool, out)
        yield f"{name}_exact", model, kind, True
        # Working memory below the network's needs: each region at 1 byte and, for the state and
        # the stack, whose measured peaks are exact, 4 bytes below.
        for region in ("state_bytes", "stack_bytes", "heap_bytes"):
            peak = getattr(model.memory, region)
            if peak > 1:
                yield f"{name}_{region}_1", with_memory(model, **{region: 1}), kind, False
            if region != "heap_bytes" and peak >= 4:
                yield f"{name}_{region}_below_peak", with_memory(model, **{region: peak - 4}), kind, False
        # Working memory that cannot be had.
        yield f"{name}_state_2e40", with_memory(model, state_bytes=1 << 40), kind, False
        yield f"{name}_stack_2e48", with_memory(model, stack_bytes=1 << 48), kind, False
        yield f"{name}_heap_2e63", with_memory(model, heap_bytes=1 << 63), kind, False

    crnn = networks["sondrel_crnn"][1]
    yield "analysis_max_frames_2e30", with_metadata(crnn, max_frames=1 << 30), "analyzer", False
    net = dataclasses.replace(crnn.network, pool1_size=(1 << 32, 1 << 32))
    yield "crnn_pooling_that_overflows", dataclasses.replace(crnn, network=net), "analyzer", False
    net = dataclasses.replace(crnn.network, pool2_size=(1 << 40, 3))
    yield "crnn_pooling_beyond_memory", dataclasses.replace(crnn, network=net), "analyzer", False
    weights = crnn.metadata.postprocessing
    # Any finite weight is a model's choice; a non-finite one makes every risk score NaN.
    for label, w, ok in (("nan", math.nan, False), ("inf", math.inf, False), ("minus_inf", -math.inf, False),
                         ("11", 11.0, True), ("negative", -0.5, True), ("10", 10.0, True), ("2", 2.0, True),
                         ("huge", 3e38, True)):
        pp = dataclasses.replace(weights, weights=[0.5, w, 0.2])
        yield f"analysis_weight_{label}", with_metadata(crnn, postprocessing=pp), "analyzer", ok
    pp = dataclasses.replace(weights, weights=[-0.1, 0.6, 25.0])
    yield "analysis_weights_signed_and_large", with_metadata(crnn, postprocessing=pp), "analyzer", True

    # Factors of the audio: finite and at most 10 in magnitude, of either sign.
    for label, v, ok in (("nan", math.nan, False), ("inf", math.inf, False), ("minus_inf", -math.inf, False),
                         ("above_1", 1.5, True), ("negative", -0.5, True), ("minus_10", -10.0, True),
                         ("above_10", 10.5, False), ("below_minus_10", -10.5, False)):
        yield f"default_level_{label}", passthrough(default_enhancement_level=v), "processor", ok
    for label, v, ok in (("nan", math.nan, False), ("inf", math.inf, False), ("minus_inf", -math.inf, False),
                         ("negative", -0.5, True), ("minus_10", -10.0, True), ("above_10", 10.5, False),
                         ("huge", 3e38, False), ("1_5", 1.5, True), ("10", 10.0, True)):
        yield f"gain_factor_{label}", passthrough(enhancement_level_factor=v), "processor", ok
    yield "levels_at_the_edges", passthrough(default_enhancement_level=0.0, enhancement_level_factor=1.0), \
        "processor", True
    yield "levels_both_10", passthrough(default_enhancement_level=10.0, enhancement_level_factor=10.0), \
        "processor", True
    dfn = networks["dfn"][1]
    # The mixer record: only its maximum dry/wet multiplies the audio; the thresholds and the
    # smoothing time give silence or a slow gain at worst.
    for label, change, ok in (
            ("nan", dict(max_dry_wet=math.nan), False),
            ("dry_wet_inf", dict(max_dry_wet=math.inf), False),
            ("dry_wet_above_10", dict(max_dry_wet=10.5), False),
            ("dry_wet_10", dict(max_dry_wet=10.0), True),
            ("dry_wet_negative", dict(max_dry_wet=-3.0), True),
            ("low_clip_1", dict(vad_threshold_low_clip=1.0), True),
            ("low_clip_nan", dict(vad_threshold_low_clip=math.nan), True),
            ("low_clip_minus_inf", dict(vad_threshold_low_clip=-math.inf), True),
            ("threshold_max_inf", dict(vad_threshold_max=math.inf), True),
            ("threshold_max_nan", dict(vad_threshold_max=math.nan), True),
            ("thresholds_nan", dict(vad_threshold_low_clip=math.nan, vad_threshold_max=math.nan), True),
            ("smoothing_a_million_s", dict(smoothing_time=z.Duration(1_000_000, 0)), True),
            ("smoothing_longest", dict(smoothing_time=z.Duration((1 << 64) - 1, 999_999_999)), True)):
        name = "mixer_record_nan" if label == "nan" else f"mixer_{label}"
        yield name, with_metadata(dfn, mixer_config=dataclasses.replace(MIXER, **change)), "processor", ok

    # Geometry no sensible model has, and the edges of the bounds.
    yield "stored_rate_2", passthrough(rate=2), "processor", False
    yield "stored_rate_7999", passthrough(rate=7999, fft=256, hop=128), "processor", False
    yield "stored_rate_8000", passthrough(rate=8000, fft=256, hop=128), "processor", True
    # A stored rate above every caller rate only shrinks the model's sizes at the caller's rate.
    yield "stored_rate_192001", passthrough(rate=192001), "processor", True
    yield "stored_rate_a_million", passthrough(rate=1_000_000, fft=16384, hop=8192), "processor", True
    yield "fft_512000_hop_46", passthrough(fft=512000, hop=46), "processor", False
    yield "fft_2e32_plus_1", passthrough(fft=(1 << 32) + 1, hop=480), "processor", False
    yield "fft_16384_hop_256", passthrough(fft=16384, hop=256), "processor", True
    yield "fft_16384_hop_255", passthrough(fft=16384, hop=255), "processor", False
    yield "fft_16385", passthrough(fft=16385, hop=8192), "processor", False
    yield "lookahead_1s", passthrough(lookahead=100), "processor", True
    yield "lookahead_above_1s", passthrough(lookahead=101), "processor", False
    yield "lookahead_2e20_hops", passthrough(lookahead=1 << 20), "processor", False
    vad = networks["dfn_vad"][1]
    yield "vad_lookahead_2e20_hops", with_metadata(vad, lookahead=1 << 20), "vad", False
    yield "vad_stored_rate_2", with_stft(vad, sample_rate=2), "vad", False
    yield "analysis_fft_2e32_plus_1", with_stft(crnn, fft_size=(1 << 32) + 1), "analyzer", False


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", required=True)
    ap.add_argument("--tool", default=None, help="arena_peaks executable (exact memory sizes)")
    args = ap.parse_args(argv)
    os.makedirs(args.out, exist_ok=True)
    index = {"models": []}
    for name, model, kind, accepted in cases(args.tool, args.out):
        file = f"{name}.zelmodel"
        model.write(os.path.join(args.out, file))
        expected = {k: REFUSED for k in ("processor", "vad", "analyzer")}
        if accepted:
            expected[kind] = 0
        index["models"].append({"name": name, "file": file, **expected})
    with open(os.path.join(args.out, "index.json"), "w") as fh:
        json.dump(index, fh, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
