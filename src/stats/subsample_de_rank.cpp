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
DeRankResult subsample_de_rank(const T* data, const std::int64_t* indptr, const I* indices,
                               std::int64_t nrows, std::int64_t ngenes,
                               const std::int32_t* membership, bool lognorm) {
    const auto n = static_cast<std::size_t>(ngenes);
    // The two sums are accumulated in place of the means they become.
    DeRankResult r{std::vector<double>(n, 0.0), std::vector<double>(n, 0.0),
                   std::vector<double>(n, 0.0)};
    std::int64_t counts[2] = {0, 0};
    if (lognorm) {
        accumulate<true>(data, indptr, indices, nrows, membership, r.mean_a.data(), r.mean_b.data(),
                         counts);
    } else {
        accumulate<false>(data, indptr, indices, nrows, membership, r.mean_a.data(),
                          r.mean_b.data(), counts);
    }
    r.n_a = counts[0];
    r.n_b = counts[1];

    // One reciprocal per group; an empty group divides by 1, so its means are 0, not NaN.
    const double ra = 1.0 / static_cast<double>(std::max<std::int64_t>(r.n_a, 1));
    const double rb = 1.0 / static_cast<double>(std::max<std::int64_t>(r.n_b, 1));
    for (std::size_t k = 0; k < n; ++k) {
        const double a = ra * r.mean_a[k];
        const double b = rb * r.mean_b[k];
        r.mean_a[k] = a;
        r.mean_b[k] = b;
        r.diff[k] = a - b;
    }
    return r;
}

CORVANE_FOR_VALUE_INDEX_TYPES(CORVANE_DEFINE, CORVANE_SUBSAMPLE_DE_RANK)

}  // namespace corvane
