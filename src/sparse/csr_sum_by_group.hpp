#pragma once

#include <cstdint>

#include "sparse/col_sum_by_group.hpp"

namespace corvane {

// Per-group, per-gene sums, sums of squares and stored-entry counts of a CSR (cells x genes)
// matrix, added to the caller's (groups x genes) accumulators; exactly the bits of
// col_sum_by_group on the canonical CSC form, and for consecutive row chunks fed in order,
// exactly the bits of one call on the whole matrix.
//
// Inputs
//   data, indices  stored values (float or double) and their gene indices (int32 or int64)
//   indptr[nrows + 1]  row offsets; checked by the caller: indptr[0] >= 0, non-decreasing,
//                  indptr[nrows] within data and indices
//   ngenes         bound of the gene indices (out.ncols == ngenes)
//   group_of_cell[nrows]  group code of each row; a code outside [0, ngroups) leaves the row
//                  out, and its row is never read (so not checked either)
//   options        lognorm, n_threads (common/kernel_options.hpp)
// Accumulators: out.sum, out.sumsq, out.count (ngroups * ngenes, group-major; zeros before the
//   first chunk). For every stored value x of gene j in a row of group g: sum[g, j] += x;
//   sumsq[g, j] += x * x; count[g, j] += 1.0. The rows are read group by group, each group's
//   in ascending order: an element only receives terms from its own group's rows, so its terms
//   still arrive in ascending row order, the storage order of the gene's canonical CSC column,
//   while the group's accumulators stay in cache.
// Returns -1, or a position at which a counted row's gene indices are not in canonical form
// (outside [0, ngenes), or not strictly ascending); the accumulators are then partly updated
// and must be discarded, and csr::first_fault names the first such position for the message.
// Complexity O(nrows * lanes * log(row length) + stored values of counted rows + ngroups *
// ngenes); O(nrows + ngroups + ngenes) scratch (the rows of each group, and one group's
// elements of each lane's genes side by side). Parallel over genes in lanes (csr_lanes.hpp):
// a lane is a contiguous range of genes that goes through the groups in order, a block of
// rows at a time, advanced by whichever thread is free and by one thread at a time; so
// results are bit-identical for every thread count and schedule. Rows are cut into lanes
// only while each lane gets at least 512 of a row's values on average (csr::lane_count);
// shorter rows are read by one thread.
template <class T, class I>
std::int64_t csr_sum_by_group(const T* data, const I* indices, const std::int64_t* indptr,
                              std::int64_t nrows, const std::int32_t* group_of_cell,
                              const KernelOptions& options, const GroupSumResult& out);

#define CORVANE_CSR_SUM_BY_GROUP(T, I)                                                         \
    std::int64_t csr_sum_by_group<T, I>(const T*, const I*, const std::int64_t*, std::int64_t, \
                                        const std::int32_t*, const KernelOptions&,             \
                                        const GroupSumResult&)
CORVANE_FOR_VALUE_INDEX_TYPES(CORVANE_DECLARE, CORVANE_CSR_SUM_BY_GROUP)

}  // namespace corvane
