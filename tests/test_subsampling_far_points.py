"""Points far from the others change nothing about the others' mask, and are kept."""

import numpy as np
import pytest

import subsampling
from reference import greedy_subsample_mask as reference_mask

mask_of = subsampling.spatial_subsample_mask


@pytest.fixture(scope="module")
def cube():
    """2000 unit-cube points with a dense clump, so that many points are suppressed."""
    pts = np.random.default_rng(4).random((2000, 3)).astype(np.float32)
    pts[::5] = pts[::5] * 0.02 + 0.4
    return pts


FAR = {
    "one at -1e7": [[-1e7, 0.5, 0.5]],
    "one at 3.4e38": [[3.4e38, 0.0, 0.0]],
    "three at 1e30 and 3e38": [[1e30, 0, 0], [0, -1e30, 0], [0, 0, 3e38]],
    "float32 extremes": [[-3.4028235e38] * 3, [3.4028235e38, -3.4028235e38, 0.0]],
    "two at 1e20 apart": [[1e20, 0, 0], [1e20, 1e20, 0]],
}


@pytest.mark.parametrize("far", FAR.values(), ids=FAR.keys())
@pytest.mark.parametrize("where", ["after", "before"])
def test_far_points_leave_the_others_mask_unchanged(cube, far, where):
    far = np.asarray(far, np.float32)
    pts = np.concatenate([cube, far] if where == "after" else [far, cube])
    mask = mask_of(pts, 0.05)
    others = slice(0, len(cube)) if where == "after" else slice(len(far), None)
    np.testing.assert_array_equal(mask[others], mask_of(cube, 0.05))
    assert mask[len(cube):].all() if where == "after" else mask[: len(far)].all()
    np.testing.assert_array_equal(mask, reference_mask(pts, 0.05))


def test_a_point_at_minus_1e7_does_not_collapse_a_unit_cube():
    pts = np.random.default_rng(0).random((10_000, 3)).astype(np.float32)
    alone = mask_of(pts, 0.05)
    assert alone.sum() > 2500  # 0.05 thins 10k unit-cube points to about 3000
    with_far = mask_of(np.concatenate([pts, [[-1e7, 0, 0]]]).astype(np.float32), 0.05)
    np.testing.assert_array_equal(with_far[:-1], alone)
    assert with_far[-1]


def test_a_point_at_3_4e38_beside_a_floor():
    rng = np.random.default_rng(1)
    floor = np.zeros((20_000, 3), np.float32)
    floor[:, :2] = rng.random((20_000, 2)) * [8.0, 6.0]
    pts = np.concatenate([floor, [[3.4e38, 0.0, 0.0]]]).astype(np.float32)
    mask = mask_of(pts, 0.02)
    np.testing.assert_array_equal(mask[:-1], mask_of(floor, 0.02))
    assert mask[-1]


@pytest.mark.parametrize("axis", [0, 2])
def test_a_cloud_at_3_4e38_on_one_axis_thins_on_the_others(axis):
    rng = np.random.default_rng(2)
    pts = rng.random((3000, 3)).astype(np.float32)
    pts[::4] = pts[::4] * 0.01 + 0.5
    far = pts.copy()
    far[:, axis] = 3.4e38
    flat = pts.copy()
    flat[:, axis] = 0.0
    np.testing.assert_array_equal(mask_of(far, 0.05), mask_of(flat, 0.05))
