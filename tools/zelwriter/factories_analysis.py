"""Factories of the analysis networks (`ObservabilityUnet`, `SondrelCrnn`) and of the speaker
network `TitaNet`, with the models that pair them with their metadata kind.

Every factory returns a network record whose weights are float32 NumPy arrays drawn from
`np.random.default_rng(seed)` in a fixed order, with shapes consistent with the settings. Every
setting of the record is a keyword argument. Weight layouts are those the layers read:

- `Linear`: weight [in_features, out_features], bias [out_features];
- `Conv2d`: weight rank 2 [O, C*kh*kw] (input channel, kernel row, kernel column; last fastest);
- `Conv1d`: weight rank 2 [O, (C/groups)*K]; a depthwise weight is [C, K];
- the squeeze-and-excitation layers of TitaNet are linear layers stored in `Conv1dParams`:
  se_conv1 [C, C/8], se_conv2 [C/8, C];
- GRU: w_ih [K, 3H], w_hh [H, 3H] (gate columns r, z, n), biases [3H];
- TitaNet mel filterbank: rank 3 [1, M, bins].

Working-memory sizes: the models store upper bounds computed by `*_memory_bound`: every stack
slot and heap block one forward pass at the longest input takes (column matrices and padded
copies included), each counted with 64 bytes of alignment, summed as if nothing were ever
released. Both the stack and the heap get that sum, so neither arena can run out, whatever the
release order; the figures are generous, not exact. `arena_peaks.with_exact_memory` replaces
them by the peaks the engine really reaches.
"""

from __future__ import annotations

import numpy as np

from .container import Model
from .encoding import Activation
from .layers import (
    AttentionPoolParams, BatchNorm1dParams, BatchNorm2dParams, Conv1dParams, Conv2dParams,
    GruLayerParams, GruParams, LayerNormParams, LinearParams, SondrelCrnnHeadConfig,
    UnetBlockParams,
)
from .metadata import (
    Analysis, AnalysisPostprocessingConfig, Enrollment, MemoryRequirements, StftConfig,
)
from .networks import (
    ConvAsrEncoderParams, FrameEncoderParams, JasperBlockParams, JasperConvBlockParams,
    JasperResidualParams, ObservabilityUnet, SondrelCrnn, TitaNet, UnetEncoderStageParams,
)

# TitaNet's architecture as its constructor fixes it (one row per Jasper block).
TITANET_KERNELS = (3, 7, 11, 15, 1)
TITANET_REPEATS = (1, 3, 3, 3, 1)
TITANET_RESIDUAL = (False, True, True, True, False)
TITANET_FULL = dict(mel_bands=80, channels=1024, out_channels=3072, attention_channels=128,
                    embedding_size=192, se_reduction=8)


# --- weight helpers ---------------------------------------------------------------------------


def _f32(a) -> np.ndarray:
    return np.ascontiguousarray(np.asarray(a, dtype=np.float32))


def _normal(rng, shape, scale) -> np.ndarray:
    return _f32(rng.standard_normal(shape) * scale)


def linear_params(rng, in_features: int, out_features: int, *, bias: bool = True,
                  cls=LinearParams) -> LinearParams:
    """A fully connected layer [in, out] with a fan-in scaled weight."""
    w = _normal(rng, (in_features, out_features), 1.0 / np.sqrt(max(in_features, 1)))
    b = _normal(rng, (out_features,), 0.1) if bias else None
    return cls(weight=w, bias=b)


def conv_params(rng, out_channels: int, fan_in: int, *, bias: bool = True,
                cls=Conv2dParams):
    """A convolution kernel matrix [O, fan_in] (fan_in = (C/groups) * taps)."""
    w = _normal(rng, (out_channels, fan_in), np.sqrt(2.0 / max(fan_in, 1)))
    b = _normal(rng, (out_channels,), 0.1) if bias else None
    return cls(weight=w, bias=b)


