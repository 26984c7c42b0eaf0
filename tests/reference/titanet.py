"""NumPy reference of the TitaNet speaker network, its feature front end and the enrollment
runner that drives them.

- `compute_features(net, buffer, bins, t)`: the front end in single precision, operation by
  operation (power as the squared magnitude, filterbank product, log10(x + 2^-24) * ln 10 and
  the per-band normalisation with sums in index order). Only the filterbank product is formed in
  double precision and then rounded, because its summation order belongs to the GEMM routine.
  The normalisation of a band that is (nearly) constant over time divides rounding noise by
  1e-5, so an exact single-precision front end is the only useful oracle there.
- `forward(net, features)`: encoder, attentive statistics pooling, pooled norm and output
  convolution at the working precision (float64 by default) -> [1, E, 1].
- `enrollment_process(net, bins, spectra)`: the runner: frame-major complex values to the
  bin-major buffer, the front end, the network and the L2 normalisation in double precision.

The block structure is the one the network fixes (kernels 3, 7, 11, 15, 1; repeats 1, 3, 3, 3,
1; residual branches on blocks 1 to 3, squeeze-and-excitation everywhere); channel widths are
taken from the weights, so small records run too.
"""

from __future__ import annotations

import numpy as np

from analysis_layers import (
    ReferenceError, W, attentive_stats_pool, batch_norm, conv1d, linear, params, relu, sigmoid,
)

KERNELS = (3, 7, 11, 15, 1)
REPEATS = (1, 3, 3, 3, 1)
RESIDUAL = (False, True, True, True, False)
JASPER_EPS = 0.001
POOL_EPS = 1e-5
LOG_FLOOR = np.float32(2.0 ** -24)
LN10 = np.float32(2.3025851)
SD_FLOOR = np.float32(1e-5)


def _tree(net):
    return params(net)


# --- feature front end ------------------------------------------------------------------------


def spectrum_buffer(spectra: np.ndarray, bins: int):
    """The runner's buffer (bins*T real parts, then bins*T imaginary parts, row b holding the T
    frames of bin b) from frame-major complex values [n, 2]; trailing values past the last whole
    frame are ignored. Returns (buffer, T)."""
    s = np.asarray(spectra, dtype=np.float32).reshape(-1, 2)
    t = s.shape[0] // bins
    s = s[: t * bins].reshape(t, bins, 2)
    return np.concatenate([s[:, :, 0].T.reshape(-1), s[:, :, 1].T.reshape(-1)]), t


def power(buffer: np.ndarray, bins: int, t: int) -> np.ndarray:
    """P [bins, T] = m * m with m = sqrt(re * re + im * im), in single precision."""
    buf = np.asarray(buffer, dtype=np.float32)
    re = buf[: bins * t].reshape(bins, t)
    im = buf[bins * t: 2 * bins * t].reshape(bins, t)
    mag = np.sqrt(re * re + im * im)
    return mag * mag


def log_mel(fb: np.ndarray, p: np.ndarray) -> np.ndarray:
    """log10(fb P + 2^-24) * 2.3025851 in single precision; the product is rounded from double
    (its summation order is the GEMM routine's) and the logarithm is the correctly rounded one
    (the platform's log10f may differ from it by one unit in the last place)."""
    x = (fb.astype(np.float64) @ p.astype(np.float64)).astype(np.float32)
    return (np.log10((x + LOG_FLOOR).astype(np.float64)).astype(np.float32) * LN10).astype(
        np.float32)


def normalise_bands(x: np.ndarray) -> np.ndarray:
    """Each row over time, in single precision with sums in index order: (x - mean) / (sd +
    1e-5) with the sample deviation for T >= 2; (x - x / 1) / 1e-5 for T = 1."""
    x = np.asarray(x, dtype=np.float32)
    m, t = x.shape
    if t >= 2:
        total = np.zeros(m, np.float32)
        for k in range(t):
            total = total + x[:, k]
        mean = total / np.float32(t)
        sq = np.zeros(m, np.float32)
        for k in range(t):
            d = x[:, k] - mean
            sq = sq + d * d
        var = sq / np.float32(t - 1)
        sd = np.sqrt(var) + SD_FLOOR
        return ((x - mean[:, None]) / sd[:, None]).astype(np.float32)
    if t == 1:
        return ((x - (x + np.float32(0)) / np.float32(1)) / SD_FLOOR).astype(np.float32)
    return np.empty((m, 0), np.float32)


