"""segment_planar_regions on scenes with known planes: every plane is recovered by one label, no
label mixes two planes, and planes cut by chunk borders are joined again by reconciliation.
The chunk workers seed from the operating system, so only structure and quality are checked."""

import numpy as np
import pytest

import floodfacet as ff
import scenes


@pytest.fixture(scope="module")
def room():
    # dense enough that the cabinet faces, 0.3 m from the walls, stand apart at the estimated scale
    return scenes.make_room(60_000, seed=3)


@pytest.fixture(scope="module")
def room_params(room):
    eps, tau, angle, _ = ff.estimate_parameters(room.points, sample_size=20_000)
    return {"epsilon": eps, "tau": tau, "alpha_deg": angle}


@pytest.mark.parametrize(
    "chunking",
    [
        {"enabled": False},
        {},
        {"mode": "explicit", "chunk_x": 2, "chunk_y": 2},
        {"target_points_per_chunk": 8000},
    ],
)
def test_room_planes_are_recovered(room, room_params, chunking, capfd):
    labels, info = ff.segment_planar_regions(room.points, params=room_params, chunking=chunking)
    q = scenes.plane_quality(room.labels, labels, room.num_planes)
    assert q["found"] == room.num_planes, q
    assert q["split"] == 0 and q["merged"] == 0, q
    assert min(q["iou"]) > 0.7 and q["mean_iou"] > 0.85, q
    assert info["num_unassigned"] == 0


def plane_grid(n, spacing, axis_u, axis_v, origin):
    s = np.arange(n, dtype=np.float32) * spacing
    a, b = np.meshgrid(s, s, indexing="ij")
    return (np.asarray(origin, np.float32) + a.ravel()[:, None] * np.float32(axis_u)
            + b.ravel()[:, None] * np.float32(axis_v)).astype(np.float32)


PARAMS = {"epsilon": 0.06, "tau": 30}


@pytest.mark.parametrize("cut", [{"chunk_x": 2}, {"chunk_x": 3, "chunk_y": 2}, {"chunk_x": 6, "chunk_y": 6}])
def test_plane_cut_by_chunk_borders_ends_as_one_label(cut, capfd):
    pts = plane_grid(60, 0.05, (1, 0, 0), (0, 1, 0), (0, 0, 1))
    labels, info = ff.segment_planar_regions(pts, params=PARAMS, chunking={"mode": "explicit", **cut})
    assert info["num_regions_pre_merge"] >= info["num_chunks"] > 1
    assert (labels >= 0).all() and np.bincount(labels).max() > 0.98 * len(pts)


def test_perpendicular_planes_stay_apart_across_borders(capfd):
    floor = plane_grid(50, 0.05, (1, 0, 0), (0, 1, 0), (0, 0, 0))
    wall = plane_grid(50, 0.05, (1, 0, 0), (0, 0, 1), (0, 2.5, 0.05))
    pts = np.concatenate([floor, wall])
    truth = np.repeat([0, 1], [len(floor), len(wall)])
    labels, info = ff.segment_planar_regions(pts, params=PARAMS,
                                             chunking={"mode": "explicit", "chunk_x": 2, "chunk_z": 2})
    q = scenes.plane_quality(truth, labels, 2)
    assert q["found"] == 2 and q["merged"] == 0 and q["split"] == 0, q
    # no label holds a large share of both planes
    for lab in np.unique(labels[labels >= 0]):
        members = truth[labels == lab]
        assert min((members == 0).sum(), (members == 1).sum()) <= 0.05 * len(members) + 50


def test_tilted_plane_with_noise_and_provided_normals(capfd):
    rng = np.random.default_rng(2)
    n = 4000
    uv = rng.random((n, 2)).astype(np.float32) * 3
    normal = np.float32([0.3, -0.2, 1.0])
    normal /= np.linalg.norm(normal)
    u = np.cross(normal, [1, 0, 0]).astype(np.float32)
    u /= np.linalg.norm(u)
    v = np.cross(normal, u)
    pts = (uv[:, :1] * u + uv[:, 1:] * v + rng.normal(0, 0.003, (n, 1)) * normal).astype(np.float32)
    normals = np.tile(normal, (n, 1))
    labels, info = ff.segment_planar_regions(pts, normals, normal_mode="use_provided",
                                             params={"epsilon": 0.1, "tau": 50})
    assert np.bincount(labels[labels >= 0]).max() > 0.97 * n


