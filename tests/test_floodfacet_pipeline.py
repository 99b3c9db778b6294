"""segment_planar_regions: input errors and their order, console lines, info, chunk plan, progress,
cancellation and the reassignment and merge switches."""

import re
import threading

import numpy as np
import pytest

import floodfacet as ff

# epsilon is a radius value (searches reach sqrt(0.06) = 0.245) and also the link distance of the
# component split, which must exceed the grid spacing of 0.05 for a grid to stay one component.
GRID_PARAMS = {"epsilon": 0.06, "tau": 20}


def grid(nx=40, ny=40, spacing=0.05, z=0.0, x0=0.0):
    gx = x0 + np.arange(nx, dtype=np.float32) * spacing
    gy = np.arange(ny, dtype=np.float32) * spacing
    x, y = np.meshgrid(gx, gy, indexing="ij")
    return np.stack([x.ravel(), y.ravel(), np.full(x.size, z, np.float32)], axis=1)


def run(points, capfd=None, **kwargs):
    kwargs.setdefault("params", GRID_PARAMS)
    labels, info = ff.segment_planar_regions(points, **kwargs)
    lines = capfd.readouterr().out.splitlines() if capfd else None
    return labels, info, lines


def stage_lines(lines, stage):
    return [l for l in lines if l.startswith(f"[floodfacet] Stage {stage}/6")]


# ---- errors and their order ---------------------------------------------------------------------


@pytest.mark.parametrize("shape", [(5, 2), (3, 4), (6,), (2, 3, 1)])
def test_coords_shape_error(shape):
    with pytest.raises(RuntimeError, match=re.escape("coords must be a (N,3) float array")):
        ff.segment_planar_regions(np.zeros(shape, np.float32))


@pytest.mark.parametrize("mode", ["Compute", "provided", ""])
def test_unknown_normal_mode(mode):
    with pytest.raises(RuntimeError, match="normal_mode must be 'compute' or 'use_provided'"):
        ff.segment_planar_regions(grid(5, 5), normal_mode=mode)


@pytest.mark.parametrize("mode", ["use_provided", "use_existing", b"use_provided"])
def test_provided_mode_without_normals_after_the_stage_1_line(mode, capfd):
    with pytest.raises(RuntimeError, match=re.escape("normal_mode='use_provided' requires normals")):
        ff.segment_planar_regions(grid(5, 5), normal_mode=mode)
    assert capfd.readouterr().out == "[floodfacet] Stage 1/6: using provided normals...\n"


@pytest.mark.parametrize(
    "normals, message",
    [
        (np.zeros((25, 4), np.float32), "normals must be a (N,3) float array"),
        (np.zeros((24, 3), np.float32), "normals must have the same number of rows as coords"),
    ],
)
def test_normals_shape_errors(normals, message):
    with pytest.raises(RuntimeError, match=re.escape(message)):
        ff.segment_planar_regions(grid(5, 5), normals, normal_mode="use_provided")


def test_unconvertible_normals_raise_numpys_error():
    with pytest.raises(ValueError):
        ff.segment_planar_regions(grid(5, 5), "not numbers", normal_mode="use_provided")


def test_parameters_are_read_before_normal_mode_and_in_order():
    pts = grid(5, 5)
    with pytest.raises(RuntimeError, match="Unable to cast"):
        ff.segment_planar_regions(pts, normal_mode="bad", params={"tau": "x"})
    # params before chunking: the message names the type of the params value
    with pytest.raises(RuntimeError, match="<class 'str'>"):
        ff.segment_planar_regions(pts, params={"tau": "x"}, chunking={"enabled": []})
    with pytest.raises(RuntimeError, match="<class 'list'>"):
        ff.segment_planar_regions(pts, chunking={"enabled": []}, merge={"angle_deg": "x"})
    # the reassignment switch is read last
    with pytest.raises(RuntimeError, match="<class 'str'>"):
        ff.segment_planar_regions(pts, params={"local_reassign_enabled": []}, merge={"angle_deg": "x"})


@pytest.mark.parametrize(
    "call",
    [
        lambda p: ff.segment_planar_regions(p, None, "compute"),
        lambda p: ff.segment_planar_regions(p, params=None),
        lambda p: ff.segment_planar_regions(p, progress=object()),
        lambda p: ff.segment_planar_regions(p, normal_mode=5),
    ],
)
def test_argument_kinds(call):
    with pytest.raises(TypeError):
        call(grid(5, 5))


