"""Benchmark of patchweld.merge_planar_regions on rooms whose true planes are cut into tiles.

For each scene size: the merge time, its peak memory above the input arrays (measured in a
fresh subprocess), whether every true plane comes back as exactly one label of its own, and,
as a yardstick, the time SciPy's cKDTree needs just to count the neighbours of every point at
the same radius (one worker).

    PYTHONPATH=<build dir> python3 bench/bench_patchweld.py [n_points ...]
"""

import json
import pathlib
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import scenes  # noqa: E402

RADIUS = 0.05
TILE = 0.5

MERGE_RUN = """
import json, sys, time
import numpy as np
import patchweld
folder = sys.argv[1]
points = np.load(folder + "/points.npy")
tiles = np.load(folder + "/tiles.npy")
truth = np.load(folder + "/truth.npy")
def status(key):
    return next(int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith(key))
base = status("VmRSS:")
try:  # resets the high-water mark to the current size
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    reset = True
except OSError:
    reset = False
t0 = time.perf_counter()
labels, info = patchweld.merge_planar_regions(points, tiles, %r)
seconds = time.perf_counter() - t0
peak = status("VmHWM:")
planes = int(truth.max()) + 1
restored = 0
for k in range(planes):
    found = np.unique(labels[truth == k])
    if len(found) == 1 and found[0] >= 0 and np.all(truth[labels == found[0]] == k):
        restored += 1
print(json.dumps({"seconds": seconds, "peak_above": peak - base, "hwm_reset": reset,
                  "restored": restored, "planes": planes, "info": info}))
"""

COUNT_RUN = """
import json, sys, time
import numpy as np
from scipy.spatial import cKDTree
points = np.load(sys.argv[1] + "/points.npy")
t0 = time.perf_counter()
tree = cKDTree(points)
t1 = time.perf_counter()
counts = tree.query_ball_point(points, %r, return_length=True, workers=1)
t2 = time.perf_counter()
print(json.dumps({"build": t1 - t0, "count": t2 - t1, "mean_neighbours": float(counts.mean())}))
"""


def split_evenly(t, size):
    """Cell numbers of t in a whole number of equal cells of about size over its range."""
    lo, extent = t.min(), t.max() - t.min()
    cells = max(1, int(round(extent / size)))
    return np.minimum(np.floor((t - lo) / extent * cells), cells - 1).astype(np.int64) \
        if extent > 0 else np.zeros(len(t), np.int64)


def cut_into_tiles(points, labels, size):
    """Over-segments a label field: each region cut into tiles of about the given size along
    its own best-fit plane (a whole number of equal tiles per side), numbered from 0; negative
    labels stay -1."""
    tiles = np.full(len(labels), -1, np.int32)
    next_id = 0
    for label in np.unique(labels[labels >= 0]):
        idx = np.flatnonzero(labels == label)
        p = points[idx].astype(np.float64)
        p -= p.mean(axis=0)
        axes = np.linalg.eigh(p.T @ p)[1] if len(idx) > 2 else np.eye(3)
        a, b = (split_evenly(p @ axes[:, d], size) for d in (2, 1))
        _, tile = np.unique(a * (b.max() + 1) + b, return_inverse=True)
        tiles[idx] = next_id + tile.ravel()
        next_id += int(tile.max()) + 1
    return tiles


def run(code, folder):
    out = subprocess.run([sys.executable, "-c", code, folder], capture_output=True, text=True,
                         check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def bench(n, unsaturated=False):
    scene = scenes.make_room(n, seed=0)
    tiles = cut_into_tiles(scene.points, scene.labels, TILE)
    with tempfile.TemporaryDirectory() as folder:
        np.save(folder + "/points.npy", scene.points)
        np.save(folder + "/tiles.npy", tiles)
        np.save(folder + "/truth.npy", scene.labels)
        del scene, tiles
        merge = run(MERGE_RUN % {"neighbor_radius": RADIUS}, folder)
        # Contact counts that never reach the minimum: every point near a tile edge searched.
        slow = run(MERGE_RUN % {"neighbor_radius": RADIUS, "min_contact_points": 2**31 - 1},
                   folder) if unsaturated else None
        count = run(COUNT_RUN % RADIUS, folder)
    info = merge["info"]
    print(f"room of {n:,} points, {info['num_input_regions']} tiles of {TILE} m, "
          f"neighbor_radius {RADIUS}")
    print(f"  merge_planar_regions  {merge['seconds']:8.2f} s   peak above input "
          f"{merge['peak_above'] / 2**20:7.1f} MB = {merge['peak_above'] / n:5.1f} B/point"
          + ("" if merge["hwm_reset"] else " (high-water mark not resettable)"))
    print(f"  regions {info['num_input_regions']} -> {info['num_output_regions']}, "
          f"adjacent pairs {info['num_adjacency_pairs']}, merges {info['num_merge_candidates']}; "
          f"planes restored to one label: {merge['restored']}/{merge['planes']}")
    if slow:
        print(f"  with min_contact_points 2**31-1 (no count ever saturates) "
              f"{slow['seconds']:8.2f} s, {slow['peak_above'] / n:5.1f} B/point")
    print(f"  cKDTree neighbour count {count['count']:8.2f} s (build {count['build']:.2f} s, "
          f"{count['mean_neighbours']:.0f} neighbours per point); merge/count "
          f"{merge['seconds'] / count['count']:.2f}")


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [1_000_000, 10_000_000]
    for n in sizes:
        bench(n, unsaturated=n <= 1_000_000)


if __name__ == "__main__":
    main()
