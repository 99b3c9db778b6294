"""flatvote.segment_planes benchmarks.

    PYTHONPATH=<build dir> python3 bench/bench_flatvote.py [num_points] [runs]
        [--only room,far,dense] [--timeout S] [--repeat R]

room: the 1M-point room against a loop of Open3D's segment_plane. Our time per run and per
plane (normal estimation included), the planes found against the truth, an estimate of the share
of normal estimation (from runs given the true plane normals), and the time of an Open3D loop
that extracts the same number of planes from the same cloud with the same distance threshold,
iteration limit and probability.
far: the room with three far points (two at +-1e30, one at 3e38), and a 100k-point plane with
epsilon = cluster_epsilon = 1e-4 with one point at x = 1e6 (provided and computed normals), each
beside the run without them, in subprocesses stopped at --timeout.
dense: a depth camera's close view (200k points a millimetre or two apart) against the Open3D
loop in the same run.
"""

import pathlib
import statistics
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import common  # noqa: E402
import scenes  # noqa: E402

PARAMS = {
    "epsilon": 0.005,           # inlier band (m); its square root is the normal radius
    "cluster_epsilon": 0.0009,  # connectivity radius value: 3 cm
    "min_points": 2000,
    "normal_threshold_deg": 25.0,
    "probability": 0.01,
    "max_iterations_per_plane": 5000,
    "seed": 0,
}
# The small plane whose connectivity search a far point once made quadratic.
FINE_PARAMS = {"epsilon": 1e-4, "cluster_epsilon": 1e-4, "seed": 0}


def run_ours(points, runs, params=PARAMS, normals=None):
    import flatvote

    mode = "compute" if normals is None else "use_provided"
    times, result = [], None
    for _ in range(runs):
        t0 = time.perf_counter()
        result = flatvote.segment_planes(points, normals, mode, params)
        times.append(time.perf_counter() - t0)
    return times, result


def true_normals(scene, seed=1):
    """The normal of each point's true plane; random unit normals for the outliers."""
    rng = np.random.default_rng(seed)
    normals = rng.normal(size=scene.points.shape)
    normals /= np.linalg.norm(normals, axis=1, keepdims=True)
    for k, (normal, _, _) in enumerate(scene.planes):
        normals[scene.labels == k] = normal
    return normals.astype(np.float32)


def run_open3d(points, num_planes, params=PARAMS):
    import open3d as o3d

    cloud = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(points.astype(np.float64)))
    index = np.arange(len(points))
    labels = np.full(len(points), -1, np.int32)
    t0 = time.perf_counter()
    rest = cloud
    for k in range(num_planes):
        _, inliers = rest.segment_plane(distance_threshold=params["epsilon"], ransac_n=3,
                                        num_iterations=params["max_iterations_per_plane"],
                                        probability=1.0 - params["probability"])
        rest = rest.select_by_index(inliers, invert=True)
        labels[index[inliers]] = k
        index = np.delete(index, inliers)
    return time.perf_counter() - t0, labels


def have_open3d():
    try:
        import open3d  # noqa: F401
    except ImportError:
        print("open3d is not installed: python3 -m pip install open3d")
        return False
    return True


def segment_run(path, params, labels_path):
    """Child: segment_planes on the points (and normals, if saved) at path; labels saved to
    labels_path."""
    data = np.load(path)
    normals = data["normals"] if "normals" in data else None
    times, (labels, info) = run_ours(data["points"], 1, params, normals)
    np.save(labels_path, labels)
    return {"seconds": times[0], "num_planes": info["num_planes"],
            "num_unassigned": info["num_unassigned"]}


def _matched(q, scene):
    return (f"true planes matched {q['found']}/{scene.num_planes}, missed {q['missed']}, "
            f"split {q['split']}, merged {q['merged']}, mean IoU {q['mean_iou']:.3f}")


def room(args, _tmp):
    scene = scenes.make_room(args.n, seed=0)
    runs = args.runs
    print(f"scene: room, {len(scene.points)} points, {scene.num_planes} true planes; "
          f"{common.cores()} cores")
    print(f"params: {PARAMS}")

    times, (labels, info) = run_ours(scene.points, runs)
    q = scenes.plane_quality(scene.labels, labels, scene.num_planes)
    t = statistics.median(times)
    k = info["num_planes"]
    print(f"flatvote (1 thread): median {t:.3f} s per run over {runs} runs "
          f"(min {min(times):.3f}), {t / max(k, 1) * 1e3:.1f} ms per plane")
    print(f"  planes found {k}, {_matched(q, scene)}, unassigned {info['num_unassigned']}")
    given_times, (_, given_info) = run_ours(scene.points, runs, normals=true_normals(scene))
    t_given = statistics.median(given_times)
    print(f"  given the true plane normals: median {t_given:.3f} s, "
          f"{given_info['num_planes']} planes; so normal estimation takes about "
          f"{t - t_given:.3f} s and the search about {t_given:.3f} s")

    wide = {k: v for k, v in PARAMS.items() if k != "cluster_epsilon"}
    wide_times, (wide_labels, wide_info) = run_ours(scene.points, 1, wide)
    qw = scenes.plane_quality(scene.labels, wide_labels, scene.num_planes)
    print(f"  with cluster_epsilon left at epsilon ({PARAMS['epsilon']}): {wide_times[0]:.3f} s, "
          f"{wide_info['num_planes']} planes, {qw['found']}/{scene.num_planes} matched")

    if not have_open3d():
        return
    o3d_times = []
    for _ in range(runs):
        dt, o3d_labels = run_open3d(scene.points, k)
        o3d_times.append(dt)
    t_o3d = statistics.median(o3d_times)
    q3 = scenes.plane_quality(scene.labels, o3d_labels, scene.num_planes)
    print(f"open3d segment_plane loop ({common.cores()} threads), {k} planes: median "
          f"{t_o3d:.3f} s (min {min(o3d_times):.3f}), {t_o3d / max(k, 1) * 1e3:.1f} ms per "
          f"plane; true planes matched {q3['found']}/{scene.num_planes}, "
          f"mean IoU {q3['mean_iou']:.3f}")
    print(f"ratio open3d / flatvote: {t_o3d / t:.2f}x")


