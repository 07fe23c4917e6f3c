#include "sparse/csr_mean_var.hpp"

#include <algorithm>
#include <vector>

#include "common/parallel.hpp"
#include "sparse/csr_lanes.hpp"
#include "sparse/csr_rows.hpp"

namespace corvane {
namespace {

// A gene's two running values side by side, so that each stored value touches one cache line
// of accumulators rather than two: (sum, count) in pass 1, (mean, squared deviations) in pass
// 2. The accumulators of a thread's genes outgrow the core's first-level cache, and these
// scattered read-modify-writes are what the passes spend most of their time on.
struct SumCount {
    double sum;
    std::int64_t nnz;
};
struct MeanDev {
    double mean;
    double sq_dev;
};

// Runs one pass over the rows in lanes of genes (csr_lanes.hpp); add(acc[j], x) adds one
// stored value of gene j. Returns -1 or the first fault any lane met.
template <bool kLog, class T, class I, class Acc, class Add>
std::int64_t gene_pass(const T* data, const I* indices, const std::int64_t* indptr,
                       std::int64_t nrows, std::int64_t ngenes, int n_threads, Acc* acc, Add add) {
    const int team = apply_thread_count(n_threads);
    const auto row = [](std::int64_t i) { return i; };
    const std::int64_t values = nrows > 0 ? indptr[nrows] - indptr[0] : 0;
    // A lane takes at least 1,024 of a row's values: on 1,400-value rows one lane took 1.6
    // ns of processor time per value and two lanes 2.6 (csr::lane_count).
    constexpr std::int64_t kLaneValues = 1024;
    const std::vector<std::int64_t> cuts =
        csr::lane_cuts(indices, indptr, nrows, row, ngenes,
                       csr::lane_count(team, values, nrows, ngenes, kLaneValues));
    const auto nlanes = static_cast<std::int64_t>(cuts.size()) - 1;
    const std::int64_t block = csr::step_rows(values, nrows, nlanes);
    struct Lane {
        csr::GeneRange genes;
        csr::SegmentGuess guess;
        std::int64_t next = 0;  // first row not yet read
        std::int64_t bad = -1;
    };
    std::vector<Lane> lanes;
    lanes.reserve(static_cast<std::size_t>(nlanes));
    for (std::int64_t k = 0; k < nlanes; ++k) {
        const csr::GeneRange genes{cuts[k], cuts[k + 1], ngenes};
        lanes.push_back({genes, csr::SegmentGuess(genes)});
    }
    csr::share_lanes(ngenes > 0 ? nlanes : 0, n_threads, [&](std::int64_t k) {
        Lane& lane = lanes[k];
        const std::int64_t from = lane.next;
        const std::int64_t to = std::min(from + block, nrows);
        lane.bad = csr::for_segments(
            data, indices, indptr, to - from, [from](std::int64_t i) { return from + i; },
            lane.genes, lane.guess,
            [&](std::int64_t a, std::int64_t b, std::int64_t) {
                for_values<kLog>(data, a, b,
                                 [&](std::int64_t p, double x) { add(acc[indices[p]], x); });
            });
        lane.next = to;
        return lane.bad < 0 && to < nrows;
    });
    for (const Lane& lane : lanes) {
        if (lane.bad >= 0) return lane.bad;
    }
    return -1;
}

}  // namespace

template <class T, class I>
std::int64_t csr_gene_sums(const T* data, const I* indices, const std::int64_t* indptr,
                           std::int64_t nrows, std::int64_t ngenes, const KernelOptions& options,
                           double* sums, std::int64_t* nnz) {
    const bool lognorm = options.lognorm;
    const int n_threads = options.n_threads;
    // The caller's running values move into the paired layout and back: the same sums, in the
    // same order, so the same bits.
    std::vector<SumCount> acc(static_cast<std::size_t>(ngenes));
    for (std::int64_t j = 0; j < ngenes; ++j)
        acc[j] = {sums[j], nnz[j]};
    auto add = [](SumCount& a, double x) {
        a.sum += x;
        ++a.nnz;
    };
    const std::int64_t bad =
        lognorm
            ? gene_pass<true>(data, indices, indptr, nrows, ngenes, n_threads, acc.data(), add)
            : gene_pass<false>(data, indices, indptr, nrows, ngenes, n_threads, acc.data(), add);
    // A chunk with a fault adds nothing: the caller's running values stay as they were.
    if (bad >= 0) return bad;
    for (std::int64_t j = 0; j < ngenes; ++j) {
        sums[j] = acc[j].sum;
        nnz[j] = acc[j].nnz;
    }
    return bad;
}

template <class T, class I>
std::int64_t csr_gene_sq_dev(const T* data, const I* indices, const std::int64_t* indptr,
                             std::int64_t nrows, std::int64_t ngenes, const KernelOptions& options,
                             const double* mean, double* sq_dev) {
    const bool lognorm = options.lognorm;
    const int n_threads = options.n_threads;
    std::vector<MeanDev> acc(static_cast<std::size_t>(ngenes));
    for (std::int64_t j = 0; j < ngenes; ++j)
        acc[j] = {mean[j], sq_dev[j]};
    auto add = [](MeanDev& a, double x) {
        const double d = x - a.mean;
        a.sq_dev += d * d;
    };
    const std::int64_t bad =
        lognorm
            ? gene_pass<true>(data, indices, indptr, nrows, ngenes, n_threads, acc.data(), add)
            : gene_pass<false>(data, indices, indptr, nrows, ngenes, n_threads, acc.data(), add);
    if (bad >= 0) return bad;
    for (std::int64_t j = 0; j < ngenes; ++j)
        sq_dev[j] = acc[j].sq_dev;
    return bad;
}

CORVANE_FOR_VALUE_INDEX_TYPES(CORVANE_DEFINE, CORVANE_CSR_GENE_SUMS)
CORVANE_FOR_VALUE_INDEX_TYPES(CORVANE_DEFINE, CORVANE_CSR_GENE_SQ_DEV)

}  // namespace corvane
