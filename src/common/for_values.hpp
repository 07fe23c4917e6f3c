// The one loop that hands a kernel its stored values, as they are or after log1p: every lognorm
// kernel that sums values one at a time reads them through it, so the transform (the shared
// log1p_block, with the C library's bits) and its block size are written once.
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "common/log1p.hpp"

namespace corvane {

// Values are transformed this many at a time into a buffer on the stack, which stays in the
// core's first-level cache while the visits read it.
constexpr std::int64_t kLog1pBlock = 256;

// Calls visit(p, x) for every position p of [a, b) in ascending order, with x = data[p] as a
// double, or log1p of it when kLog. A visit that returns bool stops the walk by returning false:
// for_values then returns that p (the values after it are neither visited nor, beyond its
// block, transformed); otherwise, and for a visit that returns nothing, it returns -1.
template <bool kLog, class T, class Visit>
inline std::int64_t for_values(const T* data, std::int64_t a, std::int64_t b, Visit&& visit) {
    constexpr bool kStops =
        std::is_same_v<std::invoke_result_t<Visit&, std::int64_t, double>, bool>;
    const auto go_on = [&visit](std::int64_t p, double x) {
        if constexpr (kStops) {
            return visit(p, x);
        } else {
            visit(p, x);
            return true;
        }
    };
    if constexpr (kLog) {
        double logs[kLog1pBlock];
        for (std::int64_t cb = a; cb < b; cb += kLog1pBlock) {
            const std::int64_t ce = std::min(cb + kLog1pBlock, b);
            log1p_block(data + cb, ce - cb, logs);
            for (std::int64_t p = cb; p < ce; ++p)
                if (!go_on(p, logs[p - cb])) return p;
        }
    } else {
        for (std::int64_t p = a; p < b; ++p)
            if (!go_on(p, static_cast<double>(data[p]))) return p;
    }
    return -1;
}

}  // namespace corvane
