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


def brute_force_contacts(pts, labels, radius):
    """Contact counts by brute force: per pair of labels (smaller first), twice the number of
    point pairs of the two labels, both finite, whose squared distance (dx*dx + dy*dy) + dz*dz in
    float32 is below the float32 radius squared."""
    from scipy.spatial import cKDTree

    idx = np.flatnonzero(np.isfinite(pts).all(axis=1) & (labels >= 0))
    p = pts[idx]
    # A slightly wider search in float64, then the exact float32 test.
    pairs = cKDTree(p.astype(np.float64)).query_pairs(radius * 1.001, output_type="ndarray")
    d = p[pairs[:, 0]] - p[pairs[:, 1]]
    d2 = (d[:, 0] * d[:, 0] + d[:, 1] * d[:, 1]) + d[:, 2] * d[:, 2]
    close = pairs[d2 < np.float32(radius) * np.float32(radius)]
    la, lb = labels[idx[close[:, 0]]], labels[idx[close[:, 1]]]
    key = np.stack([np.minimum(la, lb), np.maximum(la, lb)], axis=1)[la != lb]
    uniq, counts = np.unique(key, axis=0, return_counts=True)
    return {(int(a), int(b)): 2 * int(c) for (a, b), c in zip(uniq, counts)}


def merged_components(labels, contacts, cap):
    """Per point, a representative label of its component in the graph of the label pairs that
    count at least cap contacts; -1 for negative labels."""
    distinct, inverse = np.unique(labels, return_inverse=True)
    parent = {int(l): int(l) for l in distinct if l >= 0}

    def find(x):
        while parent[x] != x:
            parent[x] = parent[parent[x]]
            x = parent[x]
        return x

    for (a, b), c in contacts.items():
        if c >= cap:
            parent[find(a)] = find(b)
    roots = np.array([find(int(l)) if l >= 0 else -1 for l in distinct])
    return roots[inverse.ravel()]


def assert_same_partition(out, ref):
    assert np.array_equal(out < 0, ref < 0)
    m = ref >= 0
    groups = np.unique(np.stack([out[m], ref[m]]), axis=1).shape[1]
    assert groups == len(np.unique(out[m])) == len(np.unique(ref[m]))


def assert_contacts_as_brute_force(pts, labels, radius, caps):
    """Adjacency pairs, merge candidates and merged partition as the brute-force counts give
    them, for each cap (every pair is compatible under CONTACTS_ONLY)."""
    contacts = brute_force_contacts(pts, labels, radius)
    for cap in caps:
        params = dict(CONTACTS_ONLY, neighbor_radius=radius, min_contact_points=cap)
        out, info = merge(pts, labels, params)
        assert info["num_adjacency_pairs"] == len(contacts)
        assert info["num_merge_candidates"] == sum(c >= cap for c in contacts.values())
        assert_same_partition(out, merged_components(labels, contacts, cap))


