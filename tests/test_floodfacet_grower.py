"""SeededGrower: construction errors and single-seed growth on small scenes with known shape."""

import threading

import numpy as np
import pytest

import floodfacet as ff

GRID = {"epsilon": 0.1, "tau": 10}  # radius sqrt(0.1) reaches the diagonal neighbours of a 0.1 grid


def grid(n=30, spacing=0.1, z=0.0):
    g = np.arange(n, dtype=np.float32) * spacing
    x, y = np.meshgrid(g, g, indexing="ij")
    return np.stack([x.ravel(), y.ravel(), np.full(x.size, z, np.float32)], axis=1)


def up_normals(points):
    n = np.zeros_like(points)
    n[:, 2] = 1.0
    return n


def nearest(points, target):
    return int(np.argmin(np.linalg.norm(points - np.asarray(target, np.float32), axis=1)))


def tilted(deg):
    a = np.deg2rad(deg)
    return np.array([np.sin(a), 0.0, np.cos(a)], np.float32)


# ---- construction -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"normal_mode": "estimate"}, "normal_mode must be 'compute' or 'use_provided'"),
        ({"normal_mode": "Compute"}, "normal_mode must be 'compute' or 'use_provided'"),
        ({"normal_mode": "use_provided"}, "normal_mode='use_provided' requires normals"),
        ({"normal_mode": "use_existing"}, "normal_mode='use_provided' requires normals"),
        (
            {"normal_mode": "use_provided", "normals": np.zeros((5, 2))},
            "normals must be a (N,3) float array",
        ),
        (
            {"normal_mode": "use_provided", "normals": np.zeros((4, 3))},
            "normals must have the same number of rows as coords",
        ),
    ],
)
def test_construction_errors(kwargs, message):
    with pytest.raises(RuntimeError) as e:
        ff.SeededGrower(np.zeros((5, 3), np.float32), **kwargs)
    assert str(e.value) == message


@pytest.mark.parametrize("coords", [np.zeros((5, 2)), np.zeros(6), np.zeros((2, 3, 1))])
def test_coords_shape_error(coords):
    with pytest.raises(RuntimeError, match=r"^coords must be a \(N,3\) float array$"):
        ff.SeededGrower(coords)


def test_unconvertible_normals_raise_numpys_error():
    with pytest.raises(ValueError):
        ff.SeededGrower(np.zeros((2, 3)), [[1, 2, 3], [1, 2]], normal_mode="use_provided")


def test_params_are_read_before_normal_mode():
    with pytest.raises(RuntimeError, match="Unable to cast Python instance of type <class 'str'>"):
        ff.SeededGrower(np.zeros((5, 3)), normal_mode="bogus", params={"tau": "80"})


def test_compute_mode_ignores_normals_argument():
    pts = grid()
    for junk in ("not normals", np.zeros((3, 2))):
        idx, info = ff.SeededGrower(pts, junk, params=GRID).grow(465)
        assert info["num_points"] == len(pts)


@pytest.mark.parametrize(
    "mode", ["use_provided", "use_existing", b"use_provided", bytearray(b"use_existing")]
)
def test_provided_mode_aliases(mode):
    pts = grid()
    g = ff.SeededGrower(coords=pts, normals=up_normals(pts), normal_mode=mode, params=GRID)
    assert g.grow(465)[1]["num_points"] == len(pts)


# ---- growth -----------------------------------------------------------------------------------


def test_flat_grid_grows_whole_and_result_shape():
    pts = grid()
    g = ff.SeededGrower(pts, params=GRID)
    idx, info = g.grow(465)
    assert idx.dtype == np.int32 and idx.ndim == 1
    assert np.array_equal(idx, np.arange(len(pts), dtype=np.int32))
    assert info == {"seed_index": 465, "num_points": len(pts), "accepted": True}
    assert list(info) == ["seed_index", "num_points", "accepted"]
    again, _ = g.grow(465)
    assert np.array_equal(idx, again)


