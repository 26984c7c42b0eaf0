"""NumPy references of the layers the analysis and speaker networks are built from.

Written from the layer definitions, not from the C++ code: each function computes what the
layer computes, in the order of operations the layer defines where the order matters, with
plain NumPy. `dt` is the working precision: float64 (the oracle) by default; float32 runs of the
same code estimate how far a single-precision implementation may drift from it.

Parameters are plain dicts (see `params`): a network record built by `zelwriter` and the dict
the writer's `validator` decodes from a file both normalise to the same tree, so a reference run
on a decoded file checks the writer's round trip as well.
"""

from __future__ import annotations

import dataclasses
import math

import numpy as np

F32 = np.float32
LN_EPS = 1e-5  # layer norm of the attention pooling
BN2D_EPS = 1e-5


class ReferenceError(Exception):
    """A record the network refuses to build or run (the network stops with `message`)."""


# --- parameter trees --------------------------------------------------------------------------


def _is_decoded_tensor(v) -> bool:
    return isinstance(v, dict) and {"values", "rank", "shape", "strides"} <= set(v)


def _decoded_array(v) -> np.ndarray:
    rank = v["rank"]
    shape = tuple(v["shape"][4 - rank:])
    strides = tuple(4 * s for s in v["strides"][4 - rank:])
    values = np.asarray(v["values"], dtype="<f4")
    if 0 in shape:
        return np.zeros(shape, np.float32)
    return np.array(np.lib.stride_tricks.as_strided(values, shape=shape, strides=strides))


def params(obj):
    """A record (zelwriter dataclass) or a decoded record (validator dict) as a tree of dicts,
    lists, ints, floats and float32 arrays of the tensors' shapes."""
    if obj is None or isinstance(obj, (bool, int, float, str)):
        return obj
    if isinstance(obj, np.ndarray):
        return np.asarray(obj, dtype=np.float32)
    if _is_decoded_tensor(obj):
        return _decoded_array(obj)
    if hasattr(obj, "array") and hasattr(obj, "align"):  # a TensorRef with an array
        return np.asarray(obj.array, dtype=np.float32)
    if dataclasses.is_dataclass(obj):
        return {f.name: params(getattr(obj, f.name)) for f in dataclasses.fields(obj)
                if f.name != "kind"}
    if isinstance(obj, dict):
        return {k: params(v) for k, v in obj.items()}
    if isinstance(obj, (list, tuple)):
        return [params(v) for v in obj]
    return obj


def W(a, dt):
    return np.asarray(a, dtype=dt)


def c32(value, dt):
    """A single-precision constant of the layers, at the working precision."""
    return dt(np.float32(value))


# --- activations ------------------------------------------------------------------------------

_erf = np.vectorize(math.erf, otypes=[np.float64])


def activation(x: np.ndarray, kind: int) -> np.ndarray:
    dt = x.dtype.type
    kind = int(kind)
    if kind == 0:  # ReLU: x if x > 0 else 0 (NaN and -0 give +0)
        return np.where(x > 0, x, dt(0))
    if kind == 1:  # LeakyReLU
        return np.where(x > 0, x, c32(0.01, dt) * x)
    if kind == 2:  # GELU, error-function form
        return (dt(0.5) * x) * (_erf(c32(0.70710677, dt) * x).astype(dt) + dt(1))
    if kind in (3, 4):
        with np.errstate(over="ignore"):  # exp(-x) = inf gives the limit 0
            s = dt(1) / (np.exp(-x) + dt(1))
        return s if kind == 3 else s * x
    if kind == 5:  # the quotient of exponentials; its limit where they overflow
        return np.tanh(x)
    if kind == 6:
        return x
    raise ValueError(f"activation {kind}")


def relu(x):
    return activation(x, 0)


def leaky_relu(x):
    return activation(x, 1)


def sigmoid(x):
    return activation(x, 3)


# --- linear, convolutions, normalisations, pooling ---------------------------------------------


def linear(x: np.ndarray, p: dict) -> np.ndarray:
    """y = x W + b over the last dimension; W is [in_features, out_features]."""
    dt = x.dtype.type
    w = W(p["weight"], dt)
    w = w.reshape(w.shape[-2], w.shape[-1]) if w.ndim > 2 else w
    y = x @ w
    if p.get("bias") is not None:
        y = y + W(p["bias"], dt).reshape(-1)[: w.shape[1]]
    return y


