#pragma once

#include <cstdint>

#include "common/instantiate.hpp"

namespace corvane {

// Output buffers of wilcoxon_rank_sums, row-major (ngroups x ngenes): the element of group g and
// gene j sits at g * ngenes + j. The caller allocates them; the kernel writes every element.
struct RankSumResult {
    double* rank_sum = nullptr;   // sum of the ranks of group g's cells in gene j's ranking
    double* tie_sum = nullptr;    // sum over the tie blocks of that ranking of t^3 - t
    double* group_sum = nullptr;  // optional (nullptr: not computed): sum of the stored values of
                                  // group g's cells in gene j
};

// What to rank: the groups, the comparison and the threads.
struct RankSumOptions {
    std::int32_t ngroups = 0;     // >= 0, with ngroups * ngenes elements per output (checked
                                  // by the caller)
    std::int32_t reference = -1;  // -1: each group is ranked among all cells with a code (one
                                  // ranking per gene, "group against the rest"); g in
                                  // [0, ngroups): each other group h is ranked among the cells
                                  // of h and g together (one ranking per gene and group), and
                                  // the reference's own elements are 0
    int n_threads = 0;            // thread-count rule (common/parallel.hpp)
};

// Wilcoxon rank sums of every group, per gene, from a CSC (cells x genes) matrix.
//
// Inputs
//   data, indices   stored values (float or double) and their cell indices (int32 or int64);
//                   each gene's cells are distinct (canonical CSC; their order does not matter)
//   indptr[ngenes + 1]  gene offsets; checked by the caller: indptr[0] >= 0, non-decreasing,
//                   indptr[ngenes] within data and indices
//   ncells          bound of the cell indices (the length of group_of_cell)
//   group_of_cell[ncells]  group code of each cell; a code outside [0, options.ngroups) leaves
//                   the cell out of every ranking
// Unstored entries are zeros, and stored zeros join them: all zeros of a ranking are one tie
// block. Values tie when they compare equal (as float or double, as stored). Every tie block of
// t values starting after r smaller values gets the average rank r + (t + 1) / 2.
// Output, for gene j and group g (buffers allocated by the caller; every element written):
//   rank_sum[g, j]  sum of the ranks of g's cells; exact (half-integer terms, sums below 2^53
//                   for up to 2^26 cells), so independent of summation order
//   tie_sum[g, j]   sum of t^3 - t over the tie blocks of the ranking g was ranked in (in
//                   double, block by block in ascending value order)
//   both NaN when a stored value of the gene (in a counted cell) is NaN.
//   group_sum[g, j] (when given)  the stored values of g's cells added in double, from 0.0, in
//                   storage order (ascending cell order in canonical form): the bits of
//                   csr_sum_by_group's / col_sum_by_group's sums without lognorm (stored zeros,
//                   skipped here, change no such sum), so the means of logfoldchanges need no
//                   second pass over the matrix. Written for every group, the reference included;
//                   NaN in a group with a NaN value.
// Returns -1 on success, or the first position p (storage order) whose cell index lies outside
// [0, ncells); the outputs are then incomplete and must be discarded.
// Complexity O(nnz + ngroups * ngenes) for float values (radix sort), O(nnz log nnz_j) for
// double, O(ngroups * nnz) more with a reference; scratch per thread: twice the longest gene's
// entries and a few numbers per group, allocated once before the parallel region. Parallel over
// genes (static blocks); each element is computed by the thread that owns its gene, so results
// are identical for any thread count.
template <class T, class I>
std::int64_t wilcoxon_rank_sums(const T* data, const I* indices, const std::int64_t* indptr,
                                std::int64_t ncells, std::int64_t ngenes,
                                const std::int32_t* group_of_cell, const RankSumOptions& options,
                                const RankSumResult& out);

// The same rank sums, bit for bit, from a CSR (cells x genes) matrix, with no transposed copy:
// the genes are cut into one lane per thread, and a lane gathers a block of genes at a time
// (about 2^21 values) from every counted row into gene-major sort items, then ranks them.
//
// Inputs as for wilcoxon_rank_sums, with
//   indices         gene index of each stored value; within every counted row strictly
//                   ascending in [0, ngenes) (canonical CSR), checked here
//   indptr[ncells + 1]  row offsets; checked by the caller as above
// Returns -1 on success, or the first position p (storage order) in a counted row whose gene
// index is outside [0, ngenes) or not above the one before it; nothing is written then. Rows
// of uncounted cells are never read.
// Complexity O(nnz + ngroups * ngenes + ncells * blocks) for float values; scratch: ngenes
// counts per thread, and per lane one block of items, a cursor per row and the longest gene's
// entries. Any thread may advance any lane by a block (a busy core delays only its block);
// each gene is ranked as a whole by one thread, so results are identical for any thread count
// and schedule.
template <class T, class I>
std::int64_t wilcoxon_rank_sums_csr(const T* data, const I* indices, const std::int64_t* indptr,
                                    std::int64_t ncells, std::int64_t ngenes,
                                    const std::int32_t* group_of_cell,
                                    const RankSumOptions& options, const RankSumResult& out);

#define CORVANE_WILCOXON_RANK_SUMS(T, I)                                                         \
    std::int64_t wilcoxon_rank_sums<T, I>(const T*, const I*, const std::int64_t*, std::int64_t, \
                                          std::int64_t, const std::int32_t*,                     \
                                          const RankSumOptions&, const RankSumResult&)
#define CORVANE_WILCOXON_RANK_SUMS_CSR(T, I)                                                   \
    std::int64_t wilcoxon_rank_sums_csr<T, I>(const T*, const I*, const std::int64_t*,         \
                                              std::int64_t, std::int64_t, const std::int32_t*, \
                                              const RankSumOptions&, const RankSumResult&)
CORVANE_FOR_VALUE_INDEX_TYPES(CORVANE_DECLARE, CORVANE_WILCOXON_RANK_SUMS)
CORVANE_FOR_VALUE_INDEX_TYPES(CORVANE_DECLARE, CORVANE_WILCOXON_RANK_SUMS_CSR)

}  // namespace corvane