def test_l_shape_stops_at_the_fold():
    floor = grid()
    wall = floor[:, [2, 1, 0]] + np.float32([0.0, 0.0, 0.1])  # x = 0 wall over the floor edge
    pts = np.concatenate([floor, wall])
    idx, info = ff.SeededGrower(pts, params=GRID).grow(nearest(pts, [1.5, 1.5, 0.0]))
    assert info["accepted"]
    assert np.all(idx < len(floor))
    assert len(idx) > 0.9 * len(floor)


def test_flipped_normals_with_and_without_orientation():
    pts = grid()
    normals = up_normals(pts)
    flipped = pts[:, 0] > 1.45
    normals[flipped] *= -1.0
    seed = nearest(pts, [0.5, 1.5, 0.0])
    kw = dict(normal_mode="use_provided")
    idx, _ = ff.SeededGrower(pts, normals, params=GRID, **kw).grow(seed)
    assert len(idx) == len(pts)
    oriented = {**GRID, "oriented_normals": True}
    idx, _ = ff.SeededGrower(pts, normals, params=oriented, **kw).grow(seed)
    assert np.array_equal(idx, np.flatnonzero(~flipped))


def test_oriented_normals_survive_the_refits():
    # A refit normal of the wrong sign would fail every member but the seed in the signed test.
    rng = np.random.default_rng(0)
    pts = np.c_[rng.random((4000, 2)), rng.normal(0, 0.001, 4000)].astype(np.float32)
    params = {"epsilon": 0.01, "tau": 50, "perform_cca": False, "oriented_normals": True}
    g = ff.SeededGrower(pts, up_normals(pts), normal_mode="use_provided", params=params)
    sizes = [g.grow(int(s))[1]["num_points"] for s in rng.choice(4000, 100, replace=False)]
    assert sum(size >= 3900 for size in sizes) >= 90


def test_max_dist_from_cent_limits_the_region():
    pts = grid()
    seed = nearest(pts, [1.5, 1.5, 0.0])
    idx, info = ff.SeededGrower(pts, params={**GRID, "max_dist_from_cent": 0.5}).grow(seed)
    assert info["accepted"] and 10 <= len(idx) < 150
    assert np.linalg.norm(pts[idx] - pts[seed], axis=1).max() < 0.8


def test_alpha_and_plane_distance_tests():
    pts = grid()
    normals = up_normals(pts)
    seed = nearest(pts, [1.5, 1.5, 0.0])
    normals[pts[:, 0] > 2.0] = tilted(20.0)
    kw = dict(normal_mode="use_provided")
    narrow, _ = ff.SeededGrower(pts, normals, params={**GRID, "alpha_deg": 10.0}, **kw).grow(seed)
    wide, _ = ff.SeededGrower(pts, normals, params={**GRID, "alpha_deg": 27.0}, **kw).grow(seed)
    assert np.all(pts[narrow, 0] <= 2.0) and len(narrow) == np.sum(pts[:, 0] <= 2.0)
    assert len(wide) == len(pts)
    # A point 0.5 above the plane is outside epsilon x epsilon_multiplier = 0.3 of it.
    high = np.concatenate([pts, [[1.55, 1.55, 0.5]]]).astype(np.float32)
    idx, _ = ff.SeededGrower(high, params={**GRID, "enable_seed_gating": False}).grow(seed)
    assert len(high) - 1 not in idx


def test_refit_releases_members_that_fail_the_new_plane():
    # The seed's normal is tilted 25 degrees, so the first plane accepts a neighbour tilted 50;
    # after the first refit the plane is horizontal and that neighbour fails the angle test.
    pts = grid()
    normals = up_normals(pts)
    seed = nearest(pts, [1.5, 1.5, 0.0])
    odd = nearest(pts, [1.6, 1.5, 0.0])
    normals[seed] = tilted(25.0)
    normals[odd] = tilted(50.0)
    kw = dict(normal_mode="use_provided")
    idx, _ = ff.SeededGrower(pts, normals, params=GRID, **kw).grow(seed)
    assert odd not in idx and seed in idx and len(idx) == len(pts) - 1
    no_refit = {**GRID, "first_refit": 10**12}
    idx, _ = ff.SeededGrower(pts, normals, params=no_refit, **kw).grow(seed)
    assert odd in idx


