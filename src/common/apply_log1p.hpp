// log1p of a whole array, with exactly the bits of the C library's log1p, into an array of
// either float type (in place when it is the input itself).
#pragma once

#include <cstdint>

#include "common/instantiate.hpp"

namespace corvane {

// out[i] = static_cast<Out>(std::log1p(static_cast<double>(in[i]))) for i in [0, n), rounded
// once from double. `out` may be `in` itself (same type), but must not overlap it otherwise.
// Runs on n_threads (common/parallel.hpp's rule; a count above kMaxThreads throws
// std::invalid_argument); every element is one thread's, so the bits do
// not depend on the thread count. No allocation.
template <class In, class Out>
void log1p_array(const In* in, std::int64_t n, Out* out, int n_threads);

#define CORVANE_LOG1P_ARRAY(In, Out) \
    void log1p_array<In, Out>(const In* in, std::int64_t n, Out* out, int n_threads)
#define CORVANE_FOR_LOG1P_ARRAY_TYPES(F, SIG) \
    F(SIG, float, float)                      \
    F(SIG, float, double)                     \
    F(SIG, double, float)                     \
    F(SIG, double, double)
CORVANE_FOR_LOG1P_ARRAY_TYPES(CORVANE_DECLARE, CORVANE_LOG1P_ARRAY)

}  // namespace corvane
