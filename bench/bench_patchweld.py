"""Benchmarks of patchweld.merge_planar_regions on scenes whose true planes are cut into tiles.

    PYTHONPATH=<build dir> python3 bench/bench_patchweld.py [n_points ...]
        [--only rooms,far,order,dense] [--timeout S] [--repeat R]

rooms: for each room size, the merge time, its peak memory above the input arrays (measured in
a fresh subprocess), whether every true plane comes back as exactly one label of its own, and,
as a yardstick, the time SciPy's cKDTree needs just to count the neighbours of every point at
the same radius (one worker).
far: the room with three far points (two at +-1e30, one at 3e38), each with a label of its own,
beside the room without them; stopped at --timeout.
order: the room's points shuffled and sorted by 5 cm cell beside the order they are generated
in (scan lines of one plane after another).
dense: a depth camera's close view (200k points, thousands of neighbours per point) cut into
tiles turned 30 degrees against the planes' axes, against the cKDTree count.
"""

import pathlib
import sys
import tempfile

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import common  # noqa: E402
import scenes  # noqa: E402

RADIUS = 0.05
PARAMS = {"neighbor_radius": RADIUS}
TILE = 0.5
DENSE_TILE, DENSE_TILE_ANGLE = 0.12, 30.0


def split_evenly(t, size):
    """Cell numbers of t in a whole number of equal cells of about size over its range."""
    lo, extent = t.min(), t.max() - t.min()
    cells = max(1, int(round(extent / size)))
    return np.minimum(np.floor((t - lo) / extent * cells), cells - 1).astype(np.int64) \
        if extent > 0 else np.zeros(len(t), np.int64)


def cut_into_tiles(points, labels, size, angle_deg=0.0):
    """Over-segments a label field: each region cut into tiles of about the given size along
    its own best-fit plane (a whole number of equal tiles per side), numbered from 0; negative
    labels stay -1. angle_deg turns the tiles in the plane against its principal axes."""
    tiles = np.full(len(labels), -1, np.int32)
    next_id = 0
    for label in np.unique(labels[labels >= 0]):
        idx = np.flatnonzero(labels == label)
        p = points[idx].astype(np.float64)
        p -= p.mean(axis=0)
        axes = np.linalg.eigh(p.T @ p)[1] if len(idx) > 2 else np.eye(3)
        u, v = p @ axes[:, 2], p @ axes[:, 1]
        if angle_deg:
            c, s = np.cos(np.radians(angle_deg)), np.sin(np.radians(angle_deg))
            u, v = c * u - s * v, s * u + c * v
        a, b = split_evenly(u, size), split_evenly(v, size)
        _, tile = np.unique(a * (b.max() + 1) + b, return_inverse=True)
        tiles[idx] = next_id + tile.ravel()
        next_id += int(tile.max()) + 1
    return tiles


def merge_run(folder, params):
    """Child: the merge of the points and tiles in folder, its peak memory and how many true
    planes come back as exactly one label of their own."""
    import patchweld

    points = np.load(folder + "/points.npy")
    tiles = np.load(folder + "/tiles.npy")
    truth = np.load(folder + "/truth.npy")
    token = common.peak_start()
    (labels, info), seconds = common.timed(patchweld.merge_planar_regions, points, tiles, params)
    peak = common.peak_above(token)
    planes = int(truth.max()) + 1
    restored = 0
    for k in range(planes):
        found = np.unique(labels[truth == k])
        if len(found) == 1 and found[0] >= 0 and np.all(truth[labels == found[0]] == k):
            restored += 1
    return {"seconds": seconds, "peak_above": peak, "restored": restored, "planes": planes,
            "info": info}


def count_run(folder, radius):
    """Child: a single-worker cKDTree count of the neighbours of every point within radius."""
    from scipy.spatial import cKDTree

    points = np.load(folder + "/points.npy")
    tree, build = common.timed(cKDTree, points)
    counts, count = common.timed(tree.query_ball_point, points, radius, return_length=True,
                                 workers=1)
    return {"seconds": count, "build": build, "mean_neighbours": float(counts.mean())}


def save_case(folder, points, tiles, truth):
    pathlib.Path(folder).mkdir(exist_ok=True)
    np.save(folder + "/points.npy", points)
    np.save(folder + "/tiles.npy", tiles)
    np.save(folder + "/truth.npy", truth)
    return folder


def _peak_text(peak, n):
    return (f"{peak / 2**20:7.1f} MB = {peak / n:5.1f} B/point" if peak is not None
            else "n/a (high-water mark not resettable)")


def _merge_lines(name, merge, n):
    if "seconds" not in merge:
        print(f"  {name}: {common.seconds_text(merge)}")
        return
    info = merge["info"]
    print(f"  {name}  {common.seconds_text(merge)}   peak above input "
          f"{_peak_text(merge['peak_above'], n)}")
    print(f"  regions {info['num_input_regions']} -> {info['num_output_regions']}, "
          f"adjacent pairs {info['num_adjacency_pairs']}, merges {info['num_merge_candidates']}; "
          f"planes restored to one label: {merge['restored']}/{merge['planes']}")


def _count_line(count, merge):
    print(f"  cKDTree neighbour count {count['seconds']:8.2f} s (build {count['build']:.2f} s, "
          f"{count['mean_neighbours']:.0f} neighbours per point); merge/count "
          f"{merge['seconds'] / count['seconds']:.2f}, count/merge "
          f"{count['seconds'] / merge['seconds']:.1f}x")


