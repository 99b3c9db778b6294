"""Parameter dictionaries: accepted types, cast errors, reading order and clamps seen in results."""

import numpy as np
import pytest

import floodfacet as ff

CAST = "Unable to cast Python instance of type "
PTS = np.zeros((4, 3), np.float32)


def grid(n=10, spacing=0.1):
    g = np.arange(n, dtype=np.float32) * spacing
    x, y = np.meshgrid(g, g, indexing="ij")
    return np.stack([x.ravel(), y.ravel(), np.zeros(x.size, np.float32)], axis=1)


def construct(params):
    return ff.SeededGrower(PTS, params=params)


@pytest.mark.parametrize(
    "key, value, type_name",
    [
        ("tau", 80.0, "float"),
        ("tau", -1, "int"),
        ("tau", 2**64, "int"),
        ("tau", "80", "str"),
        ("tau", np.float64(80.0), "numpy.float64"),
        ("first_refit", None, "NoneType"),
        ("verbose", "yes", "str"),
        ("verbose", [], "list"),
        ("perform_cca", {}, "dict"),
        ("epsilon", "0.1", "str"),
        ("epsilon", None, "NoneType"),
        ("epsilon", 1j, "complex"),
        ("alpha_deg", 10**400, "int"),
        ("confidence", "high", "str"),
        ("failrate_threshold", b"0.9", "bytes"),
    ],
)
def test_wrong_types_raise_the_cast_error(key, value, type_name):
    with pytest.raises(RuntimeError) as e:
        construct({key: value})
    assert str(e.value).startswith(f"{CAST}<class '{type_name}'>")


@pytest.mark.parametrize(
    "params",
    [
        {"tau": np.float32(80.9), "verbose": None, "oriented_normals": 2.5, "epsilon": 1e300},
        {"tau": True, "seed_min_neighbors": np.int64(5), "epsilon": np.float32(0.1),
         "alpha_deg": 30},
        {"confidence": 0.5, "unknown_key": "ignored", "perform_cca": np.bool_(False)},
        {"epsilon": float("nan"), "max_dist_from_cent": 0, "failrate_threshold": float("nan")},
    ],
)
def test_accepted_values(params):
    construct(params)


def test_first_bad_key_in_reading_order_raises():
    # "epsilon" is read before "tau", "tau" before "verbose": the message names only the type.
    with pytest.raises(RuntimeError, match=f"^{CAST}<class 'str'>"):
        construct({"verbose": 1.5j, "epsilon": "x", "tau": 1.5})
    with pytest.raises(RuntimeError, match=f"^{CAST}<class 'float'>"):
        construct({"verbose": "x", "tau": 1.5})
    with pytest.raises(RuntimeError, match=f"^{CAST}<class 'str'>"):
        construct({"failrate_threshold": None, "seed_scattering_max": "x"})


def test_dict_subclass_item_lookup_is_used():
    class Loud(dict):
        def __getitem__(self, key):
            if key == "tau":
                raise KeyError("from subclass")
            return super().__getitem__(key)

    with pytest.raises(KeyError, match="from subclass"):
        construct(Loud(tau=5))
    construct(Loud(epsilon=0.1))


def test_none_params_is_a_type_error():
    with pytest.raises(TypeError):
        ff.SeededGrower(PTS, params=None)


@pytest.mark.parametrize("eps", [0.0, -1.0, float("nan")])
def test_epsilon_floor_gives_tiny_neighbourhoods(eps):
    # epsilon raised to 1e-6: neighbours closer than 0.001, none on a 0.1 grid.
    g = ff.SeededGrower(grid(), params={"epsilon": eps, "enable_seed_gating": False, "tau": 0})
    assert not g.grow(55)[1]["accepted"]


def test_alpha_deg_is_converted_to_radians():
    pts = grid()
    normals = np.zeros_like(pts)
    normals[:, 2] = 1.0
    normals[pts[:, 0] > 0.45] = [np.sin(np.deg2rad(60)), 0, np.cos(np.deg2rad(60))]
    params = {"epsilon": 0.1, "tau": 10, "perform_cca": False}
    kw = dict(normal_mode="use_provided")
    for alpha_deg, expected in ((180, 100), (27, 50)):
        g = ff.SeededGrower(pts, normals, params={**params, "alpha_deg": alpha_deg}, **kw)
        assert g.grow(0)[1]["num_points"] == expected


