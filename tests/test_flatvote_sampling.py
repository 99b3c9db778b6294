"""The sampling of the plane search: the exact draws of the MT19937 engine, the adaptive bound and
the iteration counts. NumPy's legacy RandomState is the standard MT19937 with the standard 32-bit
seeding, and its randint(0, n) draws by the same masking and rejection, so it serves as the
reference for which triples the search samples."""

import numpy as np
import pytest

import flatvote

THRESHOLD = float(np.cos(np.float32(89.9) * np.float32(0.017453292), dtype=np.float32))


def adaptive_bound(support, active, probability=0.01):
    w3 = (support / active) ** 3
    if w3 >= 1:
        return 1
    r = np.log(float(np.float32(probability))) / np.log1p(-w3)
    return int(np.ceil(r)) if r >= 1 else 1


def first_valid_triples(points, normals, seed, max_iterations=100):
    """Replays the draws of a search whose every hypothesis has exactly its 3 sample points as
    inliers: each plane is the first triple that is not skipped, and sampling goes on until the
    adaptive cap. Returns the expected labels and the number of iterations."""
    rs = np.random.RandomState(seed)
    p64, n64 = points.astype(np.float64), normals.astype(np.float64)
    active = list(range(len(points)))
    labels = np.full(len(points), -1)
    plane = total = 0
    while len(active) >= 3:
        first, t, cap = None, 0, max_iterations
        while not (t >= cap and first is not None) and t < max_iterations:
            t += 1
            a, b, c = (active[int(rs.randint(0, len(active), dtype=np.uint32))] for _ in range(3))
            if first is not None or len({a, b, c}) < 3:
                continue
            n = np.cross(p64[b] - p64[a], p64[c] - p64[a])
            n /= np.linalg.norm(n)
            dots = np.abs(n64[[a, b, c]] @ n)
            assert np.all(np.abs(dots - THRESHOLD) > 1e-4), "decision too close to call"
            if np.all(dots >= THRESHOLD):
                first = (a, b, c)
                cap = min(adaptive_bound(3, len(active)), max_iterations)
        assert first is not None
        total += t
        labels[list(first)] = plane
        active = [i for i in active if i not in first]
        plane += 1
    return labels, total


@pytest.mark.parametrize("seed", [0, 1, 5489, 2**31 + 7, 2**32 - 1])
def test_draws_follow_the_engine_exactly(seed):
    rng = np.random.default_rng(123)
    points = rng.random((30, 3)).astype(np.float32)
    normals = np.tile(np.float32([0, 0, 1]), (30, 1))
    params = {"epsilon": 1e-6, "min_points": 3, "normal_threshold_deg": 89.9,
              "cluster_epsilon": 1e30, "max_iterations_per_plane": 100, "seed": seed,
              "profile": True}
    labels, info = flatvote.segment_planes(points, normals, "use_provided", params)
    expected, iterations = first_valid_triples(points, normals, seed)
    assert all(p["size"] == 3 for p in info["planes"])
    np.testing.assert_array_equal(labels, expected)
    assert info["timings"]["iterations"] == iterations


def test_all_inliers_bound_ends_sampling_at_once(grid_plane):
    normals = np.tile(np.float32([0, 0, 1]), (len(grid_plane), 1))
    for seed in range(5):
        labels, info = flatvote.segment_planes(grid_plane, normals, "use_provided",
                                               {"seed": seed, "profile": True, "epsilon": 0.01,
                                                "cluster_epsilon": 0.02})
        assert (labels == 0).all()
        # bound 1 after the first hypothesis that is not skipped (collinear grid triples are)
        assert info["timings"]["iterations"] == info["timings"]["inlier_passes"] <= 3


def test_bound_shrinks_with_the_probability():
    rng = np.random.default_rng(4)
    plane = np.c_[rng.random((300, 2)), np.zeros(300)]
    noise = rng.random((700, 3))
    points = np.concatenate([plane, noise]).astype(np.float32)
    normals = np.tile(np.float32([0, 0, 1]), (len(points), 1))

    limit = 20000

    def iterations(probability):
        params = {"epsilon": 1e-4, "cluster_epsilon": 0.04, "min_points": 200, "seed": 2,
                  "probability": probability, "profile": True, "max_iterations_per_plane": limit}
        labels, info = flatvote.segment_planes(points, normals, "use_provided", params)
        assert info["num_planes"] == 1 and (labels[:300] == 0).all()
        # the second search never reaches min_points and runs to the limit
        return info["timings"]["iterations"] - limit

    # w = 0.3 once the plane is seen: at least ceil(log(p) / log1p(-0.027)) iterations
    counts = [iterations(p) for p in (0.5, 0.01, 1e-6)]
    assert counts == sorted(counts) and counts[-1] < limit
    for p, count in zip((0.5, 0.01, 1e-6), counts):
        assert count >= adaptive_bound(300, 1000, p)