def batch_norm_params(rng, channels: int, *, cls=BatchNorm2dParams):
    """Batch-norm statistics kept away from a zero variance, so that float32 and float64
    runs stay close."""
    return cls(weight=_f32(rng.uniform(0.5, 1.5, channels)),
               bias=_normal(rng, (channels,), 0.1),
               running_mean=_normal(rng, (channels,), 0.1),
               running_var=_f32(rng.uniform(0.5, 1.5, channels)))


def head_config(*, hidden_sizes=(), hidden_activation=Activation.GELU,
                output_activation=Activation.Sigmoid, temperature: float = 1.0,
                ) -> SondrelCrnnHeadConfig:
    """`SondrelCrnnHeadConfig`; `hidden_sizes` lists up to three slots (None = absent)."""
    return SondrelCrnnHeadConfig(hidden_sizes=list(hidden_sizes),
                                 hidden_activation=hidden_activation,
                                 output_activation=output_activation, temperature=temperature)


def attention_pool_params(rng, in_dim: int, head: SondrelCrnnHeadConfig, out_dim: int, *,
                          norm_weight: bool = True, norm_bias: bool = True,
                          bias: bool = True) -> AttentionPoolParams:
    """The weights of one head: hidden layers for the leading present `hidden_sizes` slots."""
    norm = LayerNormParams(
        weight=_f32(rng.uniform(0.5, 1.5, in_dim)) if norm_weight else None,
        bias=_normal(rng, (in_dim,), 0.1) if norm_bias else None)
    attention = linear_params(rng, in_dim, 1, bias=bias)
    hidden, width = [], in_dim
    for size in head.hidden_sizes:
        if size is None:
            break
        hidden.append(linear_params(rng, width, size, bias=bias))
        width = size
    output = linear_params(rng, width, out_dim, bias=bias)
    return AttentionPoolParams(norm=norm, attention=attention, hidden=hidden, output=output)


def _heads(rng, in_dim, head1, head2, head1_outputs, head2_outputs, head_options):
    pool1 = attention_pool_params(rng, in_dim, head1, head1_outputs, **head_options)
    pool2 = attention_pool_params(rng, in_dim, head2, head2_outputs, **head_options)
    return pool1, pool2


def _default_head1():
    return head_config(hidden_sizes=(4,), hidden_activation=Activation.GELU,
                       output_activation=Activation.Sigmoid, temperature=1.0)


def _default_head2():
    return head_config(hidden_sizes=(6, 5), hidden_activation=Activation.ReLU,
                       output_activation=Activation.Sigmoid, temperature=0.5)


# --- ObservabilityUnet ------------------------------------------------------------------------


def unet_widths(base_channels: int, num_stages: int) -> list[int]:
    """Channel widths c_0 .. c_L: c_0 = K, c_(i+1) = min(8K, 2 c_i)."""
    widths = [base_channels]
    for _ in range(num_stages):
        widths.append(min(8 * base_channels, 2 * widths[-1]))
    return widths


def unet_block_params(rng, in_channels: int, out_channels: int, kernel, *,
                      conv_bias: bool = True) -> UnetBlockParams:
    kh, kw = kernel
    return UnetBlockParams(
        conv1=conv_params(rng, out_channels, in_channels * kh * kw, bias=conv_bias),
        norm1=batch_norm_params(rng, out_channels),
        conv2=conv_params(rng, out_channels, out_channels * kh * kw, bias=conv_bias),
        norm2=batch_norm_params(rng, out_channels))


