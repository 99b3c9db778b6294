"""Plain NumPy references that the tests and benchmarks compare the native code with."""

import numpy as np


def single_precision_d2(d):
    """Squared lengths of single-precision offsets d (M, 3) as the native distance test forms
    them: dy*dy rounded, then + dx*dx and + dz*dz, each addition fused with its product."""
    t = (d[:, 1] * d[:, 1]).astype(np.float64)
    t = (t + d[:, 0].astype(np.float64) ** 2).astype(np.float32).astype(np.float64)
    return (t + d[:, 2].astype(np.float64) ** 2).astype(np.float32)
