"""merge_planar_regions with a progress object: stage reports, reset and cancellation."""

import threading
import time

import numpy as np
import pytest

import patchweld

STAGES = ["Computing region geometry...", "Building adjacency graph...",
          "Merging compatible planar regions...", "Writing merged labels...", "Done"]


def tiles(n_side=60):
    g = np.arange(n_side, dtype=np.float32) * 0.02
    x, y = np.meshgrid(g, g, indexing="ij")
    pts = np.stack([x.ravel(), y.ravel(), np.zeros(x.size, np.float32)], axis=1)
    labels = ((x.ravel() // 0.2) * 10 + (y.ravel() // 0.2)).astype(np.int32)
    return pts, labels


@pytest.fixture(scope="module")
def slow_case():
    """Two labels interleaved in fine stripes, counted without saturation: contact counting
    searches every point among ~1500 neighbours and takes a second or more."""
    rng = np.random.default_rng(5)
    pts = np.zeros((200_000, 3), np.float32)
    pts[:, :2] = rng.random((200_000, 2))
    labels = (np.floor(pts[:, 0] / 0.01) % 2).astype(np.int32)
    labels[::7] = -7
    params = {"neighbor_radius": 0.05, "min_contact_points": 2**31 - 1}
    return pts, labels, params


@pytest.mark.parametrize(
    "call", ["u.stage()", "mod.merge_planar_regions(pts, np.arange(200) // 50, {}, u)"]
)
def test_uninitialised_progress_is_refused(on_uninitialised, call):
    run = on_uninitialised("patchweld", "Progress", call)
    assert run.returncode == 0, run.stderr
    assert run.stdout == "_PatchweldProgress object was not initialised (its __init__ did not run)\n"


def test_completed_run_ends_done():
    pts, labels = tiles()
    progress = patchweld.Progress()
    progress.request_cancel()  # cleared by the run's own reset
    out, info = patchweld.merge_planar_regions(pts, labels, {}, progress)
    assert info["cancelled"] is False and info["num_output_regions"] == 1
    assert (progress.done(), progress.total(), progress.stage()) == (4, 4, "Done")
    assert progress.cancelled() is False


def test_empty_input_ends_done():
    progress = patchweld.Progress()
    _, info = patchweld.merge_planar_regions(np.zeros((0, 3)), np.zeros(0, np.int32),
                                             progress=progress)
    assert info["num_points"] == 0 and info["cancelled"] is False
    assert (progress.done(), progress.stage()) == (4, "Done")


def watch(progress, stop, seen):
    while not stop.is_set():
        state = (progress.done(), progress.stage())
        if not seen or seen[-1] != state:
            seen.append(state)
        time.sleep(0.0005)


def test_stages_come_in_order(slow_case):
    pts, labels, params = slow_case
    progress = patchweld.Progress()
    stop, seen = threading.Event(), []
    watcher = threading.Thread(target=watch, args=(progress, stop, seen))
    watcher.start()
    try:
        patchweld.merge_planar_regions(pts, labels, dict(params, neighbor_radius=0.02), progress)
    finally:
        stop.set()
        watcher.join()
    seen.append((progress.done(), progress.stage()))
    texts = [s for _, s in seen if s != "Idle"]
    assert texts and texts[-1] == "Done"
    positions = [STAGES.index(t) for t in texts]
    assert positions == sorted(positions)
    dones = [d for d, _ in seen]
    assert dones == sorted(dones) and dones[-1] == 4


@pytest.mark.parametrize("shift, dtype", [(0, np.int32), (2**40, np.int64)])
def test_cancel_from_another_thread(slow_case, shift, dtype):
    pts, labels, params = slow_case
    # Unchanged input labels come back as int32 when they fit, else as int64.
    labels = np.where(labels >= 0, labels.astype(np.int64) + shift, labels)
    progress = patchweld.Progress()
    result = {}

    def run():
        result["value"] = patchweld.merge_planar_regions(pts, labels, params, progress)

    worker = threading.Thread(target=run)
    worker.start()
    deadline = time.monotonic() + 30
    while progress.stage() != STAGES[1] and worker.is_alive() and time.monotonic() < deadline:
        time.sleep(0.0005)
    progress.request_cancel()
    worker.join()
    out, info = result["value"]
    assert info["cancelled"] is True and out.dtype == dtype
    np.testing.assert_array_equal(out, labels)  # unchanged, -7 included
    assert (progress.done(), progress.stage()) == (1, STAGES[1])
    assert info["num_points"] == len(pts) and info["num_input_regions"] == 2
    assert info["num_planar_regions"] == 2
    assert (info["num_adjacency_pairs"], info["num_merge_candidates"],
            info["num_output_regions"], info["elapsed_seconds"]) == (0, 0, 0, 0.0)


def test_cancel_while_the_contact_search_is_built():
    # 8000 labelled points, fewer than one stride of the counting's cancel checks, among two
    # million unlabelled rows that the search goes through while it is built: a cancel that a
    # thread requests as soon as the adjacency stage shows is seen before any contact counts.
    rng = np.random.default_rng(6)
    pts = rng.random((2_000_000, 3)).astype(np.float32)
    labels = np.full(len(pts), -1, np.int32)
    labels[:8000] = (pts[:8000, 0] * 4).astype(np.int32)
    progress = patchweld.Progress()
    deadline = time.monotonic() + 60

    def cancel_at_adjacency_stage():
        while progress.done() < 1 and time.monotonic() < deadline:
            pass
        progress.request_cancel()

    canceller = threading.Thread(target=cancel_at_adjacency_stage)
    canceller.start()
    try:
        out, info = patchweld.merge_planar_regions(pts, labels, {}, progress)
    finally:
        canceller.join()
    assert info["cancelled"] is True
    np.testing.assert_array_equal(out, labels)
    assert (progress.done(), progress.stage()) == (1, STAGES[1])
    assert (info["num_input_regions"], info["num_adjacency_pairs"]) == (4, 0)