def observability_unet(*, seed: int = 0, fft_size: int = 30, spare_size: int = 0,
                       base_channels: int = 3, kernel=(3, 3), num_stages: int = 2,
                       head1_outputs: int = 3, head2_outputs: int = 7,
                       head1: SondrelCrnnHeadConfig | None = None,
                       head2: SondrelCrnnHeadConfig | None = None,
                       stage_count: int | None = None, conv_bias: bool = True,
                       projection_bias: bool = True, head_options: dict | None = None,
                       ) -> ObservabilityUnet:
    """`ObservabilityUnet` with F = fft_size/2 + 1 bins, K = base_channels, L = num_stages.

    Stage i maps c_(i-1) (1 for i = 0) to c_i, the bottleneck c_(L-1) (1 when L = 0) to c_L,
    the projection has F >> L inputs and one output, the heads take c_L features. A num_stages
    above 3 writes the record the network is built from in that case (three stages, widths as
    for three, the projection for F >> num_stages), which the network cannot run."""
    rng = np.random.default_rng(seed)
    head1 = head1 or _default_head1()
    head2 = head2 or _default_head2()
    used = min(num_stages, 3)
    widths = unet_widths(base_channels, used)
    stages, in_ch = [], 1
    for i in range(used):
        stages.append(UnetEncoderStageParams(
            block=unet_block_params(rng, in_ch, widths[i], kernel, conv_bias=conv_bias)))
        in_ch = widths[i]
    bottleneck = unet_block_params(rng, in_ch, widths[used], kernel, conv_bias=conv_bias)
    bins = fft_size // 2 + 1
    projection = linear_params(rng, bins >> num_stages, 1, bias=projection_bias)
    pool1, pool2 = _heads(rng, widths[used], head1, head2, head1_outputs, head2_outputs,
                          head_options or {})
    return ObservabilityUnet(
        fft_size=fft_size, spare_size=spare_size, base_channels=base_channels,
        kernel=tuple(kernel), num_stages=num_stages, head1_outputs=head1_outputs,
        head2_outputs=head2_outputs, head1=head1, head2=head2, stage_count=stage_count,
        stages=stages, bottleneck=bottleneck, projection=projection, pool1=pool1, pool2=pool2)


# --- SondrelCrnn ------------------------------------------------------------------------------


def sondrel_crnn(*, seed: int = 0, segment_frames: int = 8, segment_hop: int = 4,
                 conv1_channels: int = 3, conv2_channels: int = 5, conv_channels: int = 6,
                 kernel_h: int = 3, kernel_w: int = 3, pool1_size=(7, 5), pool2_size=(5, 3),
                 pool3_size=(3, 2), gru_layers: int = 2, gru_hidden: int = 5,
                 head1_outputs: int = 3, head2_outputs: int = 7,
                 head1: SondrelCrnnHeadConfig | None = None,
                 head2: SondrelCrnnHeadConfig | None = None, conv_bias: bool = True,
                 gru_num_layers_field: int | None = None, head_options: dict | None = None,
                 ) -> SondrelCrnn:
    """`SondrelCrnn`: six convolutions (conv6 spans the pool3 width), a GRU over the segment
    embeddings of E = conv_channels * pool3 height values, two heads of gru_hidden inputs."""
    rng = np.random.default_rng(seed)
    head1 = head1 or _default_head1()
    head2 = head2 or _default_head2()
    kh, kw = kernel_h, kernel_w
    chans = [(1, conv1_channels, kw), (conv1_channels, conv2_channels, kw),
             (conv2_channels, conv_channels, kw), (conv_channels, conv_channels, kw),
             (conv_channels, conv_channels, kw), (conv_channels, conv_channels, pool3_size[1])]
    enc = {}
    for i, (cin, cout, width) in enumerate(chans, start=1):
        enc[f"conv{i}"] = conv_params(rng, cout, cin * kh * width, bias=conv_bias)
        enc[f"norm{i}"] = batch_norm_params(rng, cout)
    embedding = conv_channels * pool3_size[0]
    layers, width = [], embedding
    for _ in range(gru_layers):
        layers.append(GruLayerParams(
            w_ih=_normal(rng, (width, 3 * gru_hidden), 1.0 / np.sqrt(width)),
            w_hh=_normal(rng, (gru_hidden, 3 * gru_hidden), 1.0 / np.sqrt(gru_hidden)),
            b_ih=_normal(rng, (3 * gru_hidden,), 0.1),
            b_hh=_normal(rng, (3 * gru_hidden,), 0.1)))
        width = gru_hidden
    pool1, pool2 = _heads(rng, gru_hidden, head1, head2, head1_outputs, head2_outputs,
                          head_options or {})
    return SondrelCrnn(
        segment_frames=segment_frames, segment_hop=segment_hop, conv1_channels=conv1_channels,
        conv2_channels=conv2_channels, conv_channels=conv_channels, kernel_h=kernel_h,
        kernel_w=kernel_w, pool1_size=tuple(pool1_size), pool2_size=tuple(pool2_size),
        pool3_size=tuple(pool3_size), gru_layers=gru_layers, gru_hidden=gru_hidden,
        head1_outputs=head1_outputs, head2_outputs=head2_outputs, head1=head1, head2=head2,
        frame_encoder=FrameEncoderParams(**enc),
        gru=GruParams(num_layers=gru_num_layers_field, layers=layers), pool1=pool1, pool2=pool2)