def compute_features(net, buffer: np.ndarray, bins: int, t: int) -> np.ndarray:
    """[1, M, T] float32 features from the buffer."""
    p = _tree(net)
    fb = np.asarray(p["mel_filterbank"], dtype=np.float32)
    if fb.ndim != 3:
        raise ReferenceError("filterbank rank is not 3")
    fb = fb[0]
    if fb.shape[1] != bins:
        raise ReferenceError("filterbank width differs from the bin count")
    return normalise_bands(log_mel(fb, power(buffer, bins, t)))[None]


# --- network ----------------------------------------------------------------------------------


def squeeze_excite(x: np.ndarray, p: dict) -> np.ndarray:
    """Mean over time, se_conv1 ([C, C/8]) -> ReLU -> se_conv2 ([C/8, C]) -> sigmoid, one gate
    per channel."""
    s = np.sum(x, axis=2) / x.dtype.type(x.shape[2])
    g = sigmoid(linear(relu(linear(s[:, None, :], p["se_conv1"])), p["se_conv2"]))
    return x * g[:, 0, :, None]


def jasper_block(x: np.ndarray, p: dict, i: int) -> np.ndarray:
    """ReLU(SE(repeats) + BN(conv1x1(input))) with ReLU between repeats; no residual branch on
    blocks 0 and 4 whatever the record holds."""
    k = KERNELS[i]
    pad = (k - 1) // 2
    repeats = list(p["repeats"]) + [None] * (3 - len(p["repeats"]))
    residual_input = x if RESIDUAL[i] else None
    if RESIDUAL[i] and p.get("residual") is None:
        raise ReferenceError("JasperBlock residual params should exist")
    for r in range(REPEATS[i]):
        rp = repeats[r]
        if rp is None:
            raise ReferenceError("Params should exist")
        if r > 0:
            x = relu(x)
        c = x.shape[1]
        dw = W(rp["depthwise"]["weight"], x.dtype)
        if dw.shape[-1] != k:
            raise ReferenceError(f"depthwise kernel of block {i} is not {k}")
        x = conv1d(x, rp["depthwise"], k, pad, groups=c)
        x = conv1d(x, rp["pointwise"], 1, 0)
        x = batch_norm(x, rp["norm"], JASPER_EPS)
    x = squeeze_excite(x, p)
    if residual_input is not None:
        r = batch_norm(conv1d(residual_input, p["residual"]["conv"], 1, 0),
                       p["residual"]["norm"], JASPER_EPS)
        x = x + r
    return relu(x)


def encoder(x: np.ndarray, p: dict) -> np.ndarray:
    blocks = list(p["encoder"]["blocks"]) + [None] * (5 - len(p["encoder"]["blocks"]))
    for i in range(5):
        if blocks[i] is None:
            raise ReferenceError("Params should exist")
    for i in range(5):
        x = jasper_block(x, blocks[i], i)
    return x


def forward(net, features: np.ndarray, dt=np.float64) -> np.ndarray:
    """[1, M, T] -> [1, E, 1]."""
    p = _tree(net)
    x = np.asarray(features, dtype=dt)
    if x.shape[2] == 0:
        raise ReferenceError("no frame")
    x = encoder(x, p)
    x = attentive_stats_pool(x, p)
    x = batch_norm(x, p["pooled_norm"], POOL_EPS)
    return conv1d(x, p["output_conv"], 1, 0)


def l2_normalise(e: np.ndarray) -> np.ndarray:
    """The runner's normalisation: unchanged when the squared sum is 0 or not finite."""
    v = np.asarray(e, dtype=np.float64).reshape(-1)
    s = float(np.sum(v * v))
    norm = np.sqrt(s)
    if v.size == 0 or s == 0 or not np.isfinite(norm):
        return v.copy()
    return v / norm


def enrollment_process(net, bins: int, spectra: np.ndarray, dt=np.float64):
    """(normalised embedding [1, E], raw embedding [1, E, 1], features [1, M, T])."""
    buf, t = spectrum_buffer(spectra, bins)
    feats = compute_features(net, buf, bins, t)
    e = forward(net, feats, dt)
    return l2_normalise(e)[None], e, feats
