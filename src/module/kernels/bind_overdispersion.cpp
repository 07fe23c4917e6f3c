/*
 * Binds the overdispersion kernel so that Python receives the fitted trend along with the scores.
 * The inputs are validated and converted by a shared helper, the kernel fills two new arrays of
 * one value per gene without the GIL, and both go back as a tuple.
 */
#include <cstdint>
#include <vector>

#include "module/boundary.hpp"
#include "module/overdispersion_inputs.hpp"
#include "stats/overdispersion.hpp"

namespace corvane::bindings {
namespace {

namespace py = pybind11;
using namespace corvane::boundary;

py::tuple overdispersion_trend(const py::array& mean, const py::array& var, const py::array& nobs) {
    // `in` owns the converted arrays, so it has to outlive the kernel call that reads through
    // their pointers.
    const OverdispersionInputs in = convert_overdispersion_inputs(mean, var, nobs);
    auto scores = new_array<double>({in.ngenes});
    auto trend = new_array<double>({in.ngenes});
    // The pointers are taken while the GIL is still held, because mutable_data works on a Python
    // object.
    double* sp = scores.mutable_data();
    double* tp = trend.mutable_data();
    without_gil([&] {
        corvane::overdispersion(in.mean.data(), in.var.data(), in.nobs.data(), in.ngenes, sp, tp);
    });
    return py::make_tuple(std::move(scores), std::move(trend));
}

}  // namespace

void register_overdispersion(py::module_& m) {
    m.def("overdispersion_trend", &overdispersion_trend, py::arg("mean"), py::arg("var"),
          py::arg("nobs"),
          "Per-gene overdispersion scores, with exactly the bits of _accel.overdispersion, and "
          "the fitted mean-variance trend they were measured against: the trend's variance at "
          "each usable gene's mean (NaN for genes left out of the fit, and for every gene when "
          "fewer than 11 are usable). Returns (scores, trend).");
}

}  // namespace corvane::bindings
