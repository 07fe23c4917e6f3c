// Entry point of corvane._kernels: the cell-major (CSR) kernels, beside _accel's column
// kernels and built from the same kernel library and call-boundary helpers.
#include <pybind11/pybind11.h>

#include "common/parallel.hpp"
#include "module/boundary.hpp"

namespace corvane::bindings {
// These declarations stand in for a shared header: nothing here checks them against the
// definitions, so a changed signature in one place surfaces only when the module is linked or
// loaded.
void register_csr(pybind11::module_& m);
void register_dense(pybind11::module_& m);
void register_overdispersion(pybind11::module_& m);
void register_sampling(pybind11::module_& m);
void register_wilcoxon(pybind11::module_& m);
}  // namespace corvane::bindings

// The name must equal that of the built extension, because Python's import looks for the matching
// init symbol.
PYBIND11_MODULE(_kernels, m) {
    m.doc() =
        "Cell-major (CSR) kernels of corvane: per-gene and per-group statistics read row after "
        "row, with exactly the bits of the column kernels on the canonical CSC form, "
        "running accumulators for matrices fed in row chunks, a negative-binomial sampler "
        "that draws synthetic counts straight into CSR arrays, the rank sums of the "
        "Wilcoxon rank-sum test from the gene-major (CSC) form, the overdispersion scores "
        "with the mean-variance trend they were measured against, the C library's log1p over "
        "whole arrays, and CSR rows written out as dense blocks of chosen genes (the PCA's "
        "input).";
    // Runs ahead of the registrations, as in _accel, so no kernel of this module can be called
    // before it.
    corvane::boundary::share_fork_watch();
    // All five fill the same m; pybind11 chains a repeated function name as a further overload
    // instead of rejecting it.
    corvane::bindings::register_csr(m);
    corvane::bindings::register_dense(m);
    corvane::bindings::register_overdispersion(m);
    corvane::bindings::register_sampling(m);
    corvane::bindings::register_wilcoxon(m);
    // Bound by plain address, which would turn ambiguous if the function gained an overload.
    m.def("threads_that_fit", &corvane::threads_that_fit,
          "Most threads an OpenMP team can have now under the process's address-space limit "
          "(ulimit -v): the stacks of the workers must fit in three quarters of the space left. "
          "Every region is held to it; 2**31 - 1 without a limit.");
}
