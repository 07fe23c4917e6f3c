/*
 * Expands sparse rows into dense ones, each thread working through its own range of rows. Selected
 * values are gathered with their target columns in small stack buffers, transformed together and
 * scattered into the zeroed output row. A thread that meets a gene index out of range records its
 * position and quits; the smallest recorded position becomes the result.
 */
#include "sparse/csr_dense_rows.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "common/log1p.hpp"
#include "common/parallel.hpp"

namespace corvane {
namespace {

// Selected values gathered per flush: their log1p is taken together (the vector path).
constexpr std::int64_t kGather = 256;

}  // namespace

template <class T, class I>
std::int64_t csr_dense_rows(const T* data, const I* indices, const std::int64_t* indptr,
                            std::int64_t nrows, const std::int64_t* position, std::int64_t ngenes,
                            std::int64_t ncols, const double* scale, bool lognorm, double* out,
                            int n_threads) {
    const int team = apply_thread_count(n_threads);
    // One slot per thread, so no locking; the maximum stands for no fault, which lets a plain
    // minimum find the earliest one.
    std::vector<std::int64_t> first_bad(static_cast<std::size_t>(team),
                                        std::numeric_limits<std::int64_t>::max());
    for_blocks(nrows, n_threads, [&](int t, std::int64_t begin, std::int64_t end) {
        double values[kGather];
        double logged[kGather];
        std::int64_t cols[kGather];
        for (std::int64_t r = begin; r < end; ++r) {
            double* row = out + r * ncols;
            std::fill(row, row + ncols, 0.0);
            const double s = scale != nullptr ? scale[r] : 1.0;
            std::int64_t m = 0;
            auto flush = [&] {
                const double* y = values;
                if (lognorm) {
                    log1p_block<double>(values, m, logged);
                    y = logged;
                }
                // Assigns in storage order: if a row holds two values for one column, the later
                // one wins and they are not summed.
                for (std::int64_t k = 0; k < m; ++k)
                    row[cols[k]] = y[k];
                m = 0;
            };
            for (std::int64_t p = indptr[r]; p < indptr[r + 1]; ++p) {
                const std::int64_t g = indices[p];
                // Must come before position[g] is read; it also covers genes that would be left
                // out.
                if (g < 0 || g >= ngenes) {
                    first_bad[static_cast<std::size_t>(t)] = p;
                    r = end;  // this thread stops; the earliest bad position is its first
                    break;
                }
                const std::int64_t c = position[g];
                if (c < 0) continue;
                const double x = static_cast<double>(data[p]);
                values[m] = scale != nullptr ? x * s : x;
                cols[m] = c;
                // With 600 selected values in a row, this flushes at 256 and 512, and the last 88
                // go out after the loop.
                if (++m == kGather) flush();
            }
            if (m > 0) flush();
        }
    });
    const std::int64_t bad = *std::min_element(first_bad.begin(), first_bad.end());
    return bad == std::numeric_limits<std::int64_t>::max() ? -1 : bad;
}

CORVANE_FOR_VALUE_INDEX_TYPES(CORVANE_DEFINE, CORVANE_CSR_DENSE_ROWS)

}  // namespace corvane
