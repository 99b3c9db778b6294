/*
 * Runs one plane segmentation on behalf of Python and packs the outcome into a label array and an
 * info dict. The input is copied into a PointCloud and the settings are clamped while the
 * interpreter lock is held; normals estimation and search then work on C++ data without it, and
 * the Python result is built once it is held again. Both long steps obey the cancel flag of the
 * progress object, which may be null. The search's first report is the gate between them: it
 * returns true only when the normals are complete.
 */
#include "flatvote/segment.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include "common/console.hpp"
#include "common/dict_readers.hpp"
#include "common/thread_state.hpp"
#include "flatvote/normals.hpp"
#include "flatvote/plane_search.hpp"

namespace flatvote {
namespace {

using Clock = std::chrono::steady_clock;

// Reads every key first (in a fixed order, so the first bad value raises), then clamps.
PlaneSearchParams read_settings(const py::dict& params) {
    const py::dict* d = &params;
    const float epsilon = dict_get_float(d, "epsilon", 0.03f);
    const uint64_t min_points = dict_get_size(d, "min_points", 100);
    float degrees = dict_get_float(d, "normal_threshold_deg", 25.0f);
    // The default -1 is no radius: a value that is not above zero, NaN included, makes the clamped
    // epsilon take its place below.
    const float cluster_epsilon = dict_get_float(d, "cluster_epsilon", -1.0f);
    float probability = dict_get_float(d, "probability", 0.01f);
    const uint64_t max_iterations = dict_get_size(d, "max_iterations_per_plane", 5000);
    const uint32_t seed = dict_get_value<uint32_t>(d, "seed", 0);

    PlaneSearchParams p;
    // A NaN fails the comparison, so it ends up as 1e-6 too.
    p.epsilon = epsilon >= 1e-6f ? epsilon : 1e-6f;
    p.min_points = std::max<uint64_t>(min_points, 3);
    // NaN would pass through both comparisons of the clamp below and reach the cosine.
    if (std::isnan(degrees)) degrees = 25.0f;
    // The cap keeps the cosine above zero, where the angle test would accept any normal: 25
    // degrees gives about 0.906, while 120 becomes 89.9 and gives about 0.0017.
    const float angle = degrees < 0.0f ? 0.0f : (degrees > 89.9f ? 89.9f : degrees);
    p.normal_cos_threshold = std::cos(angle * 0.017453292f);
    p.cluster_epsilon = cluster_epsilon > 0.0f ? cluster_epsilon : p.epsilon;
    if (std::isnan(probability)) probability = 0.01f;
    // Held strictly between 0 and 1 so that the logarithm is finite and negative: 0.01 gives about
    // -4.6, whereas 0 would give minus infinity and 1 would give 0.
    probability = probability < 1e-6f ? 1e-6f : (probability > 0.999999f ? 0.999999f : probability);
    p.log_probability = std::log(static_cast<double>(probability));
    p.max_iterations_per_plane = std::max<uint64_t>(max_iterations, 100);
    p.seed = seed;
    return p;
}

// The report function of the search: copies the record into the progress object; false (stop)
// once a cancel was requested.
bool progress_callback(ProgressState* progress, const FlatvoteRuntime& rt) {
    if (progress == nullptr) return true;
    // Stored outside the mutex that guards the other four values, so a reader can briefly see the
    // new count beside the old stage text.
    progress->done_count.store(static_cast<int64_t>(rt.points_assigned), std::memory_order_relaxed);
    progress->set_state(rt.stage, static_cast<int64_t>(rt.planes_found),
                        static_cast<int64_t>(rt.active_points_remaining),
                        static_cast<int64_t>(rt.current_best_support));
    // Points without a plane keep points_assigned below the total; with 940 of 1000 assigned, the
    // last report still moves the count to 1000.
    if (rt.finished)
        progress->done_count.store(progress->total_count.load(std::memory_order_relaxed),
                                   std::memory_order_relaxed);
    return !progress->cancelled();
}

// Reads the normals argument into the cloud when the mode asks for provided normals; returns
// whether the normals are to be estimated.
bool take_normals(const std::string& normal_mode, const py::object& normals, PointCloud& cloud) {
    // A normals argument passed along with this mode is ignored.
    if (normal_mode == "compute") return true;
    if (normal_mode != "use_provided" && normal_mode != "use_existing")
        throw std::runtime_error("normal_mode must be 'compute' or 'use_provided'");
    if (normals.is_none()) throw std::runtime_error("normal_mode='use_provided' requires normals");
    copy_rows(as_float32_array(normals), cloud.normals, "normals");
    // Normals belong to points by index, so the two lists must have equal length.
    if (cloud.normals.size() != cloud.points.size())
        throw std::runtime_error("normals must have the same number of rows as coords");
    return false;
}

// Gives the member count but not the indices; which points belong to the plane is read from the
// labels.
py::dict plane_dict(const DetectedPlane& plane) {
    py::dict out;
    out["centroid"] = py::make_tuple(plane.centroid.x, plane.centroid.y, plane.centroid.z);
    out["normal"] = py::make_tuple(plane.normal.x, plane.normal.y, plane.normal.z);
    out["d"] = plane.d;
    out["size"] = plane.members.size();
    return out;
}

// The planes keep their order of detection, so label k refers to entry k of the list.
py::dict make_info(const PlaneSearchResult& result, size_t n, size_t unassigned, double elapsed,
                   bool cancelled) {
    py::dict info;
    info["num_points"] = n;
    info["num_planes"] = result.planes.size();
    info["num_unassigned"] = unassigned;
    info["elapsed_seconds"] = elapsed;
    info["cancelled"] = cancelled;
    py::list planes;
    for (const DetectedPlane& plane : result.planes) planes.append(plane_dict(plane));
    info["planes"] = planes;
    return info;
}

}  // namespace

// The caller must hold the interpreter lock.
py::tuple segment_planes_impl(const FloatArray& coords, const py::object& normals,
                              const std::string& normal_mode, const py::dict& params,
                              ProgressState* progress) {
    reserve_exception_state();
    // Point indices are 32-bit.
    if (coords.ndim() == 2 && coords.shape(1) == 3 &&
        static_cast<uint64_t>(coords.shape(0)) >= std::numeric_limits<uint32_t>::max())
        throw std::runtime_error("coords has too many points");
    PointCloud cloud;
    copy_rows(coords, cloud.points, "coords");
    const size_t n = cloud.points.size();
    const PlaneSearchParams sp = read_settings(params);
    // A setting that cannot be read raises before this reset, a bad normals argument after it.
    if (progress) progress->reset(static_cast<int64_t>(n));

    const bool estimate = take_normals(normal_mode, normals, cloud);
    // Elapsed time therefore covers estimation, search and label copying, but not the conversion
    // of the input.
    const Clock::time_point start = Clock::now();
    auto keep_going = [progress]() { return progress == nullptr || !progress->cancelled(); };

    PlaneSearchResult result;
    {
        // No Python object may be touched until this block ends; its end takes the lock back, also
        // when an exception leaves it.
        py::gil_scoped_release release;
        const char* stage = estimate ? "Computing normals..." : "Using provided normals...";
        write_console_line(std::string("[flatvote] ") + stage);
        if (progress) {
            progress->done_count.store(0, std::memory_order_relaxed);
            progress->set_state(stage, 0, static_cast<int64_t>(n), 0);
        }
        // The estimation stops early on a cancel request; the opening report then acts on the
        // flag as it stands: a request withdrawn since lets the estimation finish first.
        NormalEstimate normals;
        // Continues the estimate from where a cancel request interrupted it, until it is complete
        // or a request stands. An empty NormalEstimate has to count as complete: that is the state
        // after the grid is freed and the state when normals were provided.
        auto finish_normals = [&]() {
            while (!normals.complete() && keep_going())
                continue_point_normals(cloud, normals, keep_going);
            if (normals.complete()) normals = NormalEstimate();  // frees the grid
            return normals.complete();
        };
        if (estimate) {
            normals = start_point_normals(cloud, sp.epsilon);
            // The return value is not needed, because the report below checks completeness again.
            finish_normals();
        }
        auto report = [&](const FlatvoteRuntime& rt) {
            for (;;) {
                const bool ready = normals.complete() || finish_normals();
                const bool go = progress_callback(progress, rt);
                // Complete normals and no request let the search go on; a standing request stops
                // it. Incomplete normals with no request mean another round.
                if (ready || !go) return ready && go;
                // withdrawn between the two reads of the flag: finish after all
            }
        };
        result = run_plane_search(cloud, sp, report, keep_going);
    }

    py::array_t<int32_t> labels(static_cast<py::ssize_t>(n));
    int32_t* out = labels.mutable_data();
    size_t unassigned = 0;
    for (size_t i = 0; i < n; ++i) {
        out[i] = result.labels[i];
        unassigned += result.labels[i] < 0 ? 1 : 0;
    }
    const double elapsed =
        double(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()) /
        1e9;

    // The flag is read once more, so a request that arrives after the search has ended still marks
    // the result as cancelled, and a search that stopped early stays marked if the request was
    // withdrawn.
    py::dict info = make_info(result, n, unassigned, elapsed,
                              result.cancelled || (progress != nullptr && progress->cancelled()));
    std::ostringstream done;  // a fresh stream: the default float format
    done << "[flatvote] Done in " << elapsed << "s";
    {
        // Released again so that a slow console does not hold up other Python threads.
        py::gil_scoped_release release;
        write_console_line(done.str());
    }
    return py::make_tuple(labels, info);
}

}  // namespace flatvote
