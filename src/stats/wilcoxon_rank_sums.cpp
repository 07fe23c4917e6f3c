#include "stats/wilcoxon_rank_sums.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "common/parallel.hpp"
#include "sparse/csr_lanes.hpp"

namespace corvane {
namespace {

// What is sorted for one gene: float values travel as 64-bit keys (the value's bits made to
// order as unsigned integers, above the cell's group), which a radix sort orders in O(n);
// double values with their group, ordered by a comparison sort.
template <class T>
struct Entry {
    T value;
    std::int32_t group;
};
template <class T>
using Item = std::conditional_t<std::is_same_v<T, float>, std::uint64_t, Entry<T>>;

inline std::uint64_t item_of(float v, std::int32_t g) {
    std::uint32_t u;
    std::memcpy(&u, &v, sizeof u);
    u = (u & 0x80000000u) != 0 ? ~u : (u | 0x80000000u);
    return (static_cast<std::uint64_t>(u) << 32) | static_cast<std::uint32_t>(g);
}
inline Entry<double> item_of(double v, std::int32_t g) {
    return Entry<double>{v, g};
}

// Equal keys' values are equal floats: zeros (the only values with two encodings) and NaN never
// reach a sort.
inline bool same_value(std::uint64_t a, std::uint64_t b) {
    return (a >> 32) == (b >> 32);
}
inline bool same_value(const Entry<double>& a, const Entry<double>& b) {
    return a.value == b.value;
}
// Whether sorted keys hold a NaN: a NaN's key orders beyond the infinity of its sign, so one
// sits at an end. Double entries are never sorted with a NaN among them.
inline bool nan_at_ends(const std::uint64_t* sorted, std::int64_t n) {
    return n > 0 && ((sorted[0] >> 32) < 0x007fffffu || (sorted[n - 1] >> 32) > 0xff800000u);
}
inline bool nan_at_ends(const Entry<double>*, std::int64_t) {
    return false;
}
inline bool negative(std::uint64_t k) {
    return (k >> 32) < 0x80000000u;
}
inline bool negative(const Entry<double>& e) {
    return e.value < 0.0;
}
// The value a key or entry was made from, exactly (the key's transform undone).
inline double value_of(std::uint64_t k) {
    auto u = static_cast<std::uint32_t>(k >> 32);
    u = (u & 0x80000000u) != 0 ? (u & 0x7fffffffu) : ~u;
    float v;
    std::memcpy(&v, &u, sizeof v);
    return static_cast<double>(v);
}
inline double value_of(const Entry<double>& e) {
    return e.value;
}
inline std::int32_t group_of(std::uint64_t k) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(k));
}
inline std::int32_t group_of(const Entry<double>& e) {
    return e.group;
}

// Below this many entries a comparison sort is as fast as the radix passes.
constexpr std::int64_t kRadixFrom = 256;
constexpr int kDigitBits = 11;
constexpr std::uint64_t kDigitMask = (std::uint64_t{1} << kDigitBits) - 1;

// Sorts keys[0 .. n) by value (ties in any order: they share their rank) and returns where the
// sorted keys are: keys itself or tmp (room for n). A least-significant-digit radix sort,
// 11 bits of the value per pass, the three digit counts taken in one sweep, passes skipped
// where every key has the same digit; O(n) where a comparison sort takes O(n log n). Each key
// is shown to `visit` once before the sort moves it, in their order.
template <class Visit>
inline const std::uint64_t* sort_items(std::uint64_t* keys, std::int64_t n, std::uint64_t* tmp,
                                       Visit&& visit) {
    if (n < kRadixFrom) {
        for (std::int64_t q = 0; q < n; ++q)
            visit(keys[q]);
        std::sort(keys, keys + n);  // by value, then group
        return keys;
    }
    constexpr int kPasses = 3;
    constexpr std::size_t kDigits = kDigitMask + 1;
    std::uint32_t count[kPasses][kDigits] = {};
    for (std::int64_t q = 0; q < n; ++q) {
        const std::uint64_t k = keys[q];
        visit(k);
        ++count[0][(k >> 32) & kDigitMask];
        ++count[1][(k >> (32 + kDigitBits)) & kDigitMask];
        ++count[2][(k >> (32 + 2 * kDigitBits)) & kDigitMask];
    }
    std::uint64_t* a = keys;
    std::uint64_t* b = tmp;
    for (int p = 0; p < kPasses; ++p) {
        const int shift = 32 + p * kDigitBits;
        std::uint32_t* c = count[p];
        if (c[(a[0] >> shift) & kDigitMask] == static_cast<std::uint32_t>(n)) continue;
        std::uint32_t at = 0;
        for (std::size_t d = 0; d < kDigits; ++d) {
            const std::uint32_t here = c[d];
            c[d] = at;
            at += here;
        }
        for (std::int64_t q = 0; q < n; ++q)
            b[c[(a[q] >> shift) & kDigitMask]++] = a[q];
        std::swap(a, b);
    }
    return a;
}

