#include "module/bindings.hpp"
#include "module/boundary.hpp"
#include "sparse/col_mean_var.hpp"

namespace corvane::bindings {
namespace {

namespace py = pybind11;
using namespace corvane::boundary;

py::tuple col_mean_var(const py::array& data, const py::array& indptr, std::int64_t nrows,
                       int n_threads, bool lognorm) {
    const I64 offsets = ensure<I64>(indptr);
    if (!offsets || offsets.ndim() != 1 || offsets.size() < 1)
        throw std::runtime_error("indptr must be a 1-D integer array of length ncols+1");
    const std::int64_t ncols = count_of(offsets) - 1;
    const Values values = convert_values(data);
    const std::int64_t* op = offsets.data();
    check_offsets(op, ncols, "indptr", {{"data", values.size}});

    const MeanVarResult r = visit_values(values, [&](const auto* v) {
        return without_gil([&] { return corvane::col_mean_var(v, op, ncols, nrows, lognorm, n_threads); });
    });
    return py::make_tuple(to_array(r.mean), to_array(r.var), to_array(r.nnz));
}

py::tuple csc_to_csr(const py::array&, const py::array&, const py::array&, std::int64_t,
                     std::int64_t) {
    throw std::runtime_error("csc_to_csr is not available in this build");
}

py::tuple col_sum_by_group(const py::array&, const py::array&, const py::array&, std::int64_t,
                           std::int64_t, const py::array&, int, bool, int) {
    throw std::runtime_error("col_sum_by_group is not available in this build");
}

}  // namespace

void register_sparse(py::module_& m) {
    m.def("col_mean_var", &col_mean_var, py::arg("data"), py::arg("indptr"), py::arg("nrows"),
          py::arg("n_threads") = 0, py::arg("lognorm") = false);
    m.def("csc_to_csr", &csc_to_csr, py::arg("data"), py::arg("indices"), py::arg("indptr"),
          py::arg("nrows"), py::arg("ncols"));
    m.def("col_sum_by_group", &col_sum_by_group, py::arg("data"), py::arg("indptr"),
          py::arg("indices"), py::arg("nrows"), py::arg("ncols"), py::arg("group_of_cell"),
          py::arg("ngroups"), py::arg("lognorm") = false, py::arg("n_threads") = 0);
}

}  // namespace corvane::bindings
