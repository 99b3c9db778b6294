"""Reading and clamping of the segment_planes parameters."""

import numpy as np
import pytest

import flatvote

KEYS = ["epsilon", "min_points", "normal_threshold_deg", "cluster_epsilon", "probability",
        "max_iterations_per_plane", "seed"]


class RecordingDict(dict):
    """Records the keys fetched by item lookup."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.fetched = []

    def __getitem__(self, key):
        self.fetched.append(key)
        return super().__getitem__(key)


def flat_grid(side=12, spacing=0.1, tilt_deg=0.0):
    """A grid on z = 0 with provided normals tilted by tilt_deg about the x axis."""
    g = np.arange(side, dtype=np.float32) * spacing
    x, y = np.meshgrid(g, g, indexing="ij")
    pts = np.stack([x.ravel(), y.ravel(), np.zeros(x.size, np.float32)], axis=1)
    t = np.radians(tilt_deg)
    normals = np.tile(np.array([0.0, np.sin(t), np.cos(t)], np.float32), (len(pts), 1))
    return pts, normals


def run(pts, normals=None, **params):
    mode = "compute" if normals is None else "use_provided"
    return flatvote.segment_planes(pts, normals, mode, params)


def test_keys_read_in_order_and_only_when_present():
    d = RecordingDict({k: v for k, v in zip(KEYS, [0.01, 50, 20.0, 0.02, 0.05, 200, 7])})
    d["unrelated"] = "ignored"
    d["profile"] = True
    info = flatvote.segment_planes(flat_grid()[0], params=d)[1]
    assert d.fetched == KEYS and "timings" not in info
    d = RecordingDict({"min_points": 50})
    flatvote.segment_planes(flat_grid()[0], params=d)
    assert d.fetched == ["min_points"]


@pytest.mark.parametrize("key", KEYS)
@pytest.mark.parametrize("value, type_name", [("1", "str"), (None, "NoneType"), ([1], "list")])
def test_wrong_types_raise_cast_error(key, value, type_name):
    message = f"Unable to cast Python instance of type <class '{type_name}'>"
    with pytest.raises(RuntimeError, match=message):
        flatvote.segment_planes(flat_grid()[0], params={key: value})


def test_first_bad_key_in_order_raises():
    params = {"seed": "late", "min_points": None}
    with pytest.raises(RuntimeError, match="NoneType"):
        flatvote.segment_planes(flat_grid()[0], params=params)


@pytest.mark.parametrize("key, value", [
    ("min_points", 2.0), ("min_points", -1), ("max_iterations_per_plane", np.float64(100)),
    ("seed", 4294967296), ("seed", -1), ("seed", 1.0), ("epsilon", 1j),
])
def test_out_of_kind_values_raise(key, value):
    with pytest.raises(RuntimeError, match="Unable to cast Python instance"):
        flatvote.segment_planes(flat_grid()[0], params={key: value})


def same_outcome(a, b):
    np.testing.assert_array_equal(a[0], b[0])
    assert a[1]["planes"] == b[1]["planes"]


@pytest.fixture(scope="module")
def noisy_cloud(small_room):
    return small_room.points[::4].copy()


NOISY = {"epsilon": 0.03, "cluster_epsilon": 0.05, "min_points": 100}


@pytest.mark.parametrize("given, equivalent", [
    ({"seed": True}, {"seed": 1}),
    ({}, {"seed": 0}),
    ({"seed": np.uint32(9)}, {"seed": 9}),
    ({"seed": np.float32(3.7)}, {"seed": 3}),
    ({"probability": float("nan")}, {"probability": 0.01}),
    ({"probability": 0.0}, {"probability": 1e-6}),
    ({"probability": 1.0}, {"probability": 0.999999}),
    ({"normal_threshold_deg": float("nan")}, {"normal_threshold_deg": 25.0}),
    ({"normal_threshold_deg": 120.0}, {"normal_threshold_deg": 89.9}),
    ({"cluster_epsilon": 0.0}, {"cluster_epsilon": 0.03}),
    ({"cluster_epsilon": -2.0}, {"cluster_epsilon": 0.03}),
    ({"cluster_epsilon": float("nan")}, {"cluster_epsilon": 0.03}),
    ({"min_points": np.float32(100.9)}, {"min_points": 100}),
], ids=str)
def test_clamped_values_behave_as_their_bounds(noisy_cloud, given, equivalent):
    same_outcome(run(noisy_cloud, **{**NOISY, **given}),
                 run(noisy_cloud, **{**NOISY, **equivalent}))


@pytest.mark.parametrize("value", [0.0, -1.0, float("nan"), 1e-7])
def test_epsilon_lower_bound(value):
    pts, nrm = flat_grid()
    same_outcome(run(pts, nrm, epsilon=value, min_points=50),
                 run(pts, nrm, epsilon=1e-6, min_points=50))


@pytest.mark.parametrize("value", [0, 1, 2, 3])
def test_min_points_at_least_three(value):
    pts = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], np.float32)
    nrm = np.tile(np.float32([0, 0, 1]), (3, 1))
    labels, info = run(pts, nrm, min_points=value, cluster_epsilon=4.0)
    assert labels.tolist() == [0, 0, 0]
    labels, info = run(pts, nrm, min_points=4, cluster_epsilon=4.0)
    assert labels.tolist() == [-1, -1, -1] and info["num_planes"] == 0


@pytest.mark.parametrize("degrees, tilt, found", [
    (25.0, 20.0, True), (25.0, 30.0, False), (float("nan"), 20.0, True),
    (float("nan"), 30.0, False), (-10.0, 0.5, False), (0.0, 0.5, False), (-10.0, 0.0, True),
    (120.0, 89.0, True), (88.0, 89.0, False),
])
def test_normal_threshold(degrees, tilt, found):
    pts, nrm = flat_grid(tilt_deg=tilt)
    labels, info = run(pts, nrm, normal_threshold_deg=degrees, min_points=50,
                       cluster_epsilon=0.02)
    assert (info["num_planes"] == 1) == found
