// Rows of a CSR matrix as a dense block of chosen columns: the PCA's input, one block of cells
// at a time, written into a block the caller owns and reuses.
#pragma once

#include <cstdint>

#include "common/instantiate.hpp"

namespace corvane {

// Row r of the CSR arrays (offsets indptr[0 .. nrows], indptr[0] may be > 0) becomes row r of
// `out` (nrows x ncols, row-major, row stride ncols): every entry 0, then each stored value x
// of gene g = indices[p] with column c = position[g] >= 0 written at out[r, c] as
//   y = x (as double), y = y * scale[r] when `scale` is given, log1p(y) when `lognorm`
// (the C library's bits). Genes with position -1 are left out.
// Caller has checked: indptr non-decreasing and within data/indices; position[g] in
// [-1, ncols) for g in [0, ngenes). Gene indices are checked here: returns the first position
// p (in storage order) with indices[p] outside [0, ngenes), or -1. The bits do not depend on
// n_threads (each row is one thread's).
template <class T, class I>
std::int64_t csr_dense_rows(const T* data, const I* indices, const std::int64_t* indptr,
                            std::int64_t nrows, const std::int64_t* position, std::int64_t ngenes,
                            std::int64_t ncols, const double* scale, bool lognorm, double* out,
                            int n_threads);

#define CORVANE_CSR_DENSE_ROWS(T, I)                                                     \
    std::int64_t csr_dense_rows<T, I>(                                                   \
        const T* data, const I* indices, const std::int64_t* indptr, std::int64_t nrows, \
        const std::int64_t* position, std::int64_t ngenes, std::int64_t ncols,           \
        const double* scale, bool lognorm, double* out, int n_threads)
CORVANE_FOR_VALUE_INDEX_TYPES(CORVANE_DECLARE, CORVANE_CSR_DENSE_ROWS)

}  // namespace corvane