def test_signature_and_text_kinds(capfd):
    assert ("normals: object = None, *, normal_mode: str = 'compute', params: dict = {}, "
            "chunking: dict = {}, merge: dict = {}, progress:") in ff.segment_planar_regions.__doc__
    labels, info, _ = run(grid(5, 5), capfd, normal_mode=bytearray(b"compute"))
    assert info["num_points"] == 25


def test_console_writes_do_not_block_a_thread_draining_the_pipe(through_slow_pipe):
    # Provided normals: the Stage 1 line is written before the normals are read, too.
    run = through_slow_pipe(
        "import floodfacet; pts = np.random.default_rng(0).random((30, 3)).astype(np.float32)",
        "floodfacet.segment_planar_regions(pts, pts, normal_mode='use_provided')",
    )
    assert run.returncode == 0 and run.stdout == "ok\n", run.stderr


def test_compute_mode_ignores_normals(capfd):
    labels, info, lines = run(grid(), capfd, normals=np.zeros((2, 7)))
    assert info["num_points"] == 1600 and lines[0].endswith("computed inside chunk workers...")


# ---- console lines and info ---------------------------------------------------------------------


def test_console_lines_and_info_of_a_run(capfd):
    pts = grid()
    labels, info, lines = run(pts, capfd, chunking={"enabled": False})
    assert lines[:6] == [
        "[floodfacet] Stage 1/6: normals will be computed inside chunk workers...",
        "[floodfacet] Stage 2/6: chunking prepared with 1 chunk(s) (chunking disabled)",
        "[floodfacet] Stage 3/6: segmented chunks 1/1",
        "[floodfacet] Stage 4/6: reconciliation enabled",
        "[floodfacet] Stage 5/6: global leftover reassignment enabled",
        f"[floodfacet] Stage 6/6: done in {info['elapsed_seconds']:g}s",
    ]
    assert len(lines) == 6
    assert list(info) == ["num_points", "num_chunks", "num_regions_pre_merge", "num_regions_post_merge",
                          "num_unassigned", "elapsed_seconds", "cancelled"]
    assert labels.dtype == np.int32 and labels.shape == (1600,)
    assert info["num_points"] == 1600 and info["num_chunks"] == 1
    assert info["num_regions_post_merge"] <= info["num_regions_pre_merge"]
    assert info["num_unassigned"] == int((labels < 0).sum()) == 0
    assert np.bincount(labels).max() > 0.95 * len(pts)
    assert isinstance(info["elapsed_seconds"], float) and info["cancelled"] is False


def test_provided_normals_run(capfd):
    pts = grid()
    normals = np.tile(np.float32([0, 0, 1]), (len(pts), 1))
    labels, info, lines = run(pts, capfd, normals=normals, normal_mode="use_existing")
    assert lines[0] == "[floodfacet] Stage 1/6: using provided normals..."
    assert not any("computed inside" in l for l in lines)
    assert np.bincount(labels[labels >= 0]).max() > 0.95 * len(pts)


def test_empty_cloud(capfd):
    p = ff.Progress()
    labels, info, lines = run(np.zeros((0, 3), np.float32), capfd, progress=p)
    assert stage_lines(lines, 2) == ["[floodfacet] Stage 2/6: chunking prepared with 0 chunk(s)"]
    assert stage_lines(lines, 3) == ["[floodfacet] Stage 3/6: segmented chunks 1/1"]
    assert labels.shape == (0,) and labels.dtype == np.int32
    assert {k: info[k] for k in ["num_points", "num_chunks", "num_regions_pre_merge",
                                 "num_regions_post_merge", "num_unassigned"]} == {
        "num_points": 0, "num_chunks": 1, "num_regions_pre_merge": 0, "num_regions_post_merge": 0,
        "num_unassigned": 0}
    assert p.done() == p.total() == 5
    assert p.chunk_statuses()[0] == {"chunk": 0, "attempts": 0, "regions": 0, "remaining": 0,
                                     "fail_rate": 0.0, "fail_threshold": float(np.float32(0.9)),
                                     "phase": 2}


def test_verbose_lines(capfd):
    labels, info, lines = run(grid(), capfd, params={**GRID_PARAMS, "verbose": True},
                              chunking={"enabled": False})
    attempts = [l for l in lines if l.startswith("Region attempts:")]
    assert attempts
    pattern = re.compile(r"Region attempts: failed=\d+\trolling_fail_rate=[0-9.e-]+/0\.9"
                         r"\tregions=\d+\tremaining=\d+$")
    assert all(pattern.match(l) for l in attempts)


