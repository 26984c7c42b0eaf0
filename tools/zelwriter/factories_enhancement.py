"""Factories of the enhancement networks: `DfnVad`, `DeepFilterNet` and `FastEnhancer`.

Each factory returns a network record whose weights are seeded random float32 arrays
(`numpy.random.default_rng(seed)`) with shapes that agree with every configuration field, and
every configuration field is a keyword argument. The defaults are the reference sizes used by
the benchmarks ("DFN-48k" and "FE-16k"); `TINY` lists small configurations whose sizes are
deliberately not SIMD multiples, for the tests.

Weight layouts the networks read:
- linear layers: weight [in_features, out_features], bias [out_features];
- 2-D convolutions: weight [out_channels, (in_channels / groups) * kernel_time * kernel_freq];
- GRU layers: w_ih [input, 3H], w_hh [H, 3H], biases [3H], gate columns in order r, z, n;
- batch norms: four [channels] vectors; the ERB filterbank [bins, bands], its inverse [bands, bins].

`model_for(network, ...)` wraps a network into a `Model` with the metadata kind it pairs with
and working-memory sizes that are computed upper bounds (see `memory_upper_bound`)."""

from __future__ import annotations

import dataclasses
import math
from typing import Any

import numpy as np

from .container import Model
from .encoding import Activation, UpsampleConv
from .layers import (
    BatchNorm2dParams, Conv2dNormActParams, Conv2dParams, DfnEncoderParams, GroupedLinearParams,
    GruLayerParams, GruParams, LinearParams, SpeakerFusionConfig, SpeechHeadConfig,
    SqueezedGruParams, VadDecoderParams,
)
from .metadata import Enhancement, MemoryRequirements, StftConfig, TseEnhancement, Vad, VadConfig
from .networks import (
    DecoderLayerParams, DeepFilterNet, DeepFilterNetConfig, DeepFilterNetParams, DfDecoderParams,
    DfnVad, ErbDecoderParams, FastEnhancer, FastEnhancerDecoderParams, FastEnhancerEncoderParams,
    FilmFusionParams, RnnFormerBlockParams, RnnFormerParams,
)


# --- weight generation ------------------------------------------------------------------------


def conv_structure(in_channels: int, out_channels: int, kernel: tuple[int, int],
                   separable: bool) -> tuple[int, bool]:
    """(groups, has pointwise step) of a convolution block: a separable block groups by
    gcd(in, out) and adds a 1x1 pointwise step unless its own kernel is 1x1; gcd 1 is plain."""
    if not separable:
        return 1, False
    g = math.gcd(in_channels, out_channels)
    if g == 1:
        return 1, False
    return g, tuple(kernel) != (1, 1)


