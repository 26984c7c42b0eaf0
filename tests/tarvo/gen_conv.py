"""Reference fixtures for the convolution, batch-normalisation and pooling layers.

Each layer is written here from its definition, in float64 NumPy (no unfolding, no
matrix product), over one table of configurations. For case i of layer L the files
are L_iii_config.npy (int64, field order below), L_iii_input.npy, L_iii_weight.npy,
L_iii_bias.npy (empty when absent), L_iii_expected.npy and, for the convolutions,
L_iii_bound.npy: the same convolution of |input| and |weight| (plus |bias|), which
scales the rounding tolerance of the float32 result. L_count.npy holds the number
of cases. Inputs and weights are float32 values; the C++ tests feed them as they are.

Usage: gen_conv.py --out DIR
"""

import argparse
import os

import numpy as np

RNG = np.random.default_rng(20261217)

PLAIN, GROUPED, DEPTHWISE = 0, 1, 2


def f32(shape, lo=-1.0, hi=1.0):
    return RNG.uniform(lo, hi, size=shape).astype(np.float32)


def save(out, name, array):
    np.save(os.path.join(out, name + ".npy"), array)


# ---------------------------------------------------------------- Conv2d ---


def conv2d_ref(x, w, b, groups, kernel, stride, padding, dilation):
    """x [N, C, H, W], w [O, (C/groups)*kh*kw]; output [N, O, Hout, Wout], float64.

    Output channel o belongs to group o // (O/groups) and reads that group's input
    channels; column (c*kh + ky)*kw + kx of its weight row multiplies padded input
    (c, oy*sh + ky*dh, ox*sw + kx*dw).
    """
    n, c, h, wd = x.shape
    o = w.shape[0]
    kh, kw = kernel
    sh, sw = stride
    ph, pw = padding
    dh, dw = dilation
    hout = (h + 2 * ph - dh * (kh - 1) - 1) // sh + 1
    wout = (wd + 2 * pw - dw * (kw - 1) - 1) // sw + 1
    cg, og = c // groups, o // groups
    xp = np.zeros((n, c, h + 2 * ph, wd + 2 * pw))
    xp[:, :, ph:ph + h, pw:pw + wd] = x
    wk = w.astype(np.float64).reshape(o, cg, kh, kw)
    out = np.zeros((n, o, hout, wout))
    for oc in range(o):
        g = oc // og
        for ci in range(cg):
            c_in = g * cg + ci
            for ky in range(kh):
                for kx in range(kw):
                    y0, x0 = ky * dh, kx * dw
                    patch = xp[:, c_in, y0:y0 + sh * (hout - 1) + 1:sh, x0:x0 + sw * (wout - 1) + 1:sw]
                    out[:, oc] += wk[oc, ci, ky, kx] * patch
        if b is not None:
            out[:, oc] += b[oc]
    return out


