"""NumPy reference of the layers and blocks the enhancement networks are built from.

Everything is plain array math on [batch, channels, time, frequency] arrays, in the dtype the
caller picks: float64 is the oracle, float32 estimates how far a single-precision
implementation may drift from it. The blocks are built from the writer's records
(`zelwriter` dataclasses holding NumPy weights) and their configuration, never from weight
shapes alone, so a record that disagrees with its configuration fails here too.

Arithmetic follows the layers' definitions: activations by their formulas, batch
normalisation as x * scale + shift with scale = gamma / sqrt(var + 1e-5), GRU gates on the
polynomial exponential (clamped to [-87, 88], round-half-even exponent) that the engine uses."""

from __future__ import annotations

import math
import struct

import numpy as np

RELU, LEAKY_RELU, GELU, SIGMOID, SILU, TANH, LINEAR = range(7)
BN_EPS = 1e-5


def f32_bits(bits: int) -> float:
    return struct.unpack("<f", struct.pack("<I", bits))[0]


def weight(a, dt) -> np.ndarray | None:
    """A weight as the engine sees it: float32 values, here widened to `dt`."""
    if a is None:
        return None
    return np.asarray(a, dtype=np.float32).astype(dt)


# --- activations ------------------------------------------------------------------------------

_erf = np.vectorize(math.erf, otypes=[np.float64])


def sigmoid(x):
    with np.errstate(over="ignore"):
        return 1.0 / (np.exp(-x) + 1.0)


def apply_activation(x, kind):
    """Activation by kind (None: none). LeakyReLU is refused by every block of these networks."""
    if kind is None or int(kind) == LINEAR:
        return x
    kind = int(kind)
    if kind == RELU:
        return np.where(x > 0, x, np.zeros_like(x))
    if kind == GELU:
        return ((0.5 * x) * (_erf(x.astype(np.float64) * 0.70710677) + 1.0)).astype(x.dtype)
    if kind == SIGMOID:
        return sigmoid(x).astype(x.dtype)
    if kind == SILU:
        return (sigmoid(x) * x).astype(x.dtype)
    if kind == TANH:
        return np.tanh(x)
    raise ValueError(f"activation {kind} is not supported here")


# --- GRU exponential ----------------------------------------------------------------------------

_LOG2E = f32_bits(0x3FB8AA3B)
_LN2_HI = f32_bits(0xBF318000)
_LN2_LO = f32_bits(0x395E8083)
_POLY = [f32_bits(b) for b in (0x39506967, 0x3AB743CE, 0x3C088908, 0x3D2AA9C1, 0x3E2AAAAA,
                               0x3F000000)]


def approx_exp(x):
    """The GRU gates' exponential: clamp to [-87, 88] (NaN -> -87), exponent t by
    round-half-even of x*log2(e), Cody-Waite reduction, degree-5 polynomial, times 2^t."""
    dt = x.dtype.type
    x = np.where(np.isnan(x), dt(-87.0), np.minimum(np.maximum(x, dt(-87.0)), dt(88.0)))
    t = np.round(x * dt(_LOG2E))  # numpy rounds halves to even
    u = x + t * dt(_LN2_HI)
    u = u + t * dt(_LN2_LO)
    p = dt(_POLY[0])
    for c in _POLY[1:]:
        p = p * u + dt(c)
    y = u * u * p + u + dt(1.0)
    return np.ldexp(y, t.astype(np.int32)).astype(x.dtype)


def gate_sigmoid(a):
    return 1.0 / (1.0 + approx_exp(-a))


def gate_tanh(a):
    return 2.0 / (1.0 + approx_exp(-2.0 * a)) - 1.0


# --- linear layers ------------------------------------------------------------------------------


class Linear:
    """y = x @ W + b over the last axis; W is [in, out]."""

    def __init__(self, params, dt) -> None:
        self.w = weight(params.weight, dt)
        if self.w.ndim != 2:
            raise ValueError("linear weight must be [in, out]")
        self.b = weight(params.bias, dt)

    def __call__(self, x):
        y = x @ self.w
        return y + self.b if self.b is not None else y


