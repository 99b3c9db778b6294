"""Results of segment_planes: pinned outcomes, non-finite input, reproducibility, console lines
and quality on a synthetic room."""

import re
import threading

import numpy as np
import pytest

import flatvote
import scenes
from test_flatvote_interface import PATCH_PARAMS, two_patches

INFO_KEYS = ["num_points", "num_planes", "num_unassigned", "elapsed_seconds", "cancelled",
             "planes"]


@pytest.mark.parametrize("seed", [0, 1, 12345, 2**32 - 1])
def test_two_equal_patches_labelled_in_index_order(seed):
    pts = two_patches()
    labels, info = flatvote.segment_planes(pts, params={**PATCH_PARAMS, "seed": seed})
    assert list(info) == INFO_KEYS
    assert labels.tolist() == [0] * 100 + [1] * 100
    assert info["num_planes"] == 2 and info["num_unassigned"] == 0 and not info["cancelled"]
    for plane, cx in zip(info["planes"], [0.45, 5.45]):
        assert list(plane) == ["centroid", "normal", "d", "size"]
        assert plane["size"] == 100
        assert plane["centroid"] == pytest.approx((cx, 0.45, 0.0), abs=1e-5)
        assert abs(plane["normal"][2]) == pytest.approx(1.0) and plane["d"] == pytest.approx(0)


def test_empty_and_too_small_clouds():
    labels, info = flatvote.segment_planes(np.zeros((0, 3), np.float32))
    assert labels.dtype == np.int32 and labels.shape == (0,)
    assert (info["num_points"], info["num_planes"], info["num_unassigned"]) == (0, 0, 0)
    assert info["planes"] == [] and info["cancelled"] is False
    labels, info = flatvote.segment_planes(two_patches()[:50])  # min_points defaults to 100
    assert (labels == -1).all() and info["num_unassigned"] == 50 and info["num_planes"] == 0


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
@pytest.mark.parametrize("mode", ["compute", "use_provided"])
def test_non_finite_points_take_no_part(bad, mode):
    pts = two_patches()
    broken = [3, 57, 140]
    pts[broken, 1] = bad
    normals = np.tile(np.float32([0, 0, 1]), (len(pts), 1))
    labels, info = flatvote.segment_planes(pts, normals, mode, PATCH_PARAMS)
    assert (labels[broken] == -1).all()
    assert info["num_unassigned"] == 3 and info["num_planes"] == 2
    # the larger group wins: patch b (one point lost) before patch a (two lost)
    assert [p["size"] for p in info["planes"]] == [99, 98]
    good = np.setdiff1d(np.arange(len(pts)), broken)
    assert set(labels[good]) == {0, 1}


FAR = [(1e6, 0.0, 0.0), (1e30, 0.0, 0.0), (0.0, -1e30, 0.0), (3e38, 0.0, 0.0), (0.0, 0.0, 3e38)]


@pytest.mark.parametrize("far", FAR, ids=str)
@pytest.mark.parametrize("mode", ["compute", "use_provided"])
def test_far_point_changes_nothing_for_the_others(far, mode):
    # On the patches' plane or off it, the far point is nobody's neighbour: the patches are
    # found as without it and the far point stays unassigned.
    pts = np.concatenate([two_patches(), np.float32([far])])
    normals = np.tile(np.float32([0, 0, 1]), (len(pts), 1))
    labels, info = flatvote.segment_planes(pts, normals, mode, PATCH_PARAMS)
    assert labels.tolist() == [0] * 100 + [1] * 100 + [-1]
    plain = flatvote.segment_planes(pts[:-1], normals[:-1], mode, PATCH_PARAMS)[1]
    assert info["planes"] == plain["planes"]


def test_nan_and_zero_normals_never_agree():
    pts = two_patches()
    normals = np.tile(np.float32([0, 0, 1]), (len(pts), 1))
    normals[10] = np.nan
    normals[20] = 0
    normals[30] = [0, np.nan, 1]
    labels, info = flatvote.segment_planes(pts, normals, "use_provided", PATCH_PARAMS)
    assert (labels[[10, 20, 30]] == -1).all()
    assert [p["size"] for p in info["planes"]] == [100, 97]


@pytest.mark.parametrize("length, found", [(2.0, 2), (1.0, 2), (0.5, 0)])
def test_provided_normals_used_without_normalising(length, found):
    pts = two_patches()
    normals = np.tile(np.float32([0, 0, length]), (len(pts), 1))
    labels, info = flatvote.segment_planes(pts, normals, "use_existing", PATCH_PARAMS)
    assert info["num_planes"] == found


def test_same_seed_same_result(small_room):
    params = {"epsilon": 0.02, "cluster_epsilon": 0.04, "min_points": 100, "seed": 42}
    a = flatvote.segment_planes(small_room.points, params=params)
    b = flatvote.segment_planes(small_room.points, params=params)
    np.testing.assert_array_equal(a[0], b[0])
    assert a[1]["planes"] == b[1]["planes"] and a[1]["num_planes"] >= 6


