#include "module/bindings.hpp"
#include "module/boundary.hpp"
#include "stats/overdispersion.hpp"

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

F64 overdispersion(const py::array& mean, const py::array& var, const py::array& nobs) {
    const F64 m = ensure<F64>(mean);
    const F64 v = ensure<F64>(var);
    const I64 k = ensure<I64>(nobs);
    // A conversion that fails leaves its array absent; it must not be read. Absent arrays get
    // their own message, ahead of the count comparison.
    if (!m) throw std::invalid_argument("mean must be an array of numbers convertible to float64");
    if (!v) throw std::invalid_argument("var must be an array of numbers convertible to float64");
    if (!k) throw std::invalid_argument("nobs must be an array of numbers convertible to int64");
    const std::int64_t ngenes = count_of(m);
    if (count_of(v) != ngenes || count_of(k) != ngenes)
        throw std::runtime_error("mean/var/nobs length mismatch");
    const double* mp = m.data();
    const double* vp = v.data();
    const std::int64_t* kp = k.data();
    const std::vector<double> out =
        without_gil([&] { return corvane::overdispersion(mp, vp, kp, ngenes); });
    return to_array(out);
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