template <class Visit>
inline const Entry<double>* sort_items(Entry<double>* e, std::int64_t n, Entry<double>*,
                                       Visit&& visit) {
    for (std::int64_t q = 0; q < n; ++q)
        visit(e[q]);
    std::sort(e, e + n,
              [](const Entry<double>& a, const Entry<double>& b) { return a.value < b.value; });
    return e;
}

// t^3 - t, the tie term of a block of t equal values, as scanpy and scipy compute it in double.
inline double tie_term(std::int64_t t) {
    const auto x = static_cast<double>(t);
    return x * x * x - x;
}

// Per-group tallies of one thread (or lane), padded off other threads' cache lines.
struct Tallies {
    double* sum;           // ngroups running rank sums
    std::int64_t* stored;  // ngroups non-zero entries per group
    double* values;        // ngroups running sums of the values (for RankSumResult::group_sum)
};

// What the ranking of every gene needs besides its items.
struct Groups {
    const std::int64_t* cells;  // cells per group
    std::int64_t counted;       // cells with a group
    std::int32_t count;         // ngroups
    std::int32_t reference;
};

// Ranks every counted cell of the gene once ("each group against the rest"): the sorted
// negatives, then the zeros as one block, then the sorted positives.
template <class It>
void rank_against_rest(const It* items, std::int64_t n, std::int64_t split, const Groups& gr,
                       const Tallies& s, std::int64_t j, std::int64_t ngenes,
                       const RankSumResult& out) {
    std::fill(s.sum, s.sum + gr.count, 0.0);
    std::int64_t below = 0;  // values ranked so far
    double ties = 0.0;
    // The rank sums are sums of half-integers below 2^53, exact in any order; a single value
    // (the common block) adds no tie term, whose t^3 - t is 0.
    auto blocks = [&](std::int64_t a, const std::int64_t e) {
        while (a < e) {
            std::int64_t b = a + 1;
            while (b < e && same_value(items[b], items[a]))
                ++b;
            if (b - a == 1) {
                s.sum[group_of(items[a])] += static_cast<double>(below + 1);
            } else {
                const double average =
                    static_cast<double>(below) + static_cast<double>(b - a + 1) * 0.5;
                for (std::int64_t q = a; q < b; ++q)
                    s.sum[group_of(items[q])] += average;
                ties += tie_term(b - a);
            }
            below += b - a;
            a = b;
        }
    };
    blocks(0, split);
    const std::int64_t zeros = gr.counted - n;
    const double zero_rank = static_cast<double>(below) + static_cast<double>(zeros + 1) * 0.5;
    ties += tie_term(zeros);
    below += zeros;
    blocks(split, n);
    for (std::int32_t g = 0; g < gr.count; ++g) {
        const std::int64_t k = g * ngenes + j;
        out.rank_sum[k] = s.sum[g] + zero_rank * static_cast<double>(gr.cells[g] - s.stored[g]);
        out.tie_sum[k] = ties;
    }
}

