#pragma once

#include <cstdint>

#include "common/cpu.hpp"
#include "common/instantiate.hpp"
#include "common/kernel_options.hpp"

namespace corvane {

// Outputs: the caller's buffers of ncols elements each, every element written.
struct MeanVarResult {
    double* mean;
    double* var;
    std::int64_t* nnz;
};

// Per-column mean, sample variance and stored-entry count of a CSC matrix.
//
// Inputs
//   data[indptr[ncols]]  stored values (float or double), column after column
//   indptr[ncols + 1]    column offsets; checked by the caller: indptr[0] >= 0, non-decreasing,
//                        indptr[ncols] within data
//   nrows                rows including unstored zeros; only a divisor and the zero count
//   options              lognorm, n_threads (common/kernel_options.hpp)
// Output, per column j
//   mean[j] = s1 / nrows with s1 the sum of the stored values in storage order
//   var[j]  = ((nrows - k) * mean^2 + s2) / (nrows - 1), s2 = sum of (x - mean)^2 over the
//             stored values in storage order (exact two-pass form); 0.0 when nrows <= 1
//   nnz[j]  = k = indptr[j+1] - indptr[j]
//   nrows == 0 gives mean = s1 / 0.0 (+-inf or NaN), as IEEE division does.
// Complexity O(ncols + nnz) per pass, two passes; the second re-reads a cache-sized group of
// columns. Several columns advance side by side (in vector lanes where the CPU has them), each
// still summed in its own order. Parallel over columns; every element is written by the thread
// owning its column and summed in storage order, so results are bit-identical for every thread
// count.
template <class T>
void col_mean_var(const T* data, const std::int64_t* indptr, std::int64_t ncols, std::int64_t nrows,
                  const KernelOptions& options, const MeanVarResult& out);

#define CORVANE_COL_MEAN_VAR(T)                                                     \
    void col_mean_var<T>(const T*, const std::int64_t*, std::int64_t, std::int64_t, \
                         const KernelOptions&, const MeanVarResult&)
CORVANE_FOR_VALUE_TYPES(CORVANE_DECLARE, CORVANE_COL_MEAN_VAR)

namespace col_mean_var_detail {

// How many columns advance side by side, and with which instructions (common/cpu.hpp): six
// scalar lanes (portable), eight in 256-bit vectors (avx2) or sixteen in 512-bit vectors
// (avx512). Every path gives the same bits; col_mean_var takes the widest one the CPU has.
using cpu::Path;

// col_mean_var through the given path (the scalar one where it is not supported).
template <class T>
void col_mean_var_on(Path path, const T* data, const std::int64_t* indptr, std::int64_t ncols,
                     std::int64_t nrows, const KernelOptions& options, const MeanVarResult& out);

#define CORVANE_COL_MEAN_VAR_ON(T)                                                           \
    void col_mean_var_on<T>(Path, const T*, const std::int64_t*, std::int64_t, std::int64_t, \
                            const KernelOptions&, const MeanVarResult&)
CORVANE_FOR_VALUE_TYPES(CORVANE_DECLARE, CORVANE_COL_MEAN_VAR_ON)

}  // namespace col_mean_var_detail

}  // namespace corvane
