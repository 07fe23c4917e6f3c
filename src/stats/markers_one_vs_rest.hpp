#pragma once

#include <cstdint>
#include <vector>

namespace corvane {

struct MarkerResult {
    std::vector<double> diff;   // ngenes x ngroups, gene-major
    std::vector<double> score;  // ngenes x ngroups, gene-major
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
// Output, at index k * ngroups + g (the transpose of the input layout)
//   diff  = S[g][k] / max(1, nper[g]) - (total[k] - S[g][k]) / max(1, ncells - nper[g]),
//           total[k] summed over the groups in ascending order, counts converted to double
//           before max and subtraction (an empty group or rest divides by 1)
//   score = exp(-|sqrt(NE[g][k] + 1) * diff|) held to [1e-12, 1]; a NaN stays NaN
// Values are not validated: NaN and NE < -1 give NaN. ngroups = 0 gives empty outputs.
// Complexity O(ngroups * ngenes), one exp per element at most; serial, so deterministic.
MarkerResult markers_one_vs_rest(const double* S, const double* NE, const std::int64_t* nper,
                                 std::int32_t ngroups, std::int64_t ngenes, std::int64_t ncells);

}  // namespace corvane
