// Module floodfacet: bindings only. Registration order: docstring, _FloodfacetProgress (and
// Progress), SeededGrower, estimate_parameters, segment_planar_regions.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <mutex>
#include <vector>

#include "common/arrays.hpp"
#include "common/initialized.hpp"
#include "common/progress_binding.hpp"
#include "floodfacet/impl.hpp"
#include "floodfacet/progress.hpp"

namespace py = pybind11;

namespace {

using floodfacet::ProgressState;
using floodfacet::SeededGrowerSession;

// Copies the per-chunk slots under a non-blocking try-lock, then builds the list without it:
// an empty list when a worker holds the mutex.
py::list chunk_statuses(ProgressState& p) {
    std::vector<int64_t> attempts, regions, remaining;
    std::vector<double> fail_rate, fail_threshold;
    std::vector<uint8_t> phase;
    {
        // The lock covers only the vector copies. It is released at the end of this block, before
        // the list and its dicts are built, so workers never wait for that.
        std::unique_lock<std::mutex> lock(p.state_mutex, std::try_to_lock);
        // A caller gets the same empty list when the mutex is busy and when there are no chunks,
        // so it cannot tell the two apart.
        if (!lock.owns_lock()) return py::list();
        attempts = p.attempts;
        regions = p.regions;
        remaining = p.remaining;
        fail_rate = p.fail_rate;
        fail_threshold = p.fail_threshold;
        phase = p.phase;
    }
    py::list out;
    // The length of attempts sets the number of rows and the other five vectors are indexed
    // without a check, so the state must keep all six equally long whenever the mutex is free.
    for (size_t c = 0; c < attempts.size(); ++c) {
        py::dict d;
        d["chunk"] = py::int_(c);
        d["attempts"] = py::int_(attempts[c]);
        d["regions"] = py::int_(regions[c]);
        d["remaining"] = py::int_(remaining[c]);
        d["fail_rate"] = py::float_(fail_rate[c]);
        d["fail_threshold"] = py::float_(fail_threshold[c]);
        d["phase"] = py::int_(static_cast<int>(phase[c]));
        out.append(std::move(d));
    }
    return out;
}

void floodfacet_module_exec(py::module_& m) {
    m.doc() = "Planar floodfacet module";

    auto progress = bind_progress_class<ProgressState>(m, "_FloodfacetProgress");
    progress.def("chunk_statuses", method(&chunk_statuses));
    // A second name for the same type object: isinstance works with either, and chunk_statuses is
    // reachable through both.
    m.attr("Progress") = progress;

    using GrowerClass = py::class_<SeededGrowerSession, std::unique_ptr<SeededGrowerSession>>;
    // The unique_ptr holder makes the Python object the sole owner of its session, which is
    // destroyed with it.
    GrowerClass grower(m, "SeededGrower");
    def_init(grower, &floodfacet::make_seeded_grower_session, py::arg("coords"),
             py::arg("normals") = py::none(), py::kw_only(), py::arg("normal_mode") = "compute",
             py::arg("params") = py::dict());
    grower.def("grow", method(&floodfacet::grow_from_seed), py::arg("seed_index"));

    m.def("estimate_parameters", &floodfacet::estimate_parameters_impl, py::arg("coords"),
          py::kw_only(), py::arg("sample_size") = 50000, py::arg("seed") = 0);

    // Default values are built once, at registration, so the same params, chunking and merge dicts
    // serve every call that leaves them out; the implementation must only read them.
    m.def("segment_planar_regions", checked(&floodfacet::segment_planar_regions_impl),
          py::arg("coords"), py::arg("normals") = py::none(), py::kw_only(),
          py::arg("normal_mode") = "compute", py::arg("params") = py::dict(),
          py::arg("chunking") = py::dict(), py::arg("merge") = py::dict(),
          py::arg("progress") = py::none());
}

}  // namespace

PYBIND11_MODULE(floodfacet, m) { floodfacet_module_exec(m); }
