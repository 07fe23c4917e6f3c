// Registration of the module's functions, one area per file, in the order of the module's
// registration table: sparse, stats, viewer.
#pragma once

#include <pybind11/pybind11.h>

namespace corvane::bindings {

void register_sparse(pybind11::module_& m);  // col_mean_var, csc_to_csr, col_sum_by_group
void register_stats(pybind11::module_& m);   // subsample_de_rank, markers_one_vs_rest,
                                             // overdispersion
void register_viewer(pybind11::module_& m);  // viewer_cell_order

}  // namespace corvane::bindings