# --- TitaNet ----------------------------------------------------------------------------------


def mel_filterbank(rng, mel_bands: int, bins: int) -> np.ndarray:
    """A seeded non-negative filterbank [1, M, bins]: every band has positive weight on some
    bins, so no band is constant whatever the spectrum."""
    fb = rng.uniform(0.0, 1.0, (mel_bands, bins)) * (rng.uniform(size=(mel_bands, bins)) < 0.5)
    fb[np.arange(mel_bands), rng.integers(0, bins, mel_bands)] += 0.5
    return _f32(fb[None] / bins)


def titanet(*, seed: int = 0, bins: int = 17, mel_bands: int = 6, channels: int = 10,
            out_channels: int = 24, attention_channels: int = 5, embedding_size: int = 7,
            se_reduction: int = 8, conv_bias: bool = True, residual_everywhere: bool = False,
            ) -> TitaNet:
    """A `TitaNet` record with the fixed block structure (kernels 3, 7, 11, 15, 1; repeats
    1, 3, 3, 3, 1; residual on blocks 1 to 3) and the given widths. The network itself fixes
    the widths to M = 80, 1024, 3072, 128 and 192: only `titanet_full` builds a record it can
    run; the small widths serve the writer's tests, the reference and construction checks.
    `residual_everywhere` also stores residual weights for blocks 0 and 4 (which the network
    ignores)."""
    rng = np.random.default_rng(seed)
    fb = mel_filterbank(rng, mel_bands, bins)
    blocks = []
    for i in range(5):
        cin = mel_bands if i == 0 else channels
        cout = out_channels if i == 4 else channels
        k = TITANET_KERNELS[i]
        repeats, c = [], cin
        for _ in range(TITANET_REPEATS[i]):
            repeats.append(JasperConvBlockParams(
                depthwise=conv_params(rng, c, k, bias=conv_bias, cls=Conv1dParams),
                pointwise=conv_params(rng, cout, c, bias=conv_bias, cls=Conv1dParams),
                norm=batch_norm_params(rng, cout, cls=BatchNorm1dParams)))
            c = cout
        hidden = cout // se_reduction
        se1 = linear_params(rng, cout, hidden, bias=conv_bias, cls=Conv1dParams)
        se2 = linear_params(rng, hidden, cout, bias=conv_bias, cls=Conv1dParams)
        residual = None
        if TITANET_RESIDUAL[i] or residual_everywhere:
            residual = JasperResidualParams(
                conv=conv_params(rng, cout, cin, bias=conv_bias, cls=Conv1dParams),
                norm=batch_norm_params(rng, cout, cls=BatchNorm1dParams))
        blocks.append(JasperBlockParams(repeats=repeats, se_conv1=se1, se_conv2=se2,
                                        residual=residual))
    c = out_channels
    return TitaNet(
        mel_filterbank=fb, encoder=ConvAsrEncoderParams(blocks=blocks),
        attention_conv1=conv_params(rng, attention_channels, 3 * c, bias=conv_bias,
                                    cls=Conv1dParams),
        attention_norm=batch_norm_params(rng, attention_channels, cls=BatchNorm1dParams),
        attention_conv2=conv_params(rng, c, attention_channels, bias=conv_bias,
                                    cls=Conv1dParams),
        pooled_norm=batch_norm_params(rng, 2 * c, cls=BatchNorm1dParams),
        output_conv=conv_params(rng, embedding_size, 2 * c, bias=conv_bias, cls=Conv1dParams))


