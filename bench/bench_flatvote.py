"""flatvote.segment_planes on the 1M-point room against a loop of Open3D's segment_plane.

Prints our time per run and per plane (normal estimation included), the planes found against
the truth, an estimate of the share of normal estimation (from runs given the true plane
normals), and the time of an Open3D loop that extracts the same number of planes from the same
cloud with the same distance threshold, iteration limit and probability.

    PYTHONPATH=<build dir> python3 bench/bench_flatvote.py [num_points] [runs]
"""

import os
import statistics
import sys
import time

import numpy as np

import flatvote
import scenes

PARAMS = {
    "epsilon": 0.005,           # inlier band (m); its square root is the normal radius
    "cluster_epsilon": 0.0009,  # connectivity radius value: 3 cm
    "min_points": 2000,
    "normal_threshold_deg": 25.0,
    "probability": 0.01,
    "max_iterations_per_plane": 5000,
    "seed": 0,
}


def run_ours(points, runs, params=PARAMS, normals=None):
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


def run_open3d(points, num_planes):
    import open3d as o3d

    cloud = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(points.astype(np.float64)))
    index = np.arange(len(points))
    labels = np.full(len(points), -1, np.int32)
    t0 = time.perf_counter()
    rest = cloud
    for k in range(num_planes):
        _, inliers = rest.segment_plane(distance_threshold=PARAMS["epsilon"], ransac_n=3,
                                        num_iterations=PARAMS["max_iterations_per_plane"],
                                        probability=1.0 - PARAMS["probability"])
        rest = rest.select_by_index(inliers, invert=True)
        labels[index[inliers]] = k
        index = np.delete(index, inliers)
    return time.perf_counter() - t0, labels


def cores():
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    scene = scenes.make_room(n, seed=0)
    print(f"scene: room, {len(scene.points)} points, {scene.num_planes} true planes; "
          f"{cores()} cores")
    print(f"params: {PARAMS}")

    times, (labels, info) = run_ours(scene.points, runs)
    q = scenes.plane_quality(scene.labels, labels, scene.num_planes)
    t = statistics.median(times)
    k = info["num_planes"]
    print(f"flatvote (1 thread): median {t:.3f} s per run over {runs} runs "
          f"(min {min(times):.3f}), {t / max(k, 1) * 1e3:.1f} ms per plane")
    print(f"  planes found {k}, true planes matched {q['found']}/{scene.num_planes}, "
          f"missed {q['missed']}, split {q['split']}, merged {q['merged']}, "
          f"mean IoU {q['mean_iou']:.3f}, unassigned {info['num_unassigned']}")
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

    try:
        import open3d  # noqa: F401
    except ImportError:
        print("open3d is not installed: python3 -m pip install open3d")
        return
    o3d_times = []
    for _ in range(runs):
        dt, o3d_labels = run_open3d(scene.points, k)
        o3d_times.append(dt)
    t_o3d = statistics.median(o3d_times)
    q3 = scenes.plane_quality(scene.labels, o3d_labels, scene.num_planes)
    print(f"open3d segment_plane loop ({cores()} threads), {k} planes: median "
          f"{t_o3d:.3f} s (min {min(o3d_times):.3f}), {t_o3d / max(k, 1) * 1e3:.1f} ms per "
          f"plane; true planes matched {q3['found']}/{scene.num_planes}, "
          f"mean IoU {q3['mean_iou']:.3f}")
    print(f"ratio open3d / flatvote: {t_o3d / t:.2f}x")


if __name__ == "__main__":
    main()
