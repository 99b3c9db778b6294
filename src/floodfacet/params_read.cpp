// Reading and clamping of floodfacet's parameter dictionaries, and provided normals.

#include "floodfacet/params_read.hpp"

#include <cmath>
#include <stdexcept>

#include "common/arrays.hpp"
#include "common/dict_readers.hpp"

namespace floodfacet {
namespace {

// Larger of value and bound; a NaN value gives the bound.
template <class T>
T at_least(T value, T bound) {
    // The operand order matters: a comparison with NaN is false, which selects the bound, whereas
    // std::max(value, bound) would return the NaN.
    return value > bound ? value : bound;
}

// Below lo becomes lo, above hi becomes hi; NaN stays NaN.
float clamp_keep_nan(float value, float lo, float hi) {
    if (value < lo) return lo;
    if (value > hi) return hi;
    return value;
}

}  // namespace

// Works in two passes: read each entry with its default, then bring the values into range. Every
// field of GrowParams is overwritten here, so the struct's own initialisers have no effect on the
// result; a changed default must be changed in both places.
GrowParams parse_grow_params(const py::dict& params) {
    const py::dict* d = &params;
    GrowParams p;
    p.epsilon = dict_get_float(d, "epsilon", 0.03f);
    p.refit_multiplier = dict_get_float(d, "refit_multiplier", 2.0f);
    p.epsilon_multiplier = dict_get_float(d, "epsilon_multiplier", 3.0f);
    p.epsilon_multiplier_average = dict_get_float(d, "epsilon_multiplier_average", 1.5f);
    p.search_radius_approx = dict_get_float(d, "search_radius_approx", 0.0f);
    p.tau = dict_get_size(d, "tau", 80);
    p.first_refit = dict_get_size(d, "first_refit", 4);
    const float alpha_deg = dict_get_float(d, "alpha_deg", 27.0f);
    p.confidence = dict_get_float(d, "confidence", 0.99f);
    p.max_dist_from_cent = dict_get_float(d, "max_dist_from_cent", 50.0f);
    p.oriented_normals = dict_get_bool(d, "oriented_normals", false);
    p.verbose = dict_get_bool(d, "verbose", false);
    p.perform_cca = dict_get_bool(d, "perform_cca", true);
    p.enable_seed_gating = dict_get_bool(d, "enable_seed_gating", true);
    p.seed_min_neighbors = dict_get_size(d, "seed_min_neighbors", 10);
    p.seed_planarity_min = dict_get_float(d, "seed_planarity_min", 0.2f);
    p.seed_scattering_max = dict_get_float(d, "seed_scattering_max", 0.35f);
    p.failrate_window = dict_get_size(d, "failrate_window", 64);
    p.failrate_threshold = dict_get_float(d, "failrate_threshold", 0.9f);

    // Zero, negative and NaN all become 1e-6, so the radius value stays positive, which
    // make_neighbor_grid requires before it builds a grid.
    p.epsilon = at_least(p.epsilon, 1e-6f);
    p.epsilon_multiplier = at_least(p.epsilon_multiplier, 0.001f);
    // NaN would make the KD-tree skip subtrees and miss neighbours; negative stays exact.
    if (std::isnan(p.search_radius_approx)) p.search_radius_approx = 0.0f;
    // The template argument is spelled out because the literal 3 is an int, and deduction from two
    // different types would not compile.
    p.tau = at_least<uint64_t>(p.tau, 3);
    // Degrees to radians, with no clamp: the default 27 gives about 0.471.
    p.alpha = alpha_deg * 3.1415927f / 180.0f;
    p.max_dist_from_cent = at_least(p.max_dist_from_cent, 0.001f);
    p.seed_min_neighbors = at_least<uint64_t>(p.seed_min_neighbors, 3);
    p.seed_planarity_min = clamp_keep_nan(p.seed_planarity_min, 0.0f, 1.0f);
    p.seed_scattering_max = clamp_keep_nan(p.seed_scattering_max, 0.0f, 1.0f);
    p.failrate_window = at_least<uint64_t>(p.failrate_window, 8);
    // The result stays below 1: 1.0 becomes 0.999 and 0.2 becomes 0.5.
    p.failrate_threshold = clamp_keep_nan(p.failrate_threshold, 0.5f, 0.999f);
    return p;
}

ChunkingOptions read_chunking_options(const py::dict& chunking) {
    const py::dict* d = &chunking;
    ChunkingOptions c;
    c.enabled = dict_get_bool(d, "enabled", true);
    // The text is kept as given and unknown words raise no error here; explicit_grid() later
    // treats everything but an exact "explicit" as not explicit.
    c.mode = dict_get_value<std::string>(d, "mode", "auto");  // str, bytes or bytearray
    c.target_points_per_chunk = dict_get_size(d, "target_points_per_chunk", 250000);
    c.chunk_x = dict_get_size(d, "chunk_x", 1);
    c.chunk_y = dict_get_size(d, "chunk_y", 1);
    c.chunk_z = dict_get_size(d, "chunk_z", 1);
    c.overlap_factor = dict_get_float(d, "overlap_factor", 3.0f);

    c.target_points_per_chunk = at_least<uint64_t>(c.target_points_per_chunk, 1);
    // A zero count becomes 1, so an explicit grid has at least one chunk along each axis.
    c.chunk_x = at_least<uint64_t>(c.chunk_x, 1);
    c.chunk_y = at_least<uint64_t>(c.chunk_y, 1);
    c.chunk_z = at_least<uint64_t>(c.chunk_z, 1);
    // The floor lies below the default of 3: a factor of 1 is raised to 2.5, and so is NaN.
    c.overlap_factor = at_least(c.overlap_factor, 2.5f);
    return c;
}

MergeOptions read_merge_options(const py::dict& merge) {
    const py::dict* d = &merge;
    MergeOptions m;
    m.enabled = dict_get_bool(d, "enabled", true);
    m.angle_deg = dict_get_float(d, "angle_deg", 5.0f);
    m.distance_factor = dict_get_float(d, "distance_factor", 3.0f);
    // The angle ends up within 0 to 90, so 120 becomes 90 and -5 becomes 0. NaN fails both tests
    // and passes through unchanged.
    if (m.angle_deg > 90.0f) m.angle_deg = 90.0f;
    if (m.angle_deg < 0.0f) m.angle_deg = 0.0f;
    return m;
}

ReassignFlags read_reassign_flags(const py::dict& params) {
    const py::dict* d = &params;
    ReassignFlags f;
    f.local = dict_get_bool(d, "local_reassign_enabled", true);
    // The presence of the newer key decides, not its value: with global_reassign_enabled False and
    // refine_unassigned True the result is false. The second key is read only when the first is
    // absent, and with neither the flag is true.
    if (params.contains(py::str("global_reassign_enabled")))
        f.global = dict_get_bool(d, "global_reassign_enabled", true);
    else
        f.global = dict_get_bool(d, "refine_unassigned", true);
    return f;
}

SegmentationParams read_segmentation_params(const py::dict& params, const py::dict& chunking,
                                            const py::dict& merge) {
    SegmentationParams s;
    s.grow = parse_grow_params(params);
    s.chunking = read_chunking_options(chunking);
    s.merge = read_merge_options(merge);
    // The reassign flags share the params dictionary with the grow parameters; they have no
    // dictionary of their own.
    s.reassign = read_reassign_flags(params);
    return s;
}

void fill_provided_normals(const py::object& normals, PointCloud& cloud) {
    if (normals.is_none()) throw std::runtime_error("normal_mode='use_provided' requires normals");
    FloatArray array = as_float32_array(normals);
    py::buffer_info info = array.request();
    // Must come before the row count is compared, since shape[0] exists only for an array with at
    // least one dimension.
    require_nx3_array(info.ndim, info.shape, "normals");
    // The cloud's points must already be loaded, because their number is the reference here. The
    // cloud is not touched until this check has passed.
    if (static_cast<size_t>(info.shape[0]) != cloud.points.size())
        throw std::runtime_error("normals must have the same number of rows as coords");
    fill_cloud_normals(array, cloud);
}

}  // namespace floodfacet