// Ranks the cells of group h and the reference together, for every group h in turn.
template <class It>
void rank_against_reference(const It* items, std::int64_t n, std::int64_t split, const Groups& gr,
                            const Tallies& s, std::int64_t j, std::int64_t ngenes,
                            const RankSumResult& out) {
    const std::int32_t reference = gr.reference;
    for (std::int32_t h = 0; h < gr.count; ++h) {
        const std::int64_t k = h * ngenes + j;
        if (h == reference) {
            out.rank_sum[k] = 0.0;
            out.tie_sum[k] = 0.0;
            continue;
        }
        double below = 0.0;
        double ties = 0.0;
        double sum = 0.0;
        auto blocks = [&](std::int64_t a, const std::int64_t e) {
            while (a < e) {
                const std::int64_t first = a;
                std::int64_t in_h = 0;
                std::int64_t in_ref = 0;
                for (; a < e && same_value(items[a], items[first]); ++a) {
                    in_h += group_of(items[a]) == h;
                    in_ref += group_of(items[a]) == reference;
                }
                const std::int64_t t = in_h + in_ref;
                if (t == 0) continue;
                sum += (below + static_cast<double>(t + 1) * 0.5) * static_cast<double>(in_h);
                ties += tie_term(t);
                below += static_cast<double>(t);
            }
        };
        blocks(0, split);
        const std::int64_t zeros_h = gr.cells[h] - s.stored[h];
        const std::int64_t zeros = zeros_h + gr.cells[reference] - s.stored[reference];
        const double zero_rank = below + static_cast<double>(zeros + 1) * 0.5;
        sum += zero_rank * static_cast<double>(zeros_h);
        ties += tie_term(zeros);
        below += static_cast<double>(zeros);
        blocks(split, n);
        out.rank_sum[k] = sum;
        out.tie_sum[k] = ties;
    }
}

// Sorts gene j's n gathered items (their values non-zero) and ranks them; a gene with a NaN
// gets NaN rank sums, since no order exists with a NaN in it. has_nan must be exact for double
// values; float keys are sorted as integers, NaN or not, and a NaN is found among them after.
template <class It>
void rank_gene(It* items, std::int64_t n, bool has_nan, It* tmp, const Groups& gr, const Tallies& s,
               std::int64_t j, std::int64_t ngenes, const RankSumResult& out) {
    // Each group's stored count and, when asked, its sum of values, added in the order the
    // items were gathered (the cells' storage order) while the sort's first sweep reads them.
    std::fill(s.stored, s.stored + gr.count, std::int64_t{0});
    const bool sums = out.group_sum != nullptr;
    if (sums) std::fill(s.values, s.values + gr.count, 0.0);
    const auto tally = [&](const It& e) {
        const std::int32_t g = group_of(e);
        ++s.stored[g];
        if (sums) s.values[g] += value_of(e);
    };
    const It* sorted = items;
    if (has_nan) {
        for (std::int64_t q = 0; q < n; ++q)
            tally(items[q]);
    } else {
        sorted = sort_items(items, n, tmp, tally);
    }
    if (sums) {
        for (std::int32_t g = 0; g < gr.count; ++g)
            out.group_sum[g * ngenes + j] = s.values[g];
    }
    if (has_nan || nan_at_ends(sorted, n)) {
        constexpr double nan = std::numeric_limits<double>::quiet_NaN();
        for (std::int32_t g = 0; g < gr.count; ++g) {
            out.rank_sum[g * ngenes + j] = nan;
            out.tie_sum[g * ngenes + j] = nan;
        }
        return;
    }
    const std::int64_t split =
        std::partition_point(sorted, sorted + n, [](const It& e) { return negative(e); }) - sorted;
    if (gr.reference < 0)
        rank_against_rest(sorted, n, split, gr, s, j, ngenes, out);
    else
        rank_against_reference(sorted, n, split, gr, s, j, ngenes, out);
}

// Cells per group and the number of cells with a group.
std::vector<std::int64_t> count_groups(const std::int32_t* group_of_cell, std::int64_t ncells,
                                       std::int32_t ngroups, std::int64_t& counted) {
    std::vector<std::int64_t> cells(static_cast<std::size_t>(ngroups), 0);
    counted = 0;
    for (std::int64_t r = 0; r < ncells; ++r) {
        const std::int32_t g = group_of_cell[r];
        if (static_cast<std::uint32_t>(g) >= static_cast<std::uint32_t>(ngroups)) continue;
        ++cells[static_cast<std::size_t>(g)];
        ++counted;
    }
    return cells;
}

// Room for the tallies of one worker: ngroups, rounded up and padded by a cache line.
std::size_t tally_stride(std::int32_t ngroups) {
    return (static_cast<std::size_t>(ngroups) + 7) / 8 * 8 + 8;
}

