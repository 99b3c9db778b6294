"""floodfacet benchmarks on generated scenes.

    PYTHONPATH=<build dir> python3 bench/bench_floodfacet.py [num_points]
        [--only grower,pipeline,far,dense] [--timeout S] [--repeat R]

grower: estimate_parameters, SeededGrower construction (points per second) and grow() time
against region size, plus a tiny region on a large cloud (cost must follow the region).

pipeline: segment_planar_regions on the 1M and 10M rooms with the parameters estimate_parameters
gives for each: points per second end to end, peak memory above the input (each run in a
subprocess of its own), quality against the scene's truth, the time between the stage lines, the
1M room as one chunk, and Open3D's detect_planar_patches on the same cloud in the same run.

far: the room with three far points (two at +-1e30, one at 3e38) beside the room without them:
estimate_parameters, SeededGrower construction and segment_planar_regions with the plain room's
parameters; and the room plus 3 % of its points scattered up to 15 m outside it. The runs with
far points are stopped at --timeout.

dense: a depth camera's close view (200k points a millimetre or two apart): estimate_parameters
and its proposal, segment_planar_regions (normals computed) with it, and Open3D's normals (30
nearest) and detect_planar_patches on the same points in the same run.
"""

import os
import pathlib
import sys
import tempfile
import threading
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import common  # noqa: E402
import scenes  # noqa: E402
from common import timed  # noqa: E402


def best_of(repeats, fn, *args):
    times = []
    for _ in range(repeats):
        out, dt = timed(fn, *args)
        times.append(dt)
    return out, min(times)