def conv2d(x: np.ndarray, p: dict, kernel, padding) -> np.ndarray:
    """Stride 1, dilation 1, groups 1 convolution of [N, C, H, W] with the kernel matrix
    [O, C*kh*kw] (input channel, kernel row, kernel column; last fastest)."""
    dt = x.dtype.type
    kh, kw = kernel
    ph, pw = padding
    n, c, h, w_ = x.shape
    hout, wout = h + 2 * ph - kh + 1, w_ + 2 * pw - kw + 1
    if hout < 1 or wout < 1:
        raise ReferenceError("kernel larger than the padded input")
    wm = W(p["weight"], dt)
    if wm.ndim != 2 or wm.shape[1] != c * kh * kw:
        raise ReferenceError(f"kernel matrix {wm.shape} does not fit {c} channels of {kernel}")
    xp = np.pad(x, ((0, 0), (0, 0), (ph, ph), (pw, pw)))
    cols = np.empty((n, c, kh, kw, hout, wout), dt)
    for ky in range(kh):
        for kx in range(kw):
            cols[:, :, ky, kx] = xp[:, :, ky:ky + hout, kx:kx + wout]
    y = np.einsum("ok,nkp->nop", wm, cols.reshape(n, c * kh * kw, hout * wout))
    if p.get("bias") is not None:
        y = y + W(p["bias"], dt).reshape(-1)[:, None]
    return y.reshape(n, -1, hout, wout)


def batch_norm(x: np.ndarray, p: dict, eps: float, channel_axis: int = 1) -> np.ndarray:
    """Inference batch norm: scale = (1 / sqrt(var + eps)) * gamma, shift = beta - mean * scale,
    y = x * scale + shift (the same value as shift + x * scale)."""
    dt = x.dtype.type
    scale = (dt(1) / np.sqrt(W(p["running_var"], dt).reshape(-1) + c32(eps, dt))) \
        * W(p["weight"], dt).reshape(-1)
    shift = W(p["bias"], dt).reshape(-1) - W(p["running_mean"], dt).reshape(-1) * scale
    shape = [1] * x.ndim
    shape[channel_axis] = -1
    c = x.shape[channel_axis]
    return x * scale[:c].reshape(shape) + shift[:c].reshape(shape)


def _nanmax(window: np.ndarray, axes) -> np.ndarray:
    """Maximum where a NaN wins once met (the pooling layers' rule)."""
    return np.max(window, axis=axes)


def max_pool_2x2(x: np.ndarray) -> np.ndarray:
    """Kernel (2, 2), stride (2, 2), no padding, floor: [N, C, H//2, W//2]."""
    n, c, h, w = x.shape
    ho, wo = h // 2, w // 2
    v = x[:, :, : 2 * ho, : 2 * wo].reshape(n, c, ho, 2, wo, 2)
    return _nanmax(v, (3, 5))


