#include "sparse/col_sum_by_group.hpp"

#include <algorithm>
#include <vector>

#include "common/parallel.hpp"
#include "sparse/log1p_table.hpp"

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
                       const GroupSumOut& out) {
    const Log1pTable& log1p = Log1pTable::instance();
    const auto row_bound = static_cast<std::uint64_t>(nrows);
    const auto group_bound = static_cast<std::uint32_t>(ngroups);
    for (std::int64_t j = begin; j < end; ++j) {
        std::fill(totals, totals + ngroups, Totals{0.0, 0.0, 0});
        for (std::int64_t p = indptr[j]; p < indptr[j + 1]; ++p) {
            const std::int64_t r = indices[p];
            if (static_cast<std::uint64_t>(r) >= row_bound) return p;
            const std::int32_t g = group_of_cell[r];
            // Negative codes wrap to large unsigned values and fail the same test.
            if (static_cast<std::uint32_t>(g) >= group_bound) continue;
            double x = static_cast<double>(data[p]);
            if constexpr (kLog) x = log1p(x);
            Totals& t = totals[g];
            t.sum += x;
            t.sumsq += x * x;
            ++t.count;
        }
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
                              const std::int32_t* group_of_cell, std::int32_t ngroups, bool lognorm,
                              int n_threads, const GroupSumOut& out) {
    const int team = apply_thread_count(n_threads);
    if (lognorm) Log1pTable::instance();  // build the table before the threads start
    // Per-thread totals and failure positions, allocated before the region. Without columns
    // there is nothing to sum, whatever ngroups is.
    const auto groups = static_cast<std::size_t>(ngroups > 0 && ncols > 0 ? ngroups : 0);
    std::vector<Totals> totals(groups * static_cast<std::size_t>(team));
    std::vector<std::int64_t> bad(static_cast<std::size_t>(team), -1);
    for_column_blocks(ncols, n_threads, [&](int t, std::int64_t begin, std::int64_t end) {
        Totals* mine = totals.data() + groups * static_cast<std::size_t>(t);
        bad[t] = lognorm ? sum_block<true>(data, indptr, indices, nrows, ncols, group_of_cell,
                                           ngroups, begin, end, mine, out)
                         : sum_block<false>(data, indptr, indices, nrows, ncols, group_of_cell,
                                            ngroups, begin, end, mine, out);
    });
    // Blocks ascend with the thread number, so the first failing block holds the first
    // failing position in storage order.
    for (const std::int64_t p : bad) {
        if (p >= 0) return p;
    }
    return -1;
}

CORVANE_FOR_VALUE_INDEX_TYPES(CORVANE_DEFINE, CORVANE_COL_SUM_BY_GROUP)

}  // namespace corvane
