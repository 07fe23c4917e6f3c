#include "module/bindings.hpp"
#include "module/boundary.hpp"

namespace corvane::bindings {
namespace {

namespace py = pybind11;
using namespace corvane::boundary;

using I64Out = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

I64Out viewer_cell_order(const py::array&, const py::object&, std::int64_t) {
    throw std::runtime_error("viewer_cell_order is not available in this build");
}

}  // namespace

void register_viewer(py::module_& m) {
    m.def("viewer_cell_order", &viewer_cell_order, py::arg("primary_code"),
          py::arg("emb") = py::none(), py::arg("grid") = 1024);
}

}  // namespace corvane::bindings