def test_non_finite_points_stay_unlabelled(capfd):
    pts = grid()
    bad = [3, 500, 1599]
    pts[3, 0] = np.nan
    pts[500, 2] = np.inf
    pts[1599] = -np.inf
    labels, info, _ = run(pts, capfd)
    assert (labels[bad] == -1).all()
    assert info["num_unassigned"] == 3
    good = np.delete(labels, bad)
    assert (good >= 0).all() and np.bincount(good).max() > 0.95 * len(good)


def test_all_points_non_finite(capfd):
    labels, info, lines = run(np.full((10, 3), np.nan, np.float32), capfd)
    assert (labels == -1).all() and info["num_unassigned"] == 10 and info["num_chunks"] == 1


# ---- chunk plan ---------------------------------------------------------------------------------


def box_points(extent, n=6000, seed=0):
    return (np.random.default_rng(seed).random((n, 3)) * np.asarray(extent)).astype(np.float32)


@pytest.mark.parametrize(
    "points, chunking, expected",
    [
        (grid(), {"enabled": False, "mode": "explicit", "chunk_x": 4}, 1),
        (grid(), {"mode": "explicit", "chunk_x": 2, "chunk_y": 2}, 4),
        (grid(), {"mode": "Explicit", "chunk_x": 2, "chunk_y": 2}, 1),  # not explicit: automatic
        (grid(), {"mode": b"explicit", "chunk_x": 2}, 2),
        # automatic: T = 4 on extents about (10, 4, 1) grows to (3, 2, 1)
        (box_points((10, 4, 1)), {"target_points_per_chunk": 1500}, 6),
        # a cube with T = 8 ends at (2, 2, 2)
        (box_points((2, 2, 2)), {"target_points_per_chunk": 750}, 8),
        # N at most the target: one cell
        (box_points((2, 2, 2)), {"target_points_per_chunk": 6000}, 1),
    ],
)
def test_chunk_counts(points, chunking, expected, capfd):
    labels, info, lines = run(points, capfd, chunking=chunking)
    assert info["num_chunks"] == expected
    line = stage_lines(lines, 2)[0]
    assert line.startswith(f"[floodfacet] Stage 2/6: chunking prepared with {expected} chunk(s)")


def test_empty_middle_cell_is_no_chunk(capfd):
    pts = np.concatenate([grid(10, 10), grid(10, 10, x0=5.0)])
    labels, info, _ = run(pts, capfd, chunking={"mode": "explicit", "chunk_x": 3})
    assert info["num_chunks"] == 2


@pytest.mark.parametrize(
    "chunking",
    [
        {"mode": "explicit", "chunk_x": 10**9, "chunk_y": 10**9, "chunk_z": 10**9},
        {"target_points_per_chunk": 1},
    ],
)
def test_cells_are_never_smaller_than_the_halo(chunking, capfd):
    # margin = 0.06 x 3 = 0.18 on a 1.952 x 1.952 grid: at most 10 cells per axis, one along z
    labels, info, _ = run(grid(), capfd, chunking=chunking)
    assert info["num_chunks"] == 10 * 10
    assert (labels == labels[0]).all()  # and reconciliation joins all of them


def test_stage_3_lines_are_thinned(capfd):
    # 25 cells of 2 m on a 10 m grid: stride 2
    pts = grid(100, 100, spacing=0.1)
    labels, info, lines = run(pts, capfd, params={"epsilon": 0.12, "tau": 20},
                              chunking={"mode": "explicit", "chunk_x": 5, "chunk_y": 5})
    assert info["num_chunks"] == 25
    counts = sorted(int(re.search(r"chunks (\d+)/25$", l).group(1)) for l in stage_lines(lines, 3))
    assert counts == [1] + list(range(2, 25, 2)) + [25]


# ---- progress and cancellation ------------------------------------------------------------------


def test_progress_after_a_run(capfd):
    p = ff.Progress()
    p.request_cancel()  # cleared by the call's own reset
    labels, info, _ = run(grid(), capfd, chunking={"mode": "explicit", "chunk_x": 2, "chunk_y": 2},
                          progress=p)
    assert p.total() == p.done() == 8 and info["cancelled"] is False
    statuses = p.chunk_statuses()
    assert [s["chunk"] for s in statuses] == [0, 1, 2, 3]
    assert all(s["phase"] == 2 and s["attempts"] > 0 for s in statuses)
    assert all(s["fail_threshold"] == 0.8999999761581421 for s in statuses)


