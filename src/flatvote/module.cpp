// Module flatvote: segment_planes(coords, normals=None, normal_mode="compute", params={},
// progress=None) -> (labels, info), and the progress class _FlatvoteProgress (also Progress).

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "common/initialized.hpp"
#include "common/progress_binding.hpp"
#include "flatvote/progress.hpp"
#include "flatvote/segment.hpp"

namespace {

void flatvote_module_exec(py::module_& m) {
    using flatvote::ProgressState;
    m.doc() = "Plane-only RANSAC segmentation";

    auto cls = bind_progress_class<ProgressState>(m, "_FlatvoteProgress");
    cls.def("stage", method(&ProgressState::get_stage))
        .def("planes_found", method(&ProgressState::get_planes_found))
        .def("active_points_remaining", method(&ProgressState::get_active_points_remaining))
        .def("current_best_support", method(&ProgressState::get_current_best_support));
    // Progress is a second name for the same class object, so instances match under either name.
    m.attr("Progress") = cls;

    // The arguments are listed in the order of the parameters of segment_planes_impl, because
    // pybind11 pairs them by position. The default dictionary is created once, when the module
    // loads, and shared by the calls that leave out params, so it must not be modified.
    m.def("segment_planes", checked(&flatvote::segment_planes_impl), py::arg("coords"),
          py::arg("normals") = py::none(), py::arg("normal_mode") = "compute",
          py::arg("params") = py::dict(), py::arg("progress") = py::none());
}

}  // namespace

PYBIND11_MODULE(flatvote, m) { flatvote_module_exec(m); }