// Ranks CSC genes [begin, end). Returns -1, or the first position whose cell index is outside
// [0, ncells), where the block stops.
template <class T, class I>
std::int64_t rank_columns(const T* data, const I* indices, const std::int64_t* indptr,
                          std::int64_t ncells, std::int64_t ngenes,
                          const std::int32_t* group_of_cell, const Groups& gr, std::int64_t begin,
                          std::int64_t end, Item<T>* items, Item<T>* tmp, const Tallies& s,
                          const RankSumResult& out) {
    const auto cell_bound = static_cast<std::uint64_t>(ncells);
    const auto group_bound = static_cast<std::uint32_t>(gr.count);
    for (std::int64_t j = begin; j < end; ++j) {
        std::int64_t n = 0;
        bool has_nan = false;
        for (std::int64_t p = indptr[j]; p < indptr[j + 1]; ++p) {
            const std::int64_t r = indices[p];
            if (static_cast<std::uint64_t>(r) >= cell_bound) return p;
            const std::int32_t g = group_of_cell[r];
            if (static_cast<std::uint32_t>(g) >= group_bound) continue;
            const T v = data[p];
            if (v == T(0)) continue;  // joins the unstored zeros
            has_nan |= v != v;
            items[n++] = item_of(v, g);
        }
        rank_gene(items, n, has_nan, tmp, gr, s, j, ngenes, out);
    }
    return -1;
}

// Stored entries per gene over the counted rows of a CSR matrix, checking the canonical form
// on the way. Parallel over row blocks, each thread counting into its own row of `counts`
// (team x ngenes), then summed in thread order (integers: any order gives the same numbers).
// Returns -1, or the first position of a counted row whose gene index is outside [0, ngenes)
// or not above the one before it.
template <class I>
std::int64_t count_genes(const I* indices, const std::int64_t* indptr, std::int64_t nrows,
                         std::int64_t ngenes, const std::int32_t* group_of_cell,
                         std::int32_t ngroups, int n_threads, int team,
                         std::vector<std::int64_t>& per_gene) {
    const auto genes = static_cast<std::size_t>(ngenes);
    std::vector<std::int64_t> counts(genes * static_cast<std::size_t>(team), 0);
    std::vector<std::int64_t> bad(static_cast<std::size_t>(team), -1);
    const auto group_bound = static_cast<std::uint32_t>(ngroups);
    const auto gene_bound = static_cast<std::uint64_t>(ngenes);
    for_blocks(nrows, n_threads, [&](int t, std::int64_t begin, std::int64_t end) {
        std::int64_t* c = counts.data() + genes * static_cast<std::size_t>(t);
        for (std::int64_t r = begin; r < end; ++r) {
            if (static_cast<std::uint32_t>(group_of_cell[r]) >= group_bound) continue;
            std::int64_t previous = -1;
            for (std::int64_t p = indptr[r]; p < indptr[r + 1]; ++p) {
                const std::int64_t j = indices[p];
                if (static_cast<std::uint64_t>(j) >= gene_bound || j <= previous) {
                    bad[static_cast<std::size_t>(t)] = p;
                    return;
                }
                ++c[j];
                previous = j;
            }
        }
    });
    // Row blocks ascend with the thread number: the first failing block holds the first fault.
    for (const std::int64_t p : bad) {
        if (p >= 0) return p;
    }
    per_gene.assign(genes, 0);
    for (std::size_t t = 0; t < static_cast<std::size_t>(team); ++t) {
        for (std::size_t j = 0; j < genes; ++j)
            per_gene[j] += counts[genes * t + j];
    }
    return -1;
}

// A lane of genes [begin, end) of a CSR matrix, ranked a block of genes at a time: each step
// gathers the block's values from every counted row (the segment after the row's cursor) into
// gene-major items, then sorts and ranks each gene of the block. Scratch is the lane's own, so
// any thread may advance it.
template <class T>
struct Lane {
    std::int64_t next;                 // first gene of the next block
    std::int64_t end;                  // end of the lane's genes
    std::vector<std::int64_t> cursor;  // per row: first position not yet gathered
    std::vector<Item<T>> items;        // the block's items, gene after gene
    std::vector<Item<T>> tmp;          // radix sort room for the longest gene
    std::vector<std::int64_t> at;      // per gene of the block: where its next item goes
    std::vector<char> has_nan;         // per gene of the block
    std::vector<double> sum;           // tallies
    std::vector<std::int64_t> stored;
    std::vector<double> values;
};

