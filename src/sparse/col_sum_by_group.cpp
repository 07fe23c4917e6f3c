#include "sparse/col_sum_by_group.hpp"

#include <algorithm>
#include <atomic>
#include <vector>

#include "common/for_values.hpp"
#include "common/parallel.hpp"

namespace corvane {
namespace {

// One group's running totals for the column being summed. Kept side by side, the totals of all
// groups of one column sit in a few cache lines, where the outputs would spread them over
// 3 * ngroups lines ncols elements apart.
struct Totals {
    double sum;
    double sumsq;
    std::int64_t count;  // exact as an integer; stored as double (same value below 2^53)
};

// Sums columns [begin, end), each column into `totals` (ngroups entries) and then out to its
// elements of the three outputs. Every element gets 0.0 plus its terms in storage order, as if
// accumulated in place. Returns -1, or the first position whose row index is outside
// [0, nrows), where the block stops.
template <bool kLog, class T, class I>
std::int64_t sum_block(const T* data, const std::int64_t* indptr, const I* indices,
                       std::int64_t nrows, std::int64_t ncols, const std::int32_t* group_of_cell,
                       std::int32_t ngroups, std::int64_t begin, std::int64_t end, Totals* totals,
                       const GroupSumResult& out) {
    const auto row_bound = static_cast<std::uint64_t>(nrows);
    const auto group_bound = static_cast<std::uint32_t>(ngroups);
    for (std::int64_t j = begin; j < end; ++j) {
        std::fill(totals, totals + ngroups, Totals{0.0, 0.0, 0});
        const std::int64_t bad =
            for_values<kLog>(data, indptr[j], indptr[j + 1], [&](std::int64_t p, double x) {
                const std::int64_t r = indices[p];
                if (static_cast<std::uint64_t>(r) >= row_bound) return false;
                const std::int32_t g = group_of_cell[r];
                // Negative codes wrap to large unsigned values and fail the same test.
                if (static_cast<std::uint32_t>(g) >= group_bound) return true;
                Totals& t = totals[g];
                t.sum += x;
                t.sumsq += x * x;
                ++t.count;
                return true;
            });
        if (bad >= 0) return bad;
        for (std::int64_t g = 0; g < ngroups; ++g) {
            const std::int64_t k = g * ncols + j;
            out.sum[k] = totals[g].sum;
            out.sumsq[k] = totals[g].sumsq;
            out.count[k] = static_cast<double>(totals[g].count);
        }
    }
    return -1;
}

}  // namespace

template <class T, class I>
std::int64_t col_sum_by_group(const T* data, const std::int64_t* indptr, const I* indices,
                              std::int64_t nrows, std::int64_t ncols,
                              const std::int32_t* group_of_cell, std::int32_t ngroups,
                              const KernelOptions& options, const GroupSumResult& out) {
    const bool lognorm = options.lognorm;
    const int n_threads = options.n_threads;
    const int team = apply_thread_count(n_threads);
    // Per-thread totals and failure positions, allocated before the region. Without columns
    // there is nothing to sum, whatever ngroups is.
    const auto groups = static_cast<std::size_t>(ngroups > 0 && ncols > 0 ? ngroups : 0);
    // Every value updates its group's totals, so two threads' totals must not share a cache
    // line: a gap of at least 8 totals (192 bytes, three lines) after each thread's run keeps
    // them apart wherever the vector starts.
    const std::size_t stride = (groups + 7) / 8 * 8 + 8;
    std::vector<Totals> totals(stride * static_cast<std::size_t>(team));
    std::vector<std::int64_t> bad(static_cast<std::size_t>(team), -1);
    // The columns are handed out in ascending runs of kRunsPerThread per thread, each to the
    // next thread that is free: a thread held up (a busy machine) then delays only its run.
    // Each column is summed by one thread alone, so the schedule does not change any bits.
    constexpr std::int64_t kRunsPerThread = 16;
    const std::int64_t run = std::max<std::int64_t>(1, ncols / (kRunsPerThread * team));
    std::atomic<std::int64_t> next{0};
    for_blocks(ncols > 0 ? team : 0, n_threads, [&](int t, std::int64_t, std::int64_t) {
        Totals* mine = totals.data() + stride * static_cast<std::size_t>(t);
        for (;;) {
            const std::int64_t begin = next.fetch_add(run, std::memory_order_relaxed);
            if (begin >= ncols) break;
            const std::int64_t end = std::min(ncols, begin + run);
            const std::int64_t p =
                lognorm ? sum_block<true>(data, indptr, indices, nrows, ncols, group_of_cell,
                                          ngroups, begin, end, mine, out)
                        : sum_block<false>(data, indptr, indices, nrows, ncols, group_of_cell,
                                           ngroups, begin, end, mine, out);
            if (p >= 0) {
                bad[t] = p;  // the thread's first fault: its runs ascend
                break;
            }
        }
    });
    // Every run before a failing one was handed out and read to its end or its own first
    // fault, so the least position found is the first failing position in storage order.
    std::int64_t first = -1;
    for (const std::int64_t p : bad) {
        if (p >= 0 && (first < 0 || p < first)) first = p;
    }
    return first;
}

CORVANE_FOR_VALUE_INDEX_TYPES(CORVANE_DEFINE, CORVANE_COL_SUM_BY_GROUP)

}  // namespace corvane
