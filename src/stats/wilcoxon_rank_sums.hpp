#pragma once

#include <cstdint>

#include "common/instantiate.hpp"

namespace corvane {

// Output buffers of wilcoxon_rank_sums, row-major (ngroups x ngenes): the element of group g and
// gene j sits at g * ngenes + j. The caller allocates them; the kernel writes every element.
struct RankSumResult {
    double* rank_sum = nullptr;  // sum of the ranks of group g's cells in gene j's ranking
    double* tie_sum = nullptr;   // sum over the tie blocks of that ranking of t^3 - t
};

// Wilcoxon rank sums of every group, per gene, from a CSC (cells x genes) matrix.
//
// Inputs
//   data, indices   stored values (float or double) and their cell indices (int32 or int64);
//                   each gene's cells are distinct (canonical CSC; their order does not matter)
//   indptr[ngenes + 1]  gene offsets; checked by the caller: indptr[0] >= 0, non-decreasing,
//                   indptr[ngenes] within data and indices
//   ncells          bound of the cell indices (the length of group_of_cell)
//   group_of_cell[ncells]  group code of each cell; a code outside [0, ngroups) leaves the cell
//                   out of every ranking
//   ngroups         >= 0, with ngroups * ngenes elements per output (checked by the caller)
//   reference       -1: each group is ranked among all cells with a code (one ranking per gene,
//                   "group against the rest"); g in [0, ngroups): each other group h is ranked
//                   among the cells of h and g together (one ranking per gene and group), and
//                   the reference's own elements are 0
//   n_threads       thread-count rule (common/parallel.hpp)
// Unstored entries are zeros, and stored zeros join them: all zeros of a ranking are one tie
// block. Values tie when they compare equal (as float or double, as stored). Every tie block of
// t values starting after r smaller values gets the average rank r + (t + 1) / 2.
// Output, for gene j and group g:
//   rank_sum[g, j]  sum of the ranks of g's cells; exact (half-integer terms, sums below 2^53
//                   for up to 2^26 cells), so independent of summation order
//   tie_sum[g, j]   sum of t^3 - t over the tie blocks of the ranking g was ranked in (in
//                   double, block by block in ascending value order)
//   both NaN when a stored value of the gene (in a counted cell) is NaN.
// Returns -1 on success, or the first position p (storage order) whose cell index lies outside
// [0, ncells); the outputs are then incomplete and must be discarded.
// Complexity O(nnz log nnz_j + ngroups * ngenes) for the rest, O(ngroups * nnz) more with a
// reference; scratch per thread: the longest gene's entries and a few numbers per group,
// allocated once before the parallel region. Parallel over genes (static blocks); each element
// is computed by the thread that owns its gene, so results are identical for any thread count.
template <class T, class I>
std::int64_t wilcoxon_rank_sums(const T* data, const I* indices, const std::int64_t* indptr,
                                std::int64_t ncells, std::int64_t ngenes,
                                const std::int32_t* group_of_cell, std::int32_t ngroups,
                                std::int32_t reference, int n_threads, const RankSumResult& out);

#define CORVANE_WILCOXON_RANK_SUMS(T, I)                                                         \
    std::int64_t wilcoxon_rank_sums<T, I>(const T*, const I*, const std::int64_t*, std::int64_t, \
                                          std::int64_t, const std::int32_t*, std::int32_t,       \
                                          std::int32_t, int, const RankSumResult&)
CORVANE_FOR_VALUE_INDEX_TYPES(CORVANE_DECLARE, CORVANE_WILCOXON_RANK_SUMS)

}  // namespace corvane