def far_pair(label, args, tmp, points, far, params, normals=None):
    """segment_planes without and with the far points appended, side by side, and whether the
    scene's points keep their labels."""
    runs = {}
    for name in ("plain", "far"):
        pts = points if name == "plain" else scenes.add_far_points(points, far)
        arrays = {"points": pts}
        if normals is not None:  # the far points get the first point's normal
            extra = np.repeat(normals[:1], len(pts) - len(points), axis=0)
            arrays["normals"] = np.concatenate([normals, extra])
        np.savez(f"{tmp}/{name}.npz", **arrays)
        runs[name] = common.measure(__file__, "segment", args.repeat,
                                    args.timeout if name == "far" else None,
                                    path=f"{tmp}/{name}.npz", params=params,
                                    labels_path=f"{tmp}/{name}_labels.npy")
    common.side_by_side(label, runs["plain"], runs["far"])
    if "seconds" in runs["far"] and "seconds" in runs["plain"]:
        plain, with_far = np.load(f"{tmp}/plain_labels.npy"), np.load(f"{tmp}/far_labels.npy")
        print(f"      planes {runs['plain']['num_planes']} and {runs['far']['num_planes']}; "
              f"the scene's points keep their labels: "
              f"{np.array_equal(plain, with_far[:len(plain)])}; far point labels "
              f"{with_far[len(plain):].tolist()}")


def far(args, tmp):
    print(f"far points (time limit {args.timeout:g} s)")
    plane = scenes.make_plane(100_000, seed=0).points
    up = np.tile(np.float32([0, 0, 1]), (len(plane), 1))
    one = [[1e6, 0.0, 0.0]]
    far_pair("100k-point plane, epsilon = cluster_epsilon = 1e-4, provided normals, one point "
             "at x = 1e6", args, tmp, plane, one, FINE_PARAMS, up)
    far_pair("the same, computed normals", args, tmp, plane, one, FINE_PARAMS)
    room = scenes.make_room(args.n, seed=0).points
    far_pair(f"room of {args.n} points, three far points", args, tmp, room, scenes.FAR_POINTS,
             PARAMS)


def dense(args, tmp):
    scene = scenes.make_depth_view(200_000, seed=0)
    print(f"dense close-range scene: depth view, {len(scene.points)} points, "
          f"{scene.num_planes} true planes; params: {PARAMS}")
    np.savez(f"{tmp}/dense.npz", points=scene.points)
    ours = common.measure(__file__, "segment", args.repeat, args.timeout, path=f"{tmp}/dense.npz",
                          params=PARAMS, labels_path=f"{tmp}/dense_labels.npy")
    if "seconds" not in ours:
        print(f"  flatvote: {common.seconds_text(ours)}")
        return
    q = scenes.plane_quality(scene.labels, np.load(f"{tmp}/dense_labels.npy"), scene.num_planes)
    k = ours["num_planes"]
    print(f"  flatvote (1 thread): {common.seconds_text(ours)}, planes found {k}, "
          f"{_matched(q, scene)}, unassigned {ours['num_unassigned']}")
    if not have_open3d():
        return
    t_o3d, o3d_labels = min((run_open3d(scene.points, k) for _ in range(args.repeat)),
                            key=lambda r: r[0])
    q3 = scenes.plane_quality(scene.labels, o3d_labels, scene.num_planes)
    print(f"  open3d segment_plane loop ({common.cores()} threads), {k} planes: {t_o3d:.3f} s, "
          f"{_matched(q3, scene)}")
    print(f"  ratio flatvote / open3d: {ours['seconds'] / t_o3d:.2f}x")


PARTS = {"room": room, "far": far, "dense": dense}


def main():
    def arguments(p):
        p.add_argument("n", nargs="?", type=int, default=1_000_000, help="room points")
        p.add_argument("runs", nargs="?", type=int, default=3, help="runs of the room rows")

    args = common.parse_args(__doc__, PARTS, arguments)
    with tempfile.TemporaryDirectory() as tmp:
        common.run_parts(PARTS, args, tmp)


if __name__ == "__main__":
    if not common.run_child_if_asked({"segment": segment_run}):
        main()