def rooms(args, n, folder, merge):
    # Contact counts that never reach the minimum: every point near a tile edge searched.
    slow = common.child(__file__, "merge", None, folder=folder,
                        params={**PARAMS, "min_contact_points": 2**31 - 1}) \
        if n <= 1_000_000 else None
    count = common.child(__file__, "count", None, folder=folder, radius=RADIUS)
    _merge_lines("merge_planar_regions", merge, n)
    if slow:
        print(f"  with min_contact_points 2**31-1 (no count ever saturates) "
              f"{slow['seconds']:8.2f} s, {_peak_text(slow['peak_above'], n)}")
    _count_line(count, merge)


def far(args, n, folder, base):
    points, tiles, truth = (np.load(f"{folder}/{k}.npy") for k in ("points", "tiles", "truth"))
    own = np.arange(3, dtype=np.int32) + tiles.max() + 1
    far_folder = save_case(f"{folder}/far", scenes.add_far_points(points),
                           np.concatenate([tiles, own]), np.concatenate([truth, [-1, -1, -1]]))
    r = common.measure(__file__, "merge", args.repeat, args.timeout, folder=far_folder,
                       params=PARAMS)
    common.side_by_side("three far points with labels of their own", base, r)
    if "info" in r:
        ri, bi = r["info"], base["info"]
        print(f"      regions {ri['num_input_regions']} -> {ri['num_output_regions']} (without: "
              f"{bi['num_input_regions']} -> {bi['num_output_regions']}); planes restored "
              f"{r['restored']}/{r['planes']}")


def order(args, n, folder, base):
    points, tiles, truth = (np.load(f"{folder}/{k}.npy") for k in ("points", "tiles", "truth"))
    cell = np.floor((points - points.min(axis=0)) / RADIUS).astype(np.int64)
    orders = {"sorted by 5 cm cell": np.lexsort(cell.T[::-1]),
              "shuffled": np.random.default_rng(0).permutation(n)}
    for name, perm in orders.items():
        case = save_case(f"{folder}/{name.split()[0]}", points[perm], tiles[perm], truth[perm])
        r = common.measure(__file__, "merge", args.repeat, None, folder=case, params=PARAMS)
        common.side_by_side("input order", base, r, base_name="as generated", other_name=name)


def _other_label_share(points, tiles, radius, samples=2000, seed=0):
    """Share of the neighbours within radius of a sample of labelled points that carry another
    label."""
    from scipy.spatial import cKDTree

    tree = cKDTree(points)
    labelled = np.flatnonzero(tiles >= 0)
    idx = np.random.default_rng(seed).choice(labelled, min(samples, len(labelled)), replace=False)
    other = total = 0
    for i, nb in zip(idx, tree.query_ball_point(points[idx], radius)):
        other += int(np.sum(tiles[nb] != tiles[i]))
        total += len(nb)
    return other / max(total, 1)


def dense(args, tmp):
    scene = scenes.make_depth_view(200_000, seed=0)
    n = len(scene.points)
    tiles = cut_into_tiles(scene.points, scene.labels, DENSE_TILE, DENSE_TILE_ANGLE)
    folder = save_case(f"{tmp}/dense", scene.points, tiles, scene.labels)
    print(f"dense close-range scene: depth view of {n:,} points, {tiles.max() + 1} tiles of "
          f"{DENSE_TILE} m turned {DENSE_TILE_ANGLE:g} degrees, neighbor_radius {RADIUS}; "
          f"{100 * _other_label_share(scene.points, tiles, RADIUS):.0f} % of the neighbours "
          f"carry another label")
    merge = common.measure(__file__, "merge", args.repeat, None, folder=folder, params=PARAMS)
    count = common.child(__file__, "count", None, folder=folder, radius=RADIUS)
    _merge_lines("merge_planar_regions", merge, n)
    _count_line(count, merge)


ROOM_PARTS = {"rooms": rooms, "far": far, "order": order}


def room_parts(args, tmp):
    """The parts on rooms, each room made and cut into tiles once and merged once in the order
    it is generated in, the row the others are compared with."""
    if not any(name in args.only for name in ROOM_PARTS):
        return
    for n in args.sizes:
        scene = scenes.make_room(n, seed=0)
        folder = save_case(f"{tmp}/room", scene.points,
                           cut_into_tiles(scene.points, scene.labels, TILE), scene.labels)
        del scene
        print(f"room of {n:,} points, {int(np.load(folder + '/tiles.npy').max()) + 1} tiles of "
              f"{TILE} m, neighbor_radius {RADIUS}")
        merge = common.measure(__file__, "merge", args.repeat, None, folder=folder, params=PARAMS)
        for name, part in ROOM_PARTS.items():
            if name in args.only:
                part(args, n, folder, merge)


def main():
    args = common.parse_args(__doc__, [*ROOM_PARTS, "dense"], lambda p: p.add_argument(
        "sizes", nargs="*", type=int, default=[1_000_000, 10_000_000]))
    with tempfile.TemporaryDirectory() as tmp:
        room_parts(args, tmp)
        if "dense" in args.only:
            dense(args, tmp)


if __name__ == "__main__":
    if not common.run_child_if_asked({"merge": merge_run, "count": count_run}):
        main()