def test_console_lines(capfd):
    flatvote.segment_planes(two_patches(), params=PATCH_PARAMS)
    out = capfd.readouterr().out.splitlines()
    assert out[0] == "[flatvote] Computing normals..."
    assert re.fullmatch(r"\[flatvote\] Done in [0-9.e+-]+s", out[1]) and len(out) == 2
    pts = two_patches()
    flatvote.segment_planes(pts, np.ones_like(pts), "use_provided", PATCH_PARAMS)
    assert capfd.readouterr().out.splitlines()[0] == "[flatvote] Using provided normals..."


def test_console_lines_are_whole_under_concurrent_calls(capfd):
    pts = np.random.default_rng(3).random((20, 3)).astype(np.float32)

    def calls():
        for _ in range(300):
            flatvote.segment_planes(pts)

    threads = [threading.Thread(target=calls) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    lines = capfd.readouterr().out.splitlines()
    assert len(lines) == 8 * 300 * 2
    line = re.compile(r"\[flatvote\] (Computing normals\.\.\.|Done in [0-9.e+-]+s)")
    assert [l for l in lines if not line.fullmatch(l)] == []


def test_console_writes_do_not_block_a_thread_draining_the_pipe(through_slow_pipe):
    run = through_slow_pipe(
        "import flatvote; pts = np.random.default_rng(0).random((30, 3)).astype(np.float32)",
        "flatvote.segment_planes(pts)",
    )
    assert run.returncode == 0 and run.stdout == "ok\n", run.stderr


@pytest.fixture(scope="module")
def room():
    return scenes.make_room(100_000, seed=5)


@pytest.mark.parametrize("far", [[], FAR], ids=["plain", "far points"])
def test_room_quality(room, far):
    params = {"epsilon": 0.01, "cluster_epsilon": 0.01, "min_points": 200, "seed": 1}
    points = np.concatenate([room.points, np.float32(far).reshape(-1, 3)])
    labels, info = flatvote.segment_planes(points, params=params)
    assert (labels[len(room.points):] == -1).all()
    labels = labels[:len(room.points)]
    q = scenes.plane_quality(room.labels, labels, room.num_planes)
    assert q["found"] == room.num_planes and q["merged"] == 0 and q["split"] == 0
    assert info["num_planes"] == room.num_planes
    for k, (normal, offset, name) in enumerate(room.planes):
        # the plane of the label that covers most of true plane k
        best = np.bincount(labels[(room.labels == k) & (labels >= 0)]).argmax()
        found = info["planes"][best]
        assert abs(np.dot(found["normal"], normal)) > 0.99, name
        assert found["size"] == int((labels == best).sum())


@pytest.mark.parametrize("mode", ["compute", "use_provided"])
def test_unbounded_radii_use_every_point(mode):
    # Radius values beyond the single-precision range read as infinity: every finite point is
    # a neighbour, so both patches form one group.
    pts = two_patches()
    pts[7] = np.nan
    normals = np.tile(np.float32([0, 0, 1]), (len(pts), 1))
    params = {**PATCH_PARAMS, "cluster_epsilon": 1e39}
    if mode == "compute":
        params["epsilon"] = 1e300
    labels, info = flatvote.segment_planes(pts, normals, mode, params)
    assert info["num_planes"] == 1 and info["planes"][0]["size"] == 199 and labels[7] == -1
    same, _ = flatvote.segment_planes(pts, normals, mode, {**params, "cluster_epsilon": 1e38})
    np.testing.assert_array_equal(labels, same)


def half_grid(side=8):
    g = np.arange(side, dtype=np.float32) * 0.5
    x, y = np.meshgrid(g, g, indexing="ij")
    return np.stack([x.ravel(), y.ravel(), np.zeros(x.size, np.float32)], axis=1)


ABOVE_QUARTER = float(np.nextafter(np.float32(0.25), np.float32(1)))


@pytest.mark.parametrize("z, size", [(0.25, 64), (ABOVE_QUARTER, 63)])
def test_inlier_distance_is_inclusive(z, size):
    pts = half_grid()
    pts[27, 2] = z
    normals = np.tile(np.float32([0, 0, 1]), (len(pts), 1))
    params = {"epsilon": 0.25, "cluster_epsilon": 100.0, "min_points": 10}
    labels, info = flatvote.segment_planes(pts, normals, "use_provided", params)
    assert info["planes"][0]["size"] == size


@pytest.mark.parametrize("cluster_epsilon, planes", [(0.25, 0), (ABOVE_QUARTER, 1)])
def test_connectivity_radius_is_exclusive(cluster_epsilon, planes):
    # Grid neighbours lie at squared distance exactly 0.25.
    pts = half_grid()
    normals = np.tile(np.float32([0, 0, 1]), (len(pts), 1))
    params = {"epsilon": 0.01, "cluster_epsilon": cluster_epsilon, "min_points": 10}
    labels, info = flatvote.segment_planes(pts, normals, "use_provided", params)
    assert info["num_planes"] == planes
