import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "bench"))

import scenes  # noqa: E402


@pytest.fixture(scope="session")
def small_room():
    """A 20k-point room with known planes (see bench/scenes.py)."""
    return scenes.make_room(20_000, seed=3)


@pytest.fixture(scope="session")
def grid_plane():
    """A flat 30 x 30 grid of spacing 0.1 on z = 0."""
    g = np.arange(30, dtype=np.float32) * 0.1
    x, y = np.meshgrid(g, g, indexing="ij")
    return np.stack([x.ravel(), y.ravel(), np.zeros(x.size, np.float32)], axis=1)


@pytest.fixture
def child():
    """Runs Python code in a fresh interpreter, so that a crash or a hang fails only the test:
    child(code, timeout=60) -> CompletedProcess with text stdout and stderr."""

    def run(code, timeout=60):
        return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                              text=True, timeout=timeout)

    return run


@pytest.fixture
def on_uninitialised(child):
    """Runs `call` in a child interpreter on u = module.cls.__new__(module.cls), an object whose
    __init__ never ran, with pts a small random cloud; returns the child's CompletedProcess, whose
    stdout holds the message of the TypeError that the call raised."""

    def run(module, cls, call):
        return child(f"""
            import numpy as np
            import {module} as mod
            u = mod.{cls}.__new__(mod.{cls})
            pts = np.random.default_rng(0).random((200, 3)).astype(np.float32)
            try:
                {call}
            except TypeError as e:
                print(e)
        """)

    return run


@pytest.fixture
def through_slow_pipe(child):
    """Runs `call` 300 times in a child interpreter whose fd 1 is a pipe of one page that a
    Python thread drains slowly, so that console writes keep finding it full; a write that
    blocks while holding the interpreter lock stops the drain for good and the child hangs.
    `setup` runs first (numpy is np). Returns the child's CompletedProcess ("ok" when done)."""

    def run(setup, call):
        return child(f"""
            import fcntl, os, sys, threading, time
            import numpy as np
            {setup}
            read_end, write_end = os.pipe()
            fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
            saved = os.dup(1)
            os.dup2(write_end, 1)
            os.close(write_end)

            def drain():
                while os.read(read_end, 64):
                    time.sleep(0.001)

            threading.Thread(target=drain, daemon=True).start()
            for _ in range(300):
                {call}
            os.dup2(saved, 1)
            print("ok")
        """)

    return run
