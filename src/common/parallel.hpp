// The one place where the column kernels meet OpenMP.
//
// Thread-count rule: a positive n_threads sets the calling thread's OpenMP thread count and
// leaves it set; zero or negative keeps the current setting. The region is forked unless
// n_threads == 1. Columns are cut into contiguous blocks of near-equal size, one block per
// thread, each visited in ascending order (a static schedule). Every output element belongs to
// the one thread that owns its column, so results do not depend on the thread count.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cstdint>

namespace corvane {

// Applies the thread-count rule and returns an upper bound on the team size of the next
// region, for sizing per-thread scratch before the region starts.
inline int apply_thread_count(int n_threads) {
    if (n_threads > 0) omp_set_num_threads(n_threads);
    return n_threads == 1 ? 1 : omp_get_max_threads();
}

// Calls body(thread, begin, end) once per thread with that thread's block of [0, count).
// The body must not throw: validate before, or record failures and raise after the join.
template <class Body>
void for_column_blocks(std::int64_t count, int n_threads, Body&& body) {
#pragma omp parallel if (n_threads != 1)
    {
        const std::int64_t team = omp_get_num_threads();
        const std::int64_t t = omp_get_thread_num();
        if (count > 0) {
            const std::int64_t base = count / team;
            const std::int64_t extra = count % team;
            const std::int64_t begin = t * base + std::min(t, extra);
            const std::int64_t end = begin + base + (t < extra ? 1 : 0);
            body(static_cast<int>(t), begin, end);
        }
    }
}

}  // namespace corvane