class GroupedLinear:
    """The last axis split into `groups` equal parts, each through its own linear layer."""

    def __init__(self, params, input_size: int, output_size: int, groups: int, dt) -> None:
        if not 1 <= groups <= 8:
            raise ValueError("grouped linear takes 1 to 8 groups")
        self.layers = []
        for g in range(groups):
            p = params.group_layers[g] if g < len(params.group_layers) else None
            if p is None:
                raise ValueError("Params should exist")
            self.layers.append(Linear(p, dt))
        self.gi, self.go, self.groups = input_size // groups, output_size // groups, groups
        for layer in self.layers:
            if layer.w.shape != (self.gi, self.go):
                raise ValueError(f"group weight {layer.w.shape} != {(self.gi, self.go)}")

    def __call__(self, x):
        parts = [layer(x[..., g * self.gi:(g + 1) * self.gi]) for g, layer in enumerate(self.layers)]
        return np.concatenate(parts, axis=-1)


# --- GRU ----------------------------------------------------------------------------------------


class Gru:
    """Stacked GRU over a time-major sequence [T, B, F]; the hidden state [layers, B, H]
    persists between calls (None until the first call, zeroed by `reset`)."""

    def __init__(self, params, input_size: int, hidden: int, layers: int, dt, bias: bool = True) -> None:
        self.h, self.dt = hidden, dt
        self.layers = []
        for i in range(layers):
            p = params.layers[i] if i < len(params.layers) else None
            if p is None:
                raise ValueError("GruParams missing layer parameters")
            if bias and (p.b_ih is None or p.b_hh is None):
                raise ValueError("GRU layer was configured with bias but no bias was provided")
            w_ih, w_hh = weight(p.w_ih, dt), weight(p.w_hh, dt)
            k = input_size if i == 0 else hidden
            if w_ih.shape != (k, 3 * hidden) or w_hh.shape != (hidden, 3 * hidden):
                raise ValueError("GRU weight shapes disagree with the configuration")
            both = p.b_ih is not None and p.b_hh is not None
            self.layers.append((w_ih, w_hh, weight(p.b_ih, dt) if both else None,
                                weight(p.b_hh, dt) if both else None))
        self.state = None

    def reset(self) -> None:
        if self.state is not None:
            self.state[...] = 0

    def cell(self, x, h, layer):
        w_ih, w_hh, b_ih, b_hh = layer
        H = self.h
        gx, gh = x @ w_ih, h @ w_hh
        if b_ih is not None:
            gx, gh = gx + b_ih, gh + b_hh
        r = gate_sigmoid(gx[:, :H] + gh[:, :H])
        z = gate_sigmoid(gx[:, H:2 * H] + gh[:, H:2 * H])
        n = gate_tanh(r * gh[:, 2 * H:] + gx[:, 2 * H:])
        return (h - n) * z + n

    def __call__(self, x):
        t_len, batch = x.shape[0], x.shape[1]
        if self.state is None:
            self.state = np.zeros((len(self.layers), batch, self.h), self.dt)
        seq = x
        for i, layer in enumerate(self.layers):
            out = np.empty((t_len, batch, self.h), self.dt)
            h = self.state[i]
            for t in range(t_len):
                h = self.cell(seq[t], h, layer)
                out[t] = h
            self.state[i] = h
            seq = out
        return seq


class SqueezedGru:
    """Grouped linear in (ReLU), GRU over [1, T, hidden] (batch first), optional grouped
    linear out (ReLU)."""

    def __init__(self, params, *, input_size, hidden_size, num_layers, groups, output_size,
                 linear_relu, dt) -> None:
        self.input_layer = GroupedLinear(params.input_layer, input_size, hidden_size, groups, dt)
        self.gru = Gru(params.gru, hidden_size, hidden_size, num_layers, dt)
        self.output_layer = None
        if output_size is not None:
            if params.output_layer is None:
                raise ValueError("SqueezedGru is configured with an output layer but no weights were provided")
            self.output_layer = GroupedLinear(params.output_layer, hidden_size, output_size, groups, dt)
        self.relu = linear_relu

    def reset(self) -> None:
        self.gru.reset()

    def __call__(self, x):  # x [1, T, input]
        y = self.input_layer(x)
        if self.relu:
            y = apply_activation(y, RELU)
        y = self.gru(np.swapaxes(y, 0, 1))  # time-major
        y = np.swapaxes(y, 0, 1)
        if self.output_layer is not None:
            y = self.output_layer(y)
            if self.relu:
                y = apply_activation(y, RELU)
        return y


