"""The sampling of the plane search: the exact draws of the MT19937 engine, the adaptive bound and
the iteration limit. NumPy's legacy RandomState is the standard MT19937 with the standard 32-bit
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


def first_valid_triples(points, normals, seed, max_iterations=100, probability=0.01):
    """Replays the draws of a search whose every hypothesis has exactly its 3 sample points as
    inliers: each plane is the first triple that is not skipped, and sampling goes on until the
    adaptive cap. Returns the expected labels."""
    rs = np.random.RandomState(seed)
    p64, n64 = points.astype(np.float64), normals.astype(np.float64)
    active = list(range(len(points)))
    labels = np.full(len(points), -1)
    plane = 0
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
                cap = min(adaptive_bound(3, len(active), probability), max_iterations)
        assert first is not None
        labels[list(first)] = plane
        active = [i for i in active if i not in first]
        plane += 1
    return labels


@pytest.fixture(scope="module")
def triples_scene():
    """30 points in general position, all normals along z: every hypothesis holds exactly its
    3 sample points, so the labels show which draws the search made."""
    rng = np.random.default_rng(123)
    points = rng.random((30, 3)).astype(np.float32)
    normals = np.tile(np.float32([0, 0, 1]), (30, 1))
    return points, normals


def search_triples(scene, **params):
    points, normals = scene
    params = {"epsilon": 1e-6, "min_points": 3, "normal_threshold_deg": 89.9,
              "cluster_epsilon": 1e30, "max_iterations_per_plane": 100, **params}
    return flatvote.segment_planes(points, normals, "use_provided", params)


@pytest.mark.parametrize("seed", [0, 1, 5489, 2**31 + 7, 2**32 - 1])
def test_draws_follow_the_engine_exactly(triples_scene, seed):
    labels, info = search_triples(triples_scene, seed=seed)
    assert all(p["size"] == 3 for p in info["planes"])
    np.testing.assert_array_equal(labels, first_valid_triples(*triples_scene, seed))


def test_max_iterations_at_least_100(triples_scene):
    # The limit ends the sampling of the first planes, whose bound is far above it, so the
    # draws of every later plane depend on it.
    expected = {limit: first_valid_triples(*triples_scene, 3, limit) for limit in (100, 250)}
    assert not np.array_equal(expected[100], expected[250])
    for value, limit in [(0, 100), (99, 100), (100, 100), (250, 250)]:
        labels, _ = search_triples(triples_scene, seed=3, max_iterations_per_plane=value)
        np.testing.assert_array_equal(labels, expected[limit], err_msg=f"limit {value}")


def test_adaptive_bound_follows_the_probability(triples_scene):
    # w = 3 / active: the bound falls from thousands of iterations for the first planes (some
    # above the limit) to a handful for the last ones, so each probability draws other triples.
    probabilities = (0.5, 0.01, 1e-6)
    expected = [first_valid_triples(*triples_scene, 7, 2000, p) for p in probabilities]
    for i in range(len(expected)):
        for j in range(i):
            assert not np.array_equal(expected[i], expected[j])
    for p, want in zip(probabilities, expected):
        labels, _ = search_triples(triples_scene, seed=7, max_iterations_per_plane=2000,
                                   probability=p)
        np.testing.assert_array_equal(labels, want, err_msg=f"probability {p}")
