#pragma once

#include <cstdint>

namespace corvane {

// Output buffers, written in place: the binding layer hands in the buffers of the new NumPy
// arrays, so the results are computed without the lock and without a copy afterwards.
struct MarkerOut {
    double* diff = nullptr;   // ngenes x ngroups, gene-major
    double* score = nullptr;  // ngenes x ngroups, gene-major
    std::int64_t ngenes = 0;
    std::int32_t ngroups = 0;
};

// One-vs-rest statistics of every group against all other cells, from per-group summaries.
//
// Inputs (row-major, one row per group)
//   S[ngroups * ngenes]    per-group, per-gene sums
//   NE[ngroups * ngenes]   per-group, per-gene counts weighting the score
//   nper[ngroups]          cells per group
//   ncells                 all cells; the rest of group g has ncells - nper[g] of them
//   out                    ngenes, ngroups (the dimensions of S) and two buffers of
//                          ngenes * ngroups doubles, each element written exactly once
// Output, at index k * ngroups + g (the transpose of the input layout)
//   diff  = S[g][k] / max(1, nper[g]) - (total[k] - S[g][k]) / max(1, ncells - nper[g]),
//           total[k] summed over the groups in ascending order, counts converted to double
//           before max and subtraction (an empty group or rest divides by 1)
//   score = exp(-|sqrt(NE[g][k] + 1) * diff|) held to [1e-12, 1]; a NaN stays NaN
// Values are not validated: NaN and NE < -1 give NaN. Empty S writes nothing.
// Complexity O(ngroups * ngenes), one exp per element at most; serial, so deterministic.
void markers_one_vs_rest(const double* S, const double* NE, const std::int64_t* nper,
                         std::int64_t ncells, const MarkerOut& out);

}  // namespace corvane
