#include "sparse/col_mean_var.hpp"

#include <algorithm>
#include <memory>

#include "common/log1p.hpp"
#include "common/parallel.hpp"

namespace corvane {
namespace {

// Columns are processed in groups of about this many stored values: the second pass then
// re-reads them from cache (float32: 4 MiB, float64: 8 MiB per thread, within the
// shared last-level cache), and a group holds enough columns to keep every lane busy.
constexpr std::int64_t kGroupValues = 1 << 20;
// With lognorm both passes read the double scratch instead: groups this small keep it (512 KiB)
// in the core's own cache.
constexpr std::int64_t kLogGroupValues = 1 << 16;

// Zeros that an idle lane reads while the other lanes finish their columns.
template <class T>
struct IdleLane {
    static constexpr std::int64_t kLength = 256;
    static const T zeros[kLength];
};
template <class T>
const T IdleLane<T>::zeros[IdleLane<T>::kLength] = {};

// Sums one term per stored value of every column of [jb, je), each column in its own storage
// order, into out[j]. A single running sum is bound by the latency of the add; running kLanes
// columns side by side hides it without changing any column's order of operations. Six lanes
// measured fastest: more spill their pointers and sums out of registers. A lane that
// finishes takes the next column; once none is left it idles on zeros, so the last columns
// still run side by side.
// With kDeviation the term is (x - center[j])^2, otherwise x.
template <bool kDeviation, class T>
void sum_columns(const T* values, std::int64_t base, const std::int64_t* indptr, std::int64_t jb,
                 std::int64_t je, const double* center, double* out) {
    constexpr int kLanes = 6;
    constexpr std::int64_t kIdle = -1;
    const T* ptr[kLanes];
    std::int64_t left[kLanes];
    std::int64_t col[kLanes];
    double acc[kLanes];
    double c[kLanes];

    std::int64_t next = jb;
    int live = 0;
    // Gives lane l the next non-empty column (empty ones have sum 0), or idles it.
    auto refill = [&](int l) {
        acc[l] = 0.0;
        while (next < je) {
            const std::int64_t j = next++;
            const std::int64_t len = indptr[j + 1] - indptr[j];
            if (len == 0) {
                out[j] = 0.0;
                continue;
            }
            ptr[l] = values + (indptr[j] - base);
            left[l] = len;
            col[l] = j;
            c[l] = kDeviation ? center[j] : 0.0;
            ++live;
            return;
        }
        ptr[l] = IdleLane<T>::zeros;
        left[l] = IdleLane<T>::kLength;
        col[l] = kIdle;
        c[l] = 0.0;
    };
    auto term = [](T v, double m) {
        const double x = static_cast<double>(v);
        if constexpr (kDeviation) {
            const double d = x - m;
            return d * d;
        } else {
            static_cast<void>(m);
            return x;
        }
    };

    for (int l = 0; l < kLanes; ++l)
        refill(l);
    while (live > 0) {
        std::int64_t k = left[0];
        for (int l = 1; l < kLanes; ++l)
            k = std::min(k, left[l]);
        // Local copies, so that the chains live in registers.
        const T* q[kLanes];
        double a[kLanes];
        double cc[kLanes];
        for (int l = 0; l < kLanes; ++l) {
            q[l] = ptr[l];
            a[l] = acc[l];
            cc[l] = c[l];
        }
        for (std::int64_t i = 0; i < k; ++i) {
            for (int l = 0; l < kLanes; ++l)
                a[l] += term(q[l][i], cc[l]);
        }
        for (int l = 0; l < kLanes; ++l) {
            acc[l] = a[l];
            ptr[l] += k;
            left[l] -= k;
            if (left[l] != 0) continue;
            if (col[l] != kIdle) {
                out[col[l]] = acc[l];
                --live;
            }
            refill(l);
        }
    }
}

template <class T>
void mean_var_block(const T* data, const std::int64_t* indptr, std::int64_t begin, std::int64_t end,
                    std::int64_t nrows, bool lognorm, double* scratch, MeanVarResult& r) {
    const double n = static_cast<double>(nrows);
    const std::int64_t group_values = lognorm ? kLogGroupValues : kGroupValues;
    std::int64_t gb = begin;
    while (gb < end) {
        // A group: at least one column, more while they fit in group_values.
        std::int64_t ge = gb + 1;
        while (ge < end && indptr[ge + 1] - indptr[gb] <= group_values)
            ++ge;
        const std::int64_t first = indptr[gb];

        if (lognorm) {
            // log1p once per stored value; both passes then read the transformed copy.
            log1p_block(data + first, indptr[ge] - first, scratch);
            sum_columns<false>(static_cast<const double*>(scratch), first, indptr, gb, ge, nullptr,
                               r.mean.data());
        } else {
            sum_columns<false>(data, 0, indptr, gb, ge, nullptr, r.mean.data());
        }
        for (std::int64_t j = gb; j < ge; ++j)
            r.mean[j] = r.mean[j] / n;
        if (lognorm) {
            sum_columns<true>(static_cast<const double*>(scratch), first, indptr, gb, ge,
                              r.mean.data(), r.var.data());
        } else {
            sum_columns<true>(data, 0, indptr, gb, ge, r.mean.data(), r.var.data());
        }
        for (std::int64_t j = gb; j < ge; ++j) {
            const std::int64_t k = indptr[j + 1] - indptr[j];
            const double m = r.mean[j];
            r.nnz[j] = k;
            // nrows > 1 keeps nrows - 1 and nrows - k free of overflow (k >= 0).
            if (nrows > 1) {
                const double d = static_cast<double>(nrows - 1);
                const double z = static_cast<double>(nrows - k);
                r.var[j] = (z * (m * m) + r.var[j]) / d;
            } else {
                r.var[j] = 0.0;
            }
        }
        gb = ge;
    }
}

}  // namespace

template <class T>
MeanVarResult col_mean_var(const T* data, const std::int64_t* indptr, std::int64_t ncols,
                           std::int64_t nrows, bool lognorm, int n_threads) {
    const int team = apply_thread_count(n_threads);
    const std::size_t n = ncols > 0 ? static_cast<std::size_t>(ncols) : 0;
    MeanVarResult r{std::vector<double>(n, 0.0), std::vector<double>(n, 0.0),
                    std::vector<std::int64_t>(n, 0)};

    // Per-thread log1p scratch, allocated (and not zero-filled) before the region: a group
    // holds at most max(kLogGroupValues, longest column) values, and never more than all of
    // them.
    std::unique_ptr<double[]> scratch;
    std::int64_t per_thread = 0;
    if (lognorm && ncols > 0) {
        per_thread = std::min(kLogGroupValues, indptr[ncols] - indptr[0]);
        for (std::int64_t j = 0; j < ncols; ++j)
            per_thread = std::max(per_thread, indptr[j + 1] - indptr[j]);
        scratch.reset(new double[static_cast<std::size_t>(per_thread) * team]);
    }

    for_column_blocks(ncols, n_threads, [&](int t, std::int64_t begin, std::int64_t end) {
        double* mine = scratch ? scratch.get() + static_cast<std::size_t>(t) * per_thread : nullptr;
        mean_var_block(data, indptr, begin, end, nrows, lognorm, mine, r);
    });
    return r;
}

CORVANE_FOR_VALUE_TYPES(CORVANE_DEFINE, CORVANE_COL_MEAN_VAR)

}  // namespace corvane
