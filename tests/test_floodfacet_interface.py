"""Module interface of floodfacet: docstring, registration, signatures, objects whose __init__
never ran or runs twice, and the progress class."""

import importlib
import sys

import numpy as np
import pytest

import floodfacet as ff


def test_module_doc_and_progress_alias():
    assert ff.__doc__ == "Planar floodfacet module"
    assert ff.Progress is ff._FloodfacetProgress


def test_reimport_returns_the_same_module():
    first = sys.modules.pop("floodfacet")
    try:
        again = importlib.import_module("floodfacet")
        assert again is first and again.SeededGrower is first.SeededGrower
    finally:
        sys.modules["floodfacet"] = first


@pytest.mark.parametrize(
    "fn, fragment",
    [
        (
            ff.SeededGrower.__init__,
            "normals: object = None, *, normal_mode: str = 'compute', params: dict = {}",
        ),
        (ff.SeededGrower.grow, "seed_index"),
        (
            ff.estimate_parameters,
            "*, sample_size: typing.SupportsInt | typing.SupportsIndex = 50000, seed:",
        ),
    ],
)
def test_signatures(fn, fragment):
    assert fragment in fn.__doc__


def test_keyword_only_markers():
    pts = np.zeros((3, 3), np.float32)
    with pytest.raises(TypeError):
        ff.SeededGrower(pts, None, "compute")
    ff.SeededGrower(coords=pts, normals=None, normal_mode="compute", params={})
    with pytest.raises(TypeError):
        ff.SeededGrower(pts, unknown=1)
    with pytest.raises(TypeError):
        ff.SeededGrower()


def test_coords_conversion():
    as_list = [[0.0, 0.0, 0.0], [0.1, 0.0, 0.0], [0.0, 0.1, 0.0]]
    ff.SeededGrower(as_list)
    ff.SeededGrower(np.asfortranarray(np.zeros((4, 3), np.float64)))
    with pytest.raises(TypeError):
        ff.SeededGrower(object())


@pytest.mark.parametrize(
    "cls, call",
    [
        ("SeededGrower", "u.grow(0)"),
        ("Progress", "u.done()"),
        ("Progress", "u.chunk_statuses()"),
        ("Progress", "mod.Progress.reset(u, 5)"),
        ("Progress", "mod.segment_planar_regions(pts, progress=u)"),
    ],
)
def test_uninitialised_objects_are_refused(on_uninitialised, cls, call):
    run = on_uninitialised("floodfacet", cls, call)
    assert run.returncode == 0, run.stderr
    assert run.stdout.endswith(" object was not initialised (its __init__ did not run)\n")


def test_second_init_is_refused():
    g = ff.SeededGrower(np.random.default_rng(1).random((50, 3)).astype(np.float32))
    with pytest.raises(TypeError, match="^SeededGrower object is already initialised"):
        g.__init__(np.zeros((3, 3)))
    assert g.grow(40)[1]["seed_index"] == 40  # still the 50-point cloud
    p = ff.Progress()
    p.reset(7)
    with pytest.raises(TypeError, match="^_FloodfacetProgress object is already initialised"):
        p.__init__()
    assert p.total() == 7


# ---- progress class ---------------------------------------------------------------------------


def test_fresh_progress():
    p = ff.Progress()
    assert (p.done(), p.total(), p.cancelled(), p.chunk_statuses()) == (0, 0, False, [])
    assert callable(p.done) and not isinstance(p.done, int)


@pytest.mark.parametrize(
    "total, expected", [(-5, -5), (True, 1), (np.int64(7), 7), (2**63 - 1, 2**63 - 1)]
)
def test_reset_accepts_integers(total, expected):
    p = ff.Progress()
    p.request_cancel()
    assert p.cancelled()
    p.reset(total)
    assert (p.total(), p.done(), p.cancelled(), p.chunk_statuses()) == (expected, 0, False, [])


@pytest.mark.parametrize("total", [2**63, -(2**63) - 1, 1.0, "3", None])
def test_reset_refuses_non_integers(total):
    p = ff.Progress()
    p.reset(4)
    with pytest.raises(TypeError):
        p.reset(total)
    assert p.total() == 4


def test_progress_methods_refuse_foreign_instances():
    with pytest.raises(TypeError):
        ff._FloodfacetProgress.done(object())
    with pytest.raises(TypeError):
        ff._FloodfacetProgress.chunk_statuses(ff.SeededGrower(np.zeros((1, 3))))


@pytest.mark.parametrize("other", ["flatvote", "patchweld"])
def test_other_modules_progress_is_the_wrong_class(other):
    mod = pytest.importorskip(other)
    foreign = mod.Progress()
    with pytest.raises(TypeError):
        ff.Progress.done(foreign)
    with pytest.raises(TypeError):
        ff.Progress.chunk_statuses(foreign)
    if hasattr(ff, "segment_planar_regions"):
        with pytest.raises(TypeError):
            ff.segment_planar_regions(np.zeros((3, 3), np.float32), progress=foreign)


def test_progress_subclass_is_accepted():
    class Mine(ff.Progress):
        pass

    p = Mine()
    p.reset(3)
    assert p.total() == 3 and p.chunk_statuses() == []


@pytest.mark.skipif(
    not hasattr(ff, "segment_planar_regions"), reason="segment_planar_regions not built"
)
def test_chunk_statuses_after_a_single_chunk_run(capfd):
    g = np.arange(10, dtype=np.float32) * 0.1
    x, y = np.meshgrid(g, g, indexing="ij")
    pts = np.stack([x.ravel(), y.ravel(), np.zeros(x.size, np.float32)], axis=1)
    p = ff.Progress()
    p.request_cancel()
    ff.segment_planar_regions(
        pts, params={"epsilon": 0.1, "tau": 10}, chunking={"enabled": False}, progress=p
    )
    statuses = p.chunk_statuses()
    assert len(statuses) == 1 and statuses[0]["chunk"] == 0 and statuses[0]["phase"] == 2
    keys = ["chunk", "attempts", "regions", "remaining", "fail_rate", "fail_threshold", "phase"]
    assert list(statuses[0]) == keys
    assert statuses[0]["fail_threshold"] == float(np.float32(0.9))
    assert (p.total(), p.done(), p.cancelled()) == (5, 5, False)
