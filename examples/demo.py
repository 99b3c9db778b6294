"""Runs every module on a generated room and prints a short summary of each step.

    bash scripts/demo.sh [num_points] [--ply DIR]    (installs, then runs this in .venv)
    .venv/bin/python examples/demo.py [num_points] [--ply DIR]

With --ply, each module's result is also written to DIR as a point cloud with one colour per
label (grey for -1), for a look in any point-cloud viewer.
"""

import argparse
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


def label_colours(labels):
    """One RGB colour per label, the same for a label wherever it occurs; grey for -1."""
    colours = np.full((len(labels), 3), 128, np.uint8)
    valid = labels >= 0
    k = labels[valid].astype(np.float64)
    # Hues spread by the golden ratio, so neighbouring labels differ clearly.
    h = (k * 0.618033988749895) % 1.0
    s = 0.65 + 0.35 * ((k * 0.7548776662466927) % 1.0)
    v = 0.8 + 0.2 * ((k * 0.5698402909980532) % 1.0)
    rgb = []
    for n in (5, 3, 1):
        t = (n + 6 * h) % 6
        rgb.append(v - v * s * np.clip(np.minimum(t, 4 - t), 0, 1))
    colours[valid] = np.round(np.stack(rgb, axis=1) * 255).astype(np.uint8)
    return colours


def write_ply(path, points, labels):
    """Writes points (N, 3) coloured by labels (N,) as a binary PLY file."""
    vertex = np.empty(len(points), [("x", "<f4"), ("y", "<f4"), ("z", "<f4"),
                                    ("red", "u1"), ("green", "u1"), ("blue", "u1")])
    for axis, name in enumerate("xyz"):
        vertex[name] = points[:, axis]
    colours = label_colours(np.asarray(labels))
    for channel, name in enumerate(("red", "green", "blue")):
        vertex[name] = colours[:, channel]
    header = (f"ply\nformat binary_little_endian 1.0\nelement vertex {len(vertex)}\n"
              + "".join(f"property float {a}\n" for a in "xyz")
              + "".join(f"property uchar {c}\n" for c in ("red", "green", "blue"))
              + "end_header\n")
    with open(path, "wb") as f:
        f.write(header.encode("ascii"))
        f.write(vertex.tobytes())


def demo_subsampling(scene):
    import subsampling

    mask, dt = timed(subsampling.spatial_subsample_mask, scene.points, 0.02)
    print(f"subsampling: {len(mask)} points in, {int(mask.sum())} kept at min_distance 0.02 "
          f"({dt:.3f} s)")
    return scene.points[mask], scene.labels[mask]  # the kept points, coloured by true plane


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
    # Labels from num_regions_post_merge up are leftover groups, not planes.
    regions = info["num_regions_post_merge"]
    groups = len(np.unique(labels[labels >= regions]))
    print(f"floodfacet.segment_planar_regions: {regions} planar regions and {groups} leftover "
          f"groups from {info['num_chunks']} chunk(s), {info['num_unassigned']} points unassigned "
          f"({dt:.3f} s, {len(labels) / dt / 1e6:.2f} M points/s)")
    print(f"  against the truth: {q['found']} of {scene.num_planes} planes found, {q['missed']} missed, "
          f"{q['split']} split, {q['merged']} merged, mean IoU {q['mean_iou']:.3f}")
    for (normal, offset, name), iou in zip(scene.planes, q["iou"]):
        print(f"    {name:>12}: IoU {iou:.3f}")
    return scene.points, labels


def spacing_scale(scene):
    """Mean point spacing relative to that of the default room of 200000 points."""
    return float(np.sqrt(200_000 / max(1, len(scene.points))))


def demo_flatvote(scene):
    import flatvote

    # Tuned on the default room; the radii follow the point spacing of other sizes.
    s = spacing_scale(scene)
    params = {"epsilon": 0.01 * max(1.0, s), "cluster_epsilon": 0.0025 * s * s,
              "min_points": max(30, int(500 / (s * s))), "seed": 0}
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
    return scene.points, labels


def demo_patchweld(scene):
    import patchweld

    from bench_patchweld import cut_into_tiles

    # Over-segment the true planes into 0.5 m tiles, then merge the tiles back.
    tiles = cut_into_tiles(scene.points, scene.labels, 0.5)
    progress = patchweld.Progress()
    (labels, info), dt = timed(patchweld.merge_planar_regions, scene.points, tiles,
                               {"neighbor_radius": 0.1 * spacing_scale(scene)}, progress)
    quality = scenes.plane_quality(scene.labels, labels, scene.num_planes)
    print(f"patchweld: {info['num_input_regions']} tiles merged into "
          f"{info['num_output_regions']} regions ({info['num_merge_candidates']} of "
          f"{info['num_adjacency_pairs']} touching tile pairs compatible), "
          f"{quality['found']}/{scene.num_planes} planes found, mean IoU "
          f"{quality['mean_iou']:.3f} ({dt:.3f} s, progress: {progress.stage()})")
    return scene.points, labels


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("num_points", nargs="?", type=int, default=200_000,
                        help="points in the generated 8 x 6 x 3 m room, at least 1000 (default 200000)")
    parser.add_argument("--ply", metavar="DIR", type=pathlib.Path,
                        help="also write room.ply (the true planes) and one <module>.ply per "
                             "module to DIR, one colour per label, grey for -1")
    args = parser.parse_args()
    if args.num_points < 1000:
        parser.error("num_points must be at least 1000")

    scene = scenes.make_room(args.num_points, seed=1)
    print(f"scene: a room of {len(scene.points)} points on {scene.num_planes} true planes")
    results = {"room": (scene.points, scene.labels)}
    for name, run in (("floodfacet", demo_floodfacet), ("flatvote", demo_flatvote),
                      ("patchweld", demo_patchweld), ("subsampling", demo_subsampling)):
        results[name] = run(scene)
    if args.ply:
        args.ply.mkdir(parents=True, exist_ok=True)
        for name, (points, labels) in results.items():
            write_ply(args.ply / f"{name}.ply", points, labels)
        print(f"wrote {', '.join(f'{name}.ply' for name in results)} to {args.ply}")


if __name__ == "__main__":
    main()
