"""Model files of the processor tests: Passthrough networks under the metadata kinds a
processor accepts, with and without voice-activity and mixer records, and the models of
delay_models.py (delay_*, mix_* and smooth_*.zelmodel)."""

import argparse
import pathlib

import zelwriter as z
from zelwriter import factories_enhancement as en

import delay_models


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    out = pathlib.Path(parser.parse_args().out)
    out.mkdir(parents=True, exist_ok=True)

    z.passthrough_enhancement_model(id="pt-48k").write(out / "passthrough_48k.zelmodel")
    z.passthrough_default_enhancement_model(id="pt-default").write(out / "passthrough_default.zelmodel")
    z.passthrough_enhancement_model(
        id="pt-16k",
        lookahead=1,
        stft=z.StftConfig(sample_rate=16000, fft_size=512, window_size=512, hop_size=256),
    ).write(out / "passthrough_16k.zelmodel")
    z.passthrough_enhancement_model(
        id="pt-records",
        lookahead=2,
        default_enhancement_level=0.5,
        enhancement_level_factor=0.8,
        vad_config=z.VadConfig(sensitivity=4.0, minimum_speech_duration=z.Duration(0, 50_000_000),
                               speech_hold_duration=z.Duration(1, 0)),
        mixer_config=z.DynamicOaConfig(smoothing_time=z.Duration(0, 20_000_000),
                                       mixer_time_b=z.Duration(0, 30_000_000),
                                       mixer_time_c=z.Duration(0, 100_000_000),
                                       vad_threshold_low_clip=0.2, vad_threshold_max=0.6,
                                       max_dry_wet=0.9, mixer_value_d=0.7,
                                       mixer_time_d=z.Duration(0, 150_000_000)),
    ).write(out / "passthrough_records.zelmodel")

    # A network with a speech head, so that the smooth mixer of its record runs.
    en.model_for(
        en.build("dfn_tiny_separable_vad"), id="dfn-speech-mixer", sample_rate=16000,
        default_enhancement_level=0.7,
        vad_config=z.VadConfig(sensitivity=5.0, speech_hold_duration=z.Duration(0, 100_000_000)),
        mixer_config=z.DynamicOaConfig(smoothing_time=z.Duration(0, 5_000_000),
                                       mixer_time_b=z.Duration(0, 0),
                                       mixer_time_c=z.Duration(0, 50_000_000),
                                       vad_threshold_low_clip=0.1, vad_threshold_max=0.3,
                                       max_dry_wet=0.9, mixer_value_d=0.2,
                                       mixer_time_d=z.Duration(0, 10_000_000)),
    ).write(out / "dfn_speech_mixer.zelmodel")

    # A Vad metadata kind over a Passthrough network: refused by every creation.
    z.Model(id="vad-passthrough", memory=z.MemoryRequirements(), network=z.passthrough(),
            metadata=z.Vad(stft=z.StftConfig(sample_rate=16000, fft_size=512, window_size=512,
                                             hop_size=256),
                           vad_config=z.VadConfig())).write(out / "vad_passthrough.zelmodel")

    delay_models.write(out)


if __name__ == "__main__":
    main()
