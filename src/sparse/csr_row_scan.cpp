#include "sparse/csr_row_scan.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

#include "common/parallel.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvane {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
enum : unsigned { kNan = 1, kInfinite = 2, kFraction = 4 };

// What a thread has seen of the values: least and greatest (NaN skipped) and the flags.
struct Seen {
    double lo = kInf;
    double hi = -kInf;
    unsigned flags = 0;
};

// One value into `seen`. Whole numbers: from 2^52 on every double is one; below, adding and
// taking away 2^52 (round-to-nearest) rounds a value to an integer, so it comes back unchanged
// exactly when it was one (std::floor would be a call on the baseline instruction set).
inline void see(Seen& seen, double x) {
    constexpr double kWhole = 0x1p52;
    seen.lo = x < seen.lo ? x : seen.lo;  // a comparison with NaN is false: skipped
    seen.hi = x > seen.hi ? x : seen.hi;
    const double ax = std::fabs(x);
    seen.flags |= (x != x ? kNan : 0u) | (ax == kInf ? kInfinite : 0u) |
                  ((ax < kWhole) & ((ax + kWhole) - kWhole != ax) ? kFraction : 0u);
}

// data[a, b) into `seen`. The scalar form of this is a chain of comparisons costing over twice
// the row sums; for float32 values, four lanes at a time in SSE2 (x86-64's baseline), with the
// same test in float arithmetic (from 2^23 on every float is whole), which gives the same
// answers as in double since every float is exactly a double.
template <class T>
void see_all(const T* data, std::int64_t a, std::int64_t b, Seen& seen) {
    std::int64_t p = a;
#if defined(__SSE2__)
    if constexpr (std::is_same_v<T, float>) {
        constexpr std::int64_t kStep = 8;
        if (b - a >= kStep) {
            const __m128 whole = _mm_set1_ps(0x1p23f);
            const __m128 inf = _mm_set1_ps(std::numeric_limits<float>::infinity());
            const __m128 abs = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
            __m128 lo0 = _mm_set1_ps(std::numeric_limits<float>::infinity());
            __m128 hi0 = _mm_set1_ps(-std::numeric_limits<float>::infinity());
            __m128 lo1 = lo0;
            __m128 hi1 = hi0;
            __m128 nan = _mm_setzero_ps();
            __m128 infinite = _mm_setzero_ps();
            __m128 fraction = _mm_setzero_ps();
            const auto step = [&](__m128 v, __m128& lo, __m128& hi) {
                lo = _mm_min_ps(v, lo);  // v NaN: lo, the second operand
                hi = _mm_max_ps(v, hi);
                nan = _mm_or_ps(nan, _mm_cmpunord_ps(v, v));
                const __m128 av = _mm_and_ps(v, abs);
                infinite = _mm_or_ps(infinite, _mm_cmpeq_ps(av, inf));
                const __m128 rounded = _mm_sub_ps(_mm_add_ps(av, whole), whole);
                fraction = _mm_or_ps(
                    fraction, _mm_and_ps(_mm_cmplt_ps(av, whole), _mm_cmpneq_ps(rounded, av)));
            };
            for (; p + kStep <= b; p += kStep) {
                step(_mm_loadu_ps(data + p), lo0, hi0);
                step(_mm_loadu_ps(data + p + 4), lo1, hi1);
            }
            float lo[4];
            float hi[4];
            _mm_storeu_ps(lo, _mm_min_ps(lo0, lo1));
            _mm_storeu_ps(hi, _mm_max_ps(hi0, hi1));
            for (int j = 0; j < 4; ++j) {
                seen.lo = std::min(seen.lo, static_cast<double>(lo[j]));
                seen.hi = std::max(seen.hi, static_cast<double>(hi[j]));
            }
            seen.flags |= (_mm_movemask_ps(nan) ? kNan : 0u) |
                          (_mm_movemask_ps(infinite) ? kInfinite : 0u) |
                          (_mm_movemask_ps(fraction) ? kFraction : 0u);
        }
    }
#endif
    for (; p < b; ++p)
        see(seen, static_cast<double>(data[p]));
}

}  // namespace

template <class T>
ValueSummary csr_row_scan(const T* data, const std::int64_t* indptr, std::int64_t nrows,
                          double* sums, std::int64_t* detected, int n_threads) {
    const int team = apply_thread_count(n_threads);
    std::vector<Seen> parts(static_cast<std::size_t>(std::max(team, 1)));
    for_blocks(nrows, n_threads, [&](int t, std::int64_t begin, std::int64_t end) {
        Seen seen;
        for (std::int64_t r = begin; r < end; ++r) {
            const std::int64_t a = indptr[r];
            const std::int64_t b = indptr[r + 1];
            double acc = 0.0;
            std::int64_t nz = 0;
            for (std::int64_t p = a; p < b; ++p) {
                const auto x = static_cast<double>(data[p]);
                acc += x;
                nz += x != 0.0;
            }
            sums[r] = acc;
            detected[r] = nz;
            see_all(data, a, b, seen);  // the row again, from the first-level cache
        }
        parts[static_cast<std::size_t>(t)] = seen;
    });
    Seen all;
    for (const Seen& part : parts) {
        all.lo = std::min(all.lo, part.lo);
        all.hi = std::max(all.hi, part.hi);
        all.flags |= part.flags;
    }
    const std::int64_t count = nrows > 0 ? indptr[nrows] - indptr[0] : 0;
    return {all.lo,
            all.hi,
            (all.flags & kNan) != 0,
            (all.flags & kInfinite) != 0,
            (all.flags & kFraction) == 0,
            count};
}

CORVANE_FOR_VALUE_TYPES(CORVANE_DEFINE, CORVANE_CSR_ROW_SCAN)

}  // namespace corvane
