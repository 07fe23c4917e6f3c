// The one place where the column kernels meet OpenMP.
//
// Thread-count rule: a positive n_threads sets the calling thread's OpenMP thread count and
// leaves it set; zero or negative keeps the current setting. Either way the count must not
// exceed kMaxThreads (checked before anything is set). The region is forked unless
// n_threads == 1. Columns are cut into contiguous blocks of near-equal size, one block per
// thread, each visited in ascending order (a static schedule). Every output element belongs to
// the one thread that owns its column, so results do not depend on the thread count.
#pragma once

#include <omp.h>
#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace corvane {

// Most threads a region may use. The runtime starts every thread of a team at once, each with
// its own stack and per-thread scratch; far above the hardware threads of any machine that
// fails inside the runtime (a crash or an exit, not an error), so larger counts are refused.
inline constexpr int kMaxThreads = 1024;

// Applies the thread-count rule and returns an upper bound on the team size of the next
// region, for sizing per-thread scratch before the region starts. Throws std::invalid_argument
// for a count above kMaxThreads, whether asked for now or set before (OMP_NUM_THREADS), with
// the setting left as it was.
inline int apply_thread_count(int n_threads) {
    if (n_threads > kMaxThreads)
        throw std::invalid_argument("n_threads must be at most " + std::to_string(kMaxThreads) +
                                    ", got " + std::to_string(n_threads));
    if (n_threads > 0) omp_set_num_threads(n_threads);
    if (n_threads == 1) return 1;
    const int team = omp_get_max_threads();
    if (team > kMaxThreads)
        throw std::invalid_argument("the OpenMP thread count (OMP_NUM_THREADS) must be at most " +
                                    std::to_string(kMaxThreads) + ", got " + std::to_string(team));
    return team;
}

namespace detail {

// The runtime keeps the worker threads of each thread's teams for its next region. fork()
// copies the calling thread alone, so in the child those workers do not exist and a team
// started from that thread would wait for them forever. A thread whose flag is set (in the
// child, the one that called fork, and in a grandchild still that one) therefore runs its
// regions from a new thread, whose workers are started afresh and end with it.
inline thread_local bool forked_here = false;

inline bool* own_fork_flag() noexcept {
    return &forked_here;
}

inline void mark_forked() noexcept {
    forked_here = true;
}

}  // namespace detail

// Where the calling thread's fork flag lives. The runtime and its workers are shared by every
// module of the process that runs regions, so one module's fork must be seen by all: the
// first module loaded registers its handler and its flag, and the others use that flag
// (share_fork_watch in the call boundary passes it on).
using ForkFlag = bool* (*)() noexcept;

// The flag source in use, decided by the first call: `shared` when given (another module's),
// otherwise this module's own, whose handler is registered then. Called when the module
// loads, so before any region and before any fork that matters to a region.
inline ForkFlag watch_forks(ForkFlag shared = nullptr) {
    static const ForkFlag chosen = [shared]() -> ForkFlag {
        if (shared != nullptr) return shared;
        static_cast<void>(pthread_atfork(nullptr, nullptr, &detail::mark_forked));
        return &detail::own_fork_flag;
    }();
    return chosen;
}

namespace detail {

template <class Region>
void run_region(int n_threads, Region&& region) {
    if (n_threads == 1) {
        region(false);  // the calling thread alone: no workers involved
        return;
    }
    if (!*watch_forks()()) {
        region(true);
        return;
    }
    const int team = omp_get_max_threads();
    try {
        std::thread fresh([&] {
            omp_set_num_threads(team);
            region(true);
        });
        fresh.join();
    } catch (const std::system_error&) {
        region(false);  // no thread to be had: the same results on this one
    }
}

}  // namespace detail

// Calls body(thread, begin, end) once per thread with that thread's block of [0, count).
// The body must not throw: validate before, or record failures and raise after the join.
template <class Body>
void for_column_blocks(std::int64_t count, int n_threads, Body&& body) {
    detail::run_region(n_threads, [&](bool parallel) {
#pragma omp parallel if (parallel)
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
    });
}

}  // namespace corvane
