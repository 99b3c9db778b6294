#pragma once
// Python binding of the progress contract: bind_progress_class registers __init__ and the five
// common methods of a progress class (common/progress.hpp), all guarded against objects that
// were never initialised.

#include <pybind11/pybind11.h>

#include "common/initialized.hpp"
#include "common/progress.hpp"

namespace py = pybind11;

// Binds a progress class local to module m with the common methods; the caller adds its own
// methods and then sets m.Progress to the returned class.
template <class P>
py::class_<P> bind_progress_class(py::module_& m, const char* name) {
    py::class_<P> cls(m, name, py::module_local());
    def_init(cls, &make_default<P>);
    cls.def("reset", method(&P::reset), py::arg("total"))
        .def("request_cancel", method(&P::request_cancel))
        .def("cancelled", method(&P::cancelled))
        .def("done", method(&P::done))
        .def("total", method(&P::total));
    return cls;
}
