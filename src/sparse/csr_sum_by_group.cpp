#include "sparse/csr_sum_by_group.hpp"

#include <algorithm>
#include <vector>

#include "common/parallel.hpp"
#include "sparse/csr_lanes.hpp"
#include "sparse/csr_rows.hpp"

namespace corvane {
namespace {

// One (group, gene) element's three running values side by side: each stored value then
// touches one line of accumulators (two for the quarter of elements that straddle a line)
// rather than three. Unpadded, one group's elements of 20,000 genes (480 KB) fit a core's
// second-level cache where padded ones (640 KB) spilled from it (measured 5-20% faster).
struct Summary {
    double sum;
    double sumsq;
    double count;
};

// The rows of each group, ascending: group g's rows are order[start[g] .. start[g + 1]).
// Rows whose code lies outside [0, ngroups) are left out.
struct RowsByGroup {
    std::vector<std::int64_t> start;
    std::vector<std::int64_t> order;
};

RowsByGroup rows_by_group(const std::int32_t* group_of_cell, std::int64_t nrows,
                          std::int64_t ngroups) {
    RowsByGroup by{std::vector<std::int64_t>(static_cast<std::size_t>(ngroups) + 1, 0), {}};
    const auto bound = static_cast<std::uint32_t>(ngroups);
    // Negative codes wrap to large unsigned values and fail the same test.
    for (std::int64_t r = 0; r < nrows; ++r) {
        const auto g = static_cast<std::uint32_t>(group_of_cell[r]);
        if (g < bound) ++by.start[g + 1];
    }
    for (std::int64_t g = 0; g < ngroups; ++g)
        by.start[g + 1] += by.start[g];
    by.order.resize(static_cast<std::size_t>(by.start[ngroups]));
    std::vector<std::int64_t> next(by.start.begin(), by.start.end() - 1);
    for (std::int64_t r = 0; r < nrows; ++r) {
        const auto g = static_cast<std::uint32_t>(group_of_cell[r]);
        if (g < bound) by.order[next[g]++] = r;
    }
    return by;
}

// A lane's genes and its place: group g's rows from the pos-th on are still to be added.
struct Lane {
    csr::GeneRange genes;
    csr::SegmentGuess guess;
    std::int64_t g = 0;
    std::int64_t pos = 0;
    std::int64_t bad = -1;
};

// The next group from g on with rows, or ngroups.
std::int64_t next_group(const RowsByGroup& by, std::int64_t g, std::int64_t ngroups) {
    while (g < ngroups && by.start[g + 1] == by.start[g])
        ++g;
    return g;
}

// One step of a lane: up to `block` more rows of its group, one group at a time; that group's
// elements of the lane's genes sit in `strip` (interleaved, indexed from the lane's first gene)
// from the group's first step to its last. Returns whether the lane has more to do.
template <bool kLog, class T, class I>
bool lane_step(const T* data, const I* indices, const std::int64_t* indptr, const RowsByGroup& by,
               std::int64_t block, const GroupSumResult& out, Lane& lane, Summary* strip) {
    const csr::GeneRange& genes = lane.genes;
    const std::int64_t width = genes.end - genes.begin;
    const std::int64_t g = lane.g;
    if (g >= out.ngroups) return false;
    const std::int64_t at = g * out.ncols + genes.begin;
    if (lane.pos == 0) {
        for (std::int64_t k = 0; k < width; ++k)
            strip[k] = {out.sum[at + k], out.sumsq[at + k], out.count[at + k]};
    }
    const std::int64_t* rows = by.order.data() + by.start[g] + lane.pos;
    const std::int64_t nrows = by.start[g + 1] - by.start[g];
    const std::int64_t count = std::min(block, nrows - lane.pos);
    Summary* const local = strip - genes.begin;  // indexed by gene
    lane.bad = csr::for_segments(
        data, indices, indptr, count, [rows](std::int64_t i) { return rows[i]; }, genes, lane.guess,
        [&](std::int64_t a, std::int64_t b, std::int64_t) {
            for_values<kLog>(data, a, b, [&](std::int64_t p, double x) {
                Summary& s = local[indices[p]];
                s.sum += x;
                s.sumsq += x * x;
                s.count += 1.0;
            });
        });
    if (lane.bad >= 0) return false;
    lane.pos += count;
    if (lane.pos < nrows) return true;
    for (std::int64_t k = 0; k < width; ++k) {
        out.sum[at + k] = strip[k].sum;
        out.sumsq[at + k] = strip[k].sumsq;
        out.count[at + k] = strip[k].count;
    }
    lane.pos = 0;
    lane.g = next_group(by, g + 1, out.ngroups);
    return lane.g < out.ngroups;
}

}  // namespace

template <class T, class I>
std::int64_t csr_sum_by_group(const T* data, const I* indices, const std::int64_t* indptr,
                              std::int64_t nrows, const std::int32_t* group_of_cell,
                              const KernelOptions& options, const GroupSumResult& out) {
    const bool lognorm = options.lognorm;
    const int n_threads = options.n_threads;
    const int team = apply_thread_count(n_threads);
    // Without groups no row is read.
    const std::int64_t ngenes = out.ngroups > 0 ? out.ncols : 0;
    const RowsByGroup by = rows_by_group(group_of_cell, ngenes > 0 ? nrows : 0, out.ngroups);
    const auto counted = static_cast<std::int64_t>(by.order.size());
    std::int64_t values = 0;
    for (const std::int64_t r : by.order)
        values += indptr[r + 1] - indptr[r];
    const auto row = [&by](std::int64_t i) { return by.order[static_cast<std::size_t>(i)]; };
    // A lane takes at least 512 of a row's values: reading each group's rows costs more per
    // value than the gene passes (3.4-3.9 ns of processor time on 1,400-value rows, 4.1-4.6 in
    // two lanes), so cutting rows costs a smaller share of it (csr::lane_count).
    constexpr std::int64_t kLaneValues = 512;
    const std::vector<std::int64_t> cuts =
        csr::lane_cuts(indices, indptr, counted, row, ngenes,
                       csr::lane_count(team, values, counted, ngenes, kLaneValues));
    const auto nlanes = static_cast<std::int64_t>(cuts.size()) - 1;
    const std::int64_t block = csr::step_rows(values, counted, nlanes);
    std::vector<Lane> lanes;
    lanes.reserve(static_cast<std::size_t>(nlanes));
    const std::int64_t first = next_group(by, 0, out.ngroups);
    for (std::int64_t k = 0; k < nlanes; ++k) {
        const csr::GeneRange genes{cuts[k], cuts[k + 1], out.ncols};
        lanes.push_back({genes, csr::SegmentGuess(genes), first});
    }
    std::vector<Summary> strips(static_cast<std::size_t>(ngenes));
    csr::share_lanes(ngenes > 0 ? nlanes : 0, n_threads, [&](std::int64_t k) {
        Lane& lane = lanes[k];
        Summary* strip = strips.data() + lane.genes.begin;
        return lognorm ? lane_step<true>(data, indices, indptr, by, block, out, lane, strip)
                       : lane_step<false>(data, indices, indptr, by, block, out, lane, strip);
    });
    for (const Lane& lane : lanes) {
        if (lane.bad >= 0) return lane.bad;
    }
    return -1;
}

CORVANE_FOR_VALUE_INDEX_TYPES(CORVANE_DEFINE, CORVANE_CSR_SUM_BY_GROUP)

}  // namespace corvane