@pytest.mark.parametrize("first_refit", [0, 1])
def test_seed_is_never_released(first_refit):
    # A seed 0.2 above the floor: after the refit its plane no longer holds it, yet it stays.
    pts = np.concatenate([grid(), [[1.55, 1.55, 0.2]]]).astype(np.float32)
    normals = up_normals(pts)
    seed = len(pts) - 1
    params = {**GRID, "first_refit": first_refit, "enable_seed_gating": False}
    idx, info = ff.SeededGrower(pts, normals, normal_mode="use_provided", params=params).grow(seed)
    assert info["accepted"] and seed in idx


def test_gating_rejects_isolated_and_linear_seeds():
    line = np.zeros((40, 3), np.float32)
    line[:, 0] = np.arange(40) * 0.05
    lifted = line + np.float32([0, 0, 5.0])
    pts = np.concatenate([grid(), lifted, [[9.0, 9.0, 9.0]]]).astype(np.float32)
    g = ff.SeededGrower(pts, params=GRID)
    for seed in (len(pts) - 1, 900 + 20):
        idx, info = g.grow(seed)
        assert info == {"seed_index": seed, "num_points": 0, "accepted": False} and idx.size == 0
        assert idx.dtype == np.int32
    # Without gating the isolated seed grows to itself alone, which is below tau.
    ungated = {**GRID, "enable_seed_gating": False}
    idx, info = ff.SeededGrower(pts, params=ungated).grow(len(pts) - 1)
    assert not info["accepted"]


def test_perform_cca_keeps_only_the_seed_patch():
    # Two coplanar patches 0.1 apart: the searches (radius sqrt(0.03)) cross the gap, the
    # component cells (edge 1.1547 x 0.03) do not.
    a = grid(10, 0.02)
    b = a + np.float32([0.18 + 0.1, 0.0, 0.0])
    pts = np.concatenate([a, b])
    params = {"epsilon": 0.03, "tau": 10}
    idx, _ = ff.SeededGrower(pts, params=params).grow(45)
    assert np.array_equal(idx, np.arange(100))
    idx, _ = ff.SeededGrower(pts, params={**params, "perform_cca": False}).grow(45)
    assert len(idx) == 200


@pytest.mark.parametrize("tau, accepted", [(0, True), (3, True), (100, True), (101, False)])
def test_tau_is_the_minimum_size(tau, accepted):
    pts = grid(10)
    _, info = ff.SeededGrower(pts, params={"epsilon": 0.1, "tau": tau}).grow(45)
    assert info["accepted"] is accepted


def test_tau_is_raised_to_three():
    pair = np.float32([[0, 0, 0], [0.05, 0, 0]])
    trio = np.float32([[0, 0, 0], [0.05, 0, 0], [0, 0.05, 0]])
    params = {"epsilon": 0.1, "tau": 0, "enable_seed_gating": False, "perform_cca": False}
    assert not ff.SeededGrower(pair, params=params).grow(0)[1]["accepted"]
    assert ff.SeededGrower(trio, params=params).grow(0)[1]["num_points"] == 3


def test_nan_search_radius_approx_reads_as_exact():
    pts = grid()
    exact, _ = ff.SeededGrower(pts, params=GRID).grow(465)
    nan, _ = ff.SeededGrower(pts, params={**GRID, "search_radius_approx": float("nan")}).grow(465)
    assert np.array_equal(exact, nan)


def test_non_finite_points_are_never_seeds_or_members():
    pts = grid()
    bad = np.array(
        [[np.nan, 0, 0], [np.inf, 1, 0], [0.5, -np.inf, 0], [0.3, 0.3, np.nan]], np.float32
    )
    mixed = np.concatenate([pts[:400], bad, pts[400:]])
    g = ff.SeededGrower(mixed, params=GRID)
    idx, _ = g.grow(0)
    assert np.array_equal(idx, np.r_[0:400, 404 : len(mixed)])
    for i in range(400, 404):
        idx, info = g.grow(i)
        assert idx.size == 0 and info == {"seed_index": i, "num_points": 0, "accepted": False}


