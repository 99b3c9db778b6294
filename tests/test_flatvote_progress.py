"""The flatvote progress class, its reports during a call, and cancellation."""

import threading
import time

import numpy as np
import pytest

import flatvote
import scenes
from test_flatvote_interface import PATCH_PARAMS, two_patches


def state(p):
    return (p.stage(), p.planes_found(), p.active_points_remaining(), p.current_best_support(),
            p.done(), p.total(), p.cancelled())


def test_fresh_and_reset():
    p = flatvote.Progress()
    assert state(p) == ("Idle", 0, 0, 0, 0, 0, False)
    assert isinstance(p.done(), int) and callable(p.done)
    p.request_cancel()
    p.reset(1000)
    assert state(p) == ("Idle", 0, 1000, 0, 0, 1000, False)
    p.reset(-5)
    assert (p.total(), p.active_points_remaining()) == (-5, -5)
    p.reset(True)
    assert p.total() == 1


@pytest.mark.parametrize("bad", [2.5, 2**63, "3", None])
def test_reset_refuses_non_integers(bad):
    p = flatvote.Progress()
    p.reset(7)
    with pytest.raises(TypeError):
        p.reset(bad)
    assert state(p) == ("Idle", 0, 7, 0, 0, 7, False)


@pytest.mark.parametrize(
    "call",
    ["u.stage()", "u.planes_found()", "u.reset(3)",
     "mod.segment_planes(pts, params={'min_points': 10}, progress=u)"],
)
def test_uninitialised_progress_is_refused(on_uninitialised, call):
    run = on_uninitialised("flatvote", "Progress", call)
    assert run.returncode == 0, run.stderr
    assert run.stdout == "_FlatvoteProgress object was not initialised (its __init__ did not run)\n"


def test_after_a_call():
    p = flatvote.Progress()
    p.request_cancel()  # cleared by the call's own reset
    labels, info = flatvote.segment_planes(two_patches(), params=PATCH_PARAMS, progress=p)
    assert not info["cancelled"] and info["num_planes"] == 2
    assert state(p) == ("Done", 2, 0, 0, 200, 200, False)


class Recorder:
    """Polls a progress object from another thread, optionally cancelling on a condition."""

    def __init__(self, progress, cancel_when=None):
        self.progress, self.cancel_when = progress, cancel_when
        self.seen, self.stop = [], threading.Event()
        self.thread = threading.Thread(target=self.poll, daemon=True)

    def poll(self):
        while not self.stop.is_set():
            s = state(self.progress)
            if not self.seen or self.seen[-1] != s:
                self.seen.append(s)
            if self.cancel_when and self.cancel_when(s):
                self.progress.request_cancel()
                return
            time.sleep(0.0002)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


@pytest.fixture(scope="module")
def room():
    return scenes.make_room(100_000, seed=2)


ROOM = {"epsilon": 0.01, "cluster_epsilon": 0.01, "min_points": 200, "seed": 3}


def test_cancel_from_another_thread_keeps_committed_planes(room):
    # After the true planes, a last search that never reaches min_points runs for millions of
    # iterations: the cancel request lands well before the end.
    params = {**ROOM, "max_iterations_per_plane": 5_000_000}
    p = flatvote.Progress()
    with Recorder(p, cancel_when=lambda s: s[1] >= 2):
        labels, info = flatvote.segment_planes(room.points, params=params, progress=p)
    assert info["cancelled"] and p.cancelled()
    k = info["num_planes"]
    assert 2 <= k <= room.num_planes
    assert p.stage() != "Done"
    assert set(np.unique(labels)) == set(range(-1, k))
    assert [int((labels == i).sum()) for i in range(k)] == [pl["size"] for pl in info["planes"]]
    full_labels, full = flatvote.segment_planes(room.points, params=params)
    assert full["planes"][:k] == info["planes"]  # the same planes, in the same order
    np.testing.assert_array_equal(np.where(labels >= 0, full_labels, -1), labels)


def test_stages_seen_during_a_call(room):
    p = flatvote.Progress()
    with Recorder(p) as rec:
        flatvote.segment_planes(room.points, params=ROOM, progress=p)
    stages = [s[0] for s in rec.seen]
    assert p.stage() == "Done" and p.done() == p.total() == len(room.points)
    assert any(s.startswith("Searching plane ") and s.endswith("...") for s in stages)


def test_commit_report_holds_while_the_next_search_sends_nothing():
    # One plane of 400 points, then 300 collinear points whose every sample is skipped: after
    # the commit no report is due for 10**7 iterations, so the commit state can be read.
    g = np.arange(20, dtype=np.float32) * 0.1
    x, y = np.meshgrid(g, g, indexing="ij")
    plane = np.stack([x.ravel(), y.ravel(), np.zeros(400, np.float32)], axis=1)
    t = np.arange(300, dtype=np.float32)
    line = np.stack([t, t, t + 5], axis=1)
    points = np.concatenate([plane, line])
    normals = np.tile(np.float32([0, 0, 1]), (700, 1))
    params = {"epsilon": 0.01, "cluster_epsilon": 0.02, "min_points": 50,
              "max_iterations_per_plane": 10**7}
    p = flatvote.Progress()
    commit = ("planes=1 | remaining=300", 1, 300, 0, 400, 700, False)
    with Recorder(p, cancel_when=lambda s: s == commit) as rec:
        labels, info = flatvote.segment_planes(points, normals, "use_provided", params, p)
    assert commit in rec.seen
    assert info["cancelled"] and info["num_planes"] == 1 and (labels[:400] == 0).all()
    assert state(p) == commit[:-1] + (True,)  # the stop left the commit report in place


