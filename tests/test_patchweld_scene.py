"""merge_planar_regions on whole scenes: tiled true planes and the output of the segmenters."""

import numpy as np
import pytest

import patchweld
import scenes
from bench_patchweld import cut_into_tiles

PARAMS = {"neighbor_radius": 0.15, "min_region_size": 5}  # for the 20k-point room


def test_tiled_room_is_restored(small_room):
    tiles = cut_into_tiles(small_room.points, small_room.labels, 1.0)
    out, info = patchweld.merge_planar_regions(small_room.points, tiles, PARAMS)
    assert info["num_input_regions"] > 10 * small_room.num_planes
    quality = scenes.plane_quality(small_room.labels, out, small_room.num_planes)
    assert quality["found"] == small_room.num_planes and quality["merged"] == 0
    # Every large plane comes back as a single label.
    for k in range(6):
        assert len(np.unique(out[small_room.labels == k])) == 1
    np.testing.assert_array_equal(out < 0, small_room.labels < 0)


def segmenter_output(module_name, points):
    module = pytest.importorskip(module_name)
    if module_name == "floodfacet":
        labels, _ = module.segment_planar_regions(points)
    else:
        labels, _ = module.segment_planes(points)
    return np.asarray(labels, np.int32)


@pytest.mark.parametrize("module_name", ["floodfacet", "flatvote"])
def test_merges_over_segmented_segmenter_output(small_room, module_name):
    found = segmenter_output(module_name, small_room.points)
    before = scenes.plane_quality(small_room.labels, found, small_room.num_planes)
    tiles = cut_into_tiles(small_room.points, found, 1.0)
    out, info = patchweld.merge_planar_regions(small_room.points, tiles, PARAMS)
    assert info["num_output_regions"] < info["num_input_regions"]
    after = scenes.plane_quality(small_room.labels, out, small_room.num_planes)
    assert after["found"] >= before["found"]
    assert after["mean_iou"] >= before["mean_iou"] - 0.05
