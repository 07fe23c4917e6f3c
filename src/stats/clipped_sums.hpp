#pragma once

#include <cstdint>

#include "common/instantiate.hpp"

namespace corvane {

// Output buffers of csr_clipped_sums, ngenes elements each; allocated by the caller, every
// element written.
struct ClippedSumsResult {
    double* sum = nullptr;    // per gene: sum of min(x, clip) over its stored values x
    double* sumsq = nullptr;  // per gene: sum of min(x, clip)^2
};

// Per-gene sums and sums of squares of the stored values of a CSR (cells x genes) matrix,
// each value first clipped to its gene's bound: the statistics of the variance-stabilised
// ("seurat_v3") selection of highly variable genes.
//
// Inputs
//   data, indices   stored values (float or double) and their gene indices (int32 or int64);
//                   within every row strictly ascending in [0, ngenes) (canonical CSR), checked
//   indptr[nrows + 1]  row offsets; checked by the caller: indptr[0] >= 0, non-decreasing,
//                   indptr[nrows] within data and indices
//   clip[ngenes]    the bound of each gene
//   n_threads       thread-count rule (common/parallel.hpp)
// For every stored x of gene j, y = clip[j] when x > clip[j], else x (as double; a NaN stays
// NaN); sum[j] += y and sumsq[j] += y * y, in double, in ascending row order (the storage order
// of the gene's canonical CSC column). Unstored zeros add nothing.
// Returns -1 on success, or the first position p (storage order) whose gene index is outside
// [0, ngenes) or not above the one before it in its row; the outputs are then meaningless.
// Complexity O(nnz + nrows * threads * log(row length)); no scratch beyond a fault position per
// thread. Parallel over genes (one contiguous range per thread, each reading its segment of
// every row): each gene is summed by one thread, in row order, so results are identical for
// any thread count.
template <class T, class I>
std::int64_t csr_clipped_sums(const T* data, const I* indices, const std::int64_t* indptr,
                              std::int64_t nrows, std::int64_t ngenes, const double* clip,
                              int n_threads, const ClippedSumsResult& out);

#define CORVANE_CSR_CLIPPED_SUMS(T, I)                                                         \
    std::int64_t csr_clipped_sums<T, I>(const T*, const I*, const std::int64_t*, std::int64_t, \
                                        std::int64_t, const double*, int,                      \
                                        const ClippedSumsResult&)
CORVANE_FOR_VALUE_INDEX_TYPES(CORVANE_DECLARE, CORVANE_CSR_CLIPPED_SUMS)

}  // namespace corvane
