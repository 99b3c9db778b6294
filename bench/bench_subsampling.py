"""Minimum-distance subsampling on the 1M and 10M rooms against a SciPy cKDTree version of the
same greedy rule: points per second, peak memory above the input, equal masks, and the ratio.

Each measurement runs in a fresh subprocess so that its peak resident memory is its own.
Usage: python3 bench/bench_subsampling.py [num_points ...]
"""

import json
import pathlib
import subprocess
import sys
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import scenes  # noqa: E402
from reference import greedy_subsample_mask  # noqa: E402

MIN_DISTANCE = {1_000_000: 0.02, 10_000_000: 0.012}


def rss_kib(field):
    for line in open("/proc/self/status"):
        if line.startswith(field):
            return int(line.split()[1])
    return 0


def ckdtree_mask(points, r):
    """The same rule with a cKDTree: shifted single-precision coordinates, candidates from a
    slightly larger ball, then the library's own single-precision distance test."""
    from scipy.spatial import cKDTree

    s = points - points.min(axis=0)
    tree = cKDTree(s.astype(np.float64))
    radius = float(r) * (1 + 1e-5)

    def candidates(shifted, i):
        return np.asarray(tree.query_ball_point(shifted[i], radius), np.int64)

    return greedy_subsample_mask(points, r, candidates)


def child(kind, n):
    scene = scenes.make_room(n, seed=7)
    pts = scene.points
    del scene
    with open("/proc/self/clear_refs", "w") as f:  # restart the peak count from here
        f.write("5")
    base = rss_kib("VmRSS:")
    r = MIN_DISTANCE.get(n, 0.02)
    t0 = time.perf_counter()
    if kind == "ours":
        import subsampling

        mask = subsampling.spatial_subsample_mask(pts, r)
    else:
        mask = ckdtree_mask(pts, r)
    dt = time.perf_counter() - t0
    peak = rss_kib("VmHWM:")
    np.save(f"/tmp/bench_subsampling_{kind}_{n}.npy", mask)
    print(json.dumps({"seconds": dt, "peak_bytes_per_point": (peak - base) * 1024 / n,
                      "kept": int(mask.sum())}))


def run(kind, n):
    out = subprocess.run([sys.executable, __file__, "--child", kind, str(n)], check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main(sizes):
    for n in sizes:
        ours = run("ours", n)
        ref = run("ckdtree", n)
        same = np.array_equal(np.load(f"/tmp/bench_subsampling_ours_{n}.npy"),
                              np.load(f"/tmp/bench_subsampling_ckdtree_{n}.npy"))
        print(f"{n:>10} points, min_distance {MIN_DISTANCE.get(n, 0.02)}: kept {ours['kept']} "
              f"({100 * ours['kept'] / n:.1f} %)")
        print(f"  subsampling: {ours['seconds']:.3f} s, {n / ours['seconds'] / 1e6:.2f} M points/s, "
              f"peak {ours['peak_bytes_per_point']:.1f} B/point above the input")
        print(f"  cKDTree:     {ref['seconds']:.3f} s, {n / ref['seconds'] / 1e6:.2f} M points/s, "
              f"peak {ref['peak_bytes_per_point']:.1f} B/point above the input")
        print(f"  masks equal: {same}; speed ratio {ref['seconds'] / ours['seconds']:.1f}x")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], int(sys.argv[3]))
    else:
        main([int(a) for a in sys.argv[1:]] or [1_000_000, 10_000_000])