def titanet_full(*, seed: int = 0, bins: int = 257, conv_bias: bool = True) -> TitaNet:
    """TitaNet at the widths its constructor fixes (22.2M weights, 89 MB of data)."""
    return titanet(seed=seed, bins=bins, conv_bias=conv_bias, **TITANET_FULL)


# --- working-memory bounds --------------------------------------------------------------------


class _Bound:
    """Sum of every arena request (elements) with 64 bytes of alignment slack each."""

    def __init__(self) -> None:
        self.bytes = 0

    def take(self, elements: int) -> None:
        self.bytes += 4 * int(elements) + 64

    def conv2d(self, c, h, w, o, kh, kw, ph, pw) -> tuple[int, int]:
        hout, wout = h + 2 * ph - kh + 1, w + 2 * pw - kw + 1
        if ph or pw:
            self.take(c * (h + 2 * ph) * (w + 2 * pw))  # padded copy
        self.take(c * kh * kw * hout * wout)  # column matrix
        self.take(o * hout * wout)  # output
        return hout, wout

    def memory(self, state_bytes: int = 0) -> MemoryRequirements:
        total = self.bytes + 4096
        return MemoryRequirements(state_bytes=state_bytes, stack_bytes=total, heap_bytes=total)


def _head_bound(b: _Bound, t: int, d: int, head: SondrelCrnnHeadConfig, out_dim: int) -> None:
    b.take(t * d)  # dense copy of the input
    b.take(t * d)  # layer norm
    b.take(t)  # scores
    b.take(d)  # pooled vector
    for size in head.hidden_sizes:
        if size is None:
            break
        b.take(size)
    b.take(out_dim)


