#include "sparse/csr_sum_by_group.hpp"

#include <vector>

#include "common/parallel.hpp"
#include "sparse/csr_rows.hpp"

namespace corvane {
namespace {

template <bool kLog, class T, class I>
std::int64_t sum_genes(const T* data, const I* indices, const std::int64_t* indptr,
                       std::int64_t nrows, const std::int32_t* group_of_cell,
                       const csr::GeneRange& genes, const GroupSumResult& out) {
    const auto group_bound = static_cast<std::uint32_t>(out.ngroups);
    // Negative codes wrap to large unsigned values and fail the same test.
    auto counted = [&](std::int64_t r) {
        return static_cast<std::uint32_t>(group_of_cell[r]) < group_bound;
    };
    return csr::for_segments(indptr, indices, nrows, genes, counted,
                             [&](std::int64_t a, std::int64_t b, std::int64_t r) {
                                 const std::int64_t row =
                                     static_cast<std::int64_t>(group_of_cell[r]) * out.ncols;
                                 double* const sum = out.sum + row;
                                 double* const sumsq = out.sumsq + row;
                                 double* const count = out.count + row;
                                 csr::for_values<kLog>(data, a, b, [&](std::int64_t p, double x) {
                                     const std::int64_t j = indices[p];
                                     sum[j] += x;
                                     sumsq[j] += x * x;
                                     count[j] += 1.0;
                                 });
                             });
}

}  // namespace

template <class T, class I>
std::int64_t csr_sum_by_group(const T* data, const I* indices, const std::int64_t* indptr,
                              std::int64_t nrows, const std::int32_t* group_of_cell, bool lognorm,
                              int n_threads, const GroupSumResult& out) {
    const int team = apply_thread_count(n_threads);
    std::vector<std::int64_t> bad(static_cast<std::size_t>(team), -1);
    // Without groups no row is read.
    const std::int64_t ngenes = out.ngroups > 0 ? out.ncols : 0;
    for_column_blocks(ngenes, n_threads, [&](int t, std::int64_t begin, std::int64_t end) {
        const csr::GeneRange genes{begin, end, out.ncols};
        bad[t] = lognorm
                     ? sum_genes<true>(data, indices, indptr, nrows, group_of_cell, genes, out)
                     : sum_genes<false>(data, indices, indptr, nrows, group_of_cell, genes, out);
    });
    for (const std::int64_t p : bad) {
        if (p >= 0) return p;
    }
    return -1;
}

CORVANE_CSR_SUM_BY_GROUP(float, std::int32_t, )
CORVANE_CSR_SUM_BY_GROUP(float, std::int64_t, )
CORVANE_CSR_SUM_BY_GROUP(double, std::int32_t, )
CORVANE_CSR_SUM_BY_GROUP(double, std::int64_t, )

}  // namespace corvane