# --- convolutions -------------------------------------------------------------------------------


def pad4(x, freq_left, freq_right, time_before, time_after):
    return np.pad(x, ((0, 0), (0, 0), (time_before, time_after), (freq_left, freq_right)))


def conv2d(x, w, bias, groups: int, kernel, freq_stride: int = 1, freq_dilation: int = 1):
    """Convolution of an already padded [B, C, T, F] input; w is [O, (C/groups)*kt*kf] with
    columns over input channel, kernel row, kernel column (last fastest); time stride and
    dilation 1. Output channel o reads the input channels of group o // (O / groups)."""
    b, c, t, f = x.shape
    kt, kf = kernel
    o = w.shape[0]
    cg, og = c // groups, o // groups
    if w.shape[1] != cg * kt * kf or c % groups or o % groups:
        raise ValueError(f"conv weight {w.shape} disagrees with C={c}, groups={groups}, kernel={kernel}")
    t_out = t - kt + 1
    f_out = (f - freq_dilation * (kf - 1) - 1) // freq_stride + 1
    if t_out < 1 or f_out < 1:
        raise ValueError("kernel larger than the padded input")
    # patches [B, C, kt, kf, T', F']
    patches = np.empty((b, c, kt, kf, t_out, f_out), x.dtype)
    for ky in range(kt):
        for kx in range(kf):
            start = kx * freq_dilation
            patches[:, :, ky, kx] = x[:, :, ky:ky + t_out,
                                      start:start + freq_stride * (f_out - 1) + 1:freq_stride]
    out = np.empty((b, o, t_out, f_out), x.dtype)
    wk = w.reshape(o, cg, kt, kf)
    for g in range(groups):
        out[:, g * og:(g + 1) * og] = np.einsum(
            "ocyx,bcyxtf->botf", wk[g * og:(g + 1) * og], patches[:, g * cg:(g + 1) * cg])
    if bias is not None:
        out = out + bias.reshape(1, o, 1, 1)
    return out


class BatchNorm:
    def __init__(self, params, channels: int, dt) -> None:
        gamma, beta = weight(params.weight, dt), weight(params.bias, dt)
        mean, var = weight(params.running_mean, dt), weight(params.running_var, dt)
        for a in (gamma, beta, mean, var):
            if a.shape != (channels,):
                raise ValueError("batch norm parameters must hold one value per channel")
        self.scale = (1.0 / np.sqrt(var + dt(BN_EPS))) * gamma
        self.shift = beta - mean * self.scale

    def __call__(self, x):
        return x * self.scale.reshape(1, -1, 1, 1) + self.shift.reshape(1, -1, 1, 1)


