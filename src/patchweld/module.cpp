// Module patchweld: merge_planar_regions(coords, labels, params={}, progress=None)
// -> (labels, info), and the progress class _PatchweldProgress (also Progress).

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "common/arrays.hpp"
#include "common/dict_readers.hpp"
#include "common/initialized.hpp"
#include "common/progress_binding.hpp"
#include "common/thread_state.hpp"
#include "patchweld/merge.hpp"
#include "patchweld/progress.hpp"

namespace {

using patchweld::MergeParams;
using patchweld::MergeResult;
using patchweld::PatchweldProgressState;

// Labels are read in 64 bits (floats truncated toward zero), so that distinct labels stay distinct.
using LabelArray = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;

// Reads the merge keys in their fixed order, clamping each right after it is read.
MergeParams read_merge_params(const py::dict& params) {
    // Missing keys keep the defaults of MergeParams, which are passed as the fallback of each
    // read.
    MergeParams p;
    // fmax returns its other argument when one is NaN, so a NaN radius becomes 1e-6, just as zero
    // or a negative one does.
    p.neighbor_radius =
        std::fmax(dict_get_float(&params, "neighbor_radius", p.neighbor_radius), 1e-6f);
    p.min_contact_points = dict_get_int(&params, "min_contact_points", p.min_contact_points);
    if (p.min_contact_points < 1) p.min_contact_points = 1;
    p.planarity_threshold = dict_get_float(&params, "planarity_threshold", p.planarity_threshold);
    // A NaN fails both comparisons and stays NaN; the merge test then rejects no pair on
    // planarity, while the planar-region counter stays at 0.
    if (p.planarity_threshold > 1.0f) p.planarity_threshold = 1.0f;
    if (p.planarity_threshold < 0.0f) p.planarity_threshold = 0.0f;
    p.normal_angle_deg = dict_get_float(&params, "normal_angle_deg", p.normal_angle_deg);
    // The merge test measures the angle from an absolute dot product, so it spans 0 to 90 degrees
    // and a larger limit would admit nothing more.
    if (p.normal_angle_deg > 90.0f) p.normal_angle_deg = 90.0f;
    if (p.normal_angle_deg < 0.0f) p.normal_angle_deg = 0.0f;
    // NaN and negative values become 0, which leaves only pairs whose centroid distances are
    // exactly 0.
    p.plane_distance_threshold = std::fmax(
        dict_get_float(&params, "plane_distance_threshold", p.plane_distance_threshold), 0.0f);
    p.min_region_size = dict_get_int(&params, "min_region_size", p.min_region_size);
    if (p.min_region_size < 1) p.min_region_size = 1;
    return p;
}

// A cancelled run's labels: the input labels, as int32 when they all fit, else as int64 (the
// result's annotation names the int32 of every other run).
py::array_t<int32_t> unchanged_labels(const std::vector<int64_t>& labels) {
    // One value out of range, such as 3000000000, makes the whole array int64. Empty input counts
    // as fitting and yields an empty int32 array.
    const bool fit = std::all_of(labels.begin(), labels.end(), [](int64_t l) {
        return l >= std::numeric_limits<int32_t>::min() && l <= std::numeric_limits<int32_t>::max();
    });
    if (fit) {
        py::array_t<int32_t> out(static_cast<py::ssize_t>(labels.size()));
        // An element-wise copy, because every value is narrowed from 8 to 4 bytes.
        std::copy(labels.begin(), labels.end(), out.mutable_data());
        return out;
    }
    py::array_t<int64_t> wide(static_cast<py::ssize_t>(labels.size()));
    if (!labels.empty())
        std::memcpy(wide.mutable_data(), labels.data(), labels.size() * sizeof(int64_t));
    // release() gives up the reference and reinterpret_steal takes it over, so the count stays
    // balanced. No conversion happens: the array keeps its int64 dtype behind the int32 static
    // type, whereas an ordinary conversion would narrow the values.
    return py::reinterpret_steal<py::array_t<int32_t>>(wide.release());
}

// Checks shapes and copies all inputs while holding the GIL, runs the merge without it, then
// builds the Python results with it held again.
std::tuple<py::array_t<int32_t>, py::dict> merge_planar_regions_impl(const FloatArray& coords,
                                                                     const LabelArray& labels,
                                                                     const py::dict& params,
                                                                     const py::object& progress) {
    reserve_exception_state();
    py::buffer_info cinfo = coords.request();
    py::buffer_info linfo = labels.request();
    require_nx3_array(cinfo.ndim, cinfo.shape, "coords");
    // Both shapes hold N consecutive values, because LabelArray forces C order, so the single
    // memcpy below serves either one.
    if (!(linfo.ndim == 1 || (linfo.ndim == 2 && linfo.shape[1] == 1)))
        throw std::runtime_error("labels must be a (N,) or (N,1) int array");
    const py::ssize_t n = cinfo.shape[0];
    if (linfo.shape[0] != n) throw std::runtime_error("labels length must match coords row count");
    // Output labels and counts are int32, and the contact search indexes with 31 bits.
    if (n > std::numeric_limits<int32_t>::max())
        throw std::runtime_error("coords has too many points (at most 2147483647)");

    PointCloud cloud;
    fill_cloud_points(coords, cloud);
    // The merge reads this copy while other Python threads may run, and a cancelled run builds its
    // returned labels from it.
    std::vector<int64_t> label_copy(static_cast<size_t>(n));
    if (n) std::memcpy(label_copy.data(), linfo.ptr, static_cast<size_t>(n) * sizeof(int64_t));

    // Reading the dict touches Python objects, so it has to happen before the GIL is released.
    const MergeParams merge_params = read_merge_params(params);
    // None becomes a null pointer, which the merge takes as no reporting and no cancellation.
    PatchweldProgressState* state =
        progress.is_none() ? nullptr : progress.cast<Initialized<PatchweldProgressState>>().get();

    // Declared outside the block so that it outlives the GIL release. The block's end takes the
    // GIL back, also when the merge throws, before any array or dict is created.
    MergeResult result;
    {
        py::gil_scoped_release release;
        result = patchweld::merge_planar_regions_core(cloud, label_copy, merge_params, state);
    }

    py::array_t<int32_t> out;
    if (result.cancelled) {
        out = unchanged_labels(label_copy);
    } else {
        out = py::array_t<int32_t>(static_cast<py::ssize_t>(result.labels.size()));
        if (!result.labels.empty())
            std::memcpy(out.mutable_data(), result.labels.data(),
                        result.labels.size() * sizeof(int32_t));
    }
    // A cancelled run returns the same keys: counters of stages it did not reach,
    // num_output_regions among them, are 0, and so is elapsed_seconds.
    py::dict info;
    info["num_points"] = result.num_points;
    info["num_input_regions"] = result.num_input_regions;
    info["num_planar_regions"] = result.num_planar_regions;
    info["num_adjacency_pairs"] = result.num_adjacency_pairs;
    info["num_merge_candidates"] = result.num_merge_candidates;
    info["num_output_regions"] = result.num_output_regions;
    info["elapsed_seconds"] = result.elapsed_seconds;
    info["cancelled"] = result.cancelled;
    return {out, info};
}

void patchweld_module_exec(py::module_& m) {
    m.doc() = "Planar region merging for instance fields";
    auto cls = bind_progress_class<PatchweldProgressState>(m, "_PatchweldProgress");
    cls.def("stage", method(&PatchweldProgressState::stage_text));
    // Both names refer to one class object, so an instance made through either is accepted.
    m.attr("Progress") = cls;
    // The default dict is created once at registration and shared by all calls that omit params,
    // so the implementation must not modify it.
    m.def("merge_planar_regions", &merge_planar_regions_impl, py::arg("coords"),
          py::arg("labels"), py::arg("params") = py::dict(), py::arg("progress") = py::none());
}

}  // namespace

PYBIND11_MODULE(patchweld, m) { patchweld_module_exec(m); }
