#include "stats/subsample_de_rank.hpp"

#include <algorithm>

#include "common/for_values.hpp"

namespace corvane {
namespace {

// Adds the stored values of every counted row to its group's sums; the lognorm choice is a
// template argument so that the inner loop carries no test of it.
template <bool kLog, class T, class I>
void accumulate(const T* data, const std::int64_t* indptr, const I* indices, std::int64_t nrows,
                const std::int32_t* membership, double* sum_a, double* sum_b,
                std::int64_t counts[2]) {
    double* const sums[2] = {sum_a, sum_b};
    for (std::int64_t i = 0; i < nrows; ++i) {
        const std::int32_t m = membership[i];
        if (m < 0) continue;
        const int g = m > 0 ? 1 : 0;
        ++counts[g];
        double* const acc = sums[g];
        for_values<kLog>(data, indptr[i], indptr[i + 1],
                         [&](std::int64_t p, double x) { acc[indices[p]] += x; });
    }
}

}  // namespace

template <class T, class I>
GroupSizes subsample_de_rank(const T* data, const std::int64_t* indptr, const I* indices,
                             std::int64_t nrows, std::int64_t ngenes,
                             const std::int32_t* membership, const KernelOptions& options,
                             const DeRankResult& out) {
    // The two sums are accumulated in place of the means they become.
    std::fill(out.mean_a, out.mean_a + ngenes, 0.0);
    std::fill(out.mean_b, out.mean_b + ngenes, 0.0);
    std::int64_t counts[2] = {0, 0};
    if (options.lognorm) {
        accumulate<true>(data, indptr, indices, nrows, membership, out.mean_a, out.mean_b, counts);
    } else {
        accumulate<false>(data, indptr, indices, nrows, membership, out.mean_a, out.mean_b, counts);
    }

    // One reciprocal per group; an empty group divides by 1, so its means are 0, not NaN.
    const double ra = 1.0 / static_cast<double>(std::max<std::int64_t>(counts[0], 1));
    const double rb = 1.0 / static_cast<double>(std::max<std::int64_t>(counts[1], 1));
    for (std::int64_t k = 0; k < ngenes; ++k) {
        const double a = ra * out.mean_a[k];
        const double b = rb * out.mean_b[k];
        out.mean_a[k] = a;
        out.mean_b[k] = b;
        out.diff[k] = a - b;
    }
    return {counts[0], counts[1]};
}

CORVANE_FOR_VALUE_INDEX_TYPES(CORVANE_DEFINE, CORVANE_SUBSAMPLE_DE_RANK)

}  // namespace corvane