class Conv2dNormAct:
    """Optional padding, convolution, optional pointwise 1x1 convolution, optional batch norm,
    optional activation. Padding: frequency (kf - 1)*dilation split left = total // 2, right =
    the rest (with `freq_padding`); time kt - 1 - lookahead before and lookahead after (with
    `time_padding`). `separable` groups by gcd(in, out) and adds the pointwise step unless the
    kernel is 1x1; a gcd of 1 builds a plain convolution."""

    def __init__(self, params, *, in_channels, out_channels, kernel, dt, lookahead=0,
                 freq_stride=1, freq_dilation=1, activation=None, freq_padding=True,
                 time_padding=True, separable=False, norm=True) -> None:
        kt, kf = kernel
        total = (kf - 1) * freq_dilation if freq_padding else 0
        self.fl, self.fr = total // 2, total - total // 2
        self.tb, self.ta = (kt - 1 - lookahead, lookahead) if time_padding else (0, 0)
        if self.tb < 0:
            raise ValueError("lookahead beyond the kernel's time extent")
        self.groups, pointwise = 1, False
        if separable:
            g = math.gcd(in_channels, out_channels)
            if g != 1:
                self.groups, pointwise = g, tuple(kernel) != (1, 1)
        self.kernel, self.stride, self.dilation = (kt, kf), freq_stride, freq_dilation
        self.w, self.b = weight(params.conv.weight, dt), weight(params.conv.bias, dt)
        if self.w.shape != (out_channels, (in_channels // self.groups) * kt * kf):
            raise ValueError(f"conv weight {self.w.shape} disagrees with its block")
        self.pw = None
        if pointwise:
            if params.pointwise is None:
                raise ValueError("Conv2dNormAct is configured with a separable layer but no weights were provided")
            self.pw = (weight(params.pointwise.weight, dt), weight(params.pointwise.bias, dt))
        self.bn = None
        if norm:
            if params.norm is None:
                raise ValueError("Conv2dNormAct is configured with a norm layer but no weights were provided")
            self.bn = BatchNorm(params.norm, out_channels, dt)
        if activation is not None and int(activation) == LEAKY_RELU:
            raise ValueError("LeakyReLU activation is not supported in Conv2dNormAct")
        self.activation = activation

    def __call__(self, x):
        x = pad4(x, self.fl, self.fr, self.tb, self.ta)
        y = conv2d(x, self.w, self.b, self.groups, self.kernel, self.stride, self.dilation)
        if self.pw is not None:
            y = conv2d(y, self.pw[0], self.pw[1], 1, (1, 1))
        if self.bn is not None:
            y = self.bn(y)
        return apply_activation(y, self.activation)


def pixel_shuffle(y, out_channels: int, r: int):
    """[B, r*out_channels, T, F] -> [B, out_channels, T, F*r]:
    out[b, c, t, f*r + j] = y[b, j*out_channels + c, t, f]."""
    b, c2, t, f = y.shape
    if c2 != r * out_channels:
        raise ValueError("pixel shuffle channel count")
    return y.reshape(b, r, out_channels, t, f).transpose(0, 2, 3, 4, 1).reshape(b, out_channels, t, f * r)


class Conv2dNormActPixelShuffle:
    """Padding (always), convolution (own padding 0), optional pointwise, optional norm,
    activation (none, ReLU or SiLU), then the sub-pixel shuffle along frequency."""

    def __init__(self, *, pad, conv_w, conv_b, groups, kernel, pointwise, norm, upscale,
                 out_channels, activation) -> None:
        self.pad, self.w, self.b, self.groups, self.kernel = pad, conv_w, conv_b, groups, kernel
        self.pointwise, self.norm, self.r, self.out_channels = pointwise, norm, upscale, out_channels
        if activation is not None and int(activation) not in (RELU, SILU):
            raise ValueError("Unsupported activation")
        self.activation = activation

    def __call__(self, x):
        x = pad4(x, *self.pad)
        y = conv2d(x, self.w, self.b, self.groups, self.kernel)
        if self.pointwise is not None:
            y = conv2d(y, self.pointwise[0], self.pointwise[1], 1, (1, 1))
        if self.norm is not None:
            y = self.norm(y)
        y = apply_activation(y, self.activation)
        return pixel_shuffle(y, self.out_channels, self.r)


# --- spectrum blocks ----------------------------------------------------------------------------


def erb_features(spec, filterbank, log: bool = True):
    """spec [1, 2, F, T] -> [1, 1, T, E]: per frame the band energies of |X|^2, with `log`
    mapped to log10(x + 1e-10) * 10 / 40."""
    re, im = spec[0, 0], spec[0, 1]
    power = (re * re + im * im).T  # [T, F]
    out = power @ filterbank
    if log:
        out = (np.log10(out + out.dtype.type(1e-10)) * 10.0) / 40.0
    return out[None, None]


def complex_filter(spec, coefs):
    """Deep filter: spec and coefs [B, 2, F, N] -> [B, 2, F, 1], sum over k of the complex
    product coef[.., k] * spec[.., k] (tap k meets frame k)."""
    xr, xi = spec[:, 0], spec[:, 1]
    cr, ci = coefs[:, 0], coefs[:, 1]
    yr = (cr * xr - ci * xi).sum(axis=-1, keepdims=True)
    yi = (ci * xr + cr * xi).sum(axis=-1, keepdims=True)
    return np.stack([yr, yi], axis=1)
