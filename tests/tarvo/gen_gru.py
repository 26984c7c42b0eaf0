"""Reference data for the GRU gate kernel and the GRU layer.

Writes float64 references of the recurrent unit computed from its defining equations:

    a_r = (gx_r + b_ir) + (gh_r + b_hr)      a_z likewise (without bias: gx + gh)
    r = sigma(a_r)    a_n = r * (gh_n + b_hn) + (gx_n + b_in)    n = tanh(a_n)    z = sigma(a_z)
    h' = (h - n) * z + n

with sigma(a) = 1 / (1 + E(-a)), tanh(a) = 2 sigma(2a) - 1 and E the engine's exp
approximation (clamp to [-87, 88] with NaN -> -87, t = round-half-even(x * log2 e), two-step
range reduction, degree-5 polynomial, 2^t). Inputs are float32; arithmetic is float64.

Files (all .npy): gates_{gx,gh,bih,bhh,h,out}.npy for the kernel; for each layer case c:
case{c}_meta (T, B, F, H, layers, batch_first, bias_mode, rank, weight_transposed),
case{c}_x, case{c}_w_ih{l}, case{c}_w_hh{l}, case{c}_b_ih{l}, case{c}_b_hh{l}, case{c}_out,
case{c}_state. bias_mode: 0 none, 1 both, 2 only b_ih (so no bias is added).
"""

import argparse
import os

import numpy as np


def approx_exp(x):
    x = np.asarray(x, dtype=np.float64)
    x = np.where(np.isnan(x), -87.0, x)
    x = np.minimum(np.maximum(x, -87.0), 88.0)
    t = np.rint(x * np.float64(np.float32(1.442695)))  # rint: ties to even
    u = x + t * -0.693359375
    u = u + t * np.float64(np.float32(0.00021219444))
    c = [np.float64(np.float32(v)) for v in (0.00019875691, 0.0013981999, 0.008333452, 0.041665796, 0.16666666, 0.5)]
    p = c[0]
    for coef in c[1:]:
        p = p * u + coef
    y = u * u * p + u + 1.0
    return np.ldexp(y, t.astype(np.int64))


def sigma(a):
    return 1.0 / (1.0 + approx_exp(-a))


def tanh(a):
    return 2.0 * sigma(2.0 * a) - 1.0


def gates(gx, gh, bih, bhh, h, hidden):
    """gx, gh: [R, 3H]; h: [R, H]; biases [3H] or None."""
    H = hidden
    if bih is not None and bhh is not None:
        gx = gx + bih[: 3 * H]
        gh = gh + bhh[: 3 * H]
    r = sigma(gx[:, :H] + gh[:, :H])
    z = sigma(gx[:, H : 2 * H] + gh[:, H : 2 * H])
    n = tanh(r * gh[:, 2 * H :] + gx[:, 2 * H :])
    return (h - n) * z + n


def gru(x, layers, hidden, batch_first, rank):
    """x: [T, F] (rank 2), [T, B, F] or [B, T, F] (batch_first). layers: list of (w_ih, w_hh, b_ih, b_hh)."""
    if rank == 2:
        seq = x[:, None, :]
    elif batch_first:
        seq = np.transpose(x, (1, 0, 2))
    else:
        seq = x
    T, B, _ = seq.shape
    state = np.zeros((len(layers), B, hidden))
    cur = seq.astype(np.float64)
    for i, (w_ih, w_hh, b_ih, b_hh) in enumerate(layers):
        out = np.zeros((T, B, hidden))
        h = state[i]
        for t in range(T):
            gx = cur[t] @ w_ih.astype(np.float64)
            gh = h @ w_hh.astype(np.float64)
            h = gates(gx, gh, b_ih, b_hh, h, hidden)
            out[t] = h
        state[i] = h
        cur = out
    if rank == 2:
        return cur[:, 0, :], state[:, 0, :]
    if batch_first:
        return np.transpose(cur, (1, 0, 2)), state
    return cur, state


def f32(rng, *shape, scale=1.0):
    return (rng.standard_normal(shape) * scale).astype(np.float32)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    out_dir = ap.parse_args().out
    os.makedirs(out_dir, exist_ok=True)
    save = lambda name, a: np.save(os.path.join(out_dir, name + ".npy"), a)
    rng = np.random.default_rng(1234)

    # Gate kernel: 3 rows of H = 37 (blocks of 16, 8 and 4 lanes plus tails), pre-activations
    # spread far enough to saturate.
    H = 37
    gx, gh, h = f32(rng, 3, 3 * H, scale=4.0), f32(rng, 3, 3 * H, scale=4.0), f32(rng, 3, H)
    bih, bhh = f32(rng, 3 * H), f32(rng, 3 * H)
    save("gates_gx", gx), save("gates_gh", gh), save("gates_h", h), save("gates_bih", bih), save("gates_bhh", bhh)
    save("gates_out", gates(gx.astype(np.float64), gh.astype(np.float64), bih.astype(np.float64),
                            bhh.astype(np.float64), h.astype(np.float64), H))
    save("gates_out_nobias", gates(gx.astype(np.float64), gh.astype(np.float64), None, None, h.astype(np.float64), H))

    # Layer cases: (T, B, F, H, layers, batch_first, bias_mode, rank, weight_transposed)
    cases = [
        (5, 1, 7, 10, 1, 0, 1, 2, 0),
        (4, 1, 12, 20, 2, 0, 1, 2, 1),
        (3, 2, 6, 9, 2, 0, 0, 3, 0),
        (4, 3, 5, 19, 3, 1, 1, 3, 0),
        (3, 1, 8, 8, 1, 0, 2, 2, 0),
        (2, 2, 4, 5, 4, 1, 1, 3, 1),
        (6, 1, 64, 48, 2, 0, 1, 2, 0),
    ]
    for c, (T, B, F, Hc, L, bf, bias_mode, rank, wt) in enumerate(cases):
        save(f"case{c}_meta", np.array([T, B, F, Hc, L, bf, bias_mode, rank, wt], dtype=np.int64))
        if rank == 2:
            x = f32(rng, T, F)
        elif bf:
            x = f32(rng, B, T, F)
        else:
            x = f32(rng, T, B, F)
        save(f"case{c}_x", x)
        layers = []
        for l in range(L):
            K = F if l == 0 else Hc
            scale = 1.0 / np.sqrt(K)
            w_ih, w_hh = f32(rng, K, 3 * Hc, scale=scale), f32(rng, Hc, 3 * Hc, scale=1.0 / np.sqrt(Hc))
            b_ih, b_hh = f32(rng, 3 * Hc, scale=0.5), f32(rng, 3 * Hc, scale=0.5)
            save(f"case{c}_w_ih{l}", w_ih), save(f"case{c}_w_hh{l}", w_hh)
            save(f"case{c}_b_ih{l}", b_ih), save(f"case{c}_b_hh{l}", b_hh)
            use_bias = bias_mode == 1
            layers.append((w_ih, w_hh, b_ih.astype(np.float64) if use_bias else None,
                           b_hh.astype(np.float64) if use_bias else None))
        out, state = gru(x, layers, Hc, bool(bf), rank)
        save(f"case{c}_out", out)
        save(f"case{c}_state", state)


if __name__ == "__main__":
    main()