class Weights:
    """Seeded source of layer weights. Scales keep activations of order one through a network
    so that float32 and float64 runs stay close."""

    def __init__(self, seed: int, bias: bool = True) -> None:
        self.rng = np.random.default_rng(seed)
        self.bias = bias

    def normal(self, shape, std: float) -> np.ndarray:
        return (self.rng.standard_normal(shape) * std).astype(np.float32)

    def linear(self, fin: int, fout: int, bias: bool | None = None, gain: float = 1.0) -> LinearParams:
        use_bias = self.bias if bias is None else bias
        return LinearParams(weight=self.normal((fin, fout), gain / math.sqrt(max(fin, 1))),
                            bias=self.normal((fout,), 0.1) if use_bias else None)

    def conv(self, out_channels: int, fan_in: int, bias: bool | None = None) -> Conv2dParams:
        use_bias = self.bias if bias is None else bias
        return Conv2dParams(weight=self.normal((out_channels, fan_in), 1.0 / math.sqrt(max(fan_in, 1))),
                            bias=self.normal((out_channels,), 0.1) if use_bias else None)

    def batch_norm(self, channels: int) -> BatchNorm2dParams:
        return BatchNorm2dParams(
            weight=(1.0 + self.rng.standard_normal(channels) * 0.1).astype(np.float32),
            bias=self.normal((channels,), 0.1),
            running_mean=self.normal((channels,), 0.1),
            running_var=self.rng.uniform(0.5, 1.5, channels).astype(np.float32))

    def conv_norm_act(self, in_channels: int, out_channels: int, kernel, *, separable: bool,
                      norm: bool = True) -> Conv2dNormActParams:
        kt, kf = kernel
        groups, pointwise = conv_structure(in_channels, out_channels, kernel, separable)
        return Conv2dNormActParams(
            conv=self.conv(out_channels, (in_channels // groups) * kt * kf),
            pointwise=self.conv(out_channels, out_channels) if pointwise else None,
            norm=self.batch_norm(out_channels) if norm else None)

    def gru(self, input_size: int, hidden: int, layers: int) -> GruParams:
        std = 1.0 / math.sqrt(hidden)
        return GruParams(layers=[
            GruLayerParams(w_ih=self.normal((input_size if i == 0 else hidden, 3 * hidden), std),
                           w_hh=self.normal((hidden, 3 * hidden), std),
                           b_ih=self.normal((3 * hidden,), 0.1),
                           b_hh=self.normal((3 * hidden,), 0.1))
            for i in range(layers)])

    def grouped_linear(self, fin: int, fout: int, groups: int) -> GroupedLinearParams:
        return GroupedLinearParams(group_layers=[self.linear(fin // groups, fout // groups)
                                                 for _ in range(groups)])

    def squeezed_gru(self, input_size: int, hidden: int, layers: int, groups: int,
                     output_size: int | None) -> SqueezedGruParams:
        return SqueezedGruParams(
            input_layer=self.grouped_linear(input_size, hidden, groups),
            gru=self.gru(hidden, hidden, layers),
            output_layer=(self.grouped_linear(hidden, output_size, groups)
                          if output_size is not None else None))


def erb_band_widths(fft_size: int, bands: int, sample_rate: int = 48000) -> list[int]:
    """Widths (in bins) of `bands` contiguous bands covering fft_size / 2 + 1 bins, equally
    spaced on the ERB scale, each at least one bin wide."""
    bins = fft_size // 2 + 1
    if not 1 <= bands <= bins:
        raise ValueError(f"{bands} bands do not fit {bins} bins")
    freqs = np.arange(bins) * sample_rate / fft_size
    erb = 9.265 * np.log1p(freqs / (24.7 * 9.265))
    edges = np.linspace(0.0, erb[-1], bands + 1)
    ideal = np.interp(edges, erb, np.arange(bins, dtype=float))
    bounds = [0]
    for e in range(1, bands):
        b = max(bounds[-1] + 1, int(round(ideal[e])))
        bounds.append(min(b, bins - (bands - e)))
    bounds.append(bins)
    return [bounds[i + 1] - bounds[i] for i in range(bands)]


def erb_matrices(fft_size: int, bands: int, sample_rate: int = 48000) -> tuple[np.ndarray, np.ndarray]:
    """(filterbank [bins, bands], inverse [bands, bins]): the filterbank averages the bins of a
    band, the inverse spreads a band's gain over its bins (every bin column sums to one)."""
    widths = erb_band_widths(fft_size, bands, sample_rate)
    bins = sum(widths)
    fb = np.zeros((bins, bands), np.float32)
    inv = np.zeros((bands, bins), np.float32)
    start = 0
    for e, w in enumerate(widths):
        fb[start:start + w, e] = 1.0 / w
        inv[e, start:start + w] = 1.0
        start += w
    return fb, inv


# --- DeepFilterNet family -----------------------------------------------------------------------


def _dfn_encoder(w: Weights, *, erb_bands, df_bins, conv_channels, input_kernel, conv_kernel,
                 separable, hidden_size, encoder_layers, linear_groups) -> DfnEncoderParams:
    c = conv_channels
    emb = (erb_bands * c) // 4
    cna = lambda i, o, k: w.conv_norm_act(i, o, k, separable=separable)  # noqa: E731
    return DfnEncoderParams(
        band_conv0=cna(1, c, input_kernel),
        band_conv1=cna(c, c, conv_kernel),
        band_conv2=cna(c, c, conv_kernel),
        band_conv3=cna(c, c, conv_kernel),
        spectrum_conv0=cna(2, c, input_kernel),
        spectrum_conv1=cna(c, c, conv_kernel),
        spectrum_projection=w.grouped_linear((df_bins * c) // 2, emb, linear_groups),
        embedding_gru=w.squeezed_gru(2 * emb, hidden_size, encoder_layers, linear_groups, None))


def _vad_decoder(w: Weights, head: SpeechHeadConfig, feature_size: int) -> VadDecoderParams:
    if head.kernel[0] != 1:
        raise ValueError("the speech head runs on one frame without time padding: kernel time must be 1")
    cna = lambda i, o: w.conv_norm_act(i, o, head.kernel, separable=False)  # noqa: E731
    return VadDecoderParams(
        first_block=cna(1, head.channels),
        frequency_projection=w.linear(feature_size, 1),
        channel_projection=w.linear(head.channels, 1),
        blocks=[cna(head.channels, head.channels) for _ in range(min(head.blocks, 4))])


def _check_dfn(*, erb_bands, df_bins, df_order, df_lookahead, feature_lookahead, input_kernel,
               conv_channels, hidden_size, linear_groups, fft_size, df_decoder=True) -> None:
    """Refuses settings whose weights cannot agree with the network's tensor shapes."""
    c, g = conv_channels, linear_groups
    problems = []
    if erb_bands % 4:
        problems.append("erb_bands must be a multiple of 4 (two stride-2 stages and back)")
    if df_bins % 2:
        problems.append("df_bins must be even (one stride-2 stage)")
    if not (df_lookahead < df_order and feature_lookahead <= df_lookahead
            and input_kernel[0] <= feature_lookahead + df_order - df_lookahead):
        problems.append("window geometry needs A < O, L <= A and K <= L + O - A")
    if df_bins > fft_size // 2 + 1 or erb_bands > fft_size // 2 + 1:
        problems.append("more bands or deep-filter bins than spectrum bins")
    if not 1 <= g <= 8:
        problems.append("linear_groups must be 1 to 8")
    for name, n in (("(df_bins*C)/2", (df_bins * c) // 2), ("(erb_bands*C)/4", (erb_bands * c) // 4),
                    ("hidden_size", hidden_size),
                    ("df_bins*2*df_order", df_bins * 2 * df_order if df_decoder else 0)):
        if n % g:
            problems.append(f"{name} = {n} is not a multiple of linear_groups {g}")
    if problems:
        raise ValueError("; ".join(problems))


def deep_filter_net(*, seed: int = 0, fft_size: int = 960, hop_size: int = 480,
                    erb_bands: int = 32, df_bins: int = 96, df_order: int = 5,
                    df_lookahead: int = 2, feature_lookahead: int = 2,
                    input_kernel: tuple[int, int] = (3, 3), conv_kernel: tuple[int, int] = (1, 3),
                    conv_channels: int = 64, separable: bool = True,
                    upsample: UpsampleConv | int = UpsampleConv.SubPixel, hidden_size: int = 256,
                    encoder_layers: int = 1, erb_decoder_layers: int = 2, df_decoder_layers: int = 2,
                    linear_groups: int = 8, mask_activation: Activation | int | None = None,
                    filter_activation: Activation | int | None = None,
                    vad: SpeechHeadConfig | None = None,
                    speaker_fusion: SpeakerFusionConfig | None = None,
                    bias: bool = True, erb_sample_rate: int = 48000,
                    mask_bias_shift: float = 1.0) -> DeepFilterNet:
    """A DeepFilterNet record (defaults: "DFN-48k"). `bias` gives every convolution and linear
    layer a bias; `erb_sample_rate` only shapes the ERB bands; `mask_bias_shift` is added to the
    mask convolution's normalisation shift (1 keeps most gains above the 1e-4 floor, 0 lets a
    Linear mask fall below it about half the time). The speech head is written when
    `vad` is set, the FiLM weights when `speaker_fusion` is set (its `feature_size` must equal
    `hidden_size`, the width it conditions)."""
    _check_dfn(erb_bands=erb_bands, df_bins=df_bins, df_order=df_order, df_lookahead=df_lookahead,
               feature_lookahead=feature_lookahead, input_kernel=input_kernel,
               conv_channels=conv_channels, hidden_size=hidden_size, linear_groups=linear_groups,
               fft_size=fft_size)
    if speaker_fusion is not None and speaker_fusion.feature_size != hidden_size:
        raise ValueError("speaker_fusion.feature_size must equal hidden_size")
    w = Weights(seed, bias)
    c, o = conv_channels, df_order
    sep = separable
    fb, inv = erb_matrices(fft_size, erb_bands, erb_sample_rate)
    encoder = _dfn_encoder(w, erb_bands=erb_bands, df_bins=df_bins, conv_channels=c,
                           input_kernel=input_kernel, conv_kernel=conv_kernel, separable=sep,
                           hidden_size=hidden_size, encoder_layers=encoder_layers,
                           linear_groups=linear_groups)

    def upsample_block() -> Conv2dNormActParams:
        kt, kf = conv_kernel
        if sep:  # depthwise C -> C (plain when C = 1), pointwise C -> 2C
            return Conv2dNormActParams(conv=w.conv(c, kt * kf), pointwise=w.conv(2 * c, c),
                                       norm=w.batch_norm(2 * c))
        return Conv2dNormActParams(conv=w.conv(2 * c, c * kt * kf), norm=w.batch_norm(2 * c))

    one = (1, 1)
    erb_decoder = ErbDecoderParams(
        gru=w.squeezed_gru(hidden_size, hidden_size, erb_decoder_layers, linear_groups,
                           (erb_bands * c) // 4),
        pathway_conv3=w.conv_norm_act(c, c, one, separable=sep),
        middle_conv=w.conv_norm_act(c, c, conv_kernel, separable=sep),
        pathway_conv2=w.conv_norm_act(c, c, one, separable=sep),
        upsample_block2=upsample_block(),
        pathway_conv1=w.conv_norm_act(c, c, one, separable=sep),
        upsample_block1=upsample_block(),
        pathway_conv0=w.conv_norm_act(c, c, one, separable=sep),
        mask_conv=w.conv_norm_act(c, 1, conv_kernel, separable=sep))
    # Centre the mask's pre-activation near 1 so that most gains of a random network stay
    # above the 1e-4 floor whatever the mask activation (the floor alone would hide the decoder).
    mask_norm = erb_decoder.mask_conv.norm
    mask_norm.bias = (mask_norm.bias + mask_bias_shift).astype(np.float32)
    df_decoder = DfDecoderParams(
        gru=w.squeezed_gru(hidden_size, hidden_size, df_decoder_layers, linear_groups, None),
        pathway_conv=w.conv_norm_act(c, 2 * o, one, separable=sep),
        output_layer=w.grouped_linear(hidden_size, df_bins * 2 * o, linear_groups))
    vad_decoder = _vad_decoder(w, vad, hidden_size) if vad is not None else None
    film = None
    if speaker_fusion is not None:
        hidden = speaker_fusion.hidden_size or speaker_fusion.embedding_size
        film = FilmFusionParams(first=w.linear(speaker_fusion.embedding_size, hidden),
                                second=w.linear(hidden, 2 * speaker_fusion.feature_size, gain=0.5))
    config = DeepFilterNetConfig(
        fft_size=fft_size, hop_size=hop_size, erb_bands=erb_bands, df_bins=df_bins,
        df_order=df_order, df_lookahead=df_lookahead, feature_lookahead=feature_lookahead,
        input_kernel=tuple(input_kernel), conv_kernel=tuple(conv_kernel), conv_channels=c,
        separable=sep, upsample=upsample, hidden_size=hidden_size, encoder_layers=encoder_layers,
        erb_decoder_layers=erb_decoder_layers, df_decoder_layers=df_decoder_layers,
        linear_groups=linear_groups, mask_activation=mask_activation,
        filter_activation=filter_activation, vad=vad, speaker_fusion=speaker_fusion)
    params = DeepFilterNetParams(erb_filterbank=fb, encoder=encoder, erb_decoder=erb_decoder,
                                 df_decoder=df_decoder, vad_decoder=vad_decoder, film=film,
                                 erb_inverse=inv)
    return DeepFilterNet(config=config, params=params)


DEFAULT_SPEECH_HEAD = SpeechHeadConfig(spare_size=0, channels=16, kernel=(1, 3), blocks=0,
                                       lookahead=0)


def dfn_vad(*, seed: int = 0, fft_size: int = 960, hop_size: int = 480, erb_bands: int = 32,
            df_bins: int = 96, df_order: int = 5, df_lookahead: int = 2,
            feature_lookahead: int = 2, input_kernel: tuple[int, int] = (3, 3),
            conv_kernel: tuple[int, int] = (1, 3), conv_channels: int = 64,
            separable: bool = True, hidden_size: int = 256, encoder_layers: int = 1,
            linear_groups: int = 8, vad: SpeechHeadConfig = DEFAULT_SPEECH_HEAD,
            bias: bool = True, erb_sample_rate: int = 48000) -> DfnVad:
    """A DfnVad record (defaults: the "DFN-48k" encoder with a 16-channel speech head)."""
    _check_dfn(erb_bands=erb_bands, df_bins=df_bins, df_order=df_order, df_lookahead=df_lookahead,
               feature_lookahead=feature_lookahead, input_kernel=input_kernel,
               conv_channels=conv_channels, hidden_size=hidden_size, linear_groups=linear_groups,
               fft_size=fft_size, df_decoder=False)
    w = Weights(seed, bias)
    fb, _ = erb_matrices(fft_size, erb_bands, erb_sample_rate)
    encoder = _dfn_encoder(w, erb_bands=erb_bands, df_bins=df_bins, conv_channels=conv_channels,
                           input_kernel=input_kernel, conv_kernel=conv_kernel, separable=separable,
                           hidden_size=hidden_size, encoder_layers=encoder_layers,
                           linear_groups=linear_groups)
    return DfnVad(fft_size=fft_size, hop_size=hop_size, erb_bands=erb_bands, df_bins=df_bins,
                  df_order=df_order, df_lookahead=df_lookahead,
                  feature_lookahead=feature_lookahead, input_kernel=tuple(input_kernel),
                  conv_kernel=tuple(conv_kernel), conv_channels=conv_channels,
                  separable=separable, hidden_size=hidden_size, encoder_layers=encoder_layers,
                  linear_groups=linear_groups, vad=vad, erb_filterbank=fb, encoder=encoder,
                  vad_decoder=_vad_decoder(w, vad, hidden_size))


# --- FastEnhancer -------------------------------------------------------------------------------


def fast_enhancer(*, seed: int = 0, fft_size: int = 512, channels: int = 40,
                  input_kernel: int = 8, freq_stride: int = 4, decoder_kernel: int = 3,
                  decoder_layers: int = 2, encoder_kernel: int = 3, lookahead: int = 1,
                  encoder_layers: int = 2, lookahead_layers: int = 1, filter_order: int = 3,
                  rnn_former_blocks: int = 3, rnn_width: int = 44, subbands: int = 16,
                  freq_hidden: int = 32, activation: Activation | int = Activation.SiLU,
                  bias: bool = True) -> FastEnhancer:
    """A FastEnhancer record (defaults: "FE-16k", about 100k parameters). Encoder, RNN-former
    and decoder slots are written for the blocks in use (at most 8 each)."""
    f = fft_size // 2
    if freq_stride < 1 or f % freq_stride:
        raise ValueError("fft_size / 2 must be a positive multiple of freq_stride")
    if not (encoder_layers <= 8 and decoder_layers <= min(8, encoder_layers)):
        raise ValueError("at most 8 encoder layers and no more decoder layers than encoder layers")
    if lookahead >= filter_order:
        raise ValueError("lookahead must be below filter_order (the encoder window is in the history)")
    w = Weights(seed, bias)
    c, fs = channels, f // freq_stride
    cna = lambda i, o, kt, kf: w.conv_norm_act(i, o, (kt, kf), separable=False)  # noqa: E731
    encoder = FastEnhancerEncoderParams(
        input_block=cna(2, c, 1, input_kernel),
        blocks=[cna(c, c, lookahead + 1 if k <= lookahead_layers else 1, encoder_kernel)
                for k in range(1, encoder_layers + 1)])
    r, d = rnn_width, subbands
    blocks = [RnnFormerBlockParams(gru=w.gru(r, r, 1), gru_out=w.linear(r, r, gain=0.5),
                                   mlp_in=w.linear(d, freq_hidden),
                                   mlp_out=w.linear(freq_hidden, d, gain=0.5),
                                   output=w.linear(r, r, gain=0.5))
              for _ in range(min(rnn_former_blocks, 8))]
    rnn_former = RnnFormerParams(freq_in=w.linear(fs, d), freq_out=w.linear(d, fs),
                                 channel_in=cna(c, r, 1, 1), channel_out=cna(r, c, 1, 1),
                                 blocks=blocks)
    decoder = FastEnhancerDecoderParams(
        merge_conv=cna(2 * c, c, 1, 1),
        upsample_conv=Conv2dNormActParams(
            conv=w.conv(2 * filter_order * freq_stride, c * input_kernel)),
        layers=[DecoderLayerParams(merge_conv=cna(2 * c, c, 1, 1), conv=cna(c, c, 1, decoder_kernel))
                for _ in range(decoder_layers)])
    return FastEnhancer(fft_size=fft_size, channels=c, input_kernel=input_kernel,
                        freq_stride=freq_stride, decoder_kernel=decoder_kernel,
                        decoder_layers=decoder_layers, encoder_kernel=encoder_kernel,
                        lookahead=lookahead, encoder_layers=encoder_layers,
                        lookahead_layers=lookahead_layers, filter_order=filter_order,
                        rnn_former_blocks=rnn_former_blocks, rnn_width=r, subbands=d,
                        freq_hidden=freq_hidden, activation=activation, encoder=encoder,
                        rnn_former=rnn_former, decoder=decoder)


# --- sizes, models ------------------------------------------------------------------------------


def parameter_count(record: Any) -> int:
    """Number of weight values in a record tree."""
    if isinstance(record, np.ndarray):
        return int(record.size)
    if dataclasses.is_dataclass(record):
        return sum(parameter_count(getattr(record, f.name)) for f in dataclasses.fields(record))
    if isinstance(record, (list, tuple)):
        return sum(parameter_count(x) for x in record)
    return 0


def history_frames(network) -> int:
    """Frames of the runner's spectrum history: `df_order` for the DeepFilterNet family,
    `filter_order` for FastEnhancer."""
    if isinstance(network, DeepFilterNet):
        return network.config.df_order
    if isinstance(network, DfnVad):
        return network.df_order
    if isinstance(network, FastEnhancer):
        return network.filter_order
    raise TypeError(type(network).__name__)


def _align64(n: int) -> int:
    return (n + 63) // 64 * 64


def _largest_tensor(network) -> int:
    """An upper bound, in elements, of the largest tensor one forward pass creates: window
    copies and features, and for every convolution its padded input, its column matrix and
    its output, each taken with the block's own channels and kernel on a padded extent."""
    def conv(cin, cout, t_in, t_out, width, kt, kf):
        w = width + kf  # padded width bounds the input and the output positions
        return [cin * (t_in + kt) * w, cin * kt * kf * t_out * w, cout * t_out * w]

    sizes = []
    if isinstance(network, FastEnhancer):
        n = network
        f, k, c, t = n.fft_size // 2 + 1, n.filter_order, n.channels, n.lookahead + 1
        fs = f // max(n.freq_stride, 1) + 1
        r, d, h = n.rnn_width, n.subbands, n.freq_hidden
        sizes += [2 * f * k, 2 * t * f, 2 * f]
        sizes += conv(2, c, t, t, f, 1, n.input_kernel)
        sizes += conv(c, c, t, t, fs, t, n.encoder_kernel)
        sizes += conv(2 * c, c, 1, 1, fs, 1, 1)
        sizes += conv(c, c, 1, 1, fs, 1, n.decoder_kernel)
        sizes += conv(c, 2 * k * n.freq_stride, 1, 1, fs, 1, n.input_kernel)
        sizes += conv(max(c, r), max(c, r), 1, 1, max(d, fs), 1, 1)
        sizes += [3 * d * r, c * max(d, fs), d * max(r, h), 2 * 2 * k * f, 2 * k * f]
        return max(sizes)
    if isinstance(network, DeepFilterNet):
        cfg, head = network.config, network.config.vad
    else:
        cfg, head = network, network.vad
    f = cfg.fft_size // 2 + 1
    e, dbins, o, c, h = cfg.erb_bands, cfg.df_bins, cfg.df_order, cfg.conv_channels, cfg.hidden_size
    (ik_t, ik_f), (kt, kf) = cfg.input_kernel, cfg.conv_kernel
    width = max(e, dbins)
    t_in = max(ik_t, kt)
    sizes += [2 * f * o, 2 * f * ik_t, ik_t * f, 2 * ik_t * dbins, 2 * f, 3 * f]
    sizes += conv(2, c, t_in, 1, width, ik_t, ik_f)
    big = max(2 * c, 2 * o)
    sizes += conv(big, big, t_in, 1, width, kt, kf)
    sizes += [3 * h, 2 * e * c, dbins * c, 2 * dbins * o * 2, e * f]
    if head is not None:
        ch = max(head.channels, 1)
        sizes += conv(ch, ch, head.kernel[0], 1, h, head.kernel[0], head.kernel[1])
    if isinstance(network, DeepFilterNet) and cfg.speaker_fusion is not None:
        sf = cfg.speaker_fusion
        sizes += [sf.embedding_size, sf.hidden_size or sf.embedding_size, 2 * sf.feature_size]
    return max(sizes)


def memory_upper_bound(network) -> MemoryRequirements:
    """Working-memory sizes that are upper bounds, not measured peaks: the state region holds
    every GRU state with a block of slack each; the stack region holds 64 slots (its slot
    limit) of the largest tensor; the heap region 64 blocks of it."""
    states = []
    if isinstance(network, DeepFilterNet):
        cfg = network.config
        states = [cfg.encoder_layers * cfg.hidden_size, cfg.erb_decoder_layers * cfg.hidden_size,
                  cfg.df_decoder_layers * cfg.hidden_size]
    elif isinstance(network, DfnVad):
        states = [network.encoder_layers * network.hidden_size]
    elif isinstance(network, FastEnhancer):
        states = [network.subbands * network.rnn_width] * min(network.rnn_former_blocks, 8)
    state = sum(_align64(4 * n) + 64 for n in states)
    block = _align64(4 * _largest_tensor(network)) + 64
    return MemoryRequirements(state_bytes=state, stack_bytes=64 * block, heap_bytes=64 * block)


def model_for(network, *, id: str = "model", sample_rate: int = 48000,
              hop_size: int | None = None, window_size: int | None = None,
              lookahead: int | None = None, tse: bool = False, voiceprint_id: int = 0,
              vad_config: VadConfig | None = None, memory: MemoryRequirements | None = None,
              **enhancement_fields) -> Model:
    """A model file around an enhancement network, with the metadata kind it pairs with:
    `Enhancement` (DeepFilterNet, FastEnhancer), `TseEnhancement` (DeepFilterNet with `tse`),
    `Vad` (DfnVad). The STFT takes the network's fft size and hop (FastEnhancer: half the fft
    unless `hop_size` is given); `lookahead` defaults to the network's own (DeepFilterNet and
    DfnVad: `df_lookahead`; FastEnhancer: `lookahead`). Memory sizes default to
    `memory_upper_bound`, which are upper bounds rather than measured arena peaks."""
    if isinstance(network, DeepFilterNet):
        fft, hop, own = network.config.fft_size, network.config.hop_size, network.config.df_lookahead
    elif isinstance(network, DfnVad):
        fft, hop, own = network.fft_size, network.hop_size, network.df_lookahead
    elif isinstance(network, FastEnhancer):
        fft, hop, own = network.fft_size, network.fft_size // 2, network.lookahead
    else:
        raise TypeError(type(network).__name__)
    stft = StftConfig(sample_rate=sample_rate, fft_size=fft, window_size=window_size or fft,
                      hop_size=hop_size or hop)
    look = own if lookahead is None else lookahead
    if isinstance(network, DfnVad):
        metadata = Vad(stft=stft, lookahead=look, vad_config=vad_config or VadConfig())
    elif tse:
        if not isinstance(network, DeepFilterNet):
            raise TypeError("target-speaker metadata pairs with DeepFilterNet only")
        metadata = TseEnhancement(stft=stft, lookahead=look, voiceprint_id=voiceprint_id,
                                  vad_config=vad_config, **enhancement_fields)
    else:
        metadata = Enhancement(stft=stft, lookahead=look, vad_config=vad_config,
                               **enhancement_fields)
    return Model(id=id, memory=memory or memory_upper_bound(network), network=network,
                 metadata=metadata)


# --- named configurations -----------------------------------------------------------------------

SH = SpeechHeadConfig

# Reference sizes of the benchmarks.
REFERENCE = {
    "DFN-48k": (deep_filter_net, {}),
    "DFN-VAD-48k": (dfn_vad, {}),
    "FE-16k": (fast_enhancer, {}),
}
REFERENCE_SAMPLE_RATE = {"DFN-48k": 48000, "DFN-VAD-48k": 48000, "FE-16k": 16000}

# Small configurations for the tests: odd sizes (not multiples of 4, 8 or 16 wherever the
# network allows), every algorithm path of the convolution blocks, each allowed activation.
TINY: dict[str, tuple[Any, dict]] = {
    "dfn_vad_tiny": (dfn_vad, dict(
        seed=11, fft_size=32, hop_size=16, erb_bands=12, df_bins=6, df_order=3, df_lookahead=1,
        feature_lookahead=1, input_kernel=(2, 3), conv_kernel=(2, 3), conv_channels=5,
        separable=True, hidden_size=9, encoder_layers=2, linear_groups=3,
        vad=SH(spare_size=7, channels=3, kernel=(1, 3), blocks=1, lookahead=0))),
    "dfn_vad_tiny_blocks6": (dfn_vad, dict(
        seed=12, fft_size=30, hop_size=10, erb_bands=8, df_bins=4, df_order=2, df_lookahead=0,
        feature_lookahead=0, input_kernel=(1, 3), conv_kernel=(1, 3), conv_channels=6,
        separable=False, hidden_size=7, encoder_layers=1, linear_groups=1,
        vad=SH(spare_size=0, channels=5, kernel=(1, 2), blocks=6, lookahead=1))),
    "dfn_tiny": (deep_filter_net, dict(
        seed=21, fft_size=32, hop_size=16, erb_bands=12, df_bins=6, df_order=3, df_lookahead=1,
        feature_lookahead=1, input_kernel=(2, 3), conv_kernel=(1, 3), conv_channels=5,
        separable=False, hidden_size=9, encoder_layers=1, erb_decoder_layers=1,
        df_decoder_layers=1, linear_groups=3)),
    "dfn_tiny_separable_vad": (deep_filter_net, dict(
        seed=22, fft_size=32, hop_size=8, erb_bands=12, df_bins=6, df_order=3, df_lookahead=1,
        feature_lookahead=0, input_kernel=(2, 3), conv_kernel=(2, 3), conv_channels=6,
        separable=True, hidden_size=10, encoder_layers=2, erb_decoder_layers=2,
        df_decoder_layers=2, linear_groups=2, mask_activation=Activation.ReLU,
        filter_activation=Activation.Linear,
        vad=SH(spare_size=3, channels=3, kernel=(1, 3), blocks=2, lookahead=0))),
    "dfn_tiny_grouped_film": (deep_filter_net, dict(
        seed=23, fft_size=34, hop_size=17, erb_bands=12, df_bins=6, df_order=4, df_lookahead=2,
        feature_lookahead=1, input_kernel=(3, 3), conv_kernel=(1, 3), conv_channels=6,
        separable=True, hidden_size=9, encoder_layers=1, erb_decoder_layers=1,
        df_decoder_layers=2, linear_groups=3, mask_activation=Activation.GELU,
        filter_activation=Activation.Tanh,
        speaker_fusion=SpeakerFusionConfig(feature_size=9, embedding_size=7, hidden_size=5))),
    "dfn_tiny_film_default_hidden": (deep_filter_net, dict(
        seed=24, fft_size=32, hop_size=16, erb_bands=8, df_bins=4, df_order=2, df_lookahead=1,
        feature_lookahead=1, input_kernel=(2, 3), conv_kernel=(1, 3), conv_channels=3,
        separable=False, hidden_size=6, encoder_layers=1, erb_decoder_layers=1,
        df_decoder_layers=1, linear_groups=2, mask_activation=Activation.SiLU,
        speaker_fusion=SpeakerFusionConfig(feature_size=6, embedding_size=5),
        vad=SH(spare_size=0, channels=2, kernel=(1, 1), blocks=0, lookahead=0))),
    "dfn_tiny_no_lookahead": (deep_filter_net, dict(
        seed=25, fft_size=32, hop_size=16, erb_bands=12, df_bins=10, df_order=2, df_lookahead=0,
        feature_lookahead=0, input_kernel=(1, 3), conv_kernel=(3, 2), conv_channels=5,
        separable=True, hidden_size=5, encoder_layers=1, erb_decoder_layers=2,
        df_decoder_layers=1, linear_groups=5, mask_activation=Activation.Tanh, bias=False)),
    "dfn_tiny_groups8": (deep_filter_net, dict(
        seed=26, fft_size=40, hop_size=20, erb_bands=8, df_bins=4, df_order=2, df_lookahead=1,
        feature_lookahead=0, input_kernel=(1, 3), conv_kernel=(2, 3), conv_channels=4,
        separable=True, hidden_size=8, encoder_layers=1, erb_decoder_layers=1,
        df_decoder_layers=1, linear_groups=8, mask_activation=Activation.Linear,
        mask_bias_shift=0.0)),
    "fe_tiny": (fast_enhancer, dict(
        seed=31, fft_size=24, channels=5, input_kernel=4, freq_stride=2, decoder_kernel=3,
        decoder_layers=2, encoder_kernel=3, lookahead=1, encoder_layers=2, lookahead_layers=1,
        filter_order=3, rnn_former_blocks=2, rnn_width=6, subbands=5, freq_hidden=7,
        activation=Activation.ReLU)),
    "fe_tiny_no_lookahead": (fast_enhancer, dict(
        seed=32, fft_size=24, channels=3, input_kernel=3, freq_stride=3, decoder_kernel=2,
        decoder_layers=1, encoder_kernel=3, lookahead=0, encoder_layers=1, lookahead_layers=0,
        filter_order=2, rnn_former_blocks=1, rnn_width=5, subbands=3, freq_hidden=4,
        activation=Activation.GELU)),
    "fe_tiny_partial_decoder": (fast_enhancer, dict(
        seed=33, fft_size=20, channels=4, input_kernel=2, freq_stride=1, decoder_kernel=4,
        decoder_layers=1, encoder_kernel=2, lookahead=2, encoder_layers=3, lookahead_layers=5,
        filter_order=4, rnn_former_blocks=0, rnn_width=3, subbands=6, freq_hidden=5,
        activation=Activation.Tanh)),
    "fe_tiny_deep": (fast_enhancer, dict(
        seed=34, fft_size=36, channels=6, input_kernel=5, freq_stride=2, decoder_kernel=3,
        decoder_layers=3, encoder_kernel=5, lookahead=1, encoder_layers=3, lookahead_layers=2,
        filter_order=2, rnn_former_blocks=3, rnn_width=7, subbands=9, freq_hidden=3,
        activation=Activation.SiLU, bias=False)),
    "fe_tiny_sigmoid": (fast_enhancer, dict(
        seed=35, fft_size=18, channels=3, input_kernel=3, freq_stride=1, decoder_kernel=1,
        decoder_layers=1, encoder_kernel=1, lookahead=0, encoder_layers=1, lookahead_layers=0,
        filter_order=1, rnn_former_blocks=1, rnn_width=4, subbands=9, freq_hidden=2,
        activation=Activation.Sigmoid)),
    "fe_tiny_linear": (fast_enhancer, dict(
        seed=36, fft_size=22, channels=2, input_kernel=3, freq_stride=11, decoder_kernel=3,
        decoder_layers=1, encoder_kernel=3, lookahead=1, encoder_layers=1, lookahead_layers=1,
        filter_order=2, rnn_former_blocks=1, rnn_width=3, subbands=2, freq_hidden=3,
        activation=Activation.Linear)),
}


def build(name: str, **overrides):
    """The network of a named configuration (`TINY` or `REFERENCE`), fields overridable."""
    factory, kwargs = {**REFERENCE, **TINY}[name]
    return factory(**{**kwargs, **overrides})


NETWORK_FACTORIES = {
    "deep_filter_net": deep_filter_net,
    "dfn_vad": dfn_vad,
    "fast_enhancer": fast_enhancer,
}

__all__ = [
    "Weights", "conv_structure", "erb_band_widths", "erb_matrices", "deep_filter_net", "dfn_vad",
    "fast_enhancer", "parameter_count", "history_frames", "memory_upper_bound", "model_for",
    "REFERENCE", "REFERENCE_SAMPLE_RATE", "TINY", "build", "DEFAULT_SPEECH_HEAD",
]
