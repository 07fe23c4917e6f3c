/*
 * Sums clipped values per gene in two parallel passes. The first splits the rows and only checks
 * gene indices; the second splits the genes, each thread adding its own range straight into the
 * shared outputs without locks. It runs only after a clean check, because it addresses clip and
 * the outputs by those indices.
 */
#include "stats/clipped_sums.hpp"

#include <algorithm>
#include <vector>

#include "common/parallel.hpp"

namespace corvane {

template <class T, class I>
std::int64_t csr_clipped_sums(const T* data, const I* indices, const std::int64_t* indptr,
                              std::int64_t nrows, std::int64_t ngenes, const double* clip,
                              int n_threads, const ClippedSumsResult& out) {
    const int team = apply_thread_count(n_threads);
    std::fill(out.sum, out.sum + ngenes, 0.0);
    std::fill(out.sumsq, out.sumsq + ngenes, 0.0);
    const auto threads = static_cast<std::size_t>(team);
    std::vector<std::int64_t> bad(threads, -1);
    // The canonical form first, over row blocks: the gene ranges below find their segments
    // by search, which needs every row to ascend.
    const auto gene_bound = static_cast<std::uint64_t>(ngenes);
    for_blocks(nrows, n_threads, [&](int t, std::int64_t begin, std::int64_t end) {
        for (std::int64_t r = begin; r < end; ++r) {
            std::int64_t previous = -1;
            for (std::int64_t p = indptr[r]; p < indptr[r + 1]; ++p) {
                const std::int64_t j = indices[p];
                // A negative index wraps to a huge unsigned value, so one comparison rejects both
                // ends of the range.
                if (static_cast<std::uint64_t>(j) >= gene_bound || j <= previous) {
                    bad[static_cast<std::size_t>(t)] = p;
                    return;
                }
                previous = j;
            }
        }
    });
    // Row blocks ascend with the thread number: the first failing block holds the first fault.
    for (const std::int64_t p : bad) {
        if (p >= 0) return p;
    }
    for_blocks(ngenes, n_threads, [&](int, std::int64_t g0, std::int64_t g1) {
        for (std::int64_t r = 0; r < nrows; ++r) {
            // For g0 = 10, g1 = 14 and a row with genes 2, 10, 14, the search lands on 10 and the
            // loop stops at 14, which belongs to the next range.
            std::int64_t p =
                g0 == 0
                    ? indptr[r]
                    : std::lower_bound(indices + indptr[r], indices + indptr[r + 1], g0) - indices;
            for (const std::int64_t e = indptr[r + 1]; p < e; ++p) {
                const std::int64_t j = indices[p];
                if (j >= g1) break;
                const auto x = static_cast<double>(data[p]);
                // With a bound of 3, values 5 and 2 add 3 + 2 = 5 to sum and 9 + 4 = 13 to sumsq.
                const double y = x > clip[j] ? clip[j] : x;
                out.sum[j] += y;
                out.sumsq[j] += y * y;
            }
        }
    });
    return -1;
}

CORVANE_FOR_VALUE_INDEX_TYPES(CORVANE_DEFINE, CORVANE_CSR_CLIPPED_SUMS)

}  // namespace corvane
