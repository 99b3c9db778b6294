"""The distance test at the edges: non-finite rows, squares beyond single precision, squares
that underflow, and many points in one place."""

import numpy as np
import pytest

import subsampling
from reference import greedy_subsample_mask as reference_mask

mask_of = subsampling.spatial_subsample_mask
inf, nan = np.inf, np.nan

ROW = [[0.0, 0.0, 0.0], [0.1, 0.0, 0.0], [5.0, 0.0, 0.0]]  # [T, F, T] with r = 1


@pytest.mark.parametrize(
    "bad",
    [[-inf, 0, 0], [0, -inf, 0], [0, 0, -inf], [inf, 0, 0], [nan, 0, 0], [0, 0, nan],
     [-inf, inf, nan], [0.05, -inf, 0]],
)
@pytest.mark.parametrize("at", [0, 1, 3])
def test_a_non_finite_row_is_kept_and_changes_nothing_else(bad, at):
    pts = np.insert(np.array(ROW, np.float32), at, np.array(bad, np.float32), axis=0)
    expected = [True, False, True]
    expected.insert(at, True)
    assert mask_of(pts, 1.0).tolist() == expected


@pytest.mark.parametrize("r", [1.0, 1e20, inf])
def test_points_infinite_on_the_same_axis_do_not_suppress_each_other(r):
    pts = np.array([[inf, 0, 0], [inf, 0, 0], [0, -inf, 1], [0, -inf, 1], [0, 0, 0], [0, 0, 0]],
                   np.float32)
    assert mask_of(pts, r).tolist() == [True] * 5 + [False]


@pytest.mark.parametrize(
    "x,r,expected",
    [
        (5e20, 1e20, [True, True]),  # r*r overflows single precision: compared in double
        (1e20, 1e20, [True, False]),  # exactly r apart
        (np.nextafter(np.float32(1e20), np.float32(inf)), 1e20, [True, True]),
        (1.9e19, 2e19, [True, False]),
        (2.1e19, 2e19, [True, True]),
        (1.7e19, 1.8e19, [True, False]),  # r*r still finite in single precision
        (1.9e19, 1.8e19, [True, True]),
        (3e38, 3.4e38, [True, False]),
    ],
)
def test_large_min_distance_suppresses_only_within_it(x, r, expected):
    pts = np.array([[0, 0, 0], [x, 0, 0]], np.float32)
    assert mask_of(pts, r).tolist() == expected


@pytest.mark.parametrize("r,expected", [(3.4e38, [True, True, False]), (inf, [True, False, False])])
def test_offsets_beyond_single_precision(r, expected):
    # -3e38 to 3e38 overflows a single-precision difference; in double it is 6e38
    pts = np.array([[-3e38, 0, 0], [3e38, 0, 0], [0, 0, 0]], np.float32)
    assert mask_of(pts, r).tolist() == expected


@pytest.mark.parametrize("scale,r", [(1e20, 5e19), (1e36, 2e35)])
def test_double_precision_comparison_matches_the_reference(scale, r):
    rng = np.random.default_rng(5)
    pts = (rng.random((800, 3)) * scale).astype(np.float32)
    pts[::3] = pts[::3] * 0.05 + np.float32(0.5 * scale)
    np.testing.assert_array_equal(mask_of(pts, r), reference_mask(pts, r))


@pytest.mark.parametrize(
    "x,r,expected",
    [
        (1e-30, 1e-40, [True, False]),  # dx*dx underflows to 0, as does r*r
        (1e-20, 1e-40, [True, True]),  # dx*dx = 1e-40 is subnormal, above r*r = 0
        (5e-21, 1e-20, [True, False]),
        (1.1e-20, 1e-20, [True, True]),
        (2e-23, 1e-44, [True, False]),
        (1e-22, 1e-44, [True, True]),
    ],
)
def test_tiny_min_distance_follows_single_precision_underflow(x, r, expected):
    pts = np.array([[0, 0, 0], [x, 0, 0]], np.float32)
    assert mask_of(pts, r).tolist() == expected


def test_tiny_min_distance_matches_the_reference():
    rng = np.random.default_rng(6)
    pts = (rng.random((600, 3)) * 1e-22).astype(np.float32)
    np.testing.assert_array_equal(mask_of(pts, 2e-23), reference_mask(pts, 2e-23))


def test_many_duplicates_keep_the_first_of_each():
    rng = np.random.default_rng(7)
    places = rng.random((50, 3)).astype(np.float32) * 10
    which = rng.integers(0, 50, 300_000)
    mask = mask_of(places[which], 0.01)
    _, first = np.unique(which, return_index=True)
    assert np.flatnonzero(mask).tolist() == sorted(first.tolist())
