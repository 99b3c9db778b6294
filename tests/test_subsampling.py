import numpy as np
import pytest

import subsampling
from reference import greedy_subsample_mask as reference_mask

mask_of = subsampling.spatial_subsample_mask


@pytest.mark.parametrize("n,r,seed", [(300, 0.1, 0), (2000, 0.05, 1), (2000, 0.2, 2), (500, 3.0, 3)])
def test_matches_brute_force_reference(n, r, seed):
    rng = np.random.default_rng(seed)
    pts = rng.random((n, 3)).astype(np.float32)
    pts[::7] = pts[::7] * 0.01 + 0.5  # a dense clump, many suppressions
    np.testing.assert_array_equal(mask_of(pts, r), reference_mask(pts, r))


def test_matches_reference_on_a_room(small_room):
    pts = small_room.points[:3000]
    np.testing.assert_array_equal(mask_of(pts, 0.15), reference_mask(pts, 0.15))


@pytest.mark.parametrize(
    "xs,r,expected",
    [
        ([0.0, 1.0], 1.0, [True, False]),  # exactly at min_distance: suppressed
        ([0.0, 0.6, 1.2], 1.0, [True, False, True]),  # a suppressed point suppresses nothing
        ([0.6, 0.0, 1.2], 1.0, [True, False, False]),  # input order decides
        ([0.0, 2.5, 1.7], 1.0, [True, True, False]),  # across cell borders
        ([5.0], 1.0, [True]),
        ([1.0, 1.0, 1.0], 0.5, [True, False, False]),  # duplicates
    ],
)
def test_greedy_rule_cases(xs, r, expected):
    pts = np.zeros((len(xs), 3), np.float32)
    pts[:, 0] = xs
    assert mask_of(pts, r).tolist() == expected


def test_result_is_a_new_bool_array():
    pts = np.random.default_rng(0).random((50, 3)).astype(np.float32)
    before = pts.copy()
    mask = mask_of(pts, 0.2)
    assert mask.dtype == np.bool_ and mask.shape == (50,)
    np.testing.assert_array_equal(pts, before)


@pytest.mark.parametrize("r", [float("inf"), 1e39, 1e30])
def test_huge_min_distance_keeps_only_the_first_point(r):
    pts = np.random.default_rng(1).random((100, 3)).astype(np.float32) * 1000
    assert mask_of(pts, r).tolist() == [True] + [False] * 99


@pytest.mark.parametrize("r", [1e-20, 1e-40, 1e-44])
def test_tiny_min_distance_returns_promptly(r):
    rng = np.random.default_rng(2)
    pts = rng.random((20000, 3)).astype(np.float32)
    pts[10] = pts[3]  # an exact duplicate is still suppressed
    mask = mask_of(pts, r)
    assert not mask[10] and mask.sum() == 19999


def test_non_finite_points_are_kept_and_suppress_nothing():
    pts = np.array([[0, 0, 0], [np.nan, 0, 0], [0.1, 0, 0], [np.inf, 0, 0], [5, 5, 5], [5, 5, 5.1]],
                   np.float32)
    assert mask_of(pts, 0.5).tolist() == [True, True, False, True, True, False]


def test_extreme_coordinates_return_promptly():
    pts = np.array([[-3e38, 0, 0], [3e38, 0, 0], [0, 0, 0], [1e-3, 0, 0], [0, 3e38, -3e38]],
                   np.float32)
    assert mask_of(pts, 0.01).tolist() == [True, True, True, False, True]


@pytest.mark.parametrize(
    "coords,r",
    [
        (np.zeros((0, 3)), 1.0),
        ([[0.0, 0.0, 0.0], [3.0, 0.0, 0.0]], 1),  # nested lists and an int distance
        (np.zeros((4, 3), np.float64), np.float32(0.5)),
        (np.asfortranarray(np.zeros((4, 3), np.int64)), 2),
    ],
)
def test_conversions_accepted(coords, r):
    mask = mask_of(coords, r)
    assert len(mask) == len(coords) and (len(mask) == 0 or mask[0])


@pytest.mark.parametrize(
    "coords,r,message",
    [
        (np.zeros((5, 2)), -1.0, "coords must be a (N,3) float array"),  # shape is tested first
        (np.zeros((3, 4)), 1.0, "coords must be a (N,3) float array"),
        (np.zeros(6), 1.0, "coords must be a (N,3) float array"),
        (np.zeros((2, 3, 1)), 1.0, "coords must be a (N,3) float array"),
        (5.0, 1.0, "coords must be a (N,3) float array"),
        (np.zeros((0, 3)), 0.0, "min_distance must be > 0"),
        (np.zeros((2, 3)), float("nan"), "min_distance must be > 0"),
        (np.zeros((2, 3)), -0.5, "min_distance must be > 0"),
        (np.zeros((2, 3)), 1e-300, "min_distance must be > 0"),  # 0 in single precision
    ],
)
def test_input_errors(coords, r, message):
    with pytest.raises(RuntimeError) as err:
        mask_of(coords, r)
    assert str(err.value) == message


def test_square_input_is_three_points():
    assert mask_of(np.eye(3), 0.1).tolist() == [True, True, True]


@pytest.mark.parametrize("args", [(np.zeros((2, 3)), "1.0"), (np.zeros((2, 3)), None),
                                  ([["a", "b", "c"]], 1.0), (object(), 1.0)])
def test_unconvertible_arguments_raise_type_error(args):
    with pytest.raises(TypeError):
        mask_of(*args)


def test_module_interface():
    assert subsampling.__doc__ == "Spatial subsampling utilities"
    assert mask_of(coords=np.zeros((1, 3)), min_distance=1.0).tolist() == [True]
    public = [n for n in dir(subsampling) if not n.startswith("_")]
    assert public == ["spatial_subsample_mask"]


def test_reimport_gives_the_same_module():
    import importlib
    import sys

    first = sys.modules.pop("subsampling")
    try:
        second = importlib.import_module("subsampling")
        assert second is first
    finally:
        sys.modules["subsampling"] = first