@pytest.mark.parametrize(
    "offset, approx",
    [
        (5.0, 0.0),
        (1e5, 0.0),  # far apart: only occupied cells exist, wherever they are
        (5.0, -1.0),  # a negative approximation searches exactly, like 0
        (5.0, 0.5),  # approximate searches go to the KD-tree
    ],
)
def test_search_structures_give_the_same_planes(offset, approx, capfd):
    a = plane_grid(40, 0.05, (1, 0, 0), (0, 1, 0), (0, 0, 0))
    b = plane_grid(40, 0.05, (1, 0, 0), (0, 1, 0), (offset, 0, 0.5))
    pts = np.concatenate([a, b])
    labels, info = ff.segment_planar_regions(pts, params={**PARAMS, "search_radius_approx": approx})
    for part in (labels[: len(a)], labels[len(a):]):
        assert (part >= 0).all() and np.bincount(part).max() > 0.97 * len(part)
    assert not set(labels[: len(a)]) & set(labels[len(a):])


FAR_POINTS = np.float32([[1e30, 0, 0], [0, -1e30, 0], [3e38, 3e38, 3e38], [5000, 5000, 0]])


@pytest.mark.parametrize("chunking", [{}, {"target_points_per_chunk": 8000}])
def test_far_points_change_nothing_for_the_room(room, room_params, chunking, capfd):
    rng = np.random.default_rng(4)
    # scattered returns up to 15 m around the room, as through windows and doors
    shell = rng.uniform(-15, 15, (len(room.points) // 50, 3)).astype(np.float32)
    pts = np.concatenate([room.points, shell, FAR_POINTS])
    labels, info = ff.segment_planar_regions(pts, params=room_params, chunking=chunking)
    mine = labels[: len(room.points)]
    q = scenes.plane_quality(room.labels, mine, room.num_planes)
    assert q["found"] == room.num_planes and q["split"] == 0 and q["merged"] == 0, q
    assert info["num_points"] == len(pts)


def test_far_points_leave_the_room_split_into_chunks(room, room_params, capfd):
    # The chunk grid follows the bulk of the points: a few far ones do not leave the room in
    # one cell, they join its border chunks.
    chunking = {"target_points_per_chunk": len(room.points) // 4}
    _, plain = ff.segment_planar_regions(room.points, params=room_params, chunking=chunking)
    pts = np.concatenate([room.points, FAR_POINTS])
    labels, info = ff.segment_planar_regions(pts, params=room_params, chunking=chunking)
    assert plain["num_chunks"] >= 4 and info["num_chunks"] >= plain["num_chunks"]
    q = scenes.plane_quality(room.labels, labels[: len(room.points)], room.num_planes)
    assert q["found"] == room.num_planes and q["split"] == 0 and q["merged"] == 0, q


WALK_PARAMS = {"epsilon": 0.0016, "tau": 50, "enable_seed_gating": False, "perform_cca": False}


def leftover_walk_scene():
    """A floor whose seeds always grow the whole floor, and leftovers that growth never takes
    (their normals are sideways) but that lie on the floor's plane: chains that can join only
    through the chain point before them, and a pair of points exactly at the join distance."""
    floor = plane_grid(60, 0.02, (1, 0, 0), (0, 1, 0), (0, 0, 0))
    chains = [[1.18 + 0.03 * k, 0.6, 0.0] for k in range(1, 7)]
    chains += [[0.6, -0.03 * k, 0.0] for k in range(1, 7)]
    bound = np.float32(WALK_PARAMS["epsilon"]) * np.float32(3.0)  # epsilon x epsilon_multiplier
    pair = [[0.3, 1.21, bound], [0.3001, 1.21, bound]]
    pts = np.concatenate([floor, np.float32(chains), np.float32(pair)]).astype(np.float32)
    normals = np.zeros_like(pts)
    normals[: len(floor), 2] = 1.0
    normals[len(floor):, 0] = 1.0
    return pts, normals




@pytest.mark.parametrize("global_reassign", [True, False])
def test_leftover_walks_give_the_same_labels_on_one_thread_and_on_all(child, tmp_path,
                                                                     global_reassign):
    pts, normals = leftover_walk_scene()
    np.save(tmp_path / "pts.npy", pts)
    np.save(tmp_path / "normals.npy", normals)
    params = dict(WALK_PARAMS, global_reassign_enabled=global_reassign)
    code = f"""
        import os
        import numpy as np
        import floodfacet as ff
        pts = np.load({str(tmp_path / "pts.npy")!r})
        normals = np.load({str(tmp_path / "normals.npy")!r})
        runs = []
        for cpus in ({{0}}, os.sched_getaffinity(0)):
            os.sched_setaffinity(0, cpus)
            saved = os.dup(1)
            os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
            labels, info = ff.segment_planar_regions(pts, normals, normal_mode="use_provided",
                                                     params={params!r})
            os.dup2(saved, 1)
            runs.append(labels)
        floor = runs[0][:3600]
        print(int(np.array_equal(runs[0], runs[1])), int((floor == floor[0]).all()),
              int((runs[0][3600:] == floor[0]).sum()))
    """
    out = child(code, timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    same, floor_whole, joined = map(int, out.stdout.split())
    assert same == 1 and floor_whole == 1
    assert joined >= 3  # the chain points next to the floor and the pair at the join distance