def observability_unet_memory_bound(net: ObservabilityUnet, max_frames: int,
                                    ) -> MemoryRequirements:
    """Upper bound of the U-Net's arena use for a spectrogram of up to `max_frames` frames."""
    b = _Bound()
    kh, kw = net.kernel
    h, w, c = max_frames, net.fft_size // 2 + 1, 1
    stages = min(net.num_stages, 3)
    widths = unet_widths(net.base_channels, stages)
    for i in range(stages + 1):
        for cin in (c, widths[i]):
            h, w = b.conv2d(cin, h, w, widths[i], kh, kw, kh // 2, kw // 2)
            b.take(widths[i] * h * w)  # batch norm
        c = widths[i]
        if i < stages:
            h, w = h // 2, w // 2
            b.take(c * h * w)  # max pool
    b.take(c * h)  # projection
    b.take(c * h)  # transposed copy
    for head, out in ((net.head1, net.head1_outputs), (net.head2, net.head2_outputs)):
        _head_bound(b, h, c, head, out)
    return b.memory()


def sondrel_crnn_memory_bound(net: SondrelCrnn, bins: int, max_frames: int,
                              ) -> MemoryRequirements:
    """Upper bound of the CRNN's arena use for up to `max_frames` frames of `bins` bins."""
    b = _Bound()
    s, hop = net.segment_frames, net.segment_hop
    n = 1 if max_frames <= s else -(-(max_frames - s) // max(hop, 1)) + 1
    e = net.conv_channels * net.pool3_size[0]
    kh, kw = net.kernel_h, net.kernel_w
    b.take(n * e)  # embeddings
    for _ in range(n):
        b.take(bins * s)  # segment
        h, w, c = bins, s, 1
        plan = [(net.conv1_channels, kw, net.pool1_size), (net.conv2_channels, kw, net.pool2_size),
                (net.conv_channels, kw, None), (net.conv_channels, kw, net.pool3_size),
                (net.conv_channels, kw, None), (net.conv_channels, net.pool3_size[1], None)]
        for i, (o, width, pool) in enumerate(plan):
            pw = 0 if i == 5 else width // 2
            h, w = b.conv2d(c, h, w, o, kh, width, kh // 2, pw)
            h, w = max(h, 0), max(w, 0)
            b.take(o * h * w)  # batch norm
            c = o
            if pool is not None:
                h, w = pool
                b.take(c * h * w)
    hidden, layers = net.gru_hidden, net.gru_layers
    b.take(n * e)  # time-major copy
    for _ in range(layers):
        b.take(n * hidden)  # output / inter-layer copy
        b.take(n * hidden)
        for _ in range(n):
            b.take(3 * hidden)
            b.take(3 * hidden)
    b.take(n * hidden)  # batch-first output
    for head, out in ((net.head1, net.head1_outputs), (net.head2, net.head2_outputs)):
        _head_bound(b, n, hidden, head, out)
    return b.memory(state_bytes=4 * layers * hidden + 64)


def titanet_memory_bound(net: TitaNet, bins: int, frames: int) -> MemoryRequirements:
    """Upper bound of TitaNet's arena use for up to `frames` frames."""
    b = _Bound()
    t = frames
    fb = np.asarray(net.mel_filterbank)
    m = fb.shape[1]
    b.take(bins * t)  # power
    b.take(m * t)  # filterbank product
    b.take(m * t)  # features
    c = m
    for blk in net.encoder.blocks:
        cout = np.asarray(blk.se_conv1.weight).shape[0]
        b.take(c * t)  # residual copy
        for rep in blk.repeats:
            k = np.asarray(rep.depthwise.weight).shape[1]
            b.take(c * t)  # depthwise output
            for _ in range(c):  # one group at a time
                b.take(k * t)
                b.take(t)
            b.take(c * t)  # pointwise column matrix
            b.take(cout * t)  # pointwise output
            b.take(cout * t)  # batch norm
            c = cout
        b.take(c)  # squeeze
        b.take(c)
        b.take(c)
        b.take(c * t)  # excitation
        if blk.residual is not None:
            b.take(blk.residual.conv.weight.shape[1] * t)
            b.take(c * t)
            b.take(c * t)
    a = np.asarray(net.attention_conv1.weight).shape[0]
    for _ in range(4):
        b.take(c)  # plain and weighted statistics
    b.take(3 * c * t)  # attention input
    b.take(3 * c * t)  # its column matrix
    b.take(a * t)
    b.take(a * t)
    b.take(a * t)  # attention conv2 column matrix
    b.take(c * t)  # scores
    b.take(2 * c)
    b.take(2 * c)  # pooled norm
    b.take(2 * c)  # output conv column matrix
    b.take(np.asarray(net.output_conv.weight).shape[0])
    return b.memory()


# --- models -----------------------------------------------------------------------------------


def _stft(fft_size: int, sample_rate: int, hop_size: int | None) -> StftConfig:
    return StftConfig(sample_rate=sample_rate, fft_size=fft_size, window_size=fft_size,
                      hop_size=hop_size if hop_size is not None else fft_size // 2)


def observability_unet_model(*, id: str = "observability-unet", sample_rate: int = 16000,
                             hop_size: int | None = None, max_frames: int = 40,
                             min_frames: int | None = None, weights=(0.5, 0.3, 0.2),
                             streaming=None, memory: MemoryRequirements | None = None,
                             **network) -> Model:
    """An `Analysis` model around `observability_unet(**network)`; the STFT has the network's
    fft_size. min_frames defaults to 2^L, the fewest frames the U-Net can pool."""
    net = observability_unet(**network)
    if min_frames is None:
        min_frames = 1 << min(net.num_stages, 3)
    return Model(
        id=id, memory=memory or observability_unet_memory_bound(net, max_frames), network=net,
        metadata=Analysis(stft=_stft(net.fft_size, sample_rate, hop_size), max_frames=max_frames,
                          min_frames=min_frames,
                          postprocessing=AnalysisPostprocessingConfig(weights=list(weights)),
                          streaming=streaming))


def sondrel_crnn_model(*, id: str = "sondrel-crnn", fft_size: int = 30, sample_rate: int = 16000,
                       hop_size: int | None = None, max_frames: int = 40, min_frames: int = 1,
                       weights=(0.5, 0.3, 0.2), streaming=None,
                       memory: MemoryRequirements | None = None, **network) -> Model:
    """An `Analysis` model around `sondrel_crnn(**network)` for spectra of fft_size/2 + 1 bins."""
    net = sondrel_crnn(**network)
    bins = fft_size // 2 + 1
    return Model(
        id=id, memory=memory or sondrel_crnn_memory_bound(net, bins, max_frames), network=net,
        metadata=Analysis(stft=_stft(fft_size, sample_rate, hop_size), max_frames=max_frames,
                          min_frames=min_frames,
                          postprocessing=AnalysisPostprocessingConfig(weights=list(weights)),
                          streaming=streaming))


def _titanet_model(net: TitaNet, *, id, sample_rate, hop_size, frames, enrollment_size_b,
                   enrollment_size_c, enrollment_size_d, memory) -> Model:
    bins = np.asarray(net.mel_filterbank).shape[2]
    return Model(
        id=id, memory=memory or titanet_memory_bound(net, bins, frames), network=net,
        metadata=Enrollment(stft=_stft(2 * (bins - 1), sample_rate, hop_size), frames=frames,
                            enrollment_size_b=enrollment_size_b,
                            enrollment_size_c=enrollment_size_c,
                            enrollment_size_d=enrollment_size_d))


def titanet_model(*, id: str = "titanet-small", sample_rate: int = 16000,
                  hop_size: int | None = None, frames: int = 16, enrollment_size_b: int = 0,
                  enrollment_size_c: int = 0, enrollment_size_d: int = 0,
                  memory: MemoryRequirements | None = None, **network) -> Model:
    """An `Enrollment` model around `titanet(**network)`: fft_size = 2 (bins - 1)."""
    return _titanet_model(titanet(**network), id=id, sample_rate=sample_rate, hop_size=hop_size,
                          frames=frames, enrollment_size_b=enrollment_size_b,
                          enrollment_size_c=enrollment_size_c,
                          enrollment_size_d=enrollment_size_d, memory=memory)


def titanet_full_model(*, id: str = "titanet", sample_rate: int = 16000,
                       hop_size: int | None = 160, frames: int = 32, enrollment_size_b: int = 0,
                       enrollment_size_c: int = 0, enrollment_size_d: int = 0,
                       memory: MemoryRequirements | None = None, **network) -> Model:
    """An `Enrollment` model around `titanet_full(**network)` (16 kHz, fft 512, 257 bins)."""
    return _titanet_model(titanet_full(**network), id=id, sample_rate=sample_rate,
                          hop_size=hop_size, frames=frames, enrollment_size_b=enrollment_size_b,
                          enrollment_size_c=enrollment_size_c,
                          enrollment_size_d=enrollment_size_d, memory=memory)


ANALYSIS_NETWORK_FACTORIES = {
    "observability_unet": observability_unet,
    "sondrel_crnn": sondrel_crnn,
    "titanet": titanet,
    "titanet_full": titanet_full,
}

ANALYSIS_MODELS = {
    "observability_unet": observability_unet_model,
    "sondrel_crnn": sondrel_crnn_model,
    "titanet": titanet_model,
    "titanet_full": titanet_full_model,
}

__all__ = [
    "ANALYSIS_MODELS", "ANALYSIS_NETWORK_FACTORIES", "TITANET_FULL", "TITANET_KERNELS",
    "TITANET_REPEATS", "TITANET_RESIDUAL", "attention_pool_params", "batch_norm_params",
    "conv_params", "head_config", "linear_params", "mel_filterbank", "observability_unet",
    "observability_unet_memory_bound", "observability_unet_model", "sondrel_crnn",
    "sondrel_crnn_memory_bound", "sondrel_crnn_model", "titanet", "titanet_full",
    "titanet_full_model", "titanet_memory_bound", "titanet_model", "unet_block_params",
    "unet_widths",
]