def test_seed_index_range():
    g = ff.SeededGrower(grid(5))
    with pytest.raises(RuntimeError, match="^seed_index out of range$"):
        g.grow(25)
    with pytest.raises(TypeError):
        g.grow(-1)
    with pytest.raises(TypeError):
        g.grow(1.0)
    empty = ff.SeededGrower(np.zeros((0, 3), np.float32))
    with pytest.raises(RuntimeError, match="^seed_index out of range$"):
        empty.grow(0)


def test_concurrent_grows_agree():
    pts = grid()
    g = ff.SeededGrower(pts, params=GRID)
    expected = g.grow(100)[0]
    results = []

    def work():
        results.append(g.grow(100)[0])

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(np.array_equal(r, expected) for r in results)


def test_room_planes_grow_with_estimated_parameters(small_room):
    scene = small_room
    eps, tau, angle, _ = ff.estimate_parameters(scene.points)
    g = ff.SeededGrower(scene.points, params={"epsilon": eps, "tau": tau, "alpha_deg": angle})
    sizes = np.bincount(scene.labels[scene.labels >= 0])
    for plane in np.argsort(sizes)[::-1][:6]:
        members = np.flatnonzero(scene.labels == plane)
        idx, info = g.grow(int(members[len(members) // 2]))
        assert info["accepted"]
        assert np.mean(scene.labels[idx] == plane) > 0.95  # purity
        assert np.mean(np.isin(members, idx)) > 0.8  # recall


# ---- component split and refit schedule at their limits ----------------------------------------


@pytest.mark.parametrize("z", [50000.0, -70000.0])
def test_far_plane_splits_without_zero_cell_counts(z):
    # Beyond 32768 the 0.001 padding vanishes in single precision: the z extent is zero.
    pts = grid(z=z)
    idx, info = ff.SeededGrower(pts, params=GRID).grow(465)
    assert info["num_points"] == len(pts)


def test_infinite_epsilon_gives_one_cell():
    pts = grid(10)
    idx, info = ff.SeededGrower(pts, params={"epsilon": 1e300, "tau": 10}).grow(45)
    assert info["num_points"] == len(pts)


@pytest.mark.parametrize("multiplier", [1e30, float("inf"), float("nan"), -3.0, 0.5])
def test_refit_schedule_extremes(multiplier):
    pts = grid()
    idx, info = ff.SeededGrower(pts, params={**GRID, "refit_multiplier": multiplier}).grow(465)
    assert info["num_points"] == len(pts)
    never = {**GRID, "refit_multiplier": multiplier, "first_refit": 2**64 - 1}
    idx, info = ff.SeededGrower(pts, params=never).grow(465)
    assert info["num_points"] == len(pts)


@pytest.mark.parametrize("approx", [0.0, -1.0, 0.5])
@pytest.mark.parametrize("far_point", [False, True])
def test_search_paths_agree(approx, far_point):
    # Exact searches (approximation 0 or less) go through the cell grid, whatever far points
    # the cloud holds; a positive approximation goes through the KD-tree.
    pts = grid()
    if far_point:
        far = [[1e7, -1e7, 1e7], [1e30, 0, 0], [0, -1e30, 0], [3e38, 3e38, 3e38]]
        pts = np.concatenate([pts, far]).astype(np.float32)
    idx, info = ff.SeededGrower(pts, params={**GRID, "search_radius_approx": approx}).grow(465)
    assert np.array_equal(idx, np.arange(900))


def test_results_use_the_callers_indices_whatever_the_input_order():
    pts = grid()
    normals = up_normals(pts)
    flipped = pts[:, 0] > 1.45
    normals[flipped] *= -1.0
    perm = np.random.default_rng(2).permutation(len(pts))
    seed = nearest(pts, [0.5, 1.5, 0.0])
    params = {**GRID, "oriented_normals": True}
    g = ff.SeededGrower(pts[perm], normals[perm], normal_mode="use_provided", params=params)
    position = int(np.flatnonzero(perm == seed)[0])
    idx, info = g.grow(position)
    assert info["seed_index"] == position and position in idx
    assert np.array_equal(idx, np.flatnonzero(~flipped[perm]))
