// Module subsampling: spatial_subsample_mask(coords, min_distance) -> bool keep-mask.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/arrays.hpp"
#include "common/thread_state.hpp"
#include "subsampling/subsample.hpp"

namespace {

// The array's buffer is cast to Point3f without copying, so padding in the struct would shift
// every row after the first.
static_assert(sizeof(Point3f) == 3 * sizeof(float), "rows of coords are read as Point3f");

py::array_t<bool> spatial_subsample_mask_impl(const FloatArray& coords, float min_distance) {
    reserve_exception_state();
    py::buffer_info info = coords.request();
    require_nx3_array(info.ndim, info.shape, "coords");
    const size_t n = static_cast<size_t>(info.shape[0]);
    std::vector<uint8_t> keep;
    {
        py::gil_scoped_release release;
        // Reads the coordinates in place; the coords argument keeps the buffer alive while the GIL
        // is released. A min_distance that is not above 0 throws here, and unwinding takes the GIL
        // back first.
        keep = spatial_subsample_keep(static_cast<const Point3f*>(info.ptr), n, min_distance);
    }
    py::array_t<bool> mask(static_cast<py::ssize_t>(n));
    bool* out = mask.mutable_data();
    // For n = 0 keep is empty and this loop does not run.
    for (size_t i = 0; i < n; ++i) out[i] = keep[i] != 0;
    return mask;
}

void subsampling_module_exec(py::module_& m) {
    m.doc() = "Spatial subsampling utilities";
    m.def("spatial_subsample_mask", &spatial_subsample_mask_impl, py::arg("coords"),
          py::arg("min_distance"));
}

}  // namespace

PYBIND11_MODULE(subsampling, m) { subsampling_module_exec(m); }