// Items gathered per step (32 MiB of float keys). Each step walks every row once, so smaller
// blocks walk the rows more often, larger ones outgrow the caches: on 100k cells 2^22 took a
// third less time than 2^20 and a tenth less than 2^24.
constexpr std::int64_t kBlockItems = std::int64_t{1} << 22;
// Rows ahead whose segments are prefetched while one is gathered.
constexpr std::int64_t kAhead = 16;

}  // namespace

template <class T, class I>
std::int64_t wilcoxon_rank_sums(const T* data, const I* indices, const std::int64_t* indptr,
                                std::int64_t ncells, std::int64_t ngenes,
                                const std::int32_t* group_of_cell, const RankSumOptions& options,
                                const RankSumResult& out) {
    const int team = apply_thread_count(options.n_threads);
    if (ngenes == 0 || options.ngroups <= 0) return -1;
    Groups gr{};
    const std::vector<std::int64_t> cells =
        count_groups(group_of_cell, ncells, options.ngroups, gr.counted);
    gr.cells = cells.data();
    gr.count = options.ngroups;
    gr.reference = options.reference;
    std::int64_t longest = 0;
    for (std::int64_t j = 0; j < ngenes; ++j)
        longest = std::max(longest, indptr[j + 1] - indptr[j]);
    // Per-thread scratch, allocated once before the region.
    const auto room = static_cast<std::size_t>(longest);
    const std::size_t stride = tally_stride(options.ngroups);
    const auto threads = static_cast<std::size_t>(team);
    std::vector<Item<T>> items(room * threads);
    std::vector<Item<T>> tmp(std::is_same_v<T, float> ? room * threads : 0);
    std::vector<double> sums(stride * threads);
    std::vector<std::int64_t> stored(stride * threads);
    std::vector<double> values(stride * threads);
    std::vector<std::int64_t> bad(threads, -1);
    for_blocks(ngenes, options.n_threads, [&](int t, std::int64_t begin, std::int64_t end) {
        const auto u = static_cast<std::size_t>(t);
        const Tallies s{sums.data() + stride * u, stored.data() + stride * u,
                        values.data() + stride * u};
        bad[u] = rank_columns(data, indices, indptr, ncells, ngenes, group_of_cell, gr, begin, end,
                              items.data() + room * u, tmp.data() + (tmp.empty() ? 0 : room * u), s,
                              out);
    });
    // Blocks ascend with the thread number: the first failing block holds the first position.
    for (const std::int64_t p : bad) {
        if (p >= 0) return p;
    }
    return -1;
}