def test_cancel_reaches_a_search_whose_samples_are_all_skipped():
    # Collinear points: every hypothesis is degenerate, no report is ever due.
    t = np.arange(300, dtype=np.float32)
    pts = np.stack([t, 2 * t, 3 * t], axis=1)
    p = flatvote.Progress()
    params = {"max_iterations_per_plane": 10**8, "min_points": 3}  # seconds, not forever
    with Recorder(p, cancel_when=lambda s: s[0] == "Searching plane 1..."):
        labels, info = flatvote.segment_planes(pts, params=params, progress=p)
    assert info["cancelled"] and info["num_planes"] == 0 and (labels == -1).all()


def test_cancel_while_sampling_a_hopeless_plane():
    rng = np.random.default_rng(0)
    pts = rng.random((400, 3)).astype(np.float32)
    normals = rng.normal(size=(400, 3)).astype(np.float32)
    p = flatvote.Progress()
    params = {"max_iterations_per_plane": 10**7, "epsilon": 1e-4, "normal_threshold_deg": 89.9}
    with Recorder(p, cancel_when=lambda s: s[0] == "Searching plane 1..."):
        labels, info = flatvote.segment_planes(pts, normals, "use_provided", params, p)
    assert info["cancelled"] and info["num_planes"] == 0


def test_without_progress_never_cancelled():
    labels, info = flatvote.segment_planes(two_patches(), params=PATCH_PARAMS)
    assert info["cancelled"] is False


def test_cancel_during_normal_estimation_stops_at_the_opening_report():
    points = scenes.make_room(300_000, seed=4).points
    p = flatvote.Progress()
    with Recorder(p, cancel_when=lambda s: s[0] == "Computing normals...") as rec:
        labels, info = flatvote.segment_planes(points, params={"epsilon": 0.01}, progress=p)
    assert info["cancelled"] and info["num_planes"] == 0 and (labels == -1).all()
    assert info["num_unassigned"] == len(points)
    assert p.stage() == "Searching plane 1..." and p.done() == 0
    assert rec.seen[0][0] in ("Idle", "Computing normals...")


def call_with_withdrawn_cancel(points, params, hold):
    """segment_planes with a thread that requests a cancel as soon as the normals are being
    computed and withdraws it (reset) `hold` seconds later; returns (labels, info, progress)."""
    p = flatvote.Progress()

    def withdraw():
        while p.stage() != "Computing normals...":
            time.sleep(0.0001)
        p.request_cancel()
        time.sleep(hold)
        p.reset(len(points))

    thread = threading.Thread(target=withdraw, daemon=True)
    thread.start()
    labels, info = flatvote.segment_planes(points, params=params, progress=p)
    thread.join()
    return labels, info, p


def test_cancel_withdrawn_during_normal_estimation_lets_the_call_finish():
    points = scenes.make_room(300_000, seed=4).points
    params = {"epsilon": 0.01, "min_points": 2000}
    plain_labels, plain = flatvote.segment_planes(points, params=params)
    assert plain["num_planes"] > 0

    def check(labels, info, p):
        if info["cancelled"]:
            # Only a withdrawal after the opening report, whose stage it then replaced.
            assert p.stage() == "Idle" and info["num_planes"] == 0 and (labels == -1).all()
            return False
        assert p.stage() == "Done" and not p.cancelled()
        assert info["planes"] == plain["planes"]  # the normals of an uninterrupted estimation
        np.testing.assert_array_equal(labels, plain_labels)
        return True

    # Withdrawn at once: the estimation outlasts the thread's two calls by far.
    assert check(*call_with_withdrawn_cancel(points, params, 0.0))
    # Withdrawn later: the estimation stops on the request, and the withdrawal lands before or
    # after the opening report. Halving the delay closes in on the moment the estimation stops,
    # where withdrawals land between the stop and the opening report.
    lo, hi = 0.0, 0.2
    for _ in range(8):
        hold = (lo + hi) / 2
        if check(*call_with_withdrawn_cancel(points, params, hold)):
            lo = hold
        else:
            hi = hold


def test_cancel_reaches_normal_estimation_of_one_crowded_neighbourhood():
    # An unbounded radius makes every point a neighbour of every other: a quadratic estimate
    # that a cancel request still cuts short.
    points = np.random.default_rng(1).random((60_000, 3)).astype(np.float32)
    p = flatvote.Progress()
    with Recorder(p, cancel_when=lambda s: s[0] == "Computing normals..."):
        labels, info = flatvote.segment_planes(points, params={"epsilon": 1e300}, progress=p)
    assert info["cancelled"] and info["num_planes"] == 0
