// Sharing a cell-major pass among threads in lanes, so that a thread held up (a busy machine,
// another process on its core) delays only the work it holds, not the whole pass.
//
// A lane is a contiguous range of genes; it must meet its rows in ascending order (each gene's
// values are summed in storage order), so it advances one step (a block of rows) at a time
// and only one thread holds it during a step. Any thread may take any lane that is free, so
// the threads share the work as their speeds allow, and since a lane's sums do not depend on
// which thread ran which step, results are bit-identical for every thread count and schedule.
// The lanes cut the genes where a sample of rows puts equal numbers of stored values.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "common/parallel.hpp"
#include "sparse/csr_rows.hpp"

namespace corvane::csr {

// The number of lanes for a pass over `values` stored values in `count` rows: one per thread
// (at most one per gene), as long as every lane gets at least `lane_values` of a row's values
// on average. Cutting rows costs per row and lane (every lane boundary is searched for, and
// each lane's part of a row is a short run the hardware's prefetcher meets afresh): measured
// on 1,400-value rows, two lanes took 1.5-1.7 times the processor time of one, so on shorter
// rows two threads would be slower than one even on an idle machine, and on a busy machine
// they were slower already there. Fewer lanes than threads leave the spare threads idle; the
// lanes never change any bits, so neither does this choice.
inline std::int64_t lane_count(int team, std::int64_t values, std::int64_t count,
                               std::int64_t ngenes, std::int64_t lane_values) {
    const std::int64_t per_row = count > 0 ? values / count : 0;
    const std::int64_t by_rows =
        std::max<std::int64_t>(1, per_row / std::max<std::int64_t>(1, lane_values));
    return std::max<std::int64_t>(1, std::min<std::int64_t>({team, ngenes, by_rows}));
}

// Gene cuts [0 = cut[0] < cut[1] < ... < cut[n] = ngenes] of n <= nlanes lanes holding about
// equal numbers of the stored values of a sample of rows spread over row_at(0..count). Indices
// outside [0, ngenes) are ignored here (the pass reports them); only the speed depends on the
// sample.
template <class I, class RowAt>
std::vector<std::int64_t> lane_cuts(const I* indices, const std::int64_t* indptr,
                                    std::int64_t count, RowAt&& row_at, std::int64_t ngenes,
                                    std::int64_t nlanes) {
    std::vector<std::int64_t> cuts{0};
    if (nlanes > 1) {
        constexpr std::int64_t kRows = 256;
        constexpr std::int64_t kValues = std::int64_t{1} << 16;
        std::vector<std::int64_t> seen(static_cast<std::size_t>(ngenes), 0);
        const std::int64_t stride = std::max<std::int64_t>(1, count / kRows);
        std::int64_t total = 0;
        for (std::int64_t i = 0; i < count && total < kValues; i += stride) {
            const std::int64_t r = row_at(i);
            for (std::int64_t p = indptr[r]; p < indptr[r + 1]; ++p) {
                const std::int64_t j = indices[p];
                if (j >= 0 && j < ngenes) {
                    ++seen[static_cast<std::size_t>(j)];
                    ++total;
                }
            }
        }
        // Lane k ends at the first gene where the running count reaches k / nlanes of the
        // total; genes without values in the sample count as one so that empty samples still
        // cut by genes.
        std::int64_t mass = 0;
        const std::int64_t whole = total + ngenes;
        std::int64_t k = 1;
        for (std::int64_t j = 0; j < ngenes && k < nlanes; ++j) {
            mass += seen[static_cast<std::size_t>(j)] + 1;
            if (mass * nlanes >= k * whole) {
                if (j + 1 > cuts.back() && j + 1 < ngenes) cuts.push_back(j + 1);
                while (k < nlanes && mass * nlanes >= k * whole)
                    ++k;
            }
        }
    }
    cuts.push_back(ngenes);
    return cuts;
}

// Runs the lanes 0..nlanes-1 on the team of n_threads (parallel.hpp's rule): step(lane)
// advances a lane by one step and returns whether it has more to do. A thread keeps to the
// lane it holds while no one else takes it, and looks for another free lane when its lane is
// done. step must not throw.
template <class Step>
void share_lanes(std::int64_t nlanes, int n_threads, Step&& step) {
    if (nlanes <= 0) return;
    // One lane: the calling thread alone. Threads without a lane of their own would otherwise
    // spin for the whole pass, waiting for a lane to come free, and on a busy machine take
    // processor time from the thread doing the work (measured: two threads 1.5 times slower
    // than one, for the same single lane).
    if (nlanes == 1) {
        while (step(0)) {
        }
        return;
    }
    enum : int { kFree = 0, kHeld = 1, kDone = 2 };
    std::unique_ptr<std::atomic<int>[]> state(
        new std::atomic<int>[static_cast<std::size_t>(nlanes)]);
    for (std::int64_t k = 0; k < nlanes; ++k)
        state[k].store(kFree, std::memory_order_relaxed);
    std::atomic<std::int64_t> left{nlanes};
    const int team = apply_thread_count(n_threads);
    for_blocks(team, n_threads, [&](int t, std::int64_t, std::int64_t) {
        if (t >= nlanes) return;  // no lane of its own: see above
        std::int64_t k = static_cast<std::int64_t>(t) * nlanes / team % nlanes;
        while (left.load(std::memory_order_acquire) > 0) {
            bool stepped = false;
            for (std::int64_t tried = 0; tried < nlanes; ++tried) {
                int expected = kFree;
                if (state[k].compare_exchange_strong(expected, kHeld, std::memory_order_acquire)) {
                    if (step(k)) {
                        state[k].store(kFree, std::memory_order_release);
                    } else {
                        state[k].store(kDone, std::memory_order_release);
                        left.fetch_sub(1, std::memory_order_acq_rel);
                    }
                    stepped = true;
                    break;
                }
                k = (k + 1) % nlanes;
            }
            // Every lane left is held by another thread: let it run.
            if (!stepped) std::this_thread::yield();
        }
    });
}

// A block of rows for one step: about kStepValues stored values of a lane's genes.
inline std::int64_t step_rows(std::int64_t values, std::int64_t count, std::int64_t nlanes) {
    constexpr std::int64_t kStepValues = std::int64_t{1} << 15;
    const std::int64_t per_row = std::max<std::int64_t>(1, count > 0 ? values / count : 1);
    return std::max<std::int64_t>(16, kStepValues * nlanes / per_row);
}

}  // namespace corvane::csr
