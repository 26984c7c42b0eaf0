"""Analysis models of the analyzer benchmark, at a 16 kHz STFT of 512 points (257 bins, 16 ms
hops) and 5 s of frames: one ObservabilityUnet, one SondrelCrnn (seeded weights)."""

import argparse
import os

from zelwriter import factories_analysis as fa

FRAMES = 312  # 5 s of 16 ms hops


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    out = parser.parse_args().out
    os.makedirs(out, exist_ok=True)
    fa.observability_unet_model(id="bench-unet", seed=5, fft_size=512, base_channels=8, num_stages=3,
                                max_frames=FRAMES).write(os.path.join(out, "unet.zelmodel"))
    fa.sondrel_crnn_model(id="bench-crnn", seed=6, fft_size=512, max_frames=FRAMES, segment_frames=32,
                          segment_hop=16, conv1_channels=8, conv2_channels=16, conv_channels=16,
                          gru_hidden=32).write(os.path.join(out, "crnn.zelmodel"))


if __name__ == "__main__":
    main()
