"""Plain NumPy references that the tests and benchmarks compare the native code with."""

import numpy as np


def single_precision_d2(d):
    """Squared lengths of single-precision offsets d (M, 3) as the native distance test forms
    them: dy*dy rounded, then + dx*dx and + dz*dz, each addition fused with its product."""
    t = (d[:, 1] * d[:, 1]).astype(np.float64)
    t = (t + d[:, 0].astype(np.float64) ** 2).astype(np.float32).astype(np.float64)
    return (t + d[:, 2].astype(np.float64) ** 2).astype(np.float32)


def greedy_subsample_mask(points, r, candidates=None):
    """The minimum-distance rule: walking in index order, a point is kept unless an earlier kept
    point lies within r, on coordinates shifted by the per-axis minimum, in single precision.
    candidates(s, i) gives the indices to test against point i (all points by default)."""
    s = np.asarray(points, np.float32)
    s = s - s.min(axis=0)
    r2 = np.float32(np.float32(r) * np.float32(r))
    keep = np.zeros(len(s), bool)
    alive = np.ones(len(s), bool)
    everything = np.arange(len(s))
    for i in range(len(s)):
        if not alive[i]:
            continue
        keep[i] = True
        cand = everything if candidates is None else candidates(s, i)
        hit = cand[(single_precision_d2(s[cand] - s[i]) <= r2) & (cand != i)]
        alive[hit] = False
    return keep
