"""Small model files for the runner tests that need a model but no network pass: the
passthrough runner, model identity and the target-speaker voiceprint checks.

    /usr/bin/python3 gen_runner_models.py --out DIR

writes DIR/<name>.zelmodel for every entry of MODELS and DIR/index.json:
{"models": {name: {"file", "metadata_kind", "network_kind", "voiceprint_id", "embedding_size",
 "bins", "frames"}}} (null where a field does not apply)."""

from __future__ import annotations

import argparse
import dataclasses
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
for p in (os.path.join(HERE, "..", "..", "tools"), os.path.join(HERE, "..")):
    p = os.path.abspath(p)
    if p not in sys.path:
        sys.path.insert(0, p)

import zelwriter as z  # noqa: E402
from zelwriter import factories_analysis as fa  # noqa: E402
from zelwriter import factories_enhancement as en  # noqa: E402

VOICEPRINT_ID = 7

# A CRNN whose segmenter has no hop: it cuts at most one segment of 5 frames.
CRNN_NO_HOP = dict(seed=23, fft_size=14, segment_frames=5, segment_hop=0, conv1_channels=1,
                   conv2_channels=2, conv_channels=3, pool1_size=(4, 4), pool2_size=(2, 2),
                   pool3_size=(1, 1), gru_layers=1, gru_hidden=3)


def with_fft(model, fft_size: int):
    """`model` with its metadata's STFT at another fft size."""
    md = model.metadata
    stft = dataclasses.replace(md.stft, fft_size=fft_size, window_size=fft_size)
    return dataclasses.replace(model, metadata=dataclasses.replace(md, stft=stft))


def models():
    film = en.build("dfn_tiny_grouped_film")
    plain = en.build("dfn_tiny")
    vad = en.build("dfn_vad_tiny")
    return {
        "passthrough": z.passthrough_enhancement_model(
            id="passthrough-runner", stft=z.StftConfig(sample_rate=16000, fft_size=32,
                                                        window_size=32, hop_size=16)),
        "passthrough_default": z.passthrough_default_enhancement_model(id="passthrough-default"),
        # Target-speaker model whose network takes a voiceprint.
        "tse_film": en.model_for(film, id="tse-film", sample_rate=16000, tse=True,
                                 voiceprint_id=VOICEPRINT_ID),
        # Target-speaker metadata over a network without speaker fusion.
        "tse_no_fusion": en.model_for(plain, id="tse-no-fusion", sample_rate=16000, tse=True,
                                      voiceprint_id=VOICEPRINT_ID),
        # A network with speaker fusion behind plain enhancement metadata.
        "enhancement_film": en.model_for(film, id="enhancement-film", sample_rate=16000),
        # Networks whose fft size differs from the metadata's: refused, never run.
        "dfn_bins_mismatch": z.Model(
            id="dfn-bins-mismatch", memory=en.memory_upper_bound(plain), network=plain,
            metadata=z.Enhancement(stft=z.StftConfig(sample_rate=16000, fft_size=34, window_size=34,
                                                     hop_size=16), lookahead=1)),
        "vad_bins_mismatch": z.Model(
            id="vad-bins-mismatch", memory=en.memory_upper_bound(vad), network=vad,
            metadata=z.Vad(stft=z.StftConfig(sample_rate=16000, fft_size=30, window_size=30,
                                             hop_size=16), lookahead=1, vad_config=z.VadConfig())),
        # The same networks with matching metadata.
        "vad": en.model_for(vad, id="vad", sample_rate=16000),
        # Analysis and enrollment records that could never run: refused when built.
        "unet_too_few_frames": fa.observability_unet_model(id="unet-few", seed=11, fft_size=30,
                                                           base_channels=3, num_stages=2, max_frames=3,
                                                           min_frames=1),
        "unet_bins_mismatch": with_fft(fa.observability_unet_model(id="unet-bins", seed=11, fft_size=30,
                                                                   base_channels=3, num_stages=2,
                                                                   max_frames=8), 32),
        "crnn_without_hop": fa.sondrel_crnn_model(id="crnn-no-hop", **CRNN_NO_HOP, max_frames=6),
        "crnn_without_hop_one_segment": fa.sondrel_crnn_model(id="crnn-one", **CRNN_NO_HOP, max_frames=5),
        "titanet_bins_mismatch": with_fft(fa.titanet_model(id="titanet-bins"), 40),
        # Speaker fusion configured without its weights: the network refuses the record.
        "dfn_without_conditioner": dataclasses.replace(
            en.model_for(film, id="dfn-no-conditioner", sample_rate=16000),
            network=dataclasses.replace(film, params=dataclasses.replace(film.params, film=None))),
    }


def describe(model) -> dict:
    net = model.network
    fusion = getattr(getattr(net, "config", None), "speaker_fusion", None)
    md = model.metadata
    stft = getattr(md, "stft", None)
    bins = stft.fft_size // 2 + 1 if stft is not None else 481
    frames = en.history_frames(net) if isinstance(net, (z.DeepFilterNet, z.DfnVad, z.FastEnhancer)) else 0
    return {"metadata_kind": type(md).__name__, "network_kind": type(net).__name__,
            "voiceprint_id": getattr(md, "voiceprint_id", None),
            "embedding_size": fusion.embedding_size if fusion is not None else None,
            "bins": bins, "frames": frames}


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", required=True)
    args = ap.parse_args(argv)
    os.makedirs(args.out, exist_ok=True)
    index = {"models": {}}
    for name, model in models().items():
        model.write(os.path.join(args.out, f"{name}.zelmodel"))
        index["models"][name] = {"file": f"{name}.zelmodel", **describe(model)}
    with open(os.path.join(args.out, "index.json"), "w") as fh:
        json.dump(index, fh, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
