"""Model files that a processor, VAD or analyzer pair refuses, one reason each, beside the
unchanged models they are made from (accepted).

    /usr/bin/python3 gen_refused_models.py --out DIR

Writes DIR/<name>.zelmodel; tests/capi/refusal_reasons_test.cpp holds the table of which creation
refuses each file and why."""

from __future__ import annotations

import argparse
import dataclasses
import math
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
for p in (os.path.join(HERE, "..", "..", "tools"), os.path.join(HERE, "..", "processor"), HERE):
    p = os.path.abspath(p)
    if p not in sys.path:
        sys.path.insert(0, p)

import zelwriter as z  # noqa: E402
from zelwriter import factories_analysis as fa  # noqa: E402
from zelwriter import factories_enhancement as en  # noqa: E402

import delay_models  # noqa: E402
from gen_hostile_models import MIXER, passthrough, with_memory, with_metadata, with_stft  # noqa: E402


def models():
    """(name, model) of every file."""
    fe = en.model_for(en.build("fe_tiny"), id="fe", sample_rate=16000, mixer_config=MIXER)
    vad = en.model_for(en.build("dfn_vad_tiny"), id="vad", sample_rate=16000)
    crnn = fa.sondrel_crnn_model(id="crnn", max_frames=12)
    yield "fe", fe
    yield "vad", vad
    yield "crnn", crnn
    yield "passthrough", passthrough()

    # Kinds of model that no processor, VAD or analyzer pair drives.
    yield "target_speaker", en.model_for(en.build("dfn_tiny"), id="target-speaker", sample_rate=16000,
                                         tse=True)
    # Every creation refuses the kind before any runner is built, so a TitaNet that could not be
    # built shows it.
    yield "enrollment", fa.titanet_model(id="enrollment")

    # Each bound of the model bounds, broken once.
    yield "stored_rate_7999", passthrough(rate=7999, fft=256, hop=128)
    yield "fft_16385", passthrough(fft=16385, hop=8192)
    yield "window_above_fft", with_stft(passthrough(), window_size=961)
    yield "hop_above_fft", passthrough(fft=480, hop=960)
    yield "fft_65_hops", passthrough(fft=16384, hop=255)
    yield "lookahead_above_1s", passthrough(lookahead=101)
    yield "vad_lookahead_above_1s", with_metadata(vad, lookahead=1 << 20)
    yield "analysis_window_2e30", with_metadata(crnn, max_frames=1 << 30)
    yield "default_level_above_10", passthrough(default_enhancement_level=10.5)
    yield "gain_factor_nan", passthrough(enhancement_level_factor=math.nan)
    yield "max_dry_wet_inf", with_metadata(fe, mixer_config=dataclasses.replace(MIXER, max_dry_wet=math.inf))
    pp = dataclasses.replace(crnn.metadata.postprocessing, weights=[0.5, math.nan, 0.2])
    yield "analysis_weight_nan", with_metadata(crnn, postprocessing=pp)

    # A network that holds back more hops than the metadata's lookahead: the dry path waits for it
    # (accepted), within the same second as the lookahead (501 hops of 2 ms: refused before its
    # runner, which could not be built either, is tried).
    yield "dfn_holds_back_2_of_1", en.model_for(delay_models.deep_filter_net(2), id="dfn-own2-la1",
                                                sample_rate=delay_models.RATE, hop_size=delay_models.HOP,
                                                lookahead=1)
    held_back = delay_models.deep_filter_net(2)
    held_back.config.df_lookahead = 501
    yield "dfn_holds_back_above_1s", en.model_for(held_back, id="dfn-own501-la0",
                                                  sample_rate=delay_models.RATE,
                                                  hop_size=delay_models.HOP, lookahead=0)

    # Runners that cannot be built.
    yield "fe_state_1_byte", with_memory(fe, state_bytes=1)
    yield "fe_state_2e40", with_memory(fe, state_bytes=1 << 40)
    # The metadata's FFT two samples longer than the network's: one bin more.
    fft = fe.metadata.stft.fft_size + 2
    yield "fe_bins_not_the_metadata", with_stft(fe, fft_size=fft, window_size=fft)
    yield "enhancement_with_vad_network", dataclasses.replace(fe, network=vad.network)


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