# Fields: rank, N, C, H, W, O, kh, kw, sh, sw, ph, pw, dh, dw, groups, algorithm, bias.
# rank 3 feeds one volume [C, H, W] (N is then 1); rank 4 a batch [N, C, H, W].
CONV2D_CASES = [
    # Plain: sizes kept, strides, dilation, the 1x1 and 1x3 special unfoldings.
    (3, 1, 3, 5, 8, 4, 3, 3, 1, 1, 1, 1, 1, 1, 1, PLAIN, 1),
    (3, 1, 3, 5, 8, 4, 3, 3, 2, 2, 1, 1, 1, 1, 1, PLAIN, 1),   # 3x4 output
    (3, 1, 2, 7, 9, 3, 3, 3, 1, 1, 2, 2, 2, 2, 1, PLAIN, 0),   # dilation 2 keeps the size
    (3, 1, 4, 6, 6, 5, 1, 1, 1, 1, 0, 0, 1, 1, 1, PLAIN, 1),   # 1x1 copy unfolding
    (3, 1, 4, 6, 7, 5, 1, 1, 2, 2, 0, 0, 1, 1, 1, PLAIN, 0),   # 1x1 strided: general unfolding
    (3, 1, 3, 4, 6, 2, 1, 1, 1, 1, 1, 0, 1, 1, 1, PLAIN, 1),   # 1x1 with padding
    (3, 1, 3, 4, 11, 4, 1, 3, 1, 1, 0, 1, 1, 1, 1, PLAIN, 1),  # 1x3 dedicated unfolding
    (3, 1, 3, 4, 11, 4, 1, 3, 1, 2, 0, 1, 1, 1, 1, PLAIN, 0),
    (3, 1, 3, 4, 11, 4, 1, 3, 2, 1, 1, 0, 1, 1, 1, PLAIN, 1),
    (3, 1, 2, 3, 9, 3, 1, 3, 1, 1, 0, 0, 1, 1, 1, PLAIN, 0),   # 1x3 without padding
    (3, 1, 2, 3, 9, 3, 1, 3, 1, 1, 0, 2, 1, 3, 1, PLAIN, 0),   # 1x3 dilated: general
    (3, 1, 2, 6, 7, 3, 2, 3, 1, 2, 0, 1, 1, 1, 1, PLAIN, 1),   # uneven kernel
    (3, 1, 2, 3, 3, 2, 3, 3, 1, 1, 0, 0, 1, 1, 1, PLAIN, 1),   # kernel = input: 1x1 output
    (3, 1, 1, 1, 1, 3, 3, 3, 1, 1, 1, 1, 1, 1, 1, PLAIN, 1),   # one pixel, all padding around
    (3, 1, 5, 4, 9, 6, 5, 3, 3, 2, 2, 1, 1, 1, 1, PLAIN, 1),
    # Batches: rank 4 with one, several and no samples.
    (4, 1, 3, 5, 8, 4, 3, 3, 1, 1, 1, 1, 1, 1, 1, PLAIN, 1),
    (4, 3, 3, 5, 8, 4, 3, 3, 2, 1, 1, 1, 1, 1, 1, PLAIN, 1),
    (4, 0, 3, 5, 8, 4, 3, 3, 1, 1, 1, 1, 1, 1, 1, PLAIN, 1),
    (4, 2, 4, 4, 10, 6, 1, 3, 1, 1, 0, 1, 1, 1, 2, GROUPED, 1),
    (4, 2, 2, 3, 12, 4, 3, 3, 1, 2, 1, 1, 1, 1, 2, DEPTHWISE, 1),
    # Grouped.
    (3, 1, 4, 5, 6, 6, 3, 3, 1, 1, 1, 1, 1, 1, 2, GROUPED, 1),  # C=4, O=6, groups 2
    (3, 1, 6, 4, 8, 3, 1, 3, 1, 1, 0, 1, 1, 1, 3, GROUPED, 0),
    (3, 1, 8, 4, 8, 8, 1, 1, 1, 1, 0, 0, 1, 1, 4, GROUPED, 1),
    (3, 1, 4, 7, 7, 8, 3, 3, 2, 2, 2, 2, 2, 2, 4, GROUPED, 1),  # groups = C, m = 2
    # Depthwise kernels (1x1, 1x3, 3x3) at widths around the SIMD blocks.
    (3, 1, 3, 4, 40, 3, 1, 1, 1, 1, 0, 0, 1, 1, 3, DEPTHWISE, 1),
    (3, 1, 3, 4, 9, 3, 1, 1, 2, 2, 0, 0, 1, 1, 3, DEPTHWISE, 0),  # 1x1 strided: kernel
    (3, 1, 3, 2, 9, 3, 1, 3, 1, 2, 0, 1, 1, 1, 3, DEPTHWISE, 1),  # Wout 5, ends miss a tap
    (3, 1, 4, 3, 96, 4, 1, 3, 1, 1, 0, 1, 1, 1, 4, DEPTHWISE, 1),
    (3, 1, 4, 3, 37, 4, 1, 3, 1, 2, 0, 1, 1, 1, 4, DEPTHWISE, 0),
    (3, 1, 2, 3, 33, 2, 1, 3, 1, 1, 0, 0, 1, 1, 2, DEPTHWISE, 1),
    (3, 1, 3, 5, 8, 3, 3, 3, 1, 1, 1, 1, 1, 1, 3, DEPTHWISE, 1),
    (3, 1, 3, 6, 41, 3, 3, 3, 1, 1, 1, 1, 1, 1, 3, DEPTHWISE, 1),
    (3, 1, 3, 6, 41, 3, 3, 3, 2, 2, 1, 1, 1, 1, 3, DEPTHWISE, 0),
    (3, 1, 2, 5, 10, 2, 3, 3, 1, 1, 2, 2, 1, 1, 2, DEPTHWISE, 1),  # first row: one kernel row
    (3, 1, 2, 5, 10, 2, 3, 3, 1, 1, 3, 3, 1, 1, 2, DEPTHWISE, 1),  # first row: no kernel row
    (3, 1, 2, 5, 20, 2, 3, 3, 1, 3, 1, 1, 1, 1, 2, DEPTHWISE, 0),  # stride 3: column steps
    (3, 1, 2, 4, 3, 2, 3, 3, 1, 1, 1, 1, 1, 1, 2, DEPTHWISE, 1),   # Wout 3 < any block
    (3, 1, 2, 4, 12, 4, 3, 3, 1, 1, 1, 1, 1, 1, 2, DEPTHWISE, 1),  # m = 2
    (3, 1, 2, 3, 18, 6, 1, 3, 1, 1, 0, 1, 1, 1, 2, DEPTHWISE, 1),  # m = 3
    # Depthwise through the per-channel unfolding.
    (3, 1, 3, 4, 9, 3, 1, 1, 1, 1, 0, 1, 1, 1, 3, DEPTHWISE, 1),   # 1x1 with padding
    (3, 1, 3, 4, 12, 3, 1, 3, 1, 1, 0, 2, 1, 2, 3, DEPTHWISE, 1),  # 1x3 dilated
    (3, 1, 2, 7, 9, 4, 5, 5, 1, 1, 2, 2, 1, 1, 2, DEPTHWISE, 1),   # 5x5, m = 2
    (3, 1, 2, 6, 8, 2, 3, 3, 2, 1, 2, 2, 2, 2, 2, DEPTHWISE, 0),   # 3x3 dilated
    (3, 1, 2, 4, 8, 2, 2, 1, 1, 1, 1, 0, 1, 1, 2, DEPTHWISE, 1),   # 2x1
]