def test_seed_gating_clamps():
    # Collinear neighbourhood: planarity about 0. seed_planarity_min -0.5 is clamped to 0 and
    # passes.
    line = np.zeros((30, 3), np.float32)
    line[:, 0] = np.arange(30) * 0.05
    base = {"epsilon": 0.1, "tau": 3, "perform_cca": False}
    floored = {**base, "seed_planarity_min": -0.5}
    assert ff.SeededGrower(line, params=floored).grow(15)[1]["accepted"]
    assert not ff.SeededGrower(line, params=base).grow(15)[1]["accepted"]
    # A stretched grid is flat but anisotropic (l1 < l2): it passes 0.2 and fails 7, clamped to 1.
    stretched = grid() * np.float32([1.0, 0.5, 1.0])
    assert ff.SeededGrower(stretched, params=base).grow(55)[1]["accepted"]
    capped = {**base, "seed_planarity_min": 7}
    assert not ff.SeededGrower(stretched, params=capped).grow(55)[1]["accepted"]
    # seed_min_neighbors 0 is raised to 3: a seed with one neighbour fails.
    pair = np.float32([[0, 0, 0], [0.05, 0, 0], [0, 0.05, 0.0], [5, 5, 5]])
    few = {**base, "seed_min_neighbors": 0, "seed_planarity_min": 0, "seed_scattering_max": 1}
    assert ff.SeededGrower(pair, params=few).grow(0)[1]["accepted"]
    assert not ff.SeededGrower(pair[[0, 1, 3]], params=few).grow(0)[1]["accepted"]


# ---- segment_planar_regions: chunking, merge and reassignment keys ------------------------------

segment = getattr(ff, "segment_planar_regions", None)
needs_segment = pytest.mark.skipif(segment is None, reason="segment_planar_regions not built")


@needs_segment
@pytest.mark.parametrize(
    "kwargs, type_name",
    [
        ({"params": {"tau": "x"}, "chunking": {"enabled": "y"}}, "str"),
        ({"chunking": {"mode": None}}, "NoneType"),
        ({"chunking": {"mode": 3}}, "int"),
        ({"chunking": {"chunk_x": -1}}, "int"),
        ({"chunking": {"overlap_factor": "3"}, "merge": {"enabled": []}}, "str"),
        ({"merge": {"angle_deg": None}}, "NoneType"),
        ({"merge": {"distance_factor": "1"}, "params": {"local_reassign_enabled": 1j}}, "str"),
        ({"params": {"local_reassign_enabled": "x"}}, "str"),
        ({"params": {"global_reassign_enabled": "x", "refine_unassigned": 1j}}, "str"),
        ({"params": {"refine_unassigned": []}}, "list"),
    ],
)
def test_segment_reads_keys_in_order(kwargs, type_name, capfd):
    with pytest.raises(RuntimeError, match=f"^{CAST}<class '{type_name}'>"):
        segment(PTS, **kwargs)


@needs_segment
@pytest.mark.parametrize(
    "mode", ["explicit", b"explicit", bytearray(b"explicit"), "Explicit", "auto"]
)
def test_segment_accepts_text_modes(mode, capfd):
    chunking = {"mode": mode, "chunk_x": 2}
    labels, info = segment(grid(), chunking=chunking, params={"epsilon": 0.1, "tau": 10})
    assert len(labels) == 100


DEFAULTS = {
    "epsilon": 0.03, "refit_multiplier": 2.0, "epsilon_multiplier": 3.0,
    "epsilon_multiplier_average": 1.5,
    "search_radius_approx": 0.0, "tau": 80, "first_refit": 4, "alpha_deg": 27.0, "confidence": 0.99,
    "max_dist_from_cent": 50.0, "oriented_normals": False, "verbose": False, "perform_cca": True,
    "enable_seed_gating": True, "seed_min_neighbors": 10, "seed_planarity_min": 0.2,
    "seed_scattering_max": 0.35, "failrate_window": 64, "failrate_threshold": 0.9,
}


def test_empty_params_are_the_defaults():
    # A 0.03 grid is dense enough for the default epsilon (radius sqrt(0.03), cells 0.035)
    # and tau 80.
    pts = grid(30, 0.03)
    bumped = pts.copy()
    bumped[pts[:, 0] > 0.6, 2] += 0.2  # a step: the default tolerance stops growth there
    for cloud in (pts, bumped):
        implicit = ff.SeededGrower(cloud).grow(100)
        explicit = ff.SeededGrower(cloud, params=DEFAULTS).grow(100)
        assert np.array_equal(implicit[0], explicit[0]) and implicit[1] == explicit[1]
        assert implicit[1]["accepted"]
    assert ff.SeededGrower(pts).grow(100)[1]["num_points"] == len(pts)
    assert ff.SeededGrower(bumped).grow(100)[1]["num_points"] < len(pts)
