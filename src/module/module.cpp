// Entry point of _accel. PYBIND11_MODULE provides the version gate and multi-phase
// initialisation (create, execute, and multiple interpreters declared unsupported).
#include <omp.h>

#include "module/bindings.hpp"
#include "module/boundary.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_accel, m) {
    m.doc() = "corvane compute kernels (OpenMP) for the vessik Python package";
    corvane::boundary::share_fork_watch();
    corvane::bindings::register_sparse(m);
    corvane::bindings::register_stats(m);
    corvane::bindings::register_viewer(m);
    m.def("max_threads", [] { return omp_get_max_threads(); });
    m.attr("openmp") = true;
}
