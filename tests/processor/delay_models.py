"""Models whose enhanced output is a known function of the input: each network returns exactly the
spectrum frame it holds back, so an impulse measures the lag of the enhanced path.

- Passthrough returns the newest frame.
- FastEnhancer: the output convolution's weights are zero and its bias picks tap K - 1 - M of the
  complex filter (real part 1, all else 0): the output is window frame K - 1 - M, M hops back.
- DeepFilterNet: the mask saturates to 1 and the inverse ERB matrix spreads it as 1 over every bin;
  the deep-filter coefficients are zero except a real 1 at the target frame O - A - 1; the output is
  that frame, A hops back, in every bin.

A network that holds back more hops than the metadata's lookahead delays the dry path instead, so
every case runs, with its delay counted from the larger of the two. The Enhancement models run at
16 kHz (FFT 64, hop 32); the DefaultEnhancement ones at its fixed 48 kHz (FFT 960, hop 480).

Each case is (name, model, the network's own lookahead, the metadata's lookahead, the model's
rate, FFT size and hop). Used by gen_models.py (C++ fixtures) and by the Python tests."""

from __future__ import annotations

import numpy as np

import zelwriter as z
from zelwriter import factories_enhancement as en
from zelwriter.layers import SpeechHeadConfig

RATE = 16000
FFT = 64
HOP = 32


def _zero(a: np.ndarray | None) -> np.ndarray | None:
    return None if a is None else np.zeros_like(a)


def fast_enhancer(own: int, scale: float = 1.0, fft: int = FFT):
    """A FastEnhancer of `own` lookahead frames whose output is `scale` times the frame `own` hops
    back (exactly so for a power of two and for 0)."""
    k = 3
    net = en.fast_enhancer(seed=40 + own, fft_size=fft, channels=3, input_kernel=3, freq_stride=1,
                           decoder_kernel=3, decoder_layers=1, encoder_kernel=3, lookahead=own,
                           encoder_layers=1, lookahead_layers=1, filter_order=k, rnn_former_blocks=1,
                           rnn_width=4, subbands=4, freq_hidden=4)
    conv = net.decoder.upsample_conv.conv
    conv.weight = np.zeros_like(conv.weight)
    bias = np.zeros(conv.weight.shape[0], np.float32)  # 2K channels: real taps, then imaginary
    bias[k - 1 - own] = scale
    conv.bias = bias
    return net


