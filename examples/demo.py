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
    import flatvote

    params = {"epsilon": 0.01, "cluster_epsilon": 0.0025, "min_points": 500, "seed": 0}
    progress = flatvote.Progress()
    (labels, info), dt = timed(flatvote.segment_planes, scene.points, params=params,
                               progress=progress)
    q = scenes.plane_quality(scene.labels, labels, scene.num_planes)
    print(f"flatvote: {info['num_planes']} planes in {dt:.3f} s, {q['found']}/{scene.num_planes} "
          f"true planes matched (mean IoU {q['mean_iou']:.3f}), "
          f"{info['num_unassigned']} points unassigned; progress stage {progress.stage()!r}")
    for k, plane in enumerate(info["planes"]):
        n = plane["normal"]
        print(f"  plane {k}: {plane['size']} points, normal ({n[0]:+.3f}, {n[1]:+.3f}, "
              f"{n[2]:+.3f}), d {plane['d']:+.3f}")


def demo_patchweld(scene):
    import patchweld

    from bench_patchweld import cut_into_tiles

    # Over-segment the true planes into 0.5 m tiles, then merge the tiles back.
    tiles = cut_into_tiles(scene.points, scene.labels, 0.5)
    progress = patchweld.Progress()
    (labels, info), dt = timed(patchweld.merge_planar_regions, scene.points, tiles,
                               {"neighbor_radius": 0.1}, progress)
    quality = scenes.plane_quality(scene.labels, labels, scene.num_planes)
    print(f"patchweld: {info['num_input_regions']} tiles merged into "
          f"{info['num_output_regions']} regions ({info['num_merge_candidates']} merges), "
          f"{quality['found']}/{scene.num_planes} planes found, mean IoU "
          f"{quality['mean_iou']:.3f} ({dt:.3f} s, progress: {progress.stage()})")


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
