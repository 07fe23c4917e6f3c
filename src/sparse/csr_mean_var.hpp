#pragma once

#include <cstdint>

#include "common/instantiate.hpp"
#include "common/kernel_options.hpp"
#include "common/mean_var_finish.hpp"

namespace corvane {

// Per-gene sums, stored-entry counts and squared deviations of a CSR (cells x genes) matrix, in
// two passes that may each be fed the matrix in consecutive row chunks; with the finishing
// steps below they give exactly the bits of col_mean_var on the canonical CSC form.
//
// Inputs
//   data, indices  stored values (float or double) and their gene indices (int32 or int64)
//   indptr[nrows + 1]  row offsets; checked by the caller: indptr[0] >= 0, non-decreasing,
//                  indptr[nrows] within data and indices
//   ngenes         bound of the gene indices and length of every per-gene vector
//   options        lognorm, n_threads (common/kernel_options.hpp)
// Accumulators (the caller's, ngenes entries each; zeros before the first chunk)
//   csr_gene_sums:   sums[j] += x, nnz[j] += 1 for every stored value x of gene j
//   csr_gene_sq_dev: sq_dev[j] += (x - mean[j])^2 for every stored value x of gene j
//   Row after row, so each gene's terms arrive in ascending row order, the storage order of its
//   canonical CSC column; chunks fed in order continue the same running sums.
// Finishing, over all nrows rows: common/mean_var_finish.hpp (finish_mean after pass 1, since
//   pass 2 needs the mean; finish_var after pass 2), as col_mean_var finishes its columns.
// Returns -1, or a position at which the row's gene indices are not in canonical form (outside
// [0, ngenes), or not strictly ascending); the accumulators are then partly updated and must
// be discarded, and csr::first_fault names the first such position for the message.
// Complexity O(nrows * lanes * log(row length) + nnz) per pass; O(ngenes) scratch (each gene's
// two running values side by side while the pass runs, and a sample's gene counts). Parallel
// over genes in lanes (csr_lanes.hpp): a lane is a contiguous range of genes, advanced a block
// of rows at a time by whichever thread is free and by one thread at a time, reading its
// segment of every row in ascending order; so results are bit-identical for every thread
// count and schedule. Rows are cut into lanes only while each lane gets at least 1,024 of a
// row's values on average (csr::lane_count); shorter rows are read by one thread.
template <class T, class I>
std::int64_t csr_gene_sums(const T* data, const I* indices, const std::int64_t* indptr,
                           std::int64_t nrows, std::int64_t ngenes, const KernelOptions& options,
                           double* sums, std::int64_t* nnz);

template <class T, class I>
std::int64_t csr_gene_sq_dev(const T* data, const I* indices, const std::int64_t* indptr,
                             std::int64_t nrows, std::int64_t ngenes, const KernelOptions& options,
                             const double* mean, double* sq_dev);

#define CORVANE_CSR_GENE_SUMS(T, I)                                                         \
    std::int64_t csr_gene_sums<T, I>(const T*, const I*, const std::int64_t*, std::int64_t, \
                                     std::int64_t, const KernelOptions&, double*, std::int64_t*)
#define CORVANE_CSR_GENE_SQ_DEV(T, I)                                                         \
    std::int64_t csr_gene_sq_dev<T, I>(const T*, const I*, const std::int64_t*, std::int64_t, \
                                       std::int64_t, const KernelOptions&, const double*, double*)
CORVANE_FOR_VALUE_INDEX_TYPES(CORVANE_DECLARE, CORVANE_CSR_GENE_SUMS)
CORVANE_FOR_VALUE_INDEX_TYPES(CORVANE_DECLARE, CORVANE_CSR_GENE_SQ_DEV)

}  // namespace corvane