@pytest.mark.parametrize("window", [{}, {"failrate_window": 2**62}])
def test_failing_chunks_stop(window, capfd):
    # every attempt fails (tau above the cloud size) and hands its points back: the window must
    # stop the loop, also with a NaN threshold (read as 0.9) and a huge window (bounded)
    p = ff.Progress()
    params = {**GRID_PARAMS, "tau": 1000, "failrate_threshold": float("nan"), **window}
    labels, info, _ = run(grid(10, 10), capfd, params=params, progress=p)
    status = p.chunk_statuses()[0]
    assert status["fail_threshold"] == 0.8999999761581421 and status["fail_rate"] == 1.0
    assert info["num_regions_pre_merge"] == 0


def test_cancel_from_another_thread(small_room, capfd):
    p = ff.Progress()
    stop = threading.Event()

    def poll():
        while not stop.is_set():
            if p.total() > 0:  # the call has reset the object
                p.request_cancel()
                return

    t = threading.Thread(target=poll)
    t.start()
    try:
        # one chunk: the workers run long enough for the poller to see the call's reset
        labels, info = ff.segment_planar_regions(small_room.points, params={"epsilon": 0.15, "tau": 40},
                                                 chunking={"enabled": False}, progress=p)
    finally:
        stop.set()
        t.join()
    assert info["cancelled"] is True
    assert p.done() == p.total() and (labels >= 0).sum() > 0.9 * len(labels)


# ---- switches -----------------------------------------------------------------------------------


def noisy_scene():
    rng = np.random.default_rng(5)
    pts = grid()
    outliers = rng.uniform([0, 0, 0.5], [2, 2, 1.5], size=(40, 3)).astype(np.float32)
    return np.concatenate([pts, outliers])


@pytest.mark.parametrize(
    "params, enabled",
    [
        ({}, True),
        ({"global_reassign_enabled": False, "refine_unassigned": True}, False),
        ({"refine_unassigned": False}, False),
        ({"global_reassign_enabled": True, "refine_unassigned": False}, True),
    ],
)
def test_global_reassignment_switch(params, enabled, capfd):
    labels, info, lines = run(noisy_scene(), capfd, params={**GRID_PARAMS, **params})
    word = "enabled" if enabled else "disabled"
    assert stage_lines(lines, 5) == [f"[floodfacet] Stage 5/6: global leftover reassignment {word}"]
    assert info["num_unassigned"] == int((labels < 0).sum())
    if enabled:
        assert info["num_unassigned"] == 0
        # isolated outliers get labels of their own, above every region label
        assert labels[1600:].min() >= labels[:1600].max() + 1
    else:
        assert (labels[1600:] == -1).all()


def test_merge_switch(capfd):
    chunking = {"mode": "explicit", "chunk_x": 2, "chunk_y": 2}
    labels, info, lines = run(grid(), capfd, chunking=chunking, merge={"enabled": False})
    assert stage_lines(lines, 4) == ["[floodfacet] Stage 4/6: reconciliation disabled"]
    assert info["num_regions_post_merge"] == info["num_regions_pre_merge"] >= 4
    labels, info, lines = run(grid(), capfd, chunking=chunking)
    assert info["num_regions_post_merge"] < info["num_regions_pre_merge"]


def test_local_reassignment_off_still_labels_the_plane(capfd):
    labels, info, _ = run(grid(), capfd, params={**GRID_PARAMS, "local_reassign_enabled": False})
    assert np.bincount(labels[labels >= 0]).max() > 0.95 * len(labels)


def test_memory_exhaustion_in_many_chunks_is_a_memory_error(child):
    # Under an address-space limit the run either completes or raises MemoryError; no limit
    # may kill the interpreter (a pool thread's first exception needs memory of its own).
    code = """
        import os, resource
        import numpy as np
        import floodfacet as ff
        pts = (np.random.default_rng(0).random((200_000, 3)) * [40, 40, 0.01]).astype(np.float32)
        used = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
        outcomes = set()
        for extra_mb in range(40, 760, 40):
            resource.setrlimit(resource.RLIMIT_AS, (used + extra_mb * 2**20, resource.RLIM_INFINITY))
            saved = os.dup(1)
            os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
            try:
                ff.segment_planar_regions(pts, params={"epsilon": 0.01, "tau": 20},
                                          chunking={"target_points_per_chunk": 4000})
                outcome = "ok"
            except MemoryError:
                outcome = "MemoryError"
            finally:
                os.dup2(saved, 1)
            resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
            outcomes.add(outcome)
        print(sorted(outcomes))
    """
    out = child(code, timeout=300)
    assert out.returncode == 0, out.stderr[-2000:]
    assert "MemoryError" in out.stdout, out.stdout
