"""merge_planar_regions: argument checks and their order, parameter reading and clamps, and the
progress class with its cast rules."""

import numpy as np
import pytest

import patchweld

CAST = "Unable to cast Python instance of type "


def grid_patch(n=10, spacing=0.02, offset=(0.0, 0.0, 0.0)):
    g = np.arange(n, dtype=np.float32) * spacing
    x, y = np.meshgrid(g, g, indexing="ij")
    pts = np.stack([x.ravel(), y.ravel(), np.zeros(x.size, np.float32)], axis=1)
    return pts + np.asarray(offset, np.float32)


@pytest.fixture
def two_patches():
    """Two exactly coplanar 10 x 10 grids on z = 0, 0.02 apart along x: they merge by default."""
    pts = np.concatenate([grid_patch(), grid_patch(offset=(0.2, 0, 0))])
    return pts, np.repeat([0, 1], 100).astype(np.int32)


def test_module_surface():
    assert patchweld.__doc__ == "Planar region merging for instance fields"
    assert patchweld.Progress is patchweld._PatchweldProgress
    signature = patchweld.merge_planar_regions.__doc__.splitlines()[0]
    assert signature.startswith("merge_planar_regions(coords: ")
    assert "params: dict = {}, progress: object = None) -> tuple[" in signature
    assert signature.endswith("numpy.int32], dict]")
    labels, info = patchweld.merge_planar_regions(np.zeros((0, 3)), np.zeros(0))
    assert labels.dtype == np.int32 and labels.shape == (0,)
    assert list(info) == ["num_points", "num_input_regions", "num_planar_regions",
                          "num_adjacency_pairs", "num_merge_candidates", "num_output_regions",
                          "elapsed_seconds", "cancelled"]
    assert info["num_points"] == 0 and info["num_output_regions"] == 0
    assert info["elapsed_seconds"] >= 0.0 and info["cancelled"] is False


def test_positional_and_keyword_arguments(two_patches):
    pts, labels = two_patches
    a, _ = patchweld.merge_planar_regions(pts, labels, {}, None)
    b, _ = patchweld.merge_planar_regions(coords=pts, labels=labels, params={}, progress=None)
    np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("coords, labels, message", [
    (np.zeros((4, 2)), np.zeros((4, 2)), "coords must be a (N,3) float array"),
    (np.zeros(3), np.zeros(1), "coords must be a (N,3) float array"),
    (np.zeros((4, 3, 1)), np.zeros(4), "coords must be a (N,3) float array"),
    (np.zeros((4, 3)), np.zeros((4, 2)), "labels must be a (N,) or (N,1) int array"),
    (np.zeros((4, 3)), np.int32(3), "labels must be a (N,) or (N,1) int array"),
    (np.zeros((4, 3)), np.zeros((4, 1, 1)), "labels must be a (N,) or (N,1) int array"),
    (np.zeros((4, 3)), np.zeros(5), "labels length must match coords row count"),
    (np.zeros((4, 3)), np.zeros((3, 1)), "labels length must match coords row count"),
])
def test_shape_errors(coords, labels, message):
    # Each comes before the bad parameter and the bad progress object.
    with pytest.raises(RuntimeError) as err:
        patchweld.merge_planar_regions(coords, labels, {"neighbor_radius": "x"}, 5)
    assert str(err.value) == message


@pytest.mark.parametrize("args", [
    (np.zeros((2, 3)), np.zeros(2), None),
    (np.zeros((2, 3)), np.zeros(2), [("neighbor_radius", 1.0)]),
    ("not numbers", np.zeros(2), {}),
    (np.zeros((2, 3)), ["a", "b"], {}),
])
def test_unconvertible_arguments_are_type_errors(args):
    with pytest.raises(TypeError):
        patchweld.merge_planar_regions(*args)


def test_dict_subclass_params_and_unknown_keys(two_patches):
    pts, labels = two_patches

    class Params(dict):
        pass

    _, info = patchweld.merge_planar_regions(pts, labels, Params(min_region_size=500, other=1))
    assert info["num_planar_regions"] == 0 and info["num_output_regions"] == 2


def test_float_labels_truncate_toward_zero():
    pts = np.array([[0, 0, 0], [10, 0, 0], [20, 0, 0], [30, 0, 0]], np.float32)
    labels, info = patchweld.merge_planar_regions(pts, np.array([2.7, 2.2, -0.5, -1.5]))
    # 2.7 and 2.2 become 2, -0.5 becomes the region label 0, -1.5 becomes -1.
    np.testing.assert_array_equal(labels, [0, 0, 1, -1])
    assert info["num_input_regions"] == 2


def test_column_labels_match_flat_labels(two_patches):
    pts, labels = two_patches
    labels[:30] = 5
    flat = patchweld.merge_planar_regions(pts, labels)
    column = patchweld.merge_planar_regions(pts, labels.reshape(-1, 1))
    np.testing.assert_array_equal(flat[0], column[0])
    assert {k: v for k, v in flat[1].items() if k != "elapsed_seconds"} == \
        {k: v for k, v in column[1].items() if k != "elapsed_seconds"}


