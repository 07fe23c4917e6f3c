// The inputs of the overdispersion kernel as both modules read them (_accel.overdispersion and
// corvane._kernels.overdispersion_trend): converted, present and of one length.
#pragma once

#include <cstdint>
#include <stdexcept>

#include "module/boundary.hpp"

namespace corvane::bindings {

struct OverdispersionInputs {
    boundary::F64 mean;
    boundary::F64 var;
    boundary::I64 nobs;
    std::int64_t ngenes = 0;
};

inline OverdispersionInputs convert_overdispersion_inputs(const pybind11::array& mean,
                                                          const pybind11::array& var,
                                                          const pybind11::array& nobs) {
    using namespace corvane::boundary;
    OverdispersionInputs in{ensure<F64>(mean), ensure<F64>(var), ensure<I64>(nobs)};
    // A conversion that fails leaves its array absent; it must not be read. Absent arrays get
    // their own message, ahead of the count comparison.
    if (!in.mean)
        throw std::invalid_argument("mean must be an array of numbers convertible to float64");
    if (!in.var)
        throw std::invalid_argument("var must be an array of numbers convertible to float64");
    if (!in.nobs)
        throw std::invalid_argument("nobs must be an array of numbers convertible to int64");
    in.ngenes = count_of(in.mean);
    if (count_of(in.var) != in.ngenes || count_of(in.nobs) != in.ngenes)
        throw std::runtime_error("mean/var/nobs length mismatch");
    return in;
}

}  // namespace corvane::bindings
