"""floodfacet benchmarks on generated rooms.

    PYTHONPATH=<build dir> python3 bench/bench_floodfacet.py [num_points]

grower(): estimate_parameters, SeededGrower construction (points per second) and grow() time
against region size, plus a tiny region on a large cloud (cost must follow the region).

pipeline(): segment_planar_regions on the 1M and 10M rooms with the parameters estimate_parameters
gives for each: points per second end to end, peak memory above the input (each run in a
subprocess of its own), quality against the scene's truth, the time between the stage lines, and
Open3D's detect_planar_patches on the same cloud in the same run.
"""

import json
import os
import pathlib
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

import scenes


def timed(fn, *args, **kwargs):
    t0 = time.perf_counter()
    out = fn(*args, **kwargs)
    return out, time.perf_counter() - t0


def best_of(repeats, fn, *args):
    times = []
    for _ in range(repeats):
        out, dt = timed(fn, *args)
        times.append(dt)
    return out, min(times)


def grower(n=1_000_000):
    import floodfacet as ff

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


def _rss_bytes(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def _reset_peak():
    """Resets the peak resident size to the current one (Linux); False where unsupported."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def _peak_above(baseline):
    import resource

    peak = _rss_bytes("VmHWM") or resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    return max(0, peak - baseline)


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


def _segment_run(path, chunking):
    """Child: estimate, then segment with peak memory, stage times and quality."""
    import floodfacet as ff

    data = np.load(path)
    points, truth, num_planes = data["points"], data["labels"], int(data["num_planes"])
    (eps, tau, angle, _), t_est = timed(ff.estimate_parameters, points)
    params = {"epsilon": eps, "tau": tau, "alpha_deg": angle}
    baseline = _rss_bytes("VmRSS")
    exact = _reset_peak()
    with _StageClock() as clock:
        (labels, info), dt = timed(ff.segment_planar_regions, points, params=params, chunking=chunking)
    peak = _peak_above(baseline) if exact else None
    q = scenes.plane_quality(truth, labels, num_planes)
    return {"params": params, "estimate_s": t_est, "seconds": dt, "peak": peak, "info": info,
            "stages": clock.stage_times(), "quality": q}


def _open3d_run(path):
    """Child: Open3D normals (30 nearest) and detect_planar_patches; points labelled by patch box."""
    import open3d as o3d

    data = np.load(path)
    points, truth, num_planes = data["points"], data["labels"], int(data["num_planes"])
    baseline = _rss_bytes("VmRSS")
    exact = _reset_peak()
    t0 = time.perf_counter()
    cloud = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(points.astype(np.float64)))
    cloud.estimate_normals(o3d.geometry.KDTreeSearchParamKNN(30))
    t1 = time.perf_counter()
    patches = cloud.detect_planar_patches()
    t2 = time.perf_counter()
    peak = _peak_above(baseline) if exact else None
    labels = np.full(len(points), -1, np.int32)
    for k, box in enumerate(patches):
        labels[np.asarray(box.get_point_indices_within_bounding_box(cloud.points), int)] = k
    q = scenes.plane_quality(truth, labels, num_planes)
    return {"seconds": t2 - t0, "normals_s": t1 - t0, "patches": len(patches), "peak": peak, "quality": q}


def _in_subprocess(kind, path, arg=None):
    cmd = [sys.executable, __file__, "--child", kind, path, json.dumps(arg)]
    out = subprocess.run(cmd, capture_output=True, text=True)
    if out.returncode != 0:
        return {"error": out.stderr.strip().splitlines()[-1:] or ["failed"]}
    return json.loads(out.stdout.strip().splitlines()[-1])


def _quality_text(q):
    return (f"{q['found']} found, {q['missed']} missed, {q['split']} split, {q['merged']} merged, "
            f"mean IoU {q['mean_iou']:.3f}, per plane " + " ".join(f"{v:.2f}" for v in q["iou"]))


def pipeline(sizes=(1_000_000, 10_000_000)):
    cores = os.cpu_count() or 1
    print(f"segment_planar_regions on generated rooms ({cores} hardware threads)")
    for n in sizes:
        scene = scenes.make_room(n, seed=1)
        with tempfile.TemporaryDirectory() as tmp:
            path = str(pathlib.Path(tmp) / "scene.npz")
            np.savez(path, points=scene.points, labels=scene.labels, num_planes=scene.num_planes)
            del scene
            runs = [("default chunking", {}),
                    ("4 chunks per thread", {"target_points_per_chunk": -(-n // (4 * cores))})]
            for name, chunking in runs:
                r = _in_subprocess("segment", path, chunking)
                if "error" in r:
                    print(f"  {n:>9} points, {name}: failed: {r['error']}")
                    continue
                info, p = r["info"], r["params"]
                peak = f"{r['peak'] / n:.0f} bytes/point" if r["peak"] is not None else "n/a"
                print(f"  {n:>9} points, {name}: {r['seconds']:.2f} s, "
                      f"{n / r['seconds'] / 1e6:.2f} M points/s, "
                      f"peak above input {peak}; {info['num_chunks']} chunks, regions "
                      f"{info['num_regions_pre_merge']} -> {info['num_regions_post_merge']}, "
                      f"{info['num_unassigned']} unassigned")
                print(f"      estimate_parameters {r['estimate_s']:.2f} s: epsilon {p['epsilon']:.4g}, "
                      f"tau {p['tau']}, alpha_deg {p['alpha_deg']:.3g}")
                print(f"      stage times (s): {r['stages']}")
                print(f"      quality: {_quality_text(r['quality'])}")
            o = _in_subprocess("open3d", path)
            if "error" in o:
                print(f"  {n:>9} points, Open3D detect_planar_patches: unavailable ({o['error']})")
            else:
                peak = f"{o['peak'] / n:.0f} bytes/point" if o["peak"] is not None else "n/a"
                print(f"  {n:>9} points, Open3D normals + detect_planar_patches: {o['seconds']:.2f} s "
                      f"(normals {o['normals_s']:.2f} s), {n / o['seconds'] / 1e6:.2f} M points/s, "
                      f"peak above input {peak}, {o['patches']} patches")
                print(f"      quality: {_quality_text(o['quality'])}")


def _child(kind, path, arg):
    result = _segment_run(path, json.loads(arg)) if kind == "segment" else _open3d_run(path)
    print(json.dumps(result))


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        _child(*sys.argv[2:5])
        return
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    grower(n)
    sizes = (n, 10 * n) if len(sys.argv) > 1 else (1_000_000, 10_000_000)
    pipeline(sizes)


if __name__ == "__main__":
    main()