def adaptive_windows(size: int, out: int):
    """Input ranges of the `out` windows over `size` positions: floor(i*size/out) up to
    ceil((i+1)*size/out); neighbours overlap when out does not divide size."""
    return [(i * size // out, -(-((i + 1) * size) // out)) for i in range(out)]


def adaptive_max_pool(x: np.ndarray, out_size) -> np.ndarray:
    oh, ow = out_size
    n, c, h, w = x.shape
    y = np.empty((n, c, oh, ow), x.dtype)
    if oh and ow and (h == 0 or w == 0):
        raise ReferenceError("adaptive pooling of an empty input")
    for i, (r0, r1) in enumerate(adaptive_windows(h, oh)):
        for j, (q0, q1) in enumerate(adaptive_windows(w, ow)):
            y[:, :, i, j] = _nanmax(x[:, :, r0:r1, q0:q1], (2, 3))
    return y


def layer_norm(x: np.ndarray, p: dict, eps: float = LN_EPS) -> np.ndarray:
    """Over the last dimension: population variance, y = ((x - mean) * s) * w + b."""
    dt = x.dtype.type
    d = x.shape[-1]
    if d == 0:
        raise ReferenceError("chunk size must be non-zero")
    r = dt(1) / dt(d)
    mean = np.sum(x, axis=-1, keepdims=True) * r
    var = np.sum((x - mean) ** 2, axis=-1, keepdims=True) * r
    s = dt(1) / np.sqrt(var + c32(eps, dt))
    y = (x - mean) * s
    if p.get("weight") is not None:
        y = y * W(p["weight"], dt).reshape(-1)
    if p.get("bias") is not None:
        y = y + W(p["bias"], dt).reshape(-1)
    return y


def softmax_last(a: np.ndarray) -> np.ndarray:
    """Softmax over the last axis: the maximum ignores NaN values (all-NaN rows keep NaN),
    exp(a - m), division by the sum. Rows of no element stay empty."""
    if a.shape[-1] == 0:
        return a
    with np.errstate(invalid="ignore"):
        nan_row = np.all(np.isnan(a), axis=-1, keepdims=True)
        m = np.where(nan_row, np.nan, np.nanmax(np.where(np.isnan(a), -np.inf, a), axis=-1,
                                                keepdims=True))
        e = np.exp(a - m)
        return e / np.sum(e, axis=-1, keepdims=True)


# --- attention pooling head -------------------------------------------------------------------


def head_layers(head: dict) -> int:
    """Hidden layers a head uses: the number of present sizes, taken from the front; a gap
    before them makes the network stop ("Expected layer config")."""
    sizes = list(head["hidden_sizes"]) + [None] * (3 - len(head["hidden_sizes"]))
    n = sum(s is not None for s in sizes)
    for i in range(n):
        if sizes[i] is None:
            raise ReferenceError("Expected layer config")
    return n


def attention_pool(x: np.ndarray, p: dict, head: dict) -> np.ndarray:
    """[B, T, D] -> [B, out_dim]: layer norm, scores / temperature, softmax over T, weighted
    sum, hidden layers with the hidden activation, output layer with the output activation."""
    dt = x.dtype.type
    n = head_layers(head)
    hidden = list(p["hidden"]) + [None] * (3 - len(p["hidden"]))
    for i in range(n):
        if hidden[i] is None:
            raise ReferenceError("Expected params")
    y = layer_norm(x, p["norm"])
    a = linear(y, p["attention"])[..., 0]
    a = a / c32(head["temperature"], dt)
    w = softmax_last(a)
    pooled = np.einsum("bt,btd->bd", w, y) if x.shape[1] else np.zeros(
        (x.shape[0], x.shape[2]), dt)
    for i in range(n):
        pooled = activation(linear(pooled, hidden[i]), head["hidden_activation"])
    return activation(linear(pooled, p["output"]), head["output_activation"])


# --- gated recurrent unit ---------------------------------------------------------------------

_EXP_C = [np.float32(v) for v in (1.442695, -0.693359375, 0.00021219444, 0.00019875691,
                                  0.0013981999, 0.008333452, 0.041665796, 0.16666666, 0.5)]


def gru_exp(x: np.ndarray) -> np.ndarray:
    """The GRU's exponential approximation: clamp to [-87, 88] (NaN gives -87), split off
    t = round-half-even(x * log2 e), Cody-Waite reduction, degree-5 polynomial, scale by 2^t."""
    dt = x.dtype.type
    c = [dt(v) for v in _EXP_C]
    x = np.where(np.isnan(x), dt(-87.0), np.minimum(np.maximum(x, dt(-87.0)), dt(88.0)))
    t = np.rint(x * c[0])
    u = x + t * c[1]
    u = u + t * c[2]
    p = ((((c[3] * u + c[4]) * u + c[5]) * u + c[6]) * u + c[7]) * u + c[8]
    y = u * u * p + u + dt(1)
    return np.ldexp(y, t.astype(np.int32)).astype(dt)


def gru_sigmoid(a):
    dt = a.dtype.type
    return dt(1) / (dt(1) + gru_exp(-a))


def gru_tanh(a):
    dt = a.dtype.type
    return dt(2) / (dt(1) + gru_exp(dt(-2) * a)) - dt(1)


def gru(x: np.ndarray, p: dict, num_layers: int, hidden: int, *, bias: bool = True,
        state: np.ndarray | None = None):
    """A stack of GRU layers over a time-major sequence [T, F] (batch 1). Returns the last
    layer's outputs [T, H] and the final state [num_layers, H]. A layer adds biases only when it
    has both b_ih and b_hh."""
    dt = x.dtype.type
    layers = list(p["layers"]) + [None] * (4 - len(p["layers"]))
    if num_layers > 4:
        raise ReferenceError("more than four GRU layers")
    for i in range(num_layers):
        lp = layers[i]
        if lp is None:
            raise ReferenceError("GruParams missing layer parameters")
        if bias and lp.get("b_ih") is None:
            raise ReferenceError(
                "GRU layer was configured with bias but no input-hidden bias was provided")
        if bias and lp.get("b_hh") is None:
            raise ReferenceError(
                "GRU layer was configured with bias but no hidden-hidden bias was provided")
    H = hidden
    state = np.zeros((num_layers, H), dt) if state is None else state.astype(dt).copy()
    seq = x
    for i in range(num_layers):
        lp = layers[i]
        w_ih, w_hh = W(lp["w_ih"], dt), W(lp["w_hh"], dt)
        has_bias = lp.get("b_ih") is not None and lp.get("b_hh") is not None
        b_ih = W(lp["b_ih"], dt).reshape(-1) if has_bias else np.zeros(3 * H, dt)
        b_hh = W(lp["b_hh"], dt).reshape(-1) if has_bias else np.zeros(3 * H, dt)
        h = state[i]
        out = np.empty((seq.shape[0], H), dt)
        for t in range(seq.shape[0]):
            gx = seq[t] @ w_ih
            gh = h @ w_hh
            a_r = (gx[:H] + b_ih[:H]) + (gh[:H] + b_hh[:H])
            a_z = (gx[H:2 * H] + b_ih[H:2 * H]) + (gh[H:2 * H] + b_hh[H:2 * H])
            r = gru_sigmoid(a_r)
            a_n = r * (gh[2 * H:] + b_hh[2 * H:]) + (gx[2 * H:] + b_ih[2 * H:])
            n = gru_tanh(a_n)
            z = gru_sigmoid(a_z)
            h = (h - n) * z + n
            out[t] = h
        state[i] = h
        seq = out
    return seq, state


# --- one-dimensional layers -------------------------------------------------------------------


def conv1d(x: np.ndarray, p: dict, kernel: int, padding: int, groups: int = 1) -> np.ndarray:
    """Stride 1, dilation 1 convolution of [N, C, T] with the kernel matrix [O, (C/groups)*K]
    (input channel within the group, then tap)."""
    dt = x.dtype.type
    n, c, t = x.shape
    lout = t + 2 * padding - kernel + 1
    if lout < 1:
        raise ReferenceError("sequence shorter than the kernel")
    wm = W(p["weight"], dt)
    wm = wm.reshape(wm.shape[-2], wm.shape[-1])
    o = wm.shape[0]
    cg, og = c // groups, o // groups
    xp = np.pad(x, ((0, 0), (0, 0), (padding, padding)))
    cols = np.empty((n, c, kernel, lout), dt)
    for k in range(kernel):
        cols[:, :, k] = xp[:, :, k:k + lout]
    if groups == 1:
        y = np.einsum("ok,nkl->nol", wm, cols.reshape(n, c * kernel, lout))
    else:
        g = cols.reshape(n, groups, cg * kernel, lout)
        wg = wm[: groups * og].reshape(groups, og, cg * kernel)
        y = np.einsum("gok,ngkl->ngol", wg, g).reshape(n, groups * og, lout)
    if p.get("bias") is not None:
        y = y + W(p["bias"], dt).reshape(-1)[:o, None]
    return y


def attentive_stats_pool(x: np.ndarray, p: dict, eps: float = 1e-10,
                         norm_eps: float = 1e-5) -> np.ndarray:
    """[N, C, T] -> [N, 2C, 1]: per channel, the attention-weighted mean and deviation.

    Plain mean and population deviation (variance floored at eps, NaN -> eps) join x as the
    attention input [N, 3C, T]; conv1 (k1) -> ReLU -> batch norm -> tanh -> conv2 (k1) gives
    scores [N, C, T]; softmax over T; mu = sum x a, sigma = sqrt(max(sum a (x - mu)^2, eps))."""
    dt = x.dtype.type
    n, c, t = x.shape
    fe = c32(eps, dt)

    def floor(v):
        with np.errstate(invalid="ignore"):
            return np.where(v > fe, v, fe)  # max(v, eps); a NaN counts as below

    if t == 0:
        mu = np.zeros((n, c), dt)
        sigma = np.sqrt(np.full((n, c), fe, dt))
        return np.concatenate([mu, sigma], axis=1)[..., None]
    tf = dt(t)
    mean = np.sum(x, axis=2) / tf
    var = np.sum((x - mean[..., None]) ** 2, axis=2) / tf
    sd = np.sqrt(floor(var))
    a_in = np.concatenate([x, np.repeat(mean[..., None], t, 2), np.repeat(sd[..., None], t, 2)],
                          axis=1)
    h = relu(conv1d(a_in, p["attention_conv1"], 1, 0))
    h = batch_norm(h, p["attention_norm"], norm_eps)
    h = np.tanh(h)
    s = conv1d(h, p["attention_conv2"], 1, 0)
    alpha = softmax_last(s)
    mu = np.sum(x * alpha, axis=2)
    d = x - mu[..., None]
    sigma = np.sqrt(floor(np.sum((alpha * d) * d, axis=2)))
    return np.concatenate([mu, sigma], axis=1)[..., None]
