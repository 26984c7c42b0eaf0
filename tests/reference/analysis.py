"""NumPy references of the analysis networks `ObservabilityUnet` and `SondrelCrnn` and of the
analyzer runner that drives them.

`unet_forward(net, x)` and `crnn_forward(net, x)` take a network record (see
`analysis_layers.params`) and the spectrogram x [1, 1, T, F] (time, then frequency) and return
(head 1, head 2), each [1, out_dim]. `analyzer_process(network_kind, net, bins, spectra)` does
what the runner does with a slice of complex values (magnitudes in single precision, then the
network) and returns the ten scores with both heads.
"""

from __future__ import annotations

import numpy as np

from analysis_layers import (
    BN2D_EPS, ReferenceError, adaptive_max_pool, attention_pool, batch_norm, conv2d, gru,
    leaky_relu, linear, max_pool_2x2, params, relu,
)

SONDREL_CRNN = 0
OBSERVABILITY_UNET = 5


def _tree(net):
    return params(net)


# --- ObservabilityUnet ------------------------------------------------------------------------


def unet_widths(k: int, stages: int) -> list[int]:
    widths = [k]
    for _ in range(stages):
        widths.append(min(8 * k, 2 * widths[-1]))
    return widths


def unet_block(x: np.ndarray, p: dict, kernel) -> np.ndarray:
    """conv1 -> norm1 -> LeakyReLU -> conv2 -> norm2 -> LeakyReLU."""
    pad = (kernel[0] // 2, kernel[1] // 2)
    x = leaky_relu(batch_norm(conv2d(x, p["conv1"], kernel, pad), p["norm1"], BN2D_EPS))
    return leaky_relu(batch_norm(conv2d(x, p["conv2"], kernel, pad), p["norm2"], BN2D_EPS))


def unet_forward(net, x: np.ndarray, dt=np.float64):
    p = _tree(net)
    x = np.asarray(x, dtype=dt)
    stages = int(p["num_stages"])
    if stages > 3:
        raise ReferenceError("num_stages above 3")
    kernel = tuple(p["kernel"])
    slots = list(p["stages"]) + [None] * (3 - len(p["stages"]))
    for i in range(stages):
        if slots[i] is None:
            raise ReferenceError("Expected encoder stage params")
    for i in range(stages):
        x = max_pool_2x2(unet_block(x, slots[i]["block"], kernel))
    y = unet_block(x, p["bottleneck"], kernel)  # [1, c_L, T', F']
    bins = int(p["fft_size"]) // 2 + 1
    if y.shape[3] != bins >> stages:
        raise ReferenceError("projection width does not match the pooled frequency width")
    z = linear(y, p["projection"])[..., 0]  # [1, c_L, T']
    u = np.transpose(z, (0, 2, 1))  # [1, T', c_L]
    return attention_pool(u, p["pool1"], p["head1"]), attention_pool(u, p["pool2"], p["head2"])


# --- SondrelCrnn ------------------------------------------------------------------------------


def segment_count(t: int, frames: int, hop: int) -> int:
    """N = 1 when T <= S, else ceil((T - S) / H) + 1."""
    if t <= frames:
        return 1
    if hop == 0:
        raise ReferenceError("attempt to divide by zero")
    return -(-(t - frames) // hop) + 1


def segments(x: np.ndarray, frames: int, hop: int) -> np.ndarray:
    """[N, 1, F, S] segments of the spectrogram [1, 1, T, F]: frequency as height, time as
    width, zero past the end."""
    t, f = x.shape[2], x.shape[3]
    n = segment_count(t, frames, hop)
    g = np.zeros((n, 1, f, frames), x.dtype)
    for s in range(n):
        start = s * hop
        stop = min(start + frames, t)
        if stop > start:
            g[s, 0, :, : stop - start] = x[0, 0, start:stop, :].T
    return g


def frame_encoder(g: np.ndarray, p: dict) -> np.ndarray:
    """One segment [1, 1, F, S] -> its embedding [E] (channel-major)."""
    enc = p["frame_encoder"]
    kh, kw = int(p["kernel_h"]), int(p["kernel_w"])
    pool3 = tuple(p["pool3_size"])

    def step(x, i, kernel, pad):
        return relu(batch_norm(conv2d(x, enc[f"conv{i}"], kernel, pad), enc[f"norm{i}"],
                               BN2D_EPS))

    same = (kh // 2, kw // 2)
    x = step(g, 1, (kh, kw), same)
    x = adaptive_max_pool(x, tuple(p["pool1_size"]))
    x = step(x, 2, (kh, kw), same)
    x = adaptive_max_pool(x, tuple(p["pool2_size"]))
    x = step(x, 3, (kh, kw), same)
    x = step(x, 4, (kh, kw), same)
    x = adaptive_max_pool(x, pool3)
    x = step(x, 5, (kh, kw), same)
    x = step(x, 6, (kh, pool3[1]), (kh // 2, 0))
    return x.reshape(-1)


def crnn_embeddings(net, x: np.ndarray, dt=np.float64) -> np.ndarray:
    p = _tree(net)
    x = np.asarray(x, dtype=dt)
    g = segments(x, int(p["segment_frames"]), int(p["segment_hop"]))
    e = int(p["conv_channels"]) * int(p["pool3_size"][0])
    emb = np.empty((g.shape[0], e), dt)
    for s in range(g.shape[0]):
        v = frame_encoder(g[s:s + 1], p)
        if v.size != e:
            raise ReferenceError("embedding width does not match conv_channels * pool3 height")
        emb[s] = v
    return emb


def crnn_forward(net, x: np.ndarray, dt=np.float64):
    p = _tree(net)
    emb = crnn_embeddings(p, x, dt)
    o, _ = gru(emb, p["gru"], int(p["gru_layers"]), int(p["gru_hidden"]), bias=True)
    o = o[None]  # [1, N, H]
    return attention_pool(o, p["pool1"], p["head1"]), attention_pool(o, p["pool2"], p["head2"])


# --- analyzer runner --------------------------------------------------------------------------


def magnitudes(spectra: np.ndarray, bins: int) -> np.ndarray:
    """The runner's spectrogram [T, bins]: sqrt(re^2 + im^2) in single precision over the whole
    frames of a slice of complex values ([n, 2] real/imaginary pairs, frame-major)."""
    s = np.asarray(spectra, dtype=np.float32).reshape(-1, 2)
    t = s.shape[0] // bins
    s = s[: t * bins]
    re, im = s[:, 0], s[:, 1]
    return np.sqrt(re * re + im * im).reshape(t, bins)


def network_forward(kind: int, net, x: np.ndarray, dt=np.float64):
    if kind == SONDREL_CRNN:
        return crnn_forward(net, x, dt)
    if kind == OBSERVABILITY_UNET:
        return unet_forward(net, x, dt)
    raise ReferenceError("not an analysis network")


def analyzer_process(kind: int, net, bins: int, spectra: np.ndarray, dt=np.float64):
    """(ten scores, head 1, head 2, magnitudes) for a slice of complex spectrum values."""
    mag = magnitudes(spectra, bins)
    h1, h2 = network_forward(kind, net, mag[None, None], dt)
    if h1.size < 3 or h2.size < 7:
        raise ReferenceError("a head is too narrow for the analysis output")
    out = np.concatenate([h1.reshape(-1)[:3], h2.reshape(-1)[:7]])
    return out, h1, h2, mag
