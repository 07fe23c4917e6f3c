// The one place where the kernels meet OpenMP.
//
// Thread-count rule: a positive n_threads sets the calling thread's OpenMP thread count and
// leaves it set; zero or negative keeps the current setting. Either way the count must not
// exceed kMaxThreads (checked before anything is set), and a team is held to the threads whose
// stacks fit under an address-space limit (threads_that_fit). The region is forked unless
// n_threads == 1. The items of a region (columns, cells, lanes, per-thread runs) are cut into
// contiguous blocks of near-equal size, one block per thread, each visited in ascending order
// (a static schedule). Every output element belongs to the one thread that owns its item, so
// results do not depend on the thread count.
#pragma once

#include <fcntl.h>
#include <omp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace corvane {

// Most threads a region may use. The runtime starts every thread of a team at once, each with
// its own stack and per-thread scratch; far above the hardware threads of any machine that
// fails inside the runtime (a crash or an exit, not an error), so larger counts are refused.
inline constexpr int kMaxThreads = 1024;

namespace detail {

// Bytes of stack the runtime gives each worker: OMP_STACKSIZE or GOMP_STACKSIZE (a number with
// an optional B, K, M or G suffix; K when none), otherwise the threads' default stack size.
inline std::uint64_t worker_stack_bytes() {
    for (const char* name : {"OMP_STACKSIZE", "GOMP_STACKSIZE"}) {
        const char* text = std::getenv(name);
        if (text == nullptr) continue;
        char* end = nullptr;
        const unsigned long long n = std::strtoull(text, &end, 10);
        if (end == text) continue;
        while (*end == ' ')
            ++end;
        switch (*end) {
            case 'b':
            case 'B':
                return n;
            case 'm':
            case 'M':
                return n << 20;
            case 'g':
            case 'G':
                return n << 30;
            default:
                return n << 10;
        }
    }
    pthread_attr_t attr;
    std::size_t size = std::size_t{8} << 20;
    if (pthread_getattr_default_np(&attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
    }
    return size;
}

// Bytes of address space mapped by this process now (/proc/self/statm), or 0 when unknown.
inline std::uint64_t mapped_bytes() {
    const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[64] = {};
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return 0;
    return std::strtoull(text, nullptr, 10) * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace detail

// Most threads a team can have under an address-space limit (RLIMIT_AS, `ulimit -v`): the
// runtime maps a stack for every worker and ends the process when it cannot, so a team is
// held to the stacks that fit in three quarters of the space left (the rest is left to the
// threads' own allocations). INT_MAX without a limit.
inline int threads_that_fit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return INT_MAX;
    const std::uint64_t cap = limit.rlim_cur;
    const std::uint64_t used = detail::mapped_bytes();
    const std::uint64_t left = used < cap ? (cap - used) / 4 * 3 : 0;
    const std::uint64_t per_worker = detail::worker_stack_bytes() + (std::uint64_t{64} << 10);
    // The calling thread is one of the team and needs no new stack.
    return static_cast<int>(std::min<std::uint64_t>(left / per_worker + 1, INT_MAX));
}

namespace detail {

// The team size apply_thread_count last granted on this thread: regions started from it never
// exceed it, so per-thread scratch sized from that count is never too small.
inline thread_local int granted = kMaxThreads;

}  // namespace detail

// Applies the thread-count rule and returns an upper bound on the team size of the next
// region, for sizing per-thread scratch before the region starts: the count set, held to
// threads_that_fit(). Throws std::invalid_argument for a count above kMaxThreads, whether
// asked for now or set before (OMP_NUM_THREADS), with the setting left as it was.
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
    detail::granted = std::min(team, threads_that_fit());
    return detail::granted;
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
        region(false, 1);  // the calling thread alone: no workers involved
        return;
    }
    const int team = std::min({omp_get_max_threads(), threads_that_fit(), granted});
    if (!*watch_forks()()) {
        region(true, team);
        return;
    }
    try {
        std::thread fresh([&] { region(true, team); });
        fresh.join();
    } catch (const std::system_error&) {
        region(false, 1);  // no thread to be had: the same results on this one
    }
}

}  // namespace detail

// Calls body(thread, begin, end) once per thread with that thread's block of [0, count).
// The body must not throw: validate before, or record failures and raise after the join.
template <class Body>
void for_blocks(std::int64_t count, int n_threads, Body&& body) {
    detail::run_region(n_threads, [&](bool parallel, int team) {
#pragma omp parallel if (parallel) num_threads(team)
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
