"""Reference results for the tensor data-movement operations and the activations, from NumPy.

Layouts follow NumPy's C order, which is the engine's row-major order: a permutation with order
o is np.transpose(x, o), a transpose of dims (d1, d2) is np.swapaxes, padding [left, right, top,
bottom] pads the last axis by (left, right) and the second-to-last by (top, bottom), concatenation
is np.concatenate. Activations are evaluated in float64 from their definitions; the tests compare
with a tolerance (the engine works in float32).
"""

import argparse
import itertools
import math
import os

import numpy as np


def save(out, name, array):
    np.save(os.path.join(out, name + ".npy"), np.ascontiguousarray(array))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    out = parser.parse_args().out
    rng = np.random.default_rng(20261217)

    def rand(*shape):
        return rng.standard_normal(shape).astype(np.float32)

    # Permutations: every order of a small rank-4 tensor, the network shapes, a strided source
    # (the view [:, :, :, 1:6] of a [2, 3, 4, 7] tensor) and rank-3 orders.
    p4 = rand(2, 3, 4, 5)
    save(out, "perm4_src", p4)
    for order in itertools.permutations(range(4)):
        save(out, "perm4_" + "".join(map(str, order)), np.transpose(p4, order))
    big = rand(1, 64, 4, 96)
    save(out, "perm_big_src", big)
    for order in [(0, 1, 3, 2), (0, 2, 3, 1), (0, 3, 1, 2)]:
        save(out, "perm_big_" + "".join(map(str, order)), np.transpose(big, order))
    wide = rand(2, 3, 4, 7)
    save(out, "perm_wide_src", wide)
    for order in itertools.permutations(range(4)):
        save(out, "perm_view_" + "".join(map(str, order)), np.transpose(wide[:, :, :, 1:6], order))
    p3 = rand(5, 7, 9)
    save(out, "perm3_src", p3)
    for order in itertools.permutations(range(3)):
        save(out, "perm3_" + "".join(map(str, order)), np.transpose(p3, order))

    # Transposes: the tiled 2-D path and its edges, and higher ranks.
    for rows, cols in [(70, 3), (64, 64), (65, 64), (64, 481), (33, 97), (1, 200)]:
        x = rand(rows, cols)
        save(out, f"t2_{rows}x{cols}_src", x)
        save(out, f"t2_{rows}x{cols}", x.T)
    t4 = rand(2, 3, 4, 5)
    save(out, "t4_src", t4)
    for d1, d2 in itertools.permutations(range(4), 2):
        save(out, f"t4_{d1}{d2}", np.swapaxes(t4, d1, d2))

    # Zero padding of a [C, H, W] and an [N, C, H, W] tensor.
    pad_src3 = rand(3, 4, 5)
    pad_src4 = rand(2, 3, 4, 5)
    save(out, "pad3_src", pad_src3)
    save(out, "pad4_src", pad_src4)
    pads = [(0, 0, 0, 0), (1, 1, 0, 0), (2, 0, 0, 0), (2, 3, 0, 0), (0, 3, 0, 0), (0, 0, 2, 0), (0, 0, 0, 1),
            (1, 2, 3, 4), (1, 1, 1, 1)]
    for left, right, top, bottom in pads:
        tag = f"{left}{right}{top}{bottom}"
        save(out, "pad3_" + tag, np.pad(pad_src3, ((0, 0), (top, bottom), (left, right))))
        save(out, "pad4_" + tag, np.pad(pad_src4, ((0, 0), (0, 0), (top, bottom), (left, right))))

    # Concatenation along every dimension of rank-4 operands.
    a = rand(2, 3, 4, 5)
    save(out, "cat_a", a)
    for dim in range(4):
        shape = list(a.shape)
        shape[dim] = 2
        b = rand(*shape)
        save(out, f"cat_b{dim}", b)
        save(out, f"cat_{dim}", np.concatenate([a, b], axis=dim))

    # Activations over a grid and the values that matter for float32 (zero signs, infinities,
    # NaN, subnormals, the exponential's overflow threshold).
    grid = np.linspace(-100.0, 100.0, 4001, dtype=np.float32)
    specials = np.array([0.0, -0.0, np.inf, -np.inf, np.nan, 1e-45, -1e-45, 1e-40, -1e-40, 1e-30, 1e-7, -1e-7,
                         88.7, 88.72, 88.73, 89.0, -88.73, -89.0, 200.0, -200.0, 3.4e38, -3.4e38],
                        dtype=np.float32)
    x = np.concatenate([grid, specials, rand(4096) * 6.0]).astype(np.float32)
    save(out, "act_x", x)
    xd = x.astype(np.float64)
    with np.errstate(over="ignore", invalid="ignore"):
        sig = 1.0 / (1.0 + np.exp(-xd))
        save(out, "act_relu", np.where(xd > 0, xd, 0.0))
        save(out, "act_leaky_relu", np.where(xd > 0, xd, 0.01 * xd))
        erf = np.vectorize(math.erf)(xd / math.sqrt(2.0)) if xd.size else xd
        # Non-finite values pass through the formulas (inf * 0 is NaN), as in the engine.
        save(out, "act_gelu", (0.5 * xd) * (erf + 1.0))
        save(out, "act_sigmoid", sig)
        save(out, "act_silu", sig * xd)
        save(out, "act_tanh", np.tanh(xd))


if __name__ == "__main__":
    main()