template <class T, class I>
std::int64_t wilcoxon_rank_sums_csr(const T* data, const I* indices, const std::int64_t* indptr,
                                    std::int64_t ncells, std::int64_t ngenes,
                                    const std::int32_t* group_of_cell,
                                    const RankSumOptions& options, const RankSumResult& out) {
    const int team = apply_thread_count(options.n_threads);
    if (ngenes == 0 || options.ngroups <= 0) return -1;
    Groups gr{};
    const std::vector<std::int64_t> cells =
        count_groups(group_of_cell, ncells, options.ngroups, gr.counted);
    gr.cells = cells.data();
    gr.count = options.ngroups;
    gr.reference = options.reference;
    std::vector<std::int64_t> per_gene;
    const std::int64_t fault = count_genes(indices, indptr, ncells, ngenes, group_of_cell,
                                           options.ngroups, options.n_threads, team, per_gene);
    if (fault >= 0) return fault;

    // Lanes: one per thread, cut where the running count of items reaches an equal share.
    std::int64_t total = 0;
    std::int64_t longest = 0;
    for (const std::int64_t c : per_gene) {
        total += c;
        longest = std::max(longest, c);
    }
    const std::int64_t nlanes = std::max<std::int64_t>(1, std::min<std::int64_t>(team, ngenes));
    std::vector<std::int64_t> cuts{0};
    {
        std::int64_t mass = 0;
        std::int64_t k = 1;
        for (std::int64_t j = 0; j < ngenes && k < nlanes; ++j) {
            mass += per_gene[static_cast<std::size_t>(j)];
            if (mass * nlanes >= k * total && j + 1 < ngenes) {
                if (j + 1 > cuts.back()) cuts.push_back(j + 1);
                while (k < nlanes && mass * nlanes >= k * total)
                    ++k;
            }
        }
        cuts.push_back(ngenes);
    }
    const auto lanes_n = static_cast<std::int64_t>(cuts.size()) - 1;
    const std::int64_t block_room = std::max(std::min(kBlockItems, total), longest);
    const std::size_t stride = tally_stride(options.ngroups);
    const auto group_bound = static_cast<std::uint32_t>(options.ngroups);
    std::vector<Lane<T>> lanes(static_cast<std::size_t>(lanes_n));
    for (std::int64_t k = 0; k < lanes_n; ++k) {
        Lane<T>& lane = lanes[static_cast<std::size_t>(k)];
        lane.next = cuts[static_cast<std::size_t>(k)];
        lane.end = cuts[static_cast<std::size_t>(k) + 1];
        lane.items.resize(static_cast<std::size_t>(block_room));
        lane.tmp.resize(std::is_same_v<T, float> ? static_cast<std::size_t>(longest) : 0);
        lane.at.resize(static_cast<std::size_t>(lane.end - lane.next) + 1);
        lane.has_nan.resize(static_cast<std::size_t>(lane.end - lane.next));
        lane.sum.resize(stride);
        lane.stored.resize(stride);
        lane.values.resize(stride);
        lane.cursor.resize(static_cast<std::size_t>(ncells));
    }
    csr::share_lanes(lanes_n, options.n_threads, [&](std::int64_t k) {
        Lane<T>& lane = lanes[static_cast<std::size_t>(k)];
        const std::int64_t b0 = lane.next;
        if (lane.next == cuts[static_cast<std::size_t>(k)]) {
            // The lane's first step: every counted row's first entry at or after b0 (the rows
            // ascend, as count_genes checked).
            for (std::int64_t r = 0; r < ncells; ++r) {
                if (static_cast<std::uint32_t>(group_of_cell[r]) >= group_bound) continue;
                lane.cursor[static_cast<std::size_t>(r)] =
                    std::lower_bound(indices + indptr[r], indices + indptr[r + 1], b0) - indices;
            }
        }
        // The block: genes from b0 while their items fit (at least one gene).
        std::int64_t b1 = b0;
        std::int64_t filled = 0;
        while (b1 < lane.end &&
               (b1 == b0 || filled + per_gene[static_cast<std::size_t>(b1)] <= block_room)) {
            lane.at[static_cast<std::size_t>(b1 - b0)] = filled;
            lane.has_nan[static_cast<std::size_t>(b1 - b0)] = 0;
            filled += per_gene[static_cast<std::size_t>(b1)];
            ++b1;
        }
        std::int64_t* at = lane.at.data() - b0;
        char* has_nan = lane.has_nan.data() - b0;
        Item<T>* items = lane.items.data();
        std::int64_t* cursor = lane.cursor.data();
        for (std::int64_t r = 0; r < ncells; ++r) {
            // The rows' segments lie a row length apart, beyond the hardware's prefetching.
            if (r + kAhead < ncells) {
                __builtin_prefetch(indices + cursor[r + kAhead]);
                __builtin_prefetch(data + cursor[r + kAhead]);
            }
            const std::int32_t g = group_of_cell[r];
            if (static_cast<std::uint32_t>(g) >= group_bound) continue;
            std::int64_t p = cursor[r];
            const std::int64_t e = indptr[r + 1];
            for (; p < e; ++p) {
                const std::int64_t j = indices[p];
                if (j >= b1) break;
                const T v = data[p];
                if (v == T(0)) continue;  // joins the unstored zeros
                // float keys show a NaN once sorted; a double NaN must not reach the sort
                if constexpr (!std::is_same_v<T, float>) has_nan[j] |= static_cast<char>(v != v);
                items[at[j]++] = item_of(v, g);
            }
            cursor[r] = p;
        }
        const Tallies s{lane.sum.data(), lane.stored.data(), lane.values.data()};
        std::int64_t start = 0;
        for (std::int64_t j = b0; j < b1; ++j) {
            rank_gene(items + start, at[j] - start, has_nan[j] != 0, lane.tmp.data(), gr, s, j,
                      ngenes, out);
            start += per_gene[static_cast<std::size_t>(j)];
        }
        lane.next = b1;
        return b1 < lane.end;
    });
    return -1;
}

CORVANE_FOR_VALUE_INDEX_TYPES(CORVANE_DEFINE, CORVANE_WILCOXON_RANK_SUMS)
CORVANE_FOR_VALUE_INDEX_TYPES(CORVANE_DEFINE, CORVANE_WILCOXON_RANK_SUMS_CSR)

}  // namespace corvane
