#pragma once

#include <cstdint>

#include "common/instantiate.hpp"
#include "common/kernel_options.hpp"

namespace corvane {

// Output buffers: where col_sum_by_group writes its three (groups x genes) summaries, row-major:
// the element of group g and column j sits at g * ncols + j. The caller allocates the buffers (new
// NumPy arrays, uninitialised) and owns them; the kernel writes every element.
struct GroupSumResult {
    double* sum = nullptr;    // ngroups * ncols sums of the (transformed) values
    double* sumsq = nullptr;  // ngroups * ncols sums of their squares
    double* count = nullptr;  // ngroups * ncols numbers of contributing stored entries
    std::int64_t ngroups = 0;
    std::int64_t ncols = 0;
};

// Per-group, per-column sums, sums of squares and stored-entry counts of a CSC matrix.
//
// Inputs
//   data, indices   stored values (float or double) and their row indices (int32 or int64)
//   indptr[ncols + 1]  column offsets; checked by the caller: indptr[0] >= 0, non-decreasing,
//                   indptr[ncols] within data and indices. Entries before indptr[0] are never
//                   read.
//   nrows           bound of the row indices (the length of group_of_cell)
//   group_of_cell[nrows]  group code of each row; a code outside [0, ngroups) leaves the row
//                   out
//   ngroups         >= 0, with ngroups * ncols elements per output (checked by the caller)
//   options         lognorm, n_threads (common/kernel_options.hpp)
// Output, for every contributing entry (value x after the transform) of row r in column j,
// with g = group_of_cell[r]: sum[g, j] += x; sumsq[g, j] += x * x; count[g, j] += 1.0, in
// storage order within the column. Stored zeros count; unstored entries do not.
// ncols == 0 or ngroups == 0 gives empty outputs.
// Returns -1 on success, or the first position p (storage order) whose row index lies outside
// [0, nrows); that index is never used, and the outputs are then incomplete and must be
// discarded. Each worker stops at its first such position and the smallest is reported after
// the join, so the answer does not depend on the thread count.
// Complexity O(nnz + ngroups * ncols); scratch ngroups running totals per thread. Parallel
// over columns, handed out in ascending runs to whichever thread is free (a thread held up by
// other load delays only its run); each element is summed and written only by the thread that
// takes its column, in storage order, so results are bit-identical for every thread count and
// schedule.
template <class T, class I>
std::int64_t col_sum_by_group(const T* data, const std::int64_t* indptr, const I* indices,
                              std::int64_t nrows, std::int64_t ncols,
                              const std::int32_t* group_of_cell, std::int32_t ngroups,
                              const KernelOptions& options, const GroupSumResult& out);

#define CORVANE_COL_SUM_BY_GROUP(T, I)                                                         \
    std::int64_t col_sum_by_group<T, I>(const T*, const std::int64_t*, const I*, std::int64_t, \
                                        std::int64_t, const std::int32_t*, std::int32_t,       \
                                        const KernelOptions&, const GroupSumResult&)
CORVANE_FOR_VALUE_INDEX_TYPES(CORVANE_DECLARE, CORVANE_COL_SUM_BY_GROUP)

}  // namespace corvane