def gen_conv2d(out):
    for i, case in enumerate(CONV2D_CASES):
        rank, n, c, h, w, o, kh, kw, sh, sw, ph, pw, dh, dw, groups, alg, has_bias = case
        eff_groups = c if alg == DEPTHWISE else (groups if alg == GROUPED else 1)
        x = f32((n, c, h, w))
        wt = f32((o, (c // eff_groups) * kh * kw))
        b = f32((o,)) if has_bias else None
        args = (eff_groups, (kh, kw), (sh, sw), (ph, pw), (dh, dw))
        y = conv2d_ref(x.astype(np.float64), wt, b, *args)
        bound = conv2d_ref(np.abs(x).astype(np.float64), np.abs(wt), None if b is None else np.abs(b), *args)
        if rank == 3:
            x, y, bound = x[0], y[0], bound[0]
        p = f"conv2d_{i:03d}_"
        save(out, p + "config", np.array(case, dtype=np.int64))
        save(out, p + "input", x)
        save(out, p + "weight", wt)
        save(out, p + "bias", b if b is not None else np.zeros(0, np.float32))
        save(out, p + "expected", y)
        save(out, p + "bound", bound)
    save(out, "conv2d_count", np.array([len(CONV2D_CASES)], dtype=np.int64))


# ---------------------------------------------------------------- Conv1d ---


def conv1d_ref(x, w, b, groups, k, s, p, d):
    """x [N, C, T], w [O, (C/groups)*K]: out[n, o, j] = b[o] + sum w[o, c*K + k] * xpad[n, c, j*s + k*d]."""
    n, c, t = x.shape
    o = w.shape[0]
    lout = (t + 2 * p - d * (k - 1) - 1) // s + 1
    cg, og = c // groups, o // groups
    xp = np.zeros((n, c, t + 2 * p))
    xp[:, :, p:p + t] = x
    wk = w.astype(np.float64).reshape(o, cg, k)
    out = np.zeros((n, o, lout))
    for oc in range(o):
        g = oc // og
        for ci in range(cg):
            for kk in range(k):
                out[:, oc] += wk[oc, ci, kk] * xp[:, g * cg + ci, kk * d:kk * d + s * (lout - 1) + 1:s]
        if b is not None:
            out[:, oc] += b[oc]
    return out


# Fields: rank, N, C, T, O, K, s, p, d, groups, algorithm (0 plain, 2 grouped), bias.
CONV1D_CASES = [
    (2, 1, 2, 5, 3, 3, 1, 1, 1, 1, 0, 0),      # [2, 5] -> [3, 5], zero-padded ends
    (2, 1, 3, 8, 4, 3, 1, 2, 2, 1, 0, 1),      # dilation 2 keeps length 8
    (2, 1, 3, 8, 4, 3, 2, 1, 1, 1, 0, 1),      # stride 2: length 4
    (2, 1, 4, 10, 5, 15, 1, 7, 1, 1, 0, 1),    # K 15, p 7 keeps the length
    (2, 1, 5, 7, 2, 1, 1, 0, 1, 1, 0, 1),      # pointwise
    (2, 1, 3, 4, 2, 4, 1, 0, 1, 1, 0, 0),      # kernel = input: one output
    (2, 1, 4, 9, 4, 3, 1, 1, 1, 4, 2, 1),      # depthwise
    (2, 1, 4, 11, 4, 5, 2, 4, 2, 4, 2, 0),
    (2, 1, 6, 9, 4, 3, 1, 1, 1, 2, 2, 1),      # two groups
    (2, 1, 6, 12, 9, 2, 3, 0, 1, 3, 2, 1),
    (3, 1, 3, 9, 4, 3, 1, 1, 1, 1, 0, 1),      # batch of one
    (3, 3, 3, 9, 4, 3, 2, 1, 1, 1, 0, 1),      # batch of three
    (3, 0, 3, 9, 4, 3, 1, 1, 1, 1, 0, 1),      # empty batch
    (3, 2, 8, 16, 8, 5, 1, 2, 1, 8, 2, 1),     # batched depthwise
]


def gen_conv1d(out):
    for i, case in enumerate(CONV1D_CASES):
        rank, n, c, t, o, k, s, p, d, groups, alg, has_bias = case
        x = f32((n, c, t))
        wt = f32((o, (c // groups) * k))
        b = f32((o,)) if has_bias else None
        y = conv1d_ref(x.astype(np.float64), wt, b, groups, k, s, p, d)
        bound = conv1d_ref(np.abs(x).astype(np.float64), np.abs(wt), None if b is None else np.abs(b),
                           groups, k, s, p, d)
        if rank == 2:
            x, y, bound = x[0], y[0], bound[0]
        pre = f"conv1d_{i:03d}_"
        save(out, pre + "config", np.array(case, dtype=np.int64))
        save(out, pre + "input", x)
        save(out, pre + "weight", wt)
        save(out, pre + "bias", b if b is not None else np.zeros(0, np.float32))
        save(out, pre + "expected", y)
        save(out, pre + "bound", bound)
    save(out, "conv1d_count", np.array([len(CONV1D_CASES)], dtype=np.int64))


# ---------------------------------------------------- batch normalisation ---


def bn_params(c):
    gamma = f32((c,), 0.5, 1.5)
    beta = f32((c,))
    mean = f32((c,))
    var = f32((c,), 0.01, 2.0)
    return gamma, beta, mean, var


def bn_expected_f32(x, gamma, beta, mean, var, eps, channel_axis):
    """The layer's single-precision formula, operation by operation (NumPy float32
    arithmetic is correctly rounded, so this is bit-exact): scale = (1/sqrt(var+eps))*gamma,
    shift = beta - mean*scale, y = x*scale + shift (2-D) or shift + x*scale (1-D, same value)."""
    eps = np.float32(eps)
    scale = (np.float32(1.0) / np.sqrt(var + eps)) * gamma
    shift = beta - mean * scale
    shape = [1] * x.ndim
    shape[channel_axis] = -1
    return x * scale.reshape(shape) + shift.reshape(shape)


def bn_expected_f64(x, gamma, beta, mean, var, eps, channel_axis):
    shape = [1] * x.ndim
    shape[channel_axis] = -1
    g, b, m, v = (a.astype(np.float64).reshape(shape) for a in (gamma, beta, mean, var))
    return (x.astype(np.float64) - m) / np.sqrt(v + np.float64(np.float32(eps))) * g + b


# BatchNorm2d: input shapes [N, C, H, W].
BN2D_CASES = [(1, 3, 4, 5), (2, 4, 3, 7), (1, 1, 1, 1), (0, 3, 2, 2), (2, 0, 2, 2), (1, 16, 1, 96)]
# BatchNorm1d: input shapes [N, C] or [N, C, L], with eps.
BN1D_CASES = [((2, 3), 1e-5), ((4, 5), 1e-3), ((1, 3, 4), 1e-3), ((3, 4, 6), 1e-5), ((0, 3, 4), 1e-5)]


def gen_batch_norm(out):
    for i, shape in enumerate(BN2D_CASES):
        c = shape[1]
        x = f32(shape, -3.0, 3.0)
        params = bn_params(c)
        pre = f"bn2d_{i:03d}_"
        save(out, pre + "config", np.array(shape, dtype=np.int64))
        save(out, pre + "input", x)
        save(out, pre + "params", np.stack(params) if c else np.zeros((4, 0), np.float32))
        save(out, pre + "exact", bn_expected_f32(x, *params, 1e-5, 1))
        save(out, pre + "expected", bn_expected_f64(x, *params, 1e-5, 1))
    save(out, "bn2d_count", np.array([len(BN2D_CASES)], dtype=np.int64))
    for i, (shape, eps) in enumerate(BN1D_CASES):
        c = shape[1]
        x = f32(shape, -3.0, 3.0)
        params = bn_params(c)
        pre = f"bn1d_{i:03d}_"
        save(out, pre + "config", np.array(shape, dtype=np.int64))
        save(out, pre + "eps", np.array([eps], dtype=np.float32))
        save(out, pre + "input", x)
        save(out, pre + "params", np.stack(params))
        save(out, pre + "exact", bn_expected_f32(x, *params, eps, 1))
        save(out, pre + "expected", bn_expected_f64(x, *params, eps, 1))
    save(out, "bn1d_count", np.array([len(BN1D_CASES)], dtype=np.int64))


# ---------------------------------------------------------------- pooling ---


def pool_out_size(ceil_mode, size, k, s, p, d):
    e = size + 2 * p - d * (k - 1) - 1
    if not ceil_mode:
        return e // s + 1  # floor division = Euclidean for a positive stride
    q = (e + s - 1) // s
    return q + 1 if q * s < size + p else q


def max_pool_ref(x, kernel, stride, padding, dilation, ceil_mode):
    """x [N, C, H, W]. Padded positions never win; a NaN anywhere in a window wins;
    a window with no real position gives -inf."""
    n, c, h, w = x.shape
    hout = pool_out_size(ceil_mode, h, kernel[0], stride[0], padding[0], dilation[0])
    wout = pool_out_size(ceil_mode, w, kernel[1], stride[1], padding[1], dilation[1])
    out = np.full((n, c, hout, wout), -np.inf)
    for oy in range(hout):
        rows = [oy * stride[0] - padding[0] + i * dilation[0] for i in range(kernel[0])]
        rows = [r for r in rows if 0 <= r < h]
        for ox in range(wout):
            cols = [ox * stride[1] - padding[1] + j * dilation[1] for j in range(kernel[1])]
            cols = [q for q in cols if 0 <= q < w]
            if rows and cols and n * c:
                window = x[:, :, rows][:, :, :, cols].reshape(n, c, -1)
                out[:, :, oy, ox] = np.max(window, axis=2)  # NaN propagates
    return out


def adaptive_max_pool_ref(x, out_h, out_w):
    n, c, h, w = x.shape
    out = np.zeros((n, c, out_h, out_w))
    if n * c == 0:
        return out
    for i in range(out_h):
        r0, r1 = (i * h) // out_h, -((-(i + 1) * h) // out_h)
        for j in range(out_w):
            c0, c1 = (j * w) // out_w, -((-(j + 1) * w) // out_w)
            out[:, :, i, j] = np.max(x[:, :, r0:r1, c0:c1].reshape(n, c, -1), axis=2)
    return out


def special_values(x, nan_at=(), neg_inf_plane=None):
    x = x.copy()
    for idx in nan_at:
        x[idx] = np.nan
    if neg_inf_plane is not None:
        x[neg_inf_plane] = -np.inf
    return x


# Fields: rank, N, C, H, W, kh, kw, sh, sw, ph, pw, dh, dw, ceil_mode; then specials.
MAXPOOL_CASES = [
    ((3, 1, 2, 8, 8, 2, 2, 2, 2, 0, 0, 1, 1, 0), {}),                   # the U-Net's pooling
    ((3, 1, 2, 5, 5, 2, 2, 2, 2, 0, 0, 1, 1, 1), {}),                   # ceil: 3x3
    ((3, 1, 2, 5, 5, 2, 2, 2, 2, 0, 0, 1, 1, 0), {}),                   # floor: 2x2
    ((3, 1, 1, 7, 6, 3, 3, 2, 2, 1, 0, 1, 1, 0), {}),
    ((3, 1, 1, 6, 6, 3, 3, 2, 2, 0, 0, 1, 1, 1), {}),
    ((3, 1, 2, 4, 4, 2, 2, 1, 1, 1, 1, 1, 1, 0), {}),                   # corner = one real value
    ((3, 1, 2, 9, 10, 3, 2, 2, 3, 2, 1, 2, 3, 1), {}),                  # dilation with ceil
    ((4, 2, 3, 6, 7, 2, 3, 2, 2, 1, 1, 1, 1, 1), {}),                   # batch
    ((3, 1, 2, 4, 4, 2, 2, 2, 2, 0, 0, 1, 1, 0), {"nan": [(0, 0, 1, 0), (0, 1, 3, 3)]}),
    ((3, 1, 2, 4, 4, 2, 2, 2, 2, 0, 0, 1, 1, 0), {"neg_inf": (0, 1)}),  # all -inf channel
    ((3, 1, 1, 3, 3, 2, 2, 1, 1, 0, 0, 1, 1, 0), {"nan": [(0, 0, 0, 0)]}),
    ((3, 1, 1, 3, 3, 0, 2, 1, 1, 0, 0, 1, 1, 0), {}),                   # kh 0: empty windows
    ((4, 0, 2, 4, 4, 2, 2, 2, 2, 0, 0, 1, 1, 0), {}),                   # empty batch
]

# Fields: rank, N, C, H, W, out_h, out_w; then specials.
ADAPTIVE_CASES = [
    ((3, 1, 2, 5, 6, 3, 2), {}),     # rows 1 and 3 in two windows
    ((3, 1, 2, 5, 6, 5, 6), {}),     # identity
    ((3, 1, 3, 4, 7, 1, 1), {}),     # global maximum
    ((3, 1, 2, 3, 2, 5, 4), {}),     # output larger than input
    ((4, 2, 2, 6, 9, 2, 4), {}),
    ((3, 1, 2, 4, 4, 2, 2), {"nan": [(0, 0, 0, 1), (0, 1, 3, 3)]}),
    ((3, 1, 2, 4, 4, 2, 2), {"neg_inf": (0, 0)}),
    ((3, 1, 2, 4, 4, 0, 3), {}),     # empty output
    ((4, 0, 2, 4, 4, 2, 2), {}),
]


def gen_pool(out):
    for i, (case, sp) in enumerate(MAXPOOL_CASES):
        rank, n, c, h, w, kh, kw, sh, sw, ph, pw, dh, dw, ceil_mode = case
        x = special_values(f32((n, c, h, w), -5.0, 5.0), sp.get("nan", ()), sp.get("neg_inf"))
        y = max_pool_ref(x, (kh, kw), (sh, sw), (ph, pw), (dh, dw), bool(ceil_mode))
        if rank == 3:
            x, y = x[0], y[0]
        pre = f"maxpool_{i:03d}_"
        save(out, pre + "config", np.array(case, dtype=np.int64))
        save(out, pre + "input", x)
        save(out, pre + "expected", y)
    save(out, "maxpool_count", np.array([len(MAXPOOL_CASES)], dtype=np.int64))
    for i, (case, sp) in enumerate(ADAPTIVE_CASES):
        rank, n, c, h, w, oh, ow = case
        x = special_values(f32((n, c, h, w), -5.0, 5.0), sp.get("nan", ()), sp.get("neg_inf"))
        y = adaptive_max_pool_ref(x, oh, ow)
        if rank == 3:
            x, y = x[0], y[0]
        pre = f"adaptive_{i:03d}_"
        save(out, pre + "config", np.array(case, dtype=np.int64))
        save(out, pre + "input", x)
        save(out, pre + "expected", y)
    save(out, "adaptive_count", np.array([len(ADAPTIVE_CASES)], dtype=np.int64))


def self_check():
    """The worked examples of the layers' definitions, so that a slip in this file shows."""
    assert pool_out_size(False, 7, 3, 2, 1, 1) == 4
    assert pool_out_size(True, 6, 3, 2, 0, 1) == 3
    assert pool_out_size(False, 6, 3, 2, 0, 1) == 2
    assert pool_out_size(False, 10, 2, 2, 0, 1) == 5 and pool_out_size(True, 10, 2, 2, 0, 1) == 5
    assert pool_out_size(False, 5, 2, 2, 0, 1) == 2 and pool_out_size(True, 5, 2, 2, 0, 1) == 3
    # A 3x3 convolution of ones with padding 1: corners see 4 taps, edges 6, inside 9.
    y = conv2d_ref(np.ones((1, 1, 4, 4)), np.ones((1, 9), np.float32), None, 1, (3, 3), (1, 1), (1, 1), (1, 1))
    assert y[0, 0, 0, 0] == 4 and y[0, 0, 0, 1] == 6 and y[0, 0, 1, 1] == 9
    # The 1-D convolution is the 2-D one with a height of 1.
    x = RNG.standard_normal((2, 3, 9))
    w = RNG.standard_normal((4, 6)).astype(np.float32)
    y1 = conv1d_ref(x, w, None, 1, 2, 2, 1, 2)
    y2 = conv2d_ref(x[:, :, None, :], w, None, 1, (1, 2), (1, 2), (0, 1), (1, 2))
    assert np.allclose(y1, y2[:, :, 0, :])
    # Adaptive windows of H = 5, out_h = 3: 0..2, 1..4, 3..5.
    x = np.arange(5.0).reshape(1, 1, 5, 1)
    assert adaptive_max_pool_ref(x, 3, 1)[0, 0, :, 0].tolist() == [1.0, 3.0, 4.0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    out = parser.parse_args().out
    os.makedirs(out, exist_ok=True)
    self_check()
    gen_conv2d(out)
    gen_conv1d(out)
    gen_batch_norm(out)
    gen_pool(out)


if __name__ == "__main__":
    main()
