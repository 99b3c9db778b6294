"""Runs every module on a generated room and prints a short summary of each step."""

import pathlib
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "bench"))

import scenes  # noqa: E402


def timed(fn, *args, **kwargs):
    t0 = time.perf_counter()
    out = fn(*args, **kwargs)
    return out, time.perf_counter() - t0


def demo_subsampling(scene):
    import subsampling

    mask, dt = timed(subsampling.spatial_subsample_mask, scene.points, 0.02)
    print(f"subsampling: {len(mask)} points in, {int(mask.sum())} kept at min_distance 0.02 "
          f"({dt:.3f} s)")


def demo_floodfacet(scene):
    import floodfacet

    (eps, tau, alpha, info), dt = timed(floodfacet.estimate_parameters, scene.points, seed=1)
    print(f"floodfacet.estimate_parameters: epsilon {eps:.4g}, tau {tau}, alpha_deg {alpha:.3g} "
          f"from {info['sample_size_used']} sampled points ({dt:.3f} s)")
    params = {"epsilon": eps, "tau": tau, "alpha_deg": alpha}

    grower, dt = timed(floodfacet.SeededGrower, scene.points, params=params)
    print(f"floodfacet.SeededGrower: {len(scene.points)} points prepared ({dt:.3f} s)")
    floor = np.flatnonzero(scene.labels == 0)
    (members, info), dt = timed(grower.grow, int(floor[len(floor) // 2]))
    share = np.mean(np.isin(floor, members)) if len(floor) else 0.0
    print(f"floodfacet.SeededGrower.grow: {info['num_points']} members from a "
          f"{scene.planes[0][2]} seed, {share:.0%} of that plane ({dt:.3f} s)")

    # The main job: one plane label per point for the whole scan.
    (labels, info), dt = timed(floodfacet.segment_planar_regions, scene.points, params=params)
    q = scenes.plane_quality(scene.labels, labels, scene.num_planes)
    print(f"floodfacet.segment_planar_regions: {info['num_regions_post_merge']} regions from "
          f"{info['num_chunks']} chunk(s), {info['num_unassigned']} points unassigned ({dt:.3f} s, "
          f"{len(labels) / dt / 1e6:.2f} M points/s)")
    print(f"  against the truth: {q['found']} of {scene.num_planes} planes found, {q['missed']} missed, "
          f"{q['split']} split, {q['merged']} merged, mean IoU {q['mean_iou']:.3f}")
    for (normal, offset, name), iou in zip(scene.planes, q["iou"]):
        print(f"    {name:>12}: IoU {iou:.3f}")


def demo_flatvote(scene):
    pass  # flatvote steps go here


def demo_patchweld(scene):
    pass  # patchweld steps go here


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    scene = scenes.make_room(n, seed=1)
    print(f"scene: a room of {len(scene.points)} points on {scene.num_planes} true planes")
    demo_floodfacet(scene)
    demo_flatvote(scene)
    demo_patchweld(scene)
    demo_subsampling(scene)


if __name__ == "__main__":
    main()