@pytest.mark.parametrize("params, outputs", [
    ({}, 1),
    ({"neighbor_radius": -1.0}, 2),            # clamped to 1e-6, not squared to 1
    ({"neighbor_radius": float("nan")}, 2),    # NaN becomes 1e-6
    ({"neighbor_radius": 1}, 1),               # an int reads as a float
    ({"planarity_threshold": 3.0}, 1),         # clamped to 1; exact grids have planarity 1
    ({"normal_angle_deg": -5.0}, 1),           # clamped to 0; the normals are parallel
    ({"normal_angle_deg": float("nan")}, 1),   # NaN rejects no pair
    ({"plane_distance_threshold": -1.0}, 1),   # clamped to 0; the grids are coplanar
    ({"plane_distance_threshold": float("nan")}, 1),  # NaN becomes 0
    ({"min_region_size": 101}, 2),
    ({"min_region_size": -7}, 1),
    ({"min_contact_points": 0}, 1),
    ({"min_contact_points": True}, 1),
    ({"min_contact_points": np.int64(3)}, 1),
    ({"min_contact_points": 2**31 - 1}, 2),
])
def test_parameter_reading_and_clamps(two_patches, params, outputs):
    pts, labels = two_patches
    _, info = patchweld.merge_planar_regions(pts, labels, params)
    assert info["num_output_regions"] == outputs


def test_nan_planarity_threshold_counts_no_region_but_rejects_no_pair(two_patches):
    pts, labels = two_patches
    _, info = patchweld.merge_planar_regions(pts, labels, {"planarity_threshold": float("nan")})
    assert info["num_planar_regions"] == 0
    assert info["num_merge_candidates"] == 1 and info["num_output_regions"] == 1


@pytest.mark.parametrize("params, type_name", [
    ({"min_contact_points": 2.0}, "<class 'float'>"),
    ({"min_contact_points": 2**31}, "<class 'int'>"),
    ({"neighbor_radius": "0.1"}, "<class 'str'>"),
    ({"min_region_size": None}, "<class 'NoneType'>"),
    ({"normal_angle_deg": 1j}, "<class 'complex'>"),
    # Read in table order: neighbor_radius before min_region_size.
    ({"min_region_size": 2.0, "neighbor_radius": "x"}, "<class 'str'>"),
    ({"plane_distance_threshold": [1], "min_region_size": 2.0}, "<class 'list'>"),
])
def test_parameter_cast_errors(two_patches, params, type_name):
    pts, labels = two_patches
    progress = patchweld.Progress()
    progress.reset(7)
    with pytest.raises(RuntimeError) as err:
        patchweld.merge_planar_regions(pts, labels, params, progress)
    assert str(err.value).startswith(CAST + type_name)
    assert progress.total() == 7 and progress.stage() == "Idle"


class _Impostor:
    pass


_Impostor.__name__ = "_PatchweldProgress"


@pytest.mark.parametrize("progress", [5, "progress", _Impostor(), patchweld.Progress])
def test_foreign_progress_objects_are_refused(two_patches, progress):
    pts, labels = two_patches
    with pytest.raises(RuntimeError) as err:
        patchweld.merge_planar_regions(pts, labels, {}, progress)
    assert str(err.value).startswith(CAST + str(type(progress)))


@pytest.mark.parametrize("module_name", ["floodfacet", "flatvote"])
def test_other_modules_progress_objects_are_refused(two_patches, module_name):
    other = pytest.importorskip(module_name)
    pts, labels = two_patches
    foreign = other.Progress()
    foreign.reset(3)
    with pytest.raises(RuntimeError) as err:
        patchweld.merge_planar_regions(pts, labels, {}, foreign)
    assert str(err.value).startswith(CAST + str(type(foreign)))
    assert foreign.total() == 3
    with pytest.raises(TypeError):
        patchweld.Progress.done(foreign)
    with pytest.raises(TypeError):
        other.Progress.done(patchweld.Progress())


def test_progress_subclass_is_accepted(two_patches):
    class Mine(patchweld.Progress):
        pass

    pts, labels = two_patches
    progress = Mine()
    _, info = patchweld.merge_planar_regions(pts, labels, progress=progress)
    assert info["num_output_regions"] == 1
    assert (progress.done(), progress.total(), progress.stage()) == (4, 4, "Done")


def test_progress_methods():
    p = patchweld.Progress()
    assert (p.done(), p.total(), p.cancelled(), p.stage()) == (0, 0, False, "Idle")
    assert callable(p.done) and not isinstance(p.done, int)
    p.request_cancel()
    assert p.cancelled() is True
    p.reset(10)
    assert (p.done(), p.total(), p.cancelled(), p.stage()) == (0, 10, False, "Idle")
    p.reset(-1)
    assert p.total() == -1
    p.reset(True)
    assert p.total() == 1
    for bad in (1.5, 2**63, "3", None):
        with pytest.raises(TypeError):
            p.reset(bad)
    assert p.total() == 1
    for method in ("reset", "request_cancel", "cancelled", "done", "total", "stage"):
        args = (object(), 1) if method == "reset" else (object(),)
        with pytest.raises(TypeError):
            getattr(patchweld.Progress, method)(*args)
