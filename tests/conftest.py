import pathlib
import sys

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
