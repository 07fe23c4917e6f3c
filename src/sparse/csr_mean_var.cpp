#include "sparse/csr_mean_var.hpp"

#include <vector>

#include "common/parallel.hpp"
#include "sparse/csr_rows.hpp"

namespace corvane {
namespace {

// A gene's two running values side by side, so that each stored value touches one cache line
// of accumulators rather than two: (sum, count) in pass 1, (mean, squared deviations) in pass
// 2. The accumulators of a thread's genes outgrow the core's first-level cache, and these
// scattered read-modify-writes are what the passes spend most of their time on.
struct SumCount {
    double sum;
    std::int64_t nnz;
};
struct MeanDev {
    double mean;
    double sq_dev;
};

// Runs one pass over the rows, each thread over its genes; add(acc[j], x) adds one stored
// value of gene j. Returns -1 or the first fault any thread met (threads ascend with their
// genes).
template <bool kLog, class T, class I, class Acc, class Add>
std::int64_t gene_pass(const T* data, const I* indices, const std::int64_t* indptr,
                       std::int64_t nrows, std::int64_t ngenes, int n_threads, Acc* acc, Add add) {
    const int team = apply_thread_count(n_threads);
    std::vector<std::int64_t> bad(static_cast<std::size_t>(team), -1);
    for_column_blocks(ngenes, n_threads, [&](int t, std::int64_t begin, std::int64_t end) {
        bad[t] = csr::for_segments(
            data, indices, indptr, nrows, [](std::int64_t i) { return i; },
            csr::GeneRange{begin, end, ngenes},
            [&](std::int64_t a, std::int64_t b, std::int64_t) {
                csr::for_values<kLog>(data, a, b,
                                      [&](std::int64_t p, double x) { add(acc[indices[p]], x); });
            });
    });
    for (const std::int64_t p : bad) {
        if (p >= 0) return p;
    }
    return -1;
}

}  // namespace

template <class T, class I>
std::int64_t csr_gene_sums(const T* data, const I* indices, const std::int64_t* indptr,
                           std::int64_t nrows, std::int64_t ngenes, bool lognorm, int n_threads,
                           double* sums, std::int64_t* nnz) {
    // The caller's running values move into the paired layout and back: the same sums, in the
    // same order, so the same bits.
    std::vector<SumCount> acc(static_cast<std::size_t>(ngenes));
    for (std::int64_t j = 0; j < ngenes; ++j)
        acc[j] = {sums[j], nnz[j]};
    auto add = [](SumCount& a, double x) {
        a.sum += x;
        ++a.nnz;
    };
    const std::int64_t bad =
        lognorm
            ? gene_pass<true>(data, indices, indptr, nrows, ngenes, n_threads, acc.data(), add)
            : gene_pass<false>(data, indices, indptr, nrows, ngenes, n_threads, acc.data(), add);
    // A chunk with a fault adds nothing: the caller's running values stay as they were.
    if (bad >= 0) return bad;
    for (std::int64_t j = 0; j < ngenes; ++j) {
        sums[j] = acc[j].sum;
        nnz[j] = acc[j].nnz;
    }
    return bad;
}

template <class T, class I>
std::int64_t csr_gene_sq_dev(const T* data, const I* indices, const std::int64_t* indptr,
                             std::int64_t nrows, std::int64_t ngenes, bool lognorm, int n_threads,
                             const double* mean, double* sq_dev) {
    std::vector<MeanDev> acc(static_cast<std::size_t>(ngenes));
    for (std::int64_t j = 0; j < ngenes; ++j)
        acc[j] = {mean[j], sq_dev[j]};
    auto add = [](MeanDev& a, double x) {
        const double d = x - a.mean;
        a.sq_dev += d * d;
    };
    const std::int64_t bad =
        lognorm
            ? gene_pass<true>(data, indices, indptr, nrows, ngenes, n_threads, acc.data(), add)
            : gene_pass<false>(data, indices, indptr, nrows, ngenes, n_threads, acc.data(), add);
    if (bad >= 0) return bad;
    for (std::int64_t j = 0; j < ngenes; ++j)
        sq_dev[j] = acc[j].sq_dev;
    return bad;
}

void csr_finish_mean(const double* sums, std::int64_t ngenes, std::int64_t nrows, double* mean) {
    const double n = static_cast<double>(nrows);
    for (std::int64_t j = 0; j < ngenes; ++j)
        mean[j] = sums[j] / n;
}

void csr_finish_var(const double* mean, const std::int64_t* nnz, const double* sq_dev,
                    std::int64_t ngenes, std::int64_t nrows, double* var) {
    for (std::int64_t j = 0; j < ngenes; ++j) {
        // nrows > 1 keeps nrows - 1 and nrows - nnz free of overflow (nnz >= 0).
        if (nrows > 1) {
            const double m = mean[j];
            const double d = static_cast<double>(nrows - 1);
            const double z = static_cast<double>(nrows - nnz[j]);
            var[j] = (z * (m * m) + sq_dev[j]) / d;
        } else {
            var[j] = 0.0;
        }
    }
}

CORVANE_CSR_MEAN_VAR(float, std::int32_t, )
CORVANE_CSR_MEAN_VAR(float, std::int64_t, )
CORVANE_CSR_MEAN_VAR(double, std::int32_t, )
CORVANE_CSR_MEAN_VAR(double, std::int64_t, )

}  // namespace corvane
