// The native side of floodfacet's Python calls: arguments in, native computation, results out.

#include "floodfacet/impl.hpp"

#include <pybind11/numpy.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/console.hpp"
#include "common/thread_state.hpp"
#include "floodfacet/estimate.hpp"
#include "floodfacet/params_read.hpp"
#include "floodfacet/pipeline.hpp"

namespace floodfacet {
namespace {

// Writes a console line with the interpreter lock released, so that a Python thread draining
// standard output can run meanwhile.
void write_line_released(const std::string& text) {
    // The caller must hold the lock on entry. It is taken again when the scope ends, also when the
    // write throws, and the text is a native string, so nothing here needs the interpreter
    // meanwhile.
    py::gil_scoped_release release;
    write_console_line(text);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    // The steady clock cannot jump when the system time is changed, so the difference is never
    // negative.
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0);
    // Whole nanoseconds become fractional seconds: 1,500,000,000 gives 1.5.
    return static_cast<double>(ns.count()) / 1e9;
}

}  // namespace

py::tuple segment_planar_regions_impl(const FloatArray& coords, const py::object& normals,
                                      const std::string& normal_mode, const py::dict& params,
                                      const py::dict& chunking, const py::dict& merge,
                                      ProgressState* progress) {
    reserve_exception_state();
    PointCloud input;
    fill_cloud_points(coords, input);
    require_indexable_cloud(input);
    const SegmentationParams sp = read_segmentation_params(params, chunking, merge);
    // Taken now because the points are moved away below, while the count is still needed for the
    // normals check, the output array and the info.
    const size_t n = input.points.size();

    // The search structures are built without the lock, before the clock starts.
    std::unique_ptr<PreparedCloud> prepared;
    {
        py::gil_scoped_release release;
        prepared = prepare_segmentation(std::move(input.points), sp.grow);
    }
    const auto t0 = std::chrono::steady_clock::now();
    const bool compute_normals = parse_normal_mode(normal_mode);
    if (!compute_normals) {
        write_line_released("[floodfacet] Stage 1/6: using provided normals...");
        PointCloud provided;
        provided.points.resize(n);  // only the row count is compared
        // Reads a Python object, so the lock is released only after this call.
        fill_provided_normals(normals, provided);
        py::gil_scoped_release release;
        set_provided_normals(*prepared, provided.normals);
    }

    std::vector<int32_t> labels;
    SegmentationCounts counts;
    {
        py::gil_scoped_release release;
        // Labels are collected in a native vector because a NumPy array may not be created without
        // the lock.
        counts = run_segmentation(*prepared, compute_normals, sp, progress, labels);
        // Freed inside the unlocked scope, so that tearing down the search structures does not
        // hold up other Python threads.
        prepared.reset();
    }

    py::dict info;
    py::array_t<int32_t> out(static_cast<py::ssize_t>(n));
    // The copy is bounded by the labels and not by the array, so the run must leave no more than n
    // of them.
    if (n) std::copy(labels.begin(), labels.end(), out.mutable_data());
    const double elapsed = seconds_since(t0);
    info["num_points"] = py::int_(n);
    info["num_chunks"] = py::int_(counts.chunks);
    info["num_regions_pre_merge"] = py::int_(counts.regions_pre_merge);
    info["num_regions_post_merge"] = py::int_(counts.regions_post_merge);
    info["num_unassigned"] = py::int_(counts.unassigned);
    info["elapsed_seconds"] = py::float_(elapsed);
    // Without a progress object this is false. A cancelled run still returns its labels and
    // counts, so callers have to look at this flag.
    info["cancelled"] = py::bool_(progress != nullptr && progress->cancelled());
    std::ostringstream line;
    // The stream's default precision rounds to six significant digits, so 12.3456789 prints as
    // 12.3457, while the info keeps the full value.
    line << "[floodfacet] Stage 6/6: done in " << elapsed << "s";
    write_line_released(line.str());
    return py::make_tuple(out, info);
}

std::unique_ptr<SeededGrowerSession> make_seeded_grower_session(const FloatArray& coords,
                                                                const py::object& normals,
                                                                const std::string& normal_mode,
                                                                const py::dict& params) {
    reserve_exception_state();
    PointCloud cloud;
    fill_cloud_points(coords, cloud);
    require_indexable_cloud(cloud);
    const GrowParams grow = parse_grow_params(params);
    // The normals argument is looked at only when the mode does not ask for computed ones.
    if (!parse_normal_mode(normal_mode)) fill_provided_normals(normals, cloud);
    // Declared after every read of a Python argument. It lasts until the return value is built,
    // and the lock is back before the caller sees the result or an exception.
    py::gil_scoped_release release;
    return build_seeded_grower(std::move(cloud.points), cloud.normals, grow);
}

py::tuple grow_from_seed(const SeededGrowerSession& session, uint64_t seed_index) {
    reserve_exception_state();
    // Compared at 64 bits before the narrowing below: 4294967296 would otherwise wrap to 0 and
    // grow from the first point. An empty cloud rejects every index.
    if (seed_index >= session.cloud.points.size())
        throw std::runtime_error("seed_index out of range");
    std::vector<uint32_t> members;
    {
        py::gil_scoped_release release;
        members = grow_members(session, static_cast<uint32_t>(seed_index));
    }
    py::array_t<int32_t> indices(static_cast<py::ssize_t>(members.size()));
    int32_t* out = indices.mutable_data();
    for (size_t i = 0; i < members.size(); ++i) out[i] = static_cast<int32_t>(members[i]);
    py::dict info;
    info["seed_index"] = py::int_(seed_index);
    info["num_points"] = py::int_(members.size());
    // A seed that yields no members is not an error: the caller gets a zero-length array and false
    // here.
    info["accepted"] = py::bool_(!members.empty());
    return py::make_tuple(indices, info);
}

py::tuple estimate_parameters_impl(const FloatArray& coords, uint64_t sample_size, uint32_t seed) {
    reserve_exception_state();
    PointCloud cloud;
    fill_cloud_points(coords, cloud);
    require_indexable_cloud(cloud);
    const EstimateResult r = estimate_growth_parameters(std::move(cloud.points), sample_size, seed);
    py::dict info;
    // With nothing to estimate from, fixed defaults are returned: radius 0.03, tau 80 and 29
    // degrees. The info then has zeros and no "seed" key.
    if (r.empty) {
        info["sample_size_used"] = py::int_(0);
        info["tau0"] = py::int_(0);
        info["base_spacing"] = py::float_(0.0);
        info["estimate_seconds"] = py::float_(0.0);
        return py::make_tuple(py::float_(0.03f), py::int_(80), py::float_(29.0), info);
    }
    info["sample_size_used"] = py::int_(r.sample_size_used);
    info["tau0"] = py::float_(r.tau0);
    info["base_spacing"] = py::float_(r.base_spacing);
    info["estimate_seconds"] = py::float_(r.seconds);
    info["seed"] = py::int_(seed);
    return py::make_tuple(py::float_(r.radius), py::int_(r.tau), py::float_(r.angle_deg), info);
}

}  // namespace floodfacet
