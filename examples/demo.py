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
    pass  # floodfacet steps go here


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
