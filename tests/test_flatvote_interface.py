"""flatvote module body, argument conversion and the errors of segment_planes, in their order."""

import importlib

import numpy as np
import pytest

import flatvote


def two_patches(gap=5.0, side=10, spacing=0.1):
    """Two equal square grids on z = 0, the second shifted by gap along x."""
    g = np.arange(side, dtype=np.float32) * spacing
    x, y = np.meshgrid(g, g, indexing="ij")
    a = np.stack([x.ravel(), y.ravel(), np.zeros(x.size, np.float32)], axis=1)
    b = a + np.array([gap, 0, 0], np.float32)
    return np.concatenate([a, b])


PATCH_PARAMS = {"epsilon": 0.05, "cluster_epsilon": 0.02, "min_points": 20}


def test_module_body():
    assert flatvote.__doc__ == "Plane-only RANSAC segmentation"
    assert flatvote.Progress is flatvote._FlatvoteProgress
    names = ["reset", "request_cancel", "cancelled", "done", "total", "stage", "planes_found",
             "active_points_remaining", "current_best_support"]
    for name in names:
        assert callable(getattr(flatvote.Progress, name))


def test_positional_and_keyword_calls_agree():
    pts = two_patches()
    a = flatvote.segment_planes(pts, None, "compute", PATCH_PARAMS, None)
    b = flatvote.segment_planes(progress=None, params=PATCH_PARAMS, normal_mode="compute",
                                normals=None, coords=pts)
    np.testing.assert_array_equal(a[0], b[0])
    assert a[1]["planes"] == b[1]["planes"]


@pytest.mark.parametrize("convert", [
    lambda p: p.astype(np.float64),
    lambda p: p.tolist(),
    lambda p: np.asfortranarray(p),
    lambda p: (p * 10).astype(np.int32),
], ids=["float64", "nested list", "fortran order", "int32"])
def test_coords_conversions(convert):
    pts = two_patches()
    labels, info = flatvote.segment_planes(convert(pts), params=PATCH_PARAMS)
    assert labels.dtype == np.int32 and labels.shape == (len(pts),)
    assert info["num_points"] == len(pts)


@pytest.mark.parametrize("kwargs", [
    {"coords": [["a", "b", "c"]]},
    {"coords": np.zeros((3, 3)), "params": None},
    {"coords": np.zeros((3, 3)), "params": [("epsilon", 1.0)]},
    {"coords": np.zeros((3, 3)), "normal_mode": 5},
    {"coords": np.zeros((3, 3)), "normal_mode": "\udcff"},
    {"coords": np.zeros((3, 3)), "progress": object()},
    {"coords": np.zeros((3, 3)), "unknown": 1},
    {},
])
def test_conversion_failures_are_type_errors(kwargs):
    with pytest.raises(TypeError):
        flatvote.segment_planes(**kwargs)


def test_dict_subclass_and_bytes_mode_accepted():
    class Params(dict):
        pass

    pts = two_patches()
    a = flatvote.segment_planes(pts, normal_mode=b"compute", params=Params(PATCH_PARAMS))
    b = flatvote.segment_planes(pts, normal_mode=bytearray(b"compute"), params=PATCH_PARAMS)
    np.testing.assert_array_equal(a[0], b[0])


@pytest.mark.parametrize("coords", [np.zeros((4, 2)), np.zeros(6), np.zeros((2, 3, 1)), 1.0])
def test_coords_shape_error_comes_first(coords):
    progress = flatvote.Progress()
    progress.reset(77)
    with pytest.raises(RuntimeError, match=r"^coords must be a \(N,3\) float array$"):
        flatvote.segment_planes(coords, normal_mode="bad", params={"epsilon": "x"},
                                progress=progress)
    assert progress.total() == 77  # untouched


def test_parameter_error_before_normal_mode_error():
    progress = flatvote.Progress()
    progress.reset(77)
    with pytest.raises(RuntimeError, match="Unable to cast Python instance of type <class 'str'>"):
        flatvote.segment_planes(np.zeros((5, 3)), normal_mode="bad", params={"epsilon": "x"},
                                progress=progress)
    assert progress.total() == 77  # parameters are read before the reset


def test_normal_mode_error_after_progress_reset():
    progress = flatvote.Progress()
    progress.reset(77)
    progress.request_cancel()
    for mode in ["Compute", "provided", ""]:
        message = r"^normal_mode must be 'compute' or 'use_provided'$"
        with pytest.raises(RuntimeError, match=message):
            flatvote.segment_planes(np.zeros((5, 3)), normal_mode=mode, progress=progress)
    assert progress.total() == 5 and not progress.cancelled() and progress.stage() == "Idle"


@pytest.mark.parametrize("mode", ["use_provided", "use_existing"])
@pytest.mark.parametrize("normals, error, message", [
    (None, RuntimeError, r"^normal_mode='use_provided' requires normals$"),
    (np.zeros((5, 2)), RuntimeError, r"^normals must be a \(N,3\) float array$"),
    (np.zeros(15), RuntimeError, r"^normals must be a \(N,3\) float array$"),
    (np.zeros((4, 3)), RuntimeError, r"^normals must have the same number of rows as coords$"),
    ([["a", "b", "c"]] * 5, ValueError, "could not convert"),  # NumPy's own error
])
def test_provided_normals_errors(mode, normals, error, message):
    with pytest.raises(error, match=message):
        flatvote.segment_planes(np.zeros((5, 3)), normals, mode)


def test_normals_ignored_when_computing():
    pts = two_patches()
    a = flatvote.segment_planes(pts, 42, "compute", PATCH_PARAMS)
    b = flatvote.segment_planes(pts, None, "compute", PATCH_PARAMS)
    np.testing.assert_array_equal(a[0], b[0])


class LookAlike:
    """Has every method of the progress class, but is not one."""

    def reset(self, total): pass
    def request_cancel(self): pass
    def cancelled(self): return False
    def done(self): return 0
    def total(self): return 0
    def stage(self): return "Idle"


@pytest.mark.parametrize("foreign", [object(), LookAlike(), 0, "progress", flatvote])
def test_foreign_progress_objects_refused(foreign):
    with pytest.raises(TypeError):
        flatvote.segment_planes(np.zeros((5, 3)), progress=foreign)
    with pytest.raises(TypeError):
        flatvote.Progress.done(foreign)


def test_python_subclass_of_progress_accepted():
    class MyProgress(flatvote.Progress):
        pass

    p = MyProgress()
    flatvote.segment_planes(two_patches(), params=PATCH_PARAMS, progress=p)
    assert p.stage() == "Done" and p.planes_found() == 2


@pytest.mark.parametrize("module_name", ["floodfacet", "patchweld"])
def test_other_modules_progress_refused(module_name):
    try:
        other = importlib.import_module(module_name)
    except ImportError:
        pytest.skip(f"{module_name} is not built")
    foreign = other.Progress()
    foreign.reset(11)
    with pytest.raises(TypeError):
        flatvote.segment_planes(two_patches(), params=PATCH_PARAMS, progress=foreign)
    with pytest.raises(TypeError):
        flatvote.Progress.reset(foreign, 3)
    with pytest.raises(TypeError):
        other.Progress.done(flatvote.Progress())
    assert foreign.total() == 11 and foreign.done() == 0
