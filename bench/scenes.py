"""Seeded synthetic scenes with known planes, shared by the benchmarks, the demo and the tests.

Every generator returns a Scene: float32 points (N, 3), int32 labels (N,) naming the true plane
of each point (-1 for outliers), and the planes as (normal, offset, name) with normal . p = offset.
"""

from __future__ import annotations

import dataclasses

import numpy as np


@dataclasses.dataclass
class Scene:
    points: np.ndarray
    labels: np.ndarray
    planes: list  # (normal (3,), offset, name)

    @property
    def num_planes(self) -> int:
        return len(self.planes)


def _rect(origin, u, v):
    """A rectangle: corner and two edge vectors."""
    return np.asarray(origin, float), np.asarray(u, float), np.asarray(v, float)


def _box_faces(lo, hi, bottom=False):
    """The faces of an axis-aligned box: four sides and the top (and the bottom if asked)."""
    (x0, y0, z0), (x1, y1, z1) = lo, hi
    dx, dy, dz = x1 - x0, y1 - y0, z1 - z0
    faces = [
        ("box top", _rect((x0, y0, z1), (dx, 0, 0), (0, dy, 0))),
        ("box -x", _rect((x0, y0, z0), (0, dy, 0), (0, 0, dz))),
        ("box +x", _rect((x1, y0, z0), (0, dy, 0), (0, 0, dz))),
        ("box -y", _rect((x0, y0, z0), (dx, 0, 0), (0, 0, dz))),
        ("box +y", _rect((x0, y1, z0), (dx, 0, 0), (0, 0, dz))),
    ]
    if bottom:
        faces.append(("box bottom", _rect((x0, y0, z0), (dx, 0, 0), (0, dy, 0))))
    return faces


def _sample(rects, n_points, rng, noise, outlier_fraction, bounds, order):
    areas = np.array([np.linalg.norm(np.cross(u, v)) for _, (o, u, v) in rects])
    n_outliers = int(round(n_points * outlier_fraction))
    counts = rng.multinomial(n_points - n_outliers, areas / areas.sum())
    chunks, labels, planes = [], [], []
    for k, ((name, (o, u, v)), c) in enumerate(zip(rects, counts)):
        normal = np.cross(u, v)
        normal /= np.linalg.norm(normal)
        s, t = rng.random(c), rng.random(c)
        if order == "scan":  # scan lines across the rectangle, as a scanner would write them
            rows = np.floor(t * max(1.0, np.linalg.norm(v) / 0.05))
            idx = np.lexsort((s, rows))
            s, t = s[idx], t[idx]
        p = o + s[:, None] * u + t[:, None] * v + rng.normal(0.0, noise, c)[:, None] * normal
        chunks.append(p)
        labels.append(np.full(c, k, np.int32))
        planes.append((normal, float(normal @ o), name))
    lo, hi = bounds
    chunks.append(rng.uniform(lo, hi, size=(n_outliers, 3)))
    labels.append(np.full(n_outliers, -1, np.int32))
    points = np.concatenate(chunks).astype(np.float32)
    labels = np.concatenate(labels)
    if order == "shuffled":
        perm = rng.permutation(len(points))
        points, labels = points[perm], labels[perm]
    return Scene(np.ascontiguousarray(points), labels, planes)


def make_room(n_points=1_000_000, seed=0, size=(8.0, 6.0, 3.0), noise=0.0015,
              outlier_fraction=0.005, order="scan") -> Scene:
    """A room: floor, ceiling, four walls, a table top and a cabinet (a box of five faces)."""
    rng = np.random.default_rng(seed)
    lx, ly, lz = size
    rects = [
        ("floor", _rect((0, 0, 0), (lx, 0, 0), (0, ly, 0))),
        ("ceiling", _rect((0, 0, lz), (lx, 0, 0), (0, ly, 0))),
        ("wall -y", _rect((0, 0, 0), (lx, 0, 0), (0, 0, lz))),
        ("wall +y", _rect((0, ly, 0), (lx, 0, 0), (0, 0, lz))),
        ("wall -x", _rect((0, 0, 0), (0, ly, 0), (0, 0, lz))),
        ("wall +x", _rect((lx, 0, 0), (0, ly, 0), (0, 0, lz))),
        ("table", _rect((0.3 * lx, 0.3 * ly, 0.75), (0.2 * lx, 0, 0), (0, 0.25 * ly, 0))),
    ]
    rects += [(n.replace("box", "cabinet"), r) for n, r in
              _box_faces((0.7 * lx, 0.05 * ly, 0.0), (0.85 * lx, 0.2 * ly, 1.2))]
    return _sample(rects, n_points, rng, noise, outlier_fraction, ((0, 0, 0), size), order)


