#pragma once

#include <cstdint>

#include "common/instantiate.hpp"
#include "common/kernel_options.hpp"

namespace corvane {

// Outputs: the caller's buffers of ngenes doubles each, every element written.
struct DeRankResult {
    double* mean_a;
    double* mean_b;
    double* diff;
};

// The number of cells in each group.
struct GroupSizes {
    std::int64_t n_a = 0;
    std::int64_t n_b = 0;
};

// Per-gene means of two groups of cells of a CSR (cells x genes) matrix and their difference.
//
// Inputs
//   data[...]              stored values (float or double), row after row
//   indptr[nrows + 1]      row offsets; row i owns positions [indptr[i], indptr[i+1])
//   indices[...]           gene of each stored value (int32 or int64)
//   membership[nrows]      < 0: cell left out (its row is never read); 0: group A; > 0: group B
//   ngenes                 length of every per-gene vector; checked by the caller: >= 0 and
//                          small enough for a vector of doubles
//   options.lognorm        replace every stored value v by log1p(v) first (serial: n_threads
//                          is not read)
// Checked by the caller, for the rows of cells with membership >= 0 only: a row with
// indptr[i+1] > indptr[i] has indptr[i] >= 0, lies within data and indices, and every gene
// index in it is in [0, ngenes). A row with indptr[i+1] <= indptr[i] is read as empty.
// Output
//   returned     n_a, n_b: number of cells with membership 0 and > 0 (empty rows count too)
//   mean_a[k]    (1.0 / max(n_a, 1)) * (sum of gene k's values over group A), likewise mean_b;
//                unstored entries are zeros, so the mean is over all cells of the group and a
//                group without cells has mean 0
//   diff[k]      mean_a[k] - mean_b[k]
// Sums run in row order, and in stored order within a row, in double precision.
// Complexity O(nrows + stored values of the counted rows + ngenes); serial, so deterministic.
template <class T, class I>
GroupSizes subsample_de_rank(const T* data, const std::int64_t* indptr, const I* indices,
                             std::int64_t nrows, std::int64_t ngenes,
                             const std::int32_t* membership, const KernelOptions& options,
                             const DeRankResult& out);

#define CORVANE_SUBSAMPLE_DE_RANK(T, I)                                                         \
    GroupSizes subsample_de_rank<T, I>(const T*, const std::int64_t*, const I*, std::int64_t,   \
                                       std::int64_t, const std::int32_t*, const KernelOptions&, \
                                       const DeRankResult&)
CORVANE_FOR_VALUE_INDEX_TYPES(CORVANE_DECLARE, CORVANE_SUBSAMPLE_DE_RANK)

}  // namespace corvane
