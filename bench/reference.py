"""Plain NumPy references that the tests and benchmarks compare the native code with."""

import numpy as np


def single_precision_d2(d):
    """Squared lengths of single-precision offsets d (M, 3) as the native distance test forms
    them: dy*dy rounded, then + dx*dx and + dz*dz, each addition fused with its product."""
    t = (d[:, 1] * d[:, 1]).astype(np.float64)
    t = (t + d[:, 0].astype(np.float64) ** 2).astype(np.float32).astype(np.float64)
    return (t + d[:, 2].astype(np.float64) ** 2).astype(np.float32)


def double_precision_d2(d):
    """Squared lengths (dx*dx + dy*dy) + dz*dz of offsets d (M, 3) in double precision."""
    d = d.astype(np.float64)
    return (d[:, 0] * d[:, 0] + d[:, 1] * d[:, 1]) + d[:, 2] * d[:, 2]


def greedy_subsample_mask(points, r, candidates=None):
    """The minimum-distance rule: walking in index order, a point is kept unless an earlier kept
    point lies within r (inclusive). Distances are taken on the input coordinates: the offsets
    in single precision, single_precision_d2 against r*r in single precision; or, when r*r
    overflows single precision, the offsets and double_precision_d2 in double precision against
    r*r in double. A point with a NaN or infinite coordinate is kept and suppresses nothing.
    candidates(s, i) gives the indices to test against point i (all points by default); s holds
    the points shifted by the per-axis minimum of the finite coordinates (in single precision),
    a frame for a search structure. It should give every point within r of point i, with a
    margin for the rounding of the shift."""
    p = np.asarray(points, np.float32).reshape(-1, 3)
    finite = np.isfinite(p).all(axis=1)
    r = np.float32(r)
    with np.errstate(over="ignore", invalid="ignore"):
        r2 = np.float32(r * r)
        single = bool(np.isfinite(r2))
        r2 = r2 if single else np.float64(r) * np.float64(r)
        lo = p[finite].min(axis=0) if finite.any() else np.zeros(3, np.float32)
        s = p - lo
    keep = ~finite  # the non-finite points are kept
    alive = finite.copy()
    everything = np.flatnonzero(finite)
    for i in everything:
        if not alive[i]:
            continue
        keep[i] = True
        cand = everything if candidates is None else np.asarray(candidates(s, i), np.int64)
        cand = cand[finite[cand] & (cand != i)]
        with np.errstate(over="ignore", invalid="ignore"):
            if single:
                d2 = single_precision_d2(p[cand] - p[i])
            else:
                d2 = double_precision_d2(p[cand].astype(np.float64) - np.float64(p[i]))
        alive[cand[d2 <= r2]] = False
    return keep
