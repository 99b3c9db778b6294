"""floodfacet benchmarks on generated rooms.

    PYTHONPATH=<build dir> python3 bench/bench_floodfacet.py [num_points]

grower(): estimate_parameters, SeededGrower construction (points per second) and grow() time
against region size, plus a tiny region on a large cloud (cost must follow the region).
"""

import sys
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
    normals = np.zeros_like(scene.points)
    normals[:, 2] = 1.0
    _, dt = timed(ff.SeededGrower, scene.points, normals, normal_mode="use_provided", params=params)
    print(f"SeededGrower (provided normals, tree only): {dt:.3f} s, {n / dt / 1e6:.2f} M points/s")

    print("grow(): region size -> time")
    sizes = np.bincount(scene.labels[scene.labels >= 0])
    for plane in np.argsort(sizes)[::-1]:
        members = np.flatnonzero(scene.labels == plane)
        (idx, res), dt = best_of(3, grower.grow, int(members[len(members) // 2]))
        rate = f"{res['num_points'] / dt / 1e6:.2f} M members/s" if res["accepted"] else "rejected"
        print(f"  {scene.planes[plane][2]:>14}: {res['num_points']:>8} members  {dt * 1e3:8.2f} ms  {rate}")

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


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    grower(n)


if __name__ == "__main__":
    main()