def caps_around_counts(pts, labels, radius):
    """Thresholds at and just above the smallest, a middle and the largest brute-force count,
    so that a count off by one close pair changes the merge candidates."""
    counts = sorted(set(brute_force_contacts(pts, labels, radius).values()))
    picks = [counts[0], counts[len(counts) // 2], counts[-1]] if counts else []
    return sorted({1, 2**31 - 1, *picks, *(c + 1 for c in picks)})


def partition_cloud(rng, n, num_labels):
    """Labels of a coarse random partition of a thin box, with outliers (-1) and labels
    scattered over other regions: cells of one label and cells of several."""
    pts = rng.random((n, 3)).astype(np.float32)
    pts[:, 2] *= 0.1
    centres = rng.random((num_labels, 3))
    labels = np.argmin(((pts[:, None, :] - centres[None]) ** 2).sum(-1), axis=1).astype(np.int32)
    labels[rng.random(n) < 0.05] = -1
    scatter = rng.random(n) < 0.05
    labels[scatter] = rng.integers(0, num_labels, int(scatter.sum()))
    return pts, labels


def salt_cloud(rng, n, num_labels):
    """Labels drawn per point: every cell holds several."""
    pts = rng.random((n, 3)).astype(np.float32) * np.float32([1, 1, 0.1])
    return pts, rng.integers(0, num_labels, n).astype(np.int32)


def lattice_cloud(rng, n, num_labels):
    """A lattice of spacing 1/8 in tiles of 3 x 3 points: with radius 1/4, neighbours along an
    axis lie 1/8 away (contacts) or exactly 1/4 away (no contact), all distances exact."""
    side = int(round(n ** 0.5))
    g = np.arange(side, dtype=np.float32) * np.float32(0.125)
    x, y = np.meshgrid(g, g, indexing="ij")
    pts = np.stack([x.ravel(), y.ravel(), np.zeros(x.size, np.float32)], axis=1)
    i, j = np.meshgrid(np.arange(side) // 3, np.arange(side) // 3, indexing="ij")
    return pts, ((i * 7 + j) % num_labels).ravel().astype(np.int32)


def with_awkward_rows(rng, pts, labels):
    """Adds NaN rows, duplicates of points under other labels, points at 1e30 with a label of
    their own and with a label shared with near points."""
    n = len(pts)
    pts = pts.copy()
    pts[rng.random(n) < 0.01, 1] = np.nan
    dup = rng.integers(0, n, n // 50)
    far = np.float32([[1e30, 1e30, 1e30], [1e30, 1e30, 1e30], [-1e30, 0, 0]])
    pts = np.concatenate([pts, pts[dup], far])
    labels = np.concatenate([labels, rng.integers(0, labels.max() + 1, len(dup)),
                             [labels.max() + 1, labels.max() + 1, 0]]).astype(np.int32)
    return pts, labels


@pytest.mark.parametrize("cloud, seed, num_labels, radius", [
    (partition_cloud, 0, 30, 0.04), (partition_cloud, 2, 300, 0.04),
    (partition_cloud, 4, 3000, 0.04), (partition_cloud, 6, 4, 0.02),
    (salt_cloud, 1, 4, 0.03), (salt_cloud, 3, 40, 0.01),
    (lattice_cloud, 5, 3, 0.25),
])
def test_contacts_match_brute_force(cloud, seed, num_labels, radius):
    rng = np.random.default_rng(seed)
    pts, labels = with_awkward_rows(rng, *cloud(rng, 6000, num_labels))
    assert_contacts_as_brute_force(pts, labels, radius, caps_around_counts(pts, labels, radius))


def room_cloud(rng, n):
    """A floor, two facing walls and a wall across, in float32, labelled by tiles turned 30
    degrees in the floor plane, with scattered labels and outliers."""
    pts = rng.random((n, 3)) * [3.0, 2.0, 1.0]
    face = rng.integers(0, 4, n)
    pts[face < 2, 2] = 0.0
    pts[face == 2, 0] = 0.0
    pts[face == 3, 1] = 1.0
    pts += rng.normal(0, 0.002, pts.shape)
    u = pts[:, 0] * np.cos(np.pi / 6) - pts[:, 1] * np.sin(np.pi / 6)
    v = pts[:, 0] * np.sin(np.pi / 6) + pts[:, 1] * np.cos(np.pi / 6)
    labels = (np.floor(u / 0.3) * 100 + np.floor(v / 0.3) + 50 * face).astype(np.int64)
    labels -= labels.min()
    labels[rng.random(n) < 0.01] = -1
    scatter = rng.random(n) < 0.01
    labels[scatter] = rng.integers(0, labels.max() + 1, int(scatter.sum()))
    return pts.astype(np.float32), labels.astype(np.int32)


def test_contacts_of_a_large_cloud_match_brute_force():
    # Large enough for the search to be split into parts, with pairs across every split.
    rng = np.random.default_rng(8)
    pts, labels = with_awkward_rows(rng, *room_cloud(rng, 300_000))
    assert_contacts_as_brute_force(pts, labels, 0.012, [1, 9, 2**31 - 1])


def first_occurrence_numbering(labels):
    """Labels renumbered 0, 1, ... in order of first occurrence; negative ones stay."""
    out = np.full(len(labels), -1, np.int64)
    m = labels >= 0
    _, first, inverse = np.unique(labels[m], return_index=True, return_inverse=True)
    rank = np.empty(len(first), np.int64)
    rank[np.argsort(first)] = np.arange(len(first))
    out[m] = rank[inverse.ravel()]
    return out


@pytest.mark.parametrize("n", [20_000, 300_000])
def test_shuffled_input_gives_the_same_result(n):
    rng = np.random.default_rng(9)
    pts, labels = with_awkward_rows(rng, *room_cloud(rng, n))
    params = {"neighbor_radius": 0.02, "min_region_size": 5}
    out, info = merge(pts, labels, params)
    perm = rng.permutation(len(pts))
    out_perm, info_perm = merge(pts[perm], labels[perm], params)
    info.pop("elapsed_seconds"), info_perm.pop("elapsed_seconds")
    assert info_perm == info and info["num_merge_candidates"] > 0
    np.testing.assert_array_equal(out_perm, first_occurrence_numbering(out[perm]))


@pytest.mark.parametrize("far", [[1e30, 1e30, 1e30], [1e30, 0, 0], [0, -3e38, 0]])
def test_far_point_with_a_label_of_its_own_changes_nothing_else(far):
    rng = np.random.default_rng(10)
    pts, labels = room_cloud(rng, 20_000)
    params = {"neighbor_radius": 0.03, "min_region_size": 5}
    out, info = merge(pts, labels, params)
    pts_far = np.concatenate([pts, np.float32([far])])
    out_far, info_far = merge(pts_far, np.r_[labels, labels.max() + 1], params)
    np.testing.assert_array_equal(out_far[:-1], out)
    assert out_far[-1] == info["num_output_regions"]
    for key in ("num_adjacency_pairs", "num_merge_candidates"):
        assert info_far[key] == info[key]
    assert info_far["num_output_regions"] == info["num_output_regions"] + 1


@pytest.mark.parametrize("min_region_size, planar, outputs", [(100, 2, 1), (101, 0, 2)])
def test_region_size_equal_to_minimum_counts(min_region_size, planar, outputs):
    pts, labels = scene(patch((0, 0, 0), X, Y), patch((0.2, 0, 0), X, Y))
    _, info = merge(pts, labels, {"min_region_size": min_region_size})
    assert info["num_planar_regions"] == planar and info["num_output_regions"] == outputs
