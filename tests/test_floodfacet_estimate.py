"""estimate_parameters: pinned results, the seeded sample and the handling of odd inputs."""

import numpy as np
import pytest

import floodfacet as ff

F32_003 = float(np.float32(0.03))


def sample_oracle(n, m, seed):
    """The sample the estimator must draw: a full index shuffle with masked 32-bit rejection."""
    bits = np.random.MT19937()
    bits._legacy_seeding(seed)  # MT19937's standard seeding from one 32-bit value
    idx = list(range(n))
    for i in range(n - 1):
        r = n - i
        mask = (1 << (r - 1).bit_length()) - 1
        while True:
            u = int(bits.random_raw()) & mask
            if u < r:
                break
        if u:
            idx[i], idx[i + u] = idx[i + u], idx[i]
    return idx[: max(1, min(m, n))]


def eighth_neighbour_distance(points, i):
    d2 = ((points - points[i]) ** 2).sum(axis=1, dtype=np.float32)
    return np.sqrt(np.sort(d2)[7])


def f32_median(values):
    v = np.sort(np.asarray(values, np.float32))
    n = len(v)
    return v[(n - 1) // 2] if n % 2 else np.float32((v[n // 2 - 1] + v[n // 2]) * np.float32(0.5))


@pytest.fixture(scope="module")
def noisy_cloud():
    rng = np.random.default_rng(11)
    return rng.uniform(0.0, 1.0, (400, 3)).astype(np.float32)


def test_empty_cloud():
    out = ff.estimate_parameters(np.zeros((0, 3), np.float32))
    info = {"sample_size_used": 0, "tau0": 0, "base_spacing": 0.0, "estimate_seconds": 0.0}
    assert out == (F32_003, 80, 29.0, info)
    assert type(out[3]["tau0"]) is int and list(out[3]) == list(info)


def test_no_finite_point_is_an_empty_cloud():
    pts = np.array([[np.nan, 0, 0], [np.inf, 1, 2], [0, 0, -np.inf]], np.float32)
    assert ff.estimate_parameters(pts) == ff.estimate_parameters(np.zeros((0, 3)))


def test_shape_error():
    with pytest.raises(RuntimeError, match=r"^coords must be a \(N,3\) float array$"):
        ff.estimate_parameters(np.zeros((4, 2)))


def test_fewer_than_six_points():
    pts = np.float32([[0, 0, 0], [1, 0, 0], [0, 1, 0], [1, 1, 0], [2, 2, 2]])
    radius, tau, angle, info = ff.estimate_parameters(pts)
    assert radius == 0.5 and info["base_spacing"] == pytest.approx(0.05, rel=1e-6)
    assert info["sample_size_used"] == 5 and info["seed"] == 0
    assert tau == 3 and info["tau0"] == 3.0  # every count is 1, below the floor of 3
    assert angle == pytest.approx(28.955, abs=1e-3)


def test_identical_points():
    pts = np.ones((12, 3), np.float32)
    radius, tau, angle, info = ff.estimate_parameters(pts)
    assert radius == 0.5 and tau == 12 and info["tau0"] == 12.0
    assert info["base_spacing"] == pytest.approx(0.05, rel=1e-6)


def test_regular_grid(grid_plane):
    # Interior 8th neighbours are the diagonals at 0.1 x sqrt(2); every neighbourhood is planar,
    # so the first candidate wins and the radius value is the base spacing itself.
    radius, tau, angle, info = ff.estimate_parameters(grid_plane, sample_size=10**6)
    b = f32_median([eighth_neighbour_distance(grid_plane, i) for i in range(len(grid_plane))])
    assert info["base_spacing"] == pytest.approx(float(b), rel=1e-6)
    assert radius == pytest.approx(float(b), rel=1e-6)
    d2 = ((grid_plane[:, None, :] - grid_plane[None, :, :]) ** 2).sum(axis=2, dtype=np.float32)
    counts = (d2 < np.float32(radius)).sum(axis=1)
    tau0 = max(float(f32_median(counts)), 3.0)
    assert info["tau0"] == tau0 and tau == int(np.floor(tau0 + 0.5))
    assert info["sample_size_used"] == len(grid_plane)
    assert 28.0 < angle < 31.5


@pytest.mark.parametrize("m, seed", [(1, 0), (7, 3), (20, 12345), (50, 2**32 - 1)])
def test_sample_follows_the_seeded_shuffle(noisy_cloud, m, seed):
    _, _, _, info = ff.estimate_parameters(noisy_cloud, sample_size=m, seed=seed)
    sample = sample_oracle(len(noisy_cloud), m, seed)
    expected = f32_median([eighth_neighbour_distance(noisy_cloud, i) for i in sample])
    assert info["base_spacing"] == pytest.approx(float(expected), rel=1e-6)
    assert info["seed"] == seed and info["sample_size_used"] == m


def test_reproducible_by_seed(noisy_cloud):
    a = ff.estimate_parameters(noisy_cloud, sample_size=30, seed=9)
    b = ff.estimate_parameters(noisy_cloud, sample_size=30, seed=9)
    assert a[:3] == b[:3] and {**a[3], "estimate_seconds": 0} == {**b[3], "estimate_seconds": 0}
    others = {
        ff.estimate_parameters(noisy_cloud, sample_size=30, seed=s)[3]["base_spacing"]
        for s in range(5)
    }
    assert len(others) > 1


def test_full_sample_does_not_depend_on_seed(noisy_cloud):
    everything = len(noisy_cloud) + 5
    results = {
        ff.estimate_parameters(noisy_cloud, sample_size=everything, seed=s)[:3] for s in range(3)
    }
    assert len(results) == 1


def test_sample_size_zero_samples_one_point(noisy_cloud):
    assert ff.estimate_parameters(noisy_cloud, sample_size=0)[3]["sample_size_used"] == 1


def test_non_finite_rows_are_ignored(noisy_cloud):
    bad = np.array([[np.nan, 0, 0], [0, np.inf, 0]], np.float32)
    mixed = np.concatenate([noisy_cloud[:100], bad, noisy_cloud[100:]])
    full = 10**6
    a = ff.estimate_parameters(mixed, sample_size=full)
    b = ff.estimate_parameters(noisy_cloud, sample_size=full)
    assert a[:3] == b[:3] and a[3]["sample_size_used"] == len(noisy_cloud)


def test_room_estimate_is_plausible(small_room):
    radius, tau, angle, info = ff.estimate_parameters(small_room.points, sample_size=5000, seed=1)
    assert 0.0 < info["base_spacing"] < 0.5 and radius >= info["base_spacing"]
    assert tau >= 3 and 28.0 < angle < 31.5


@pytest.mark.parametrize(
    "kwargs",
    [
        {"sample_size": 5.0},
        {"sample_size": -1},
        {"seed": 2**32},
        {"seed": -1},
        {"seed": 1.5},
        {"sample_size": "5"},
    ],
)
def test_argument_conversion_errors(kwargs):
    with pytest.raises(TypeError):
        ff.estimate_parameters(np.zeros((3, 3), np.float32), **kwargs)


def test_keyword_only_and_integer_like_arguments(noisy_cloud):
    with pytest.raises(TypeError):
        ff.estimate_parameters(noisy_cloud, 100)
    info = ff.estimate_parameters(noisy_cloud, sample_size=np.float32(5.7))[3]
    assert info["sample_size_used"] == 5
    assert ff.estimate_parameters(noisy_cloud, sample_size=True, seed=np.uint32(4))[3]["seed"] == 4
