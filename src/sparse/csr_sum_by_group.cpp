#include "sparse/csr_sum_by_group.hpp"

#include <vector>

#include "common/parallel.hpp"
#include "sparse/csr_rows.hpp"

namespace corvane {
namespace {

// One (group, gene) element's three running values side by side (padded so that none straddles
// a cache line): each stored value then touches one line of accumulators rather than three.
struct Summary {
    double sum;
    double sumsq;
    double count;
    double unused;
};

// The rows of each group, ascending: group g's rows are order[start[g] .. start[g + 1]).
// Rows whose code lies outside [0, ngroups) are left out.
struct RowsByGroup {
    std::vector<std::int64_t> start;
    std::vector<std::int64_t> order;
};

RowsByGroup rows_by_group(const std::int32_t* group_of_cell, std::int64_t nrows,
                          std::int64_t ngroups) {
    RowsByGroup by{std::vector<std::int64_t>(static_cast<std::size_t>(ngroups) + 1, 0), {}};
    const auto bound = static_cast<std::uint32_t>(ngroups);
    // Negative codes wrap to large unsigned values and fail the same test.
    for (std::int64_t r = 0; r < nrows; ++r) {
        const auto g = static_cast<std::uint32_t>(group_of_cell[r]);
        if (g < bound) ++by.start[g + 1];
    }
    for (std::int64_t g = 0; g < ngroups; ++g)
        by.start[g + 1] += by.start[g];
    by.order.resize(static_cast<std::size_t>(by.start[ngroups]));
    std::vector<std::int64_t> next(by.start.begin(), by.start.end() - 1);
    for (std::int64_t r = 0; r < nrows; ++r) {
        const auto g = static_cast<std::uint32_t>(group_of_cell[r]);
        if (g < bound) by.order[next[g]++] = r;
    }
    return by;
}

// Adds the rows of every group to the thread's genes, one group at a time: that group's
// elements of those genes sit in `strip` (interleaved) while its rows are read.
template <bool kLog, class T, class I>
std::int64_t sum_genes(const T* data, const I* indices, const std::int64_t* indptr,
                       const RowsByGroup& by, const csr::GeneRange& genes,
                       const GroupSumResult& out, Summary* strip) {
    const std::int64_t width = genes.end - genes.begin;
    Summary* const local = strip - genes.begin;  // indexed by gene
    for (std::int64_t g = 0; g < out.ngroups; ++g) {
        const std::int64_t* rows = by.order.data() + by.start[g];
        const std::int64_t nrows = by.start[g + 1] - by.start[g];
        if (nrows == 0) continue;
        const std::int64_t at = g * out.ncols + genes.begin;
        for (std::int64_t k = 0; k < width; ++k)
            strip[k] = {out.sum[at + k], out.sumsq[at + k], out.count[at + k], 0.0};
        const std::int64_t bad = csr::for_segments(
            data, indices, indptr, nrows, [&](std::int64_t i) { return rows[i]; }, genes,
            [&](std::int64_t a, std::int64_t b, std::int64_t) {
                csr::for_values<kLog>(data, a, b, [&](std::int64_t p, double x) {
                    Summary& s = local[indices[p]];
                    s.sum += x;
                    s.sumsq += x * x;
                    s.count += 1.0;
                });
            });
        if (bad >= 0) return bad;
        for (std::int64_t k = 0; k < width; ++k) {
            out.sum[at + k] = strip[k].sum;
            out.sumsq[at + k] = strip[k].sumsq;
            out.count[at + k] = strip[k].count;
        }
    }
    return -1;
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
    const RowsByGroup by = rows_by_group(group_of_cell, ngenes > 0 ? nrows : 0, out.ngroups);
    std::vector<Summary> strips(static_cast<std::size_t>(ngenes));
    for_column_blocks(ngenes, n_threads, [&](int t, std::int64_t begin, std::int64_t end) {
        const csr::GeneRange genes{begin, end, out.ncols};
        Summary* strip = strips.data() + begin;
        bad[t] = lognorm ? sum_genes<true>(data, indices, indptr, by, genes, out, strip)
                         : sum_genes<false>(data, indices, indptr, by, genes, out, strip);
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
