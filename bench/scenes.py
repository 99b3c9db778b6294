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
