"""Minimum-distance subsampling benchmarks.

    python3 bench/bench_subsampling.py [num_points ...]
        [--only rooms,far] [--timeout S] [--repeat R]

rooms: the 1M and 10M rooms against a SciPy cKDTree version of the same greedy rule: points per
second, peak memory above the input, equal masks, and the ratio.
far: the same rooms with three far points added (two at +-1e30, one at 3e38), and a 200k-point
floor with one point at 3.4e38, each beside the run without them, with the time limit --timeout.

Each measurement runs in a fresh subprocess so that its peak resident memory is its own.
"""

import pathlib
import sys
import tempfile

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import common  # noqa: E402
import scenes  # noqa: E402
from reference import greedy_subsample_mask  # noqa: E402

MIN_DISTANCE = {1_000_000: 0.02, 10_000_000: 0.012}


def ckdtree_mask(points, r):
    """The same rule with a cKDTree: candidates from a slightly larger ball around the input
    coordinates, then the reference's single-precision distance test on them."""
    from scipy.spatial import cKDTree

    p = np.asarray(points, np.float64)
    tree = cKDTree(p)
    radius = float(r) * (1 + 1e-5)

    def candidates(_shifted, i):
        return np.asarray(tree.query_ball_point(p[i], radius), np.int64)

    return greedy_subsample_mask(points, r, candidates)


def mask_run(kind, path, r, mask_path):
    """Child: the mask of the points at path by our module or the cKDTree version, saved to
    mask_path; seconds, peak bytes per point above the input and the count kept."""
    pts = np.load(path)
    token = common.peak_start()
    if kind == "ours":
        import subsampling

        mask, dt = common.timed(subsampling.spatial_subsample_mask, pts, r)
    else:
        mask, dt = common.timed(ckdtree_mask, pts, r)
    peak = common.peak_above(token)
    np.save(mask_path, mask)
    return {"seconds": dt, "peak_bytes_per_point": None if peak is None else peak / len(pts),
            "kept": int(mask.sum())}


def _peak_text(r):
    p = r["peak_bytes_per_point"]
    return "n/a" if p is None else f"{p:.1f} B/point"


def rooms(args, tmp):
    for n in args.sizes:
        path = f"{tmp}/room.npy"
        np.save(path, scenes.make_room(n, seed=7).points)
        r = MIN_DISTANCE.get(n, 0.02)
        ours = common.measure(__file__, "mask", args.repeat, None, kind="ours", path=path, r=r,
                              mask_path=f"{tmp}/ours.npy")
        ref = common.child(__file__, "mask", None, kind="ckdtree", path=path, r=r,
                           mask_path=f"{tmp}/ckdtree.npy")
        same = np.array_equal(np.load(f"{tmp}/ours.npy"), np.load(f"{tmp}/ckdtree.npy"))
        print(f"{n:>10} points, min_distance {r}: kept {ours['kept']} "
              f"({100 * ours['kept'] / n:.1f} %)")
        print(f"  subsampling: {common.seconds_text(ours)}, "
              f"{n / ours['seconds'] / 1e6:.2f} M points/s, "
              f"peak {_peak_text(ours)} above the input")
        print(f"  cKDTree:     {ref['seconds']:.3f} s, {n / ref['seconds'] / 1e6:.2f} M points/s, "
              f"peak {_peak_text(ref)} above the input")
        print(f"  masks equal: {same}; speed ratio {ref['seconds'] / ours['seconds']:.1f}x")


def far_pair(label, points, far, r, args, tmp):
    """Our mask of the points without and with the far points appended, side by side, and
    whether the scene's points keep their mask."""
    np.save(f"{tmp}/plain.npy", points)
    np.save(f"{tmp}/far.npy", scenes.add_far_points(points, far))
    runs = {}
    for name in ("plain", "far"):
        runs[name] = common.measure(__file__, "mask", args.repeat,
                                    args.timeout if name == "far" else None, kind="ours",
                                    path=f"{tmp}/{name}.npy", r=r,
                                    mask_path=f"{tmp}/{name}_mask.npy")
    common.side_by_side(label, runs["plain"], runs["far"])
    if "seconds" in runs["far"]:
        plain, with_far = np.load(f"{tmp}/plain_mask.npy"), np.load(f"{tmp}/far_mask.npy")
        print(f"      the scene's points keep their mask: "
              f"{np.array_equal(plain, with_far[:len(plain)])}; far points kept: "
              f"{int(with_far[len(plain):].sum())}/{len(far)}")


def far(args, tmp):
    print(f"far points (time limit {args.timeout:g} s)")
    floor = scenes.make_plane(200_000, seed=7, size=(8.0, 6.0)).points
    far_pair("200k-point floor, min_distance 0.02, one point at 3.4e38", floor,
             [[3.4e38, 0.0, 0.0]], 0.02, args, tmp)
    for n in args.sizes:
        r = MIN_DISTANCE.get(n, 0.02)
        far_pair(f"room of {n} points, min_distance {r}, three far points",
                 scenes.make_room(n, seed=7).points, scenes.FAR_POINTS, r, args, tmp)


PARTS = {"rooms": rooms, "far": far}


def main():
    args = common.parse_args(__doc__, PARTS, lambda p: p.add_argument(
        "sizes", nargs="*", type=int, default=[1_000_000, 10_000_000]))
    with tempfile.TemporaryDirectory() as tmp:
        common.run_parts(PARTS, args, tmp)


if __name__ == "__main__":
    if not common.run_child_if_asked({"mask": mask_run}):
        main()