def grower(args, _tmp):
    import floodfacet as ff

    n = args.sizes[0]
    scene = scenes.make_room(n, seed=1)
    (eps, tau, angle, info), dt = timed(ff.estimate_parameters, scene.points)
    print(f"estimate_parameters: {n} points, sample {info['sample_size_used']}: epsilon {eps:.5g}, "
          f"tau {tau}, alpha_deg {angle:.3g} in {dt:.3f} s")
    params = {"epsilon": eps, "tau": tau, "alpha_deg": angle}

    grower, dt = timed(ff.SeededGrower, scene.points, params=params)
    print(f"SeededGrower (computed normals): {dt:.3f} s, {n / dt / 1e6:.2f} M points/s")
    shuffled = scene.points[np.random.default_rng(0).permutation(n)]
    _, dt = timed(ff.SeededGrower, shuffled, params=params)
    print(f"SeededGrower (computed normals, shuffled input): {dt:.3f} s, "
          f"{n / dt / 1e6:.2f} M points/s")
    del shuffled
    normals = np.zeros_like(scene.points)
    normals[:, 2] = 1.0
    _, dt = timed(ff.SeededGrower, scene.points, normals, normal_mode="use_provided", params=params)
    print(f"SeededGrower (provided normals, search structures only): {dt:.3f} s, "
          f"{n / dt / 1e6:.2f} M points/s")

    print("grow(): region size -> time")
    sizes = np.bincount(scene.labels[scene.labels >= 0])
    for plane in np.argsort(sizes)[::-1]:
        members = np.flatnonzero(scene.labels == plane)
        (idx, res), dt = best_of(3, grower.grow, int(members[len(members) // 2]))
        rate = f"{res['num_points'] / dt / 1e6:.2f} M members/s" if res["accepted"] else "rejected"
        name = scene.planes[plane][2]
        print(f"  {name:>14}: {res['num_points']:>8} members  {dt * 1e3:8.2f} ms  {rate}")

    # A 10-point region on a large cloud: the cost of grow() must not follow the cloud size.
    big = 10 * n
    gx, gy = np.meshgrid(np.arange(5) * 0.01, np.arange(2) * 0.01, indexing="ij")
    patch = np.stack([gx.ravel(), gy.ravel(), np.full(10, 100.0)], axis=1).astype(np.float32)
    rng = np.random.default_rng(0)
    cloud = np.concatenate([patch, rng.uniform(0, 50, (big, 3)).astype(np.float32)])
    up = np.zeros_like(cloud)
    up[:, 2] = 1.0
    small_params = {"epsilon": 0.01, "tau": 3, "enable_seed_gating": False}
    tiny, dt = timed(ff.SeededGrower, cloud, up, normal_mode="use_provided", params=small_params)
    print(f"SeededGrower over {len(cloud)} points (provided normals): {dt:.2f} s")
    (idx, res), dt = best_of(5, tiny.grow, 5)
    print(f"  grow() of a {res['num_points']}-point region: {dt * 1e6:.1f} us")


class _StageClock:
    """Captures file descriptor 1 while a call runs and stamps every line with its arrival time."""

    def __enter__(self):
        sys.stdout.flush()
        self.saved = os.dup(1)
        read_end, write_end = os.pipe()
        os.dup2(write_end, 1)
        os.close(write_end)
        self.lines = []
        self.t0 = time.perf_counter()

        def pump():
            with os.fdopen(read_end, "r") as f:
                for line in f:
                    self.lines.append((time.perf_counter() - self.t0, line.rstrip("\n")))

        self.reader = threading.Thread(target=pump)
        self.reader.start()
        return self

    def __exit__(self, *exc):
        os.dup2(self.saved, 1)
        os.close(self.saved)
        self.reader.join()

    def stage_times(self):
        """Seconds from one stage to the next, by the first line of each stage."""
        first = {}
        for t, line in self.lines:
            if line.startswith("[floodfacet] Stage "):
                first.setdefault(line[len("[floodfacet] Stage "):][0], t)
        marks = sorted((t, k) for k, t in first.items())
        return {f"{a}->{b}": round(tb - ta, 3) for (ta, a), (tb, b) in zip(marks, marks[1:])}


def save_scene(path, scene, num_scene=None):
    """The scene for a child: points, truth, plane count and how many points come before any
    added ones."""
    np.savez(path, points=scene.points, labels=scene.labels, num_planes=scene.num_planes,
             num_scene=len(scene.points) if num_scene is None else num_scene)


def _estimate_run(path):
    """Child: estimate_parameters on the points at path."""
    import floodfacet as ff

    points = np.load(path)["points"]
    (eps, tau, angle, info), dt = timed(ff.estimate_parameters, points)
    return {"seconds": dt, "params": {"epsilon": eps, "tau": tau, "alpha_deg": angle},
            "info": info}


def _grower_run(path, params):
    """Child: SeededGrower construction (normals computed) on the points at path."""
    import floodfacet as ff

    points = np.load(path)["points"]
    _, dt = timed(ff.SeededGrower, points, params=params)
    return {"seconds": dt}


def _segment_run(path, chunking, params=None):
    """Child: estimate (unless given params), then segment with peak memory, stage times,
    quality and how many of the points added after the scene's got a region."""
    import floodfacet as ff

    data = np.load(path)
    points, truth, num_planes = data["points"], data["labels"], int(data["num_planes"])
    t_est = None
    if params is None:
        (eps, tau, angle, _), t_est = timed(ff.estimate_parameters, points)
        params = {"epsilon": eps, "tau": tau, "alpha_deg": angle}
    token = common.peak_start()
    with _StageClock() as clock:
        (labels, info), dt = timed(ff.segment_planar_regions, points, params=params,
                                   chunking=chunking)
    peak = common.peak_above(token)
    q = scenes.plane_quality(truth, labels, num_planes)
    return {"params": params, "estimate_s": t_est, "seconds": dt, "peak": peak, "info": info,
            "stages": clock.stage_times(), "quality": q,
            "added_in_regions": int((labels[int(data["num_scene"]):] >= 0).sum())}


def _open3d_run(path):
    """Child: Open3D normals (30 nearest) and detect_planar_patches; points labelled by the box
    of their patch."""
    import open3d as o3d

    data = np.load(path)
    points, truth, num_planes = data["points"], data["labels"], int(data["num_planes"])
    token = common.peak_start()
    t0 = time.perf_counter()
    cloud = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(points.astype(np.float64)))
    cloud.estimate_normals(o3d.geometry.KDTreeSearchParamKNN(30))
    t1 = time.perf_counter()
    patches = cloud.detect_planar_patches()
    t2 = time.perf_counter()
    peak = common.peak_above(token)
    labels = np.full(len(points), -1, np.int32)
    for k, box in enumerate(patches):
        labels[np.asarray(box.get_point_indices_within_bounding_box(cloud.points), int)] = k
    q = scenes.plane_quality(truth, labels, num_planes)
    return {"seconds": t2 - t0, "normals_s": t1 - t0, "patches": len(patches), "peak": peak,
            "quality": q}


CHILDREN = {"estimate": _estimate_run, "grower": _grower_run, "segment": _segment_run,
            "open3d": _open3d_run}


def _quality_text(q):
    return (f"{q['found']} found, {q['missed']} missed, {q['split']} split, {q['merged']} merged, "
            f"mean IoU {q['mean_iou']:.3f}, per plane " + " ".join(f"{v:.2f}" for v in q["iou"]))


def _params_text(p):
    return f"epsilon {p['epsilon']:.4g}, tau {p['tau']}, alpha_deg {p['alpha_deg']:.3g}"


def _peak_text(r, n):
    return f"{r['peak'] / n:.0f} bytes/point" if r["peak"] is not None else "n/a"


def _segment_lines(name, r, n):
    """The lines of one segment_planar_regions run (or its failure)."""
    if "seconds" not in r:
        print(f"  {n:>9} points, {name}: {common.seconds_text(r)}")
        return
    info = r["info"]
    print(f"  {n:>9} points, {name}: {common.seconds_text(r)}, "
          f"{n / r['seconds'] / 1e6:.2f} M points/s, "
          f"peak above input {_peak_text(r, n)}; {info['num_chunks']} chunks, regions "
          f"{info['num_regions_pre_merge']} -> {info['num_regions_post_merge']}, "
          f"{info['num_unassigned']} unassigned")
    if r["estimate_s"] is not None:
        print(f"      estimate_parameters {r['estimate_s']:.2f} s: {_params_text(r['params'])}")
    print(f"      stage times (s): {r['stages']}")
    print(f"      quality: {_quality_text(r['quality'])}")


def _open3d_lines(o, n):
    if "seconds" not in o:
        print(f"  {n:>9} points, Open3D detect_planar_patches: unavailable "
              f"({common.seconds_text(o)})")
        return
    print(f"  {n:>9} points, Open3D normals + detect_planar_patches: {o['seconds']:.2f} s "
          f"(normals {o['normals_s']:.2f} s), {n / o['seconds'] / 1e6:.2f} M points/s, "
          f"peak above input {_peak_text(o, n)}, {o['patches']} patches")
    print(f"      quality: {_quality_text(o['quality'])}")


def pipeline(args, tmp):
    cores = os.cpu_count() or 1
    print(f"segment_planar_regions on generated rooms ({cores} hardware threads)")
    for n in args.sizes:
        path = f"{tmp}/room.npz"
        save_scene(path, scenes.make_room(n, seed=1))
        runs = [("default chunking", {}),
                ("4 chunks per thread", {"target_points_per_chunk": -(-n // (4 * cores))})]
        if n <= 2_000_000:
            runs.append(("one chunk", {"target_points_per_chunk": 2_000_000}))
        for name, chunking in runs:
            _segment_lines(name, common.measure(__file__, "segment", args.repeat, None, path=path,
                                                chunking=chunking), n)
        _open3d_lines(common.child(__file__, "open3d", None, path=path), n)


def _far_rows(label, args, plain, other, params, other_name):
    """SeededGrower construction and segment_planar_regions on the plain and the other scene
    file with the same params, side by side; the other runs stopped at the time limit."""
    rows = {}
    for kind, kwargs in (("grower", {"params": params}),
                         ("segment", {"params": params, "chunking": {}})):
        base = common.measure(__file__, kind, args.repeat, None, path=plain, **kwargs)
        r = common.measure(__file__, kind, args.repeat, args.timeout, path=other, **kwargs)
        what = "SeededGrower (computed normals)" if kind == "grower" else "segment_planar_regions"
        common.side_by_side(f"{label}, {what}", base, r, other_name=other_name)
        rows[kind] = (base, r)
    base, r = rows["segment"]
    for name, run in (("without", base), ("with", r)):
        if "quality" in run:
            print(f"      {name}: quality {_quality_text(run['quality'])}; "
                  f"{run['info']['num_chunks']} chunks")
    if "added_in_regions" in r:
        print(f"      added points given a region: {r['added_in_regions']}")


def far(args, tmp):
    n = args.sizes[0]
    room = scenes.make_room(n, seed=1)
    plain, with_far, shell = f"{tmp}/room.npz", f"{tmp}/far.npz", f"{tmp}/shell.npz"
    save_scene(plain, room)
    save_scene(with_far, scenes.add_far_points(room), n)
    shelled = scenes.add_far_shell(room, 0.03, 15.0, seed=1)
    save_scene(shell, shelled, n)
    print(f"far points: room of {n} points (time limit {args.timeout:g} s)")
    est = {}
    for name, path, label in (("plain", plain, None), ("far", with_far, "three far points"),
                              ("shell", shell, "3 % far shell")):
        est[name] = common.measure(__file__, "estimate", args.repeat,
                                   None if name == "plain" else args.timeout, path=path)
        if label:
            common.side_by_side(f"estimate_parameters, {label}", est["plain"], est[name],
                                other_name="with them")
    for name, r in est.items():
        if "params" in r:
            print(f"      proposal {name}: {_params_text(r['params'])}")
    params = est["plain"]["params"]
    print(f"  with the plain room's parameters: {_params_text(params)}")
    _far_rows("three far points", args, plain, with_far, params, "with them")
    _far_rows(f"room plus {len(shelled.points) - n} points up to 15 m outside", args, plain,
              shell, params, "with the shell")


def _median_neighbours(points, radius, samples=2000, seed=0):
    """Median count of points within radius of a random sample of the points (itself included)."""
    from scipy.spatial import cKDTree

    idx = np.random.default_rng(seed).choice(len(points), min(samples, len(points)), replace=False)
    return float(np.median(cKDTree(points).query_ball_point(points[idx], radius,
                                                             return_length=True)))


def dense(args, tmp):
    scene = scenes.make_depth_view(200_000, seed=0)
    n = len(scene.points)
    path = f"{tmp}/dense.npz"
    save_scene(path, scene)
    print(f"dense close-range scene: depth view, {n} points, {scene.num_planes} true planes, "
          f"depth {scene.points[:, 2].min():.2f}-{scene.points[:, 2].max():.2f} m")
    est = common.measure(__file__, "estimate", args.repeat, None, path=path)
    p = est["params"]
    print(f"  estimate_parameters: {common.seconds_text(est)}: {_params_text(p)} (search radius "
          f"{np.sqrt(p['epsilon']) * 100:.2f} cm, median "
          f"{_median_neighbours(scene.points, np.sqrt(p['epsilon'])):.0f} points per search), "
          f"base spacing {est['info']['base_spacing']:.4g}")
    del scene
    ours = common.measure(__file__, "segment", args.repeat, None, path=path, chunking={}, params=p)
    _segment_lines("segment_planar_regions (normals computed)", ours, n)
    _stage_lines(path, p, args.repeat)
    o3d = common.child(__file__, "open3d", None, path=path)
    _open3d_lines(o3d, n)
    if "seconds" in ours and "seconds" in o3d:
        print(f"  ratio segment_planar_regions / Open3D normals + patches: "
              f"{ours['seconds'] / o3d['seconds']:.2f}x; estimate_parameters / Open3D: "
              f"{est['seconds'] / o3d['seconds']:.2f}x")


def _stage_lines(path, params, repeat):
    """segment_planar_regions in the build that times its stages: the fastest run's total and
    stages (growth, absorption and local reassignment summed over chunks)."""
    modules = common.stage_times_build()
    if modules is None:
        print("      stage times: unavailable (the timing build failed)")
        return
    r = common.measure(__file__, "segment", repeat, None, modules=modules, path=path,
                       chunking={}, params=params)
    lines = [l for l in r.get("stderr", "").splitlines() if "stage seconds:" in l]
    if "seconds" not in r or not lines:
        print(f"      stage times: {common.seconds_text(r)}")
        return
    stages = lines[-1].split("stage seconds:")[1].strip()
    print(f"      stage times (timing build, total {r['seconds']:.3f} s): {stages}")


PARTS = {"grower": grower, "pipeline": pipeline, "far": far, "dense": dense}


def main():
    def arguments(p):
        p.add_argument("n", nargs="?", type=int, help="room points (default 1M; the pipeline "
                       "then runs n and 10 n, else 1M and 10M)")

    args = common.parse_args(__doc__, PARTS, arguments)
    args.sizes = (args.n, 10 * args.n) if args.n else (1_000_000, 10_000_000)
    with tempfile.TemporaryDirectory() as tmp:
        common.run_parts(PARTS, args, tmp)


if __name__ == "__main__":
    if not common.run_child_if_asked(CHILDREN):
        main()
