#include "module/bindings.hpp"
#include "module/boundary.hpp"

namespace corvane::bindings {
namespace {

namespace py = pybind11;
using namespace corvane::boundary;

py::tuple subsample_de_rank(const py::array&, const py::array&, const py::array&, std::int64_t,
                            std::int64_t, const py::array&, bool) {
    throw std::runtime_error("subsample_de_rank is not available in this build");
}

py::tuple markers_one_vs_rest(const py::array&, const py::array&, const py::array&,
                              std::int64_t) {
    throw std::runtime_error("markers_one_vs_rest is not available in this build");
}

F64 overdispersion(const py::array&, const py::array&, const py::array&) {
    throw std::runtime_error("overdispersion is not available in this build");
}

}  // namespace

void register_stats(py::module_& m) {
    m.def("subsample_de_rank", &subsample_de_rank, py::arg("data"), py::arg("indptr"),
          py::arg("indices"), py::arg("nrows"), py::arg("ngenes"), py::arg("membership"),
          py::arg("lognorm") = true);
    m.def("markers_one_vs_rest", &markers_one_vs_rest, py::arg("S"), py::arg("NE"),
          py::arg("nper"), py::arg("ncells"));
    m.def("overdispersion", &overdispersion, py::arg("mean"), py::arg("var"), py::arg("nobs"));
}

}  // namespace corvane::bindings