def deep_filter_net(own: int, fft: int = FFT, hop: int = HOP):
    """A DeepFilterNet of `own` df_lookahead frames whose output is its target frame."""
    order = 3
    net = en.deep_filter_net(seed=50 + own, fft_size=fft, hop_size=hop, erb_bands=8, df_bins=6,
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


# The fixed set-up of DefaultEnhancement metadata, whose lookahead is 0.
DEFAULT_RATE = 48000
DEFAULT_FFT = 960
DEFAULT_HOP = 480


def _default_model(network, id: str) -> z.Model:
    return z.Model(id=id, memory=en.memory_upper_bound(network), network=network,
                   metadata=z.DefaultEnhancement())


def cases():
    """(name, model, own lookahead, metadata lookahead, rate, fft, hop) of every delay model."""
    out = []
    for look in (0, 1, 2):
        out.append((f"passthrough_la{look}",
                    z.passthrough_enhancement_model(id=f"pt-la{look}", stft=_stft(), lookahead=look),
                    0, look, RATE, FFT, HOP))
    for kind, build in (("fe", fast_enhancer), ("dfn", deep_filter_net)):
        for own, look in ((0, 0), (1, 1), (2, 2), (0, 1), (0, 2), (1, 2), (1, 0), (2, 1), (2, 0)):
            model = en.model_for(build(own), id=f"{kind}-own{own}-la{look}", sample_rate=RATE,
                                 hop_size=HOP, lookahead=look)
            out.append((f"{kind}_own{own}_la{look}", model, own, look, RATE, FFT, HOP))
    for own in (0, 1, 2):
        out.append((f"default_dfn_own{own}",
                    _default_model(deep_filter_net(own, DEFAULT_FFT, DEFAULT_HOP), f"default-dfn-own{own}"),
                    own, 0, DEFAULT_RATE, DEFAULT_FFT, DEFAULT_HOP))
    out.append(("default_fe_own2", _default_model(fast_enhancer(2, fft=DEFAULT_FFT), "default-fe-own2"),
                2, 0, DEFAULT_RATE, DEFAULT_FFT, DEFAULT_HOP))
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
    for name, model, *_ in cases():
        model.write(os.path.join(str(out_dir), f"delay_{name}.zelmodel"))
    for name, model, _, _ in mix_models():
        model.write(os.path.join(str(out_dir), f"{name}.zelmodel"))
    for name, model in smooth_models():
        model.write(os.path.join(str(out_dir), f"{name}.zelmodel"))


# The smooth-mixer models: DeepFilterNets without lookahead whose enhanced hop is scale x W (W the
# enhanced hop of the unit model below, itself the dry hop through the STFT and back) and whose
# speech head reports a fixed probability. The mask is Linear with zero weights, so every gain is
# its bias (through the inverse ERB matrix, whose columns each hold one 1); the deep filter passes
# the newest frame; the speech head's last projection has zero weights, so the probability is the
# sigmoid of its bias.
SMOOTH_SCALE = 0.5
# The record: smoothing 5 ms (80 samples at 16 kHz, more than a hop, so the smoothed gain follows
# gain x a + (1 - a) x target at every sample), no minimum speech, no hold, threshold
# max(sqrt(level) x 0.6, 0.1), maximum dry/wet 0.8; the routing opens after more than 5 hops
# (10 ms) above 0.7.
SMOOTHING_TIME = 0.005
LOW_CLIP = 0.1
THRESHOLD_MAX = 0.6
MAX_DRY_WET = 0.8
ROUTING_THRESHOLD = 0.7
ROUTING_HOPS = 5
# (name, speech probability, gain factor). At level 0.4 the threshold is sqrt(0.4) x 0.6 = 0.379:
# 0.3 lies below it and above 0.4 x 0.6 = 0.24; 0.5 lies above it and below the threshold 0.6 at
# level 1; 0.9 lies above every threshold and the routing's.
SMOOTH = [(f"smooth_p{p}_gain{g}".replace(".", "_"), p, g) for p in (0.3, 0.5, 0.9) for g in (0.5, 1.25)]
SMOOTH_UNIT = "smooth_unit"


def speech_dfn(scale: float, probability: float):
    net = en.deep_filter_net(seed=60, fft_size=FFT, hop_size=HOP, erb_bands=8, df_bins=6, df_order=3,
                             df_lookahead=0, feature_lookahead=0, input_kernel=(1, 3),
                             conv_kernel=(1, 3), conv_channels=4, separable=False, hidden_size=8,
                             encoder_layers=1, erb_decoder_layers=1, df_decoder_layers=1,
                             linear_groups=2, mask_activation=z.Activation.Linear,
                             vad=SpeechHeadConfig(spare_size=0, channels=2, kernel=(1, 3), blocks=0,
                                                  lookahead=0))
    params = net.params
    mask = params.erb_decoder.mask_conv
    mask.norm.weight = np.zeros_like(mask.norm.weight)
    mask.norm.bias = np.full_like(mask.norm.bias, scale)
    for layer in params.df_decoder.output_layer.group_layers:
        layer.weight = np.zeros_like(layer.weight)
        layer.bias = _zero(layer.bias)
    pathway = params.df_decoder.pathway_conv
    pathway.norm.weight = np.zeros_like(pathway.norm.weight)
    bias = np.zeros_like(pathway.norm.bias)  # a real 1 at the newest frame, tap O - 1
    bias[2 * (3 - 1)] = 1.0
    pathway.norm.bias = bias
    head = params.vad_decoder.channel_projection
    head.weight = np.zeros_like(head.weight)
    head.bias = np.full_like(head.bias, np.log(probability / (1.0 - probability)))
    return net


def _mixer_record() -> z.DynamicOaConfig:
    def seconds(s: float) -> z.Duration:
        return z.Duration(0, int(round(s * 1e9)))
    return z.DynamicOaConfig(smoothing_time=seconds(SMOOTHING_TIME), mixer_time_b=seconds(0.0),
                             mixer_time_c=seconds(0.0), vad_threshold_low_clip=LOW_CLIP,
                             vad_threshold_max=THRESHOLD_MAX, max_dry_wet=MAX_DRY_WET,
                             mixer_value_d=ROUTING_THRESHOLD,
                             mixer_time_d=seconds(ROUTING_HOPS * HOP / RATE))


def smooth_models():
    """(name, model) of the unit model (scale 1, no mixer record) and of each SMOOTH case."""
    out = [(SMOOTH_UNIT, en.model_for(speech_dfn(1.0, 0.5), id=SMOOTH_UNIT, sample_rate=RATE,
                                      hop_size=HOP, lookahead=0))]
    for name, p, g in SMOOTH:
        out.append((name, en.model_for(speech_dfn(SMOOTH_SCALE, p), id=name, sample_rate=RATE,
                                       hop_size=HOP, lookahead=0, enhancement_level_factor=g,
                                       mixer_config=_mixer_record())))
    return out
