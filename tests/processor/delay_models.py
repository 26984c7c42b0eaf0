"""Models whose enhanced output is a known function of the input: each network returns exactly the
spectrum frame it holds back, so an impulse measures the lag of the enhanced path.

- Passthrough returns the newest frame.
- FastEnhancer: the output convolution's weights are zero and its bias picks tap K - 1 - M of the
  complex filter (real part 1, all else 0): the output is window frame K - 1 - M, M hops back.
- DeepFilterNet: the mask saturates to 1 and the inverse ERB matrix spreads it as 1 over every bin;
  the deep-filter coefficients are zero except a real 1 at the target frame O - A - 1; the output is
  that frame, A hops back, in every bin.

Each case is (name, model, the network's own lookahead, whether a processor accepts it). Used by
gen_models.py (C++ fixtures) and by the Python tests."""

from __future__ import annotations

import numpy as np

import zelwriter as z
from zelwriter import factories_enhancement as en

RATE = 16000
FFT = 64
HOP = 32


def _zero(a: np.ndarray | None) -> np.ndarray | None:
    return None if a is None else np.zeros_like(a)


def fast_enhancer(own: int, scale: float = 1.0):
    """A FastEnhancer of `own` lookahead frames whose output is `scale` times the frame `own` hops
    back (exactly so for a power of two and for 0)."""
    k = 3
    net = en.fast_enhancer(seed=40 + own, fft_size=FFT, channels=3, input_kernel=3, freq_stride=1,
                           decoder_kernel=3, decoder_layers=1, encoder_kernel=3, lookahead=own,
                           encoder_layers=1, lookahead_layers=1, filter_order=k, rnn_former_blocks=1,
                           rnn_width=4, subbands=4, freq_hidden=4)
    conv = net.decoder.upsample_conv.conv
    conv.weight = np.zeros_like(conv.weight)
    bias = np.zeros(conv.weight.shape[0], np.float32)  # 2K channels: real taps, then imaginary
    bias[k - 1 - own] = scale
    conv.bias = bias
    return net


def deep_filter_net(own: int):
    """A DeepFilterNet of `own` df_lookahead frames whose output is its target frame."""
    order = 3
    net = en.deep_filter_net(seed=50 + own, fft_size=FFT, hop_size=HOP, erb_bands=8, df_bins=6,
                             df_order=order, df_lookahead=own, feature_lookahead=0,
                             input_kernel=(1, 3), conv_kernel=(1, 3), conv_channels=4,
                             separable=False, hidden_size=8, encoder_layers=1, erb_decoder_layers=1,
                             df_decoder_layers=1, linear_groups=2)
    params = net.params
    # The mask: sigmoid(30) rounds to 1 in single precision.
    mask = params.erb_decoder.mask_conv
    mask.norm.weight = np.zeros_like(mask.norm.weight)
    mask.norm.bias = np.full_like(mask.norm.bias, 30.0)
    # The filter coefficients: tanh(0) from the output layer plus the pathway's constant.
    for layer in params.df_decoder.output_layer.group_layers:
        layer.weight = np.zeros_like(layer.weight)
        layer.bias = _zero(layer.bias)
    pathway = params.df_decoder.pathway_conv
    pathway.norm.weight = np.zeros_like(pathway.norm.weight)
    bias = np.zeros_like(pathway.norm.bias)  # 2·O channels: (re, im) of each tap
    bias[2 * (order - own - 1)] = 1.0
    pathway.norm.bias = bias
    return net


def _stft() -> z.StftConfig:
    return z.StftConfig(sample_rate=RATE, fft_size=FFT, window_size=FFT, hop_size=HOP)


def cases():
    """(name, model, own lookahead, accepted) of every delay model."""
    out = []
    for look in (0, 1, 2):
        out.append((f"passthrough_la{look}",
                    z.passthrough_enhancement_model(id=f"pt-la{look}", stft=_stft(), lookahead=look),
                    0, True))
    for kind, build in (("fe", fast_enhancer), ("dfn", deep_filter_net)):
        for own, look in ((0, 0), (1, 1), (2, 2), (0, 1), (0, 2), (1, 2), (1, 0), (2, 1)):
            model = en.model_for(build(own), id=f"{kind}-own{own}-la{look}", sample_rate=RATE,
                                 hop_size=HOP, lookahead=look)
            out.append((f"{kind}_own{own}_la{look}", model, own, own <= look))
    return out


# (name, scale of the enhanced frame, gain factor) of the mix models: FastEnhancers without
# lookahead whose enhanced hop is scale x that of delay_fe_own0_la0 (scale 1, gain 1).
MIX = [(f"mix_scale{s}_gain{g}".replace(".", "_").replace("-", "minus"), s, g)
       for s in (0.5, 0.0) for g in (0.5, 1.25)]


def mix_models():
    return [(name, en.model_for(fast_enhancer(0, scale), id=name, sample_rate=RATE, hop_size=HOP,
                                lookahead=0, enhancement_level_factor=gain), scale, gain)
            for name, scale, gain in MIX]


def write(out_dir) -> None:
    import os
    for name, model, _, _ in cases():
        model.write(os.path.join(str(out_dir), f"delay_{name}.zelmodel"))
    for name, model, _, _ in mix_models():
        model.write(os.path.join(str(out_dir), f"{name}.zelmodel"))
