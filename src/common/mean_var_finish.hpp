// The finishing steps of the per-gene mean and sample variance, written once: the column kernel
// (sparse/col_mean_var), the cell-major passes (sparse/csr_mean_var) and, through
// corvane._kernels, the streaming engine all turn their sums into results here, so every path
// rounds the same way and gives the same bits.
#pragma once

#include <cstdint>

namespace corvane {

// The mean over nrows cells (unstored entries are zeros) of a gene whose stored values sum to
// `sum`. nrows == 0 gives sum / 0.0 (+-inf or NaN), as IEEE division does.
inline double finish_mean(double sum, std::int64_t nrows) {
    return sum / static_cast<double>(nrows);
}

// The sample variance (denominator nrows - 1) of a gene with `nnz` stored values whose squared
// deviations from `mean` sum to sq_dev: the nrows - nnz unstored zeros add mean^2 each, so
// var = ((nrows - nnz) * mean^2 + sq_dev) / (nrows - 1), in exactly this order; 0.0 when
// nrows <= 1.
inline double finish_var(double mean, std::int64_t nnz, double sq_dev, std::int64_t nrows) {
    // nrows > 1 keeps nrows - 1 and nrows - nnz free of overflow (nnz >= 0).
    if (nrows <= 1) return 0.0;
    const double d = static_cast<double>(nrows - 1);
    const double z = static_cast<double>(nrows - nnz);
    return (z * (mean * mean) + sq_dev) / d;
}

// The same over n genes: mean[j] = finish_mean(sums[j], nrows) (in place allowed), and
// var[j] = finish_var(mean[j], nnz[j], sq_dev[j], nrows) (in place of sq_dev allowed).
inline void finish_mean(const double* sums, std::int64_t n, std::int64_t nrows, double* mean) {
    for (std::int64_t j = 0; j < n; ++j)
        mean[j] = finish_mean(sums[j], nrows);
}

inline void finish_var(const double* mean, const std::int64_t* nnz, const double* sq_dev,
                       std::int64_t n, std::int64_t nrows, double* var) {
    for (std::int64_t j = 0; j < n; ++j)
        var[j] = finish_var(mean[j], nnz[j], sq_dev[j], nrows);
}

}  // namespace corvane