def make_boxes(n_points=1_000_000, seed=0, num_boxes=6, noise=0.0015, outlier_fraction=0.005,
               order="scan") -> Scene:
    """Boxes of random sizes standing apart on a floor."""
    rng = np.random.default_rng(seed)
    extent = 10.0
    rects = [("floor", _rect((0, 0, 0), (extent, 0, 0), (0, extent, 0)))]
    cols = int(np.ceil(np.sqrt(num_boxes)))
    cell = extent / cols
    for b in range(num_boxes):
        cx, cy = (b % cols + 0.5) * cell, (b // cols + 0.5) * cell
        w, d, h = rng.uniform(0.3, 0.45, 2) * cell, rng.uniform(0.3, 0.45) * cell, rng.uniform(0.5, 2.0)
        lo = (cx - w[0], cy - w[1], 0.0)
        hi = (cx + w[0], cy + w[1], h)
        rects += [(f"{n} {b}", r) for n, r in _box_faces(lo, hi)]
    return _sample(rects, n_points, rng, noise, outlier_fraction, ((0, 0, 0), (extent, extent, 2.0)), order)


def plane_quality(true_labels: np.ndarray, found_labels: np.ndarray, num_planes: int,
                  iou_found: float = 0.5) -> dict:
    """Per true plane, the intersection over union of its best-matching label, and counts of
    planes found (best IoU >= iou_found), missed, split (a second label covers >= 20 % of the
    plane) and merged (its best label covers >= 20 % of another plane too)."""
    valid = found_labels >= 0
    ious, found, split, merged = [], 0, 0, 0
    fl = found_labels[valid]
    tl = true_labels[valid]
    label_sizes = np.bincount(found_labels[valid]) if valid.any() else np.zeros(0, int)
    for k in range(num_planes):
        in_plane = true_labels == k
        size = int(in_plane.sum())
        labs = fl[tl == k]
        if size == 0 or labs.size == 0:
            ious.append(0.0)
            continue
        counts = np.bincount(labs)
        best = int(np.argmax(counts))
        inter = counts[best]
        iou = inter / (size + label_sizes[best] - inter)
        ious.append(float(iou))
        found += iou >= iou_found
        split += int(np.sum(counts >= 0.2 * size) > 1)
        other = tl[(fl == best) & (tl != k) & (tl >= 0)]
        if other.size:
            oc = np.bincount(other, minlength=num_planes)
            plane_sizes = np.bincount(true_labels[true_labels >= 0], minlength=num_planes)
            merged += int(np.any(oc >= 0.2 * np.maximum(plane_sizes, 1)))
    return {"iou": ious, "found": int(found), "missed": num_planes - int(found),
            "split": split, "merged": merged, "mean_iou": float(np.mean(ious)) if ious else 0.0}


def make_plane(n_points=100_000, seed=0, size=(1.0, 1.0), noise=0.0) -> Scene:
    """One rectangle on z = 0 with its corner at the origin, points in random order."""
    rng = np.random.default_rng(seed)
    rects = [("plane", _rect((0, 0, 0), (size[0], 0, 0), (0, size[1], 0)))]
    return _sample(rects, n_points, rng, noise, 0.0, ((0, 0, 0), (1, 1, 1)), "shuffled")


# Three points far from any scene: two at +-1e30 on different axes, one near the float32 limit.
FAR_POINTS = np.array([[1e30, 0.0, 0.0], [0.0, -1e30, 0.0], [0.0, 0.0, 3e38]], np.float32)


def add_far_points(scene_or_points, far=FAR_POINTS):
    """The scene (or (N, 3) points) with the far points appended, labelled -1 in a scene."""
    far = np.asarray(far, np.float32).reshape(-1, 3)
    if isinstance(scene_or_points, Scene):
        s = scene_or_points
        return Scene(add_far_points(s.points, far),
                     np.concatenate([s.labels, np.full(len(far), -1, np.int32)]), s.planes)
    points = np.asarray(scene_or_points, np.float32)
    return np.ascontiguousarray(np.concatenate([points, far]))


def add_far_shell(scene, fraction=0.03, reach=15.0, seed=0) -> Scene:
    """The scene plus fraction of its point count as stray returns outside its bounding box, as
    a scanner inside a room records through windows and doors: each on a ray from the box
    centre, up to reach beyond the box, labelled -1. The scene's points keep their order."""
    rng = np.random.default_rng(seed)
    m = int(round(len(scene.points) * fraction))
    lo, hi = scene.points.min(axis=0).astype(float), scene.points.max(axis=0).astype(float)
    centre = (lo + hi) / 2
    d = rng.normal(size=(m, 3))
    d /= np.linalg.norm(d, axis=1, keepdims=True)
    with np.errstate(divide="ignore"):
        exit_t = np.min(np.abs((hi - centre) / d), axis=1)  # the ray leaves the box here
    t = exit_t + rng.uniform(0.05, reach, m)
    shell = (centre + t[:, None] * d).astype(np.float32)
    return Scene(np.ascontiguousarray(np.concatenate([scene.points, shell])),
                 np.concatenate([scene.labels, np.full(m, -1, np.int32)]), scene.planes)


def _cast(origin, dirs, rects):
    """Nearest hit of each ray origin + t dirs (M, 3) on the rectangles: t (inf where none) and
    the rectangle's index (-1)."""
    best = np.full(len(dirs), np.inf)
    which = np.full(len(dirs), -1)
    for k, (o, u, v) in enumerate(rects):
        normal = np.cross(u, v)
        with np.errstate(divide="ignore", invalid="ignore"):
            t = ((o - origin) @ normal) / (dirs @ normal)
            t[~(t > 0)] = np.inf
            rel = origin + t[:, None] * dirs - o
            s, w = rel @ u / (u @ u), rel @ v / (v @ v)
        hit = (t < best) & (s >= 0) & (s <= 1) & (w >= 0) & (w <= 1)
        best[hit], which[hit] = t[hit], k
    return best, which


def _cast_cylinder(origin, dirs, centre, radius, z0, z1):
    """Nearest hit of each ray on a closed upright cylinder (inf where none)."""
    o = origin[:2] - np.asarray(centre, float)
    d = dirs[:, :2]
    a, b, c = np.sum(d * d, axis=1), 2 * d @ o, o @ o - radius * radius
    disc = b * b - 4 * a * c
    with np.errstate(divide="ignore", invalid="ignore"):
        t_side = (-b - np.sqrt(disc)) / (2 * a)
        t_top = (z1 - origin[2]) / dirs[:, 2]
    z_side = origin[2] + t_side * dirs[:, 2]
    side = (disc >= 0) & (t_side > 0) & (z_side >= z0) & (z_side <= z1)
    top_xy = origin[:2] + t_top[:, None] * d - np.asarray(centre, float)
    top = (t_top > 0) & (np.sum(top_xy * top_xy, axis=1) <= radius * radius)
    return np.minimum(np.where(side, t_side, np.inf), np.where(top, t_top, np.inf))


def make_depth_view(n_points=200_000, seed=0, focal=1000.0, noise=0.001) -> Scene:
    """A depth camera's close view of a table with a box and a mug on it and a wall behind,
    0.7-1.6 m away: n_points finite points in the camera's frame (x right, y down, z forward), in
    image row order. The rays have the field of view of a 640 x 480 image at focal length focal
    (pixels), their grid scaled to give n_points hits (the few extra hits are dropped at random):
    points about 1-2 mm apart. Depth noise has a standard deviation of noise x depth squared (m).
    At depth jumps, half the pixels on the far side lie between both surfaces (flying pixels,
    label -1, as are the mug and any surface seen with under 0.2 % of the points)."""
    rng = np.random.default_rng(seed)
    eye = np.array([0.0, 0.0, 1.35])
    pitch = np.radians(36.0)
    # Camera axes in the world (x right, y ahead, z up): right, down, forward.
    axes = np.array([[1.0, 0.0, 0.0],
                     [0.0, -np.sin(pitch), -np.cos(pitch)],
                     [0.0, np.cos(pitch), -np.sin(pitch)]]).T
    surfaces = [
        ("table", _rect((-0.7, 0.3, 0.75), (1.4, 0, 0), (0, 0.95, 0))),
        ("wall", _rect((-3, 1.45, 0), (6, 0, 0), (0, 0, 2.6))),
        ("floor", _rect((-3, -1, 0), (6, 0, 0), (0, 2.45, 0))),
    ] + _box_faces((0.12, 0.55, 0.75), (0.4, 0.78, 0.92))
    mug = ((-0.3, 0.7), 0.045, 0.75, 0.85)

    def cast(width):
        height = width * 3 // 4
        f = focal * width / 640
        u, v = np.meshgrid(np.arange(width) + 0.5 - width / 2, np.arange(height) + 0.5 - height / 2)
        rays = np.stack([u.ravel() / f, v.ravel() / f, np.ones(u.size)], axis=1)
        t, label = _cast(eye, rays @ axes.T, [r for _, r in surfaces])
        t_mug = _cast_cylinder(eye, rays @ axes.T, *mug)
        label[t_mug < t] = -1
        t = np.minimum(t, t_mug)
        return rays, t.reshape(height, width), label.reshape(height, width)

    _, t, _ = cast(160)
    width = int(np.ceil(160 * np.sqrt(n_points / max(np.isfinite(t).sum(), 1)) * 1.01))
    rays, depth, label = cast(width)
    # Flying pixels: the far pixel of a horizontal depth jump takes a depth in between.
    left, right = depth[:, :-1], depth[:, 1:]
    with np.errstate(invalid="ignore"):
        jump = np.isfinite(left) & np.isfinite(right) & (np.abs(right - left) > 0.03)
    r, c = np.nonzero(jump & (rng.random(jump.shape) < 0.5))
    near, far = np.minimum(left[r, c], right[r, c]), np.maximum(left[r, c], right[r, c])
    c = c + (right[r, c] > left[r, c])
    depth[r, c] = near + rng.random(len(r)) * (far - near)
    label[r, c] = -1
    depth, label = depth.ravel(), label.ravel()
    keep = np.flatnonzero(np.isfinite(depth))
    if len(keep) > n_points:
        keep = np.sort(rng.choice(keep, n_points, replace=False))
    z = depth[keep] + rng.normal(size=len(keep)) * noise * depth[keep] ** 2
    points = (rays[keep] * z[:, None]).astype(np.float32)
    label = label[keep]
    # Truth: the surfaces seen well enough, numbered in surface order; planes in camera frame.
    sizes = np.bincount(label[label >= 0], minlength=len(surfaces))
    kept = np.flatnonzero(sizes >= 0.002 * len(keep))
    renumber = np.full(len(surfaces) + 1, -1, np.int32)
    renumber[kept] = np.arange(len(kept))
    labels = renumber[label]
    planes = []
    for k in kept:
        o, u, v = surfaces[k][1]
        normal = np.cross(u, v)
        normal /= np.linalg.norm(normal)
        planes.append((axes.T @ normal, float(normal @ (o - eye)), surfaces[k][0]))
    return Scene(np.ascontiguousarray(points), labels, planes)
