"""merge_planar_regions: which regions the rules merge, the compact relabelling and the counts."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import patchweld

# Every pair with enough contacts merges: only the contact counts decide.
CONTACTS_ONLY = {"min_region_size": 1, "planarity_threshold": 0.0, "normal_angle_deg": 90.0,
                 "plane_distance_threshold": 1e30}


def patch(origin, u, v, n=10, spacing=0.02):
    """An n x n grid spanned by the unit directions u and v from origin."""
    s = np.arange(n) * spacing
    a, b = np.meshgrid(s, s, indexing="ij")
    pts = (np.asarray(origin, float) + a.ravel()[:, None] * np.asarray(u, float)
           + b.ravel()[:, None] * np.asarray(v, float))
    return pts.astype(np.float32)


X, Y, Z = (1, 0, 0), (0, 1, 0), (0, 0, 1)


def scene(*patches):
    pts = np.concatenate(patches)
    labels = np.concatenate([np.full(len(p), k, np.int32) for k, p in enumerate(patches)])
    return pts, labels


def merge(pts, labels, params=None, progress=None):
    return patchweld.merge_planar_regions(pts, labels, params or {}, progress)


def test_coplanar_touching_patches_merge():
    pts, labels = scene(patch((0, 0, 0), X, Y), patch((0.2, 0, 0), X, Y))
    out, info = merge(pts, labels)
    np.testing.assert_array_equal(out, np.zeros(200, np.int32))
    assert (info["num_input_regions"], info["num_planar_regions"], info["num_adjacency_pairs"],
            info["num_merge_candidates"], info["num_output_regions"]) == (2, 2, 1, 1, 1)


def test_opposite_normals_merge():
    # The second patch is spanned by (Y, X): its fitted normal may point either way.
    pts, labels = scene(patch((0, 0, 0), X, Y), patch((0.2, 0, 0), Y, X))
    assert merge(pts, labels)[1]["num_output_regions"] == 1


def test_floor_and_wall_touching_stay_apart():
    pts, labels = scene(patch((0, 0, 0), X, Y), patch((0.2, 0, 0.02), Y, Z))
    out, info = merge(pts, labels)
    assert info["num_adjacency_pairs"] == 1 and info["num_merge_candidates"] == 0
    assert info["num_output_regions"] == 2
    np.testing.assert_array_equal(out, labels)


@pytest.mark.parametrize("threshold, outputs", [(0.025, 1), (0.015, 2)])
def test_parallel_planes_merge_within_plane_distance(threshold, outputs):
    pts, labels = scene(patch((0, 0, 0), X, Y), patch((0.2, 0, 0.02), X, Y))
    _, info = merge(pts, labels, {"plane_distance_threshold": threshold})
    assert info["num_adjacency_pairs"] == 1
    assert info["num_output_regions"] == outputs


def rows_with_pairs(close_pairs, far=5):
    """Points 1 apart along x (label 0) and a row 0.3 beside the first close_pairs of them
    (label 1): with radius 0.5 each close pair is one contact seen from both ends."""
    a = np.stack([np.arange(far), np.zeros(far), np.zeros(far)], axis=1)
    b = np.stack([np.arange(close_pairs), np.full(close_pairs, 0.3), np.zeros(close_pairs)], 1)
    return scene(a.astype(np.float32), b.astype(np.float32))


@pytest.mark.parametrize("close_pairs, min_contact_points, outputs", [
    (2, 5, 2),  # count 4 < 5
    (3, 5, 1),  # count 6 >= 5
    (3, 6, 1),  # count equal to the minimum
    (3, 7, 2),
    (1, 2, 1),
    (1, 3, 2),
])
def test_contact_count_threshold(close_pairs, min_contact_points, outputs):
    pts, labels = rows_with_pairs(close_pairs)
    params = dict(CONTACTS_ONLY, neighbor_radius=0.5, min_contact_points=min_contact_points)
    _, info = merge(pts, labels, params)
    assert info["num_adjacency_pairs"] == 1
    assert info["num_merge_candidates"] == (2 - outputs)
    assert info["num_output_regions"] == outputs


def test_distance_equal_to_radius_is_no_contact():
    pts = np.array([[0, 0, 0], [0.5, 0, 0]], np.float32)
    params = dict(CONTACTS_ONLY, neighbor_radius=0.5, min_contact_points=1)
    _, info = merge(pts, np.array([0, 1], np.int32), params)
    assert info["num_adjacency_pairs"] == 0 and info["num_output_regions"] == 2
    pts[1, 0] = np.nextafter(np.float32(0.5), np.float32(0))
    assert merge(pts, np.array([0, 1], np.int32), params)[1]["num_output_regions"] == 1


def test_negative_labels_make_no_contact():
    # The middle point (label -3) bridges the two regions, which are out of reach of each other.
    pts = np.array([[0, 0, 0], [0.4, 0, 0], [0.8, 0, 0]], np.float32)
    params = dict(CONTACTS_ONLY, neighbor_radius=0.5, min_contact_points=1)
    out, info = merge(pts, np.array([0, -3, 1], np.int32), params)
    np.testing.assert_array_equal(out, [0, -1, 1])
    assert info["num_adjacency_pairs"] == 0


def test_chain_of_three_becomes_one_label():
    pts, labels = scene(patch((0, 0, 0), X, Y), patch((0.2, 0, 0), X, Y), patch((0.4, 0, 0), X, Y))
    out, info = merge(pts, labels)
    assert info["num_adjacency_pairs"] == 2 and info["num_merge_candidates"] == 2
    np.testing.assert_array_equal(out, np.zeros(300, np.int32))


def test_triangle_of_compatible_pairs():
    pts, labels = scene(patch((0, 0, 0), X, Y), patch((0.2, 0, 0), X, Y),
                        patch((0, 0.2, 0), X, Y, n=20))
    out, info = merge(pts, labels)
    assert info["num_merge_candidates"] == 3 and info["num_output_regions"] == 1
    assert set(out.tolist()) == {0}


@pytest.mark.parametrize("params", [{"min_region_size": 101}, {"planarity_threshold": 1.0}])
def test_small_or_unplanar_region_keeps_its_label(params):
    rng = np.random.default_rng(0)
    blob = (rng.random((100, 3)) * 0.1 + [0.2, 0, 0]).astype(np.float32)  # a cube of points
    pts, labels = scene(patch((0, 0, 0), X, Y), blob)
    if "min_region_size" in params:
        pts, labels = scene(patch((0, 0, 0), X, Y), patch((0.2, 0, 0), X, Y, n=9))
    out, info = merge(pts, labels, params)
    assert info["num_adjacency_pairs"] == 1 and info["num_output_regions"] == 2


def test_compact_labels_in_order_of_first_occurrence():
    pts = np.array([[0, 0, 0], [0, 0, 0.01], [5, 0, 0], [9, 9, 9], [5, 0, 0.01]], np.float32)
    out, info = merge(pts, np.array([7, 7, 3, -2, 3], np.int32))
    np.testing.assert_array_equal(out, [0, 0, 1, -1, 1])
    assert info["num_input_regions"] == 2 and info["num_output_regions"] == 2


def test_all_negative_labels():
    pts = np.zeros((4, 3), np.float32)
    out, info = merge(pts, np.array([-1, -5, -2**31, -1], np.int32))
    np.testing.assert_array_equal(out, [-1] * 4)
    assert info["num_input_regions"] == 0 and info["num_adjacency_pairs"] == 0
    assert info["num_output_regions"] == 0


def test_single_point_region_is_planar_only_at_zero_threshold():
    pts = np.array([[0, 0, 0]], np.float32)
    assert merge(pts, np.array([4]), {"min_region_size": 1})[1]["num_planar_regions"] == 0
    _, info = merge(pts, np.array([4]), {"min_region_size": 1, "planarity_threshold": 0.0})
    assert info["num_planar_regions"] == 1


def test_merged_labels_follow_input_order_across_regions():
    # Regions 9 and 2 merge; region 5 stays apart. Point order decides the numbering.
    a, b, c = patch((0, 0, 0), X, Y), patch((0.2, 0, 0), X, Y), patch((3, 3, 0), X, Y)
    pts = np.concatenate([c[:50], b, a, c[50:]])
    labels = np.concatenate([np.full(50, 5), np.full(100, 2), np.full(100, 9), np.full(50, 5)])
    out, info = merge(pts, labels.astype(np.int32))
    np.testing.assert_array_equal(out, np.r_[np.zeros(50), np.ones(200), np.zeros(50)])
    assert info["num_output_regions"] == 2


def test_extreme_label_values():
    pts = np.array([[0, 0, 0], [1, 0, 0], [2, 0, 0]], np.float32)
    out, info = merge(pts, np.array([2147483647, -2147483648, 0], np.int32))
    np.testing.assert_array_equal(out, [0, -1, 1])
    assert info["num_input_regions"] == 2


@pytest.mark.parametrize("labels, expected", [
    ([2**32, 0], [0, 1]),  # equal in their low 32 bits
    ([2**33 + 3, 2**33], [0, 1]),  # a narrow range far above 2**31
    ([-(2**40), 7], [-1, 0]),  # negative, with zero low 32 bits
    (np.array([3e9, 3e9 - 2**32]), [0, -1]),  # floats are read wide too
])
def test_labels_wider_than_32_bits_stay_distinct(labels, expected):
    pts = np.arange(len(labels), dtype=np.float32)[:, None] * np.float32([100, 0, 0])
    out, info = merge(pts, np.asarray(labels))
    assert out.dtype == np.int32
    np.testing.assert_array_equal(out, expected)
    assert info["num_input_regions"] == max(expected) + 1


def test_extreme_labels_need_no_large_allocation():
    # Under an address-space limit of about 1 GB above the start, a table over the label range
    # (8 GB for labels up to 2**31 - 1) could not be allocated.
    code = textwrap.dedent("""
        import resource
        import numpy as np
        import patchweld
        vm = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize"))
        limit = vm * 1024 + (1 << 30)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        rng = np.random.default_rng(1)
        pts = rng.random((20000, 3)).astype(np.float32)
        labels = rng.integers(0, 2**31 - 1, 20000, dtype=np.int64).astype(np.int32)
        labels[:3] = [2147483647, -2147483648, 0]
        out, info = patchweld.merge_planar_regions(pts, labels)
        assert info["num_input_regions"] == len(np.unique(labels[labels >= 0]))
        assert out[0] == 0 and out[1] == -1 and out[2] == 1
        print("ok")
    """)
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "ok"


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_non_finite_points_take_no_part(bad):
    pts, labels = scene(patch((0, 0, 0), X, Y), patch((0.2, 0, 0), X, Y))
    pts = np.concatenate([pts, [[bad, 0, 0], [0.3, bad, 0], [7, 7, 7]]]).astype(np.float32)
    # A non-finite point in each region, and a third region made only of a non-finite point
    # and a lone finite point.
    labels = np.concatenate([labels, [0, 1, 2]]).astype(np.int32)
    pts[-1] = [bad, bad, bad]
    out, info = merge(pts, labels)
    assert info["num_points"] == 203 and info["num_input_regions"] == 3
    assert info["num_planar_regions"] == 2 and info["num_output_regions"] == 2
    np.testing.assert_array_equal(out, np.r_[np.zeros(202), 1])


def test_contact_count_does_not_wrap():
    # 32768 x 32768 close point pairs count 2**31: an int32 count would wrap negative.
    n = 32768
    rng = np.random.default_rng(2)
    pts = np.zeros((2 * n, 3), np.float32)
    pts[:, :2] = rng.random((2 * n, 2))
    pts[n:, 0] += 1.0
    labels = np.repeat([0, 1], n).astype(np.int32)
    _, info = merge(pts, labels, {"neighbor_radius": 10.0})
    assert info["num_adjacency_pairs"] == 1 and info["num_output_regions"] == 1


def close_pair_components(pts, labels, radius, min_contact_points):
    """Brute-force reference of CONTACTS_ONLY merging: the components of the graph whose edges
    are the label pairs with at least min_contact_points contacts (each close pair twice)."""
    from scipy.spatial import cKDTree

    finite = np.isfinite(pts).all(axis=1) & (labels >= 0)
    idx = np.flatnonzero(finite)
    pairs = cKDTree(pts[idx].astype(np.float64)).query_pairs(radius, output_type="ndarray")
    d2 = ((pts[idx[pairs[:, 0]]] - pts[idx[pairs[:, 1]]]) ** 2).sum(axis=1, dtype=np.float32)
    pairs = pairs[d2 < np.float32(radius) * np.float32(radius)]
    la, lb = labels[idx[pairs[:, 0]]], labels[idx[pairs[:, 1]]]
    keep = la != lb
    key = np.stack([np.minimum(la, lb), np.maximum(la, lb)], axis=1)[keep]
    uniq, counts = np.unique(key, axis=0, return_counts=True)
    parent = {int(l): int(l) for l in np.unique(labels[labels >= 0])}

    def find(x):
        while parent[x] != x:
            x = parent[x]
        return x

    for (a, b), c in zip(uniq, counts):
        if 2 * c >= min_contact_points:
            parent[find(int(a))] = find(int(b))
    return len(uniq), np.array([find(int(l)) if l >= 0 else -1 for l in labels])


@pytest.mark.parametrize("seed, num_labels, min_contact_points, radius", [
    (0, 30, 1, 0.04), (1, 30, 8, 0.04), (2, 300, 3, 0.04), (3, 300, 40, 0.04),
    (4, 3000, 2, 0.04), (5, 12, 2000, 0.04), (6, 4, 3, 0.02), (7, 4, 30, 0.01),
])
def test_contacts_match_brute_force(seed, num_labels, min_contact_points, radius):
    rng = np.random.default_rng(seed)
    n = 6000
    pts = rng.random((n, 3)).astype(np.float32)
    pts[:, 2] *= 0.1
    # Labels from a coarse random partition of space, with outliers and non-finite points.
    centres = rng.random((num_labels, 3))
    labels = np.argmin(((pts[:, None, :] - centres[None]) ** 2).sum(-1), axis=1).astype(np.int32)
    labels[rng.random(n) < 0.05] = -1
    scatter = rng.random(n) < 0.05
    labels[scatter] = rng.integers(0, num_labels, int(scatter.sum()))
    pts[rng.random(n) < 0.01, 1] = np.nan
    pairs, ref = close_pair_components(pts, labels, radius, min_contact_points)
    params = dict(CONTACTS_ONLY, neighbor_radius=radius, min_contact_points=min_contact_points)
    out, info = merge(pts, labels, params)
    assert info["num_adjacency_pairs"] == pairs
    # Same partition of the points.
    assert np.array_equal(out < 0, ref < 0)
    m = ref >= 0
    assert len(np.unique(out[m])) == len(np.unique(ref[m])) == info["num_output_regions"]
    assert len(np.unique(np.stack([out[m], ref[m]]), axis=1)[0]) == info["num_output_regions"]


@pytest.mark.parametrize("min_region_size, planar, outputs", [(100, 2, 1), (101, 0, 2)])
def test_region_size_equal_to_minimum_counts(min_region_size, planar, outputs):
    pts, labels = scene(patch((0, 0, 0), X, Y), patch((0.2, 0, 0), X, Y))
    _, info = merge(pts, labels, {"min_region_size": min_region_size})
    assert info["num_planar_regions"] == planar and info["num_output_regions"] == outputs
