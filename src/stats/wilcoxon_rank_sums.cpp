#include "stats/wilcoxon_rank_sums.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "common/parallel.hpp"

namespace corvane {
namespace {

// A stored non-zero value of the gene being ranked and the group of its cell.
template <class T>
struct Entry {
    T value;
    std::int32_t group;
};

// What one thread needs for one gene: its entries (sorted in place) and per-group tallies.
template <class T>
struct Scratch {
    Entry<T>* entries;     // room for the longest gene
    double* sum;           // ngroups running rank sums
    std::int64_t* stored;  // ngroups non-zero entries per group
    std::uint64_t* keys;   // float values: gathered as 2 x room sort keys, sorted by radix
};

// Below this many entries a comparison sort is as fast as the radix passes.
constexpr std::int64_t kRadixFrom = 256;
constexpr int kDigitBits = 11;
constexpr std::uint64_t kDigitMask = (std::uint64_t{1} << kDigitBits) - 1;

// The sort key of a float value and its group: the value's bits made to order as unsigned
// integers (negatives reversed below the positives) above the group.
inline std::uint64_t sort_key(float v, std::int32_t g) {
    std::uint32_t u;
    std::memcpy(&u, &v, sizeof u);
    u = (u & 0x80000000u) != 0 ? ~u : (u | 0x80000000u);
    return (static_cast<std::uint64_t>(u) << 32) | static_cast<std::uint32_t>(g);
}

inline Entry<float> entry_of(std::uint64_t key) {
    auto u = static_cast<std::uint32_t>(key >> 32);
    u = (u & 0x80000000u) != 0 ? (u & 0x7FFFFFFFu) : ~u;
    Entry<float> e;
    std::memcpy(&e.value, &u, sizeof u);
    e.group = static_cast<std::int32_t>(static_cast<std::uint32_t>(key));
    return e;
}

// Float genes are gathered as sort keys (keys[0 .. n)) and sorted into `e` by value, ties in
// any order (they share their rank): a least-significant-digit radix sort, 11 bits of the
// value per pass, the three digit counts taken in one sweep, passes skipped where every key has
// the same digit, the last pass writing the entries themselves; O(n) where a comparison sort
// takes O(n log n). keys has room for 2n; no NaN and no zero among the values (callers check).
inline void sort_entries(Entry<float>* e, std::int64_t n, std::uint64_t* keys) {
    if (n < kRadixFrom) {
        std::sort(keys, keys + n);  // by value, then group
        for (std::int64_t q = 0; q < n; ++q)
            e[q] = entry_of(keys[q]);
        return;
    }
    constexpr int kPasses = 3;
    constexpr int kShift[kPasses] = {32, 32 + kDigitBits, 32 + 2 * kDigitBits};
    std::int64_t count[kPasses][kDigitMask + 1] = {};
    for (std::int64_t q = 0; q < n; ++q) {
        const std::uint64_t k = keys[q];
        for (int p = 0; p < kPasses; ++p)
            ++count[p][(k >> kShift[p]) & kDigitMask];
    }
    bool moves[kPasses];
    int last = -1;
    for (int p = 0; p < kPasses; ++p) {
        moves[p] = count[p][(keys[0] >> kShift[p]) & kDigitMask] != n;
        if (moves[p]) last = p;
    }
    std::uint64_t* a = keys;
    std::uint64_t* b = keys + n;
    for (int p = 0; p <= last; ++p) {
        if (!moves[p]) continue;
        std::int64_t at = 0;
        for (std::uint64_t d = 0; d <= kDigitMask; ++d) {
            const std::int64_t c = count[p][d];
            count[p][d] = at;
            at += c;
        }
        const int shift = kShift[p];
        if (p == last) {
            for (std::int64_t q = 0; q < n; ++q)
                e[count[p][(a[q] >> shift) & kDigitMask]++] = entry_of(a[q]);
            return;
        }
        for (std::int64_t q = 0; q < n; ++q)
            b[count[p][(a[q] >> shift) & kDigitMask]++] = a[q];
        std::swap(a, b);
    }
    for (std::int64_t q = 0; q < n; ++q)
        e[q] = entry_of(a[q]);  // one value throughout
}

inline void sort_entries(Entry<double>* e, std::int64_t n, std::uint64_t*) {
    std::sort(e, e + n,
              [](const Entry<double>& a, const Entry<double>& b) { return a.value < b.value; });
}

// t^3 - t, the tie term of a block of t equal values, as scanpy and scipy compute it in double.
inline double tie_term(std::int64_t t) {
    const auto x = static_cast<double>(t);
    return x * x * x - x;
}

// Ranks every counted cell of the gene once ("each group against the rest"): the sorted
// negatives, then the zeros as one block, then the sorted positives.
template <class T>
void rank_against_rest(const Scratch<T>& s, std::int64_t n, std::int64_t split,
                       std::int64_t counted, const std::int64_t* group_cells, std::int32_t ngroups,
                       std::int64_t j, std::int64_t ngenes, const RankSumResult& out) {
    std::fill(s.sum, s.sum + ngroups, 0.0);
    std::fill(s.stored, s.stored + ngroups, std::int64_t{0});
    double below = 0.0;  // values ranked so far (an integer, exact in double)
    double ties = 0.0;
    auto blocks = [&](std::int64_t a, const std::int64_t e) {
        while (a < e) {
            std::int64_t b = a + 1;
            while (b < e && s.entries[b].value == s.entries[a].value)
                ++b;
            const double average = below + static_cast<double>(b - a + 1) * 0.5;
            for (std::int64_t q = a; q < b; ++q) {
                s.sum[s.entries[q].group] += average;
                ++s.stored[s.entries[q].group];
            }
            ties += tie_term(b - a);
            below += static_cast<double>(b - a);
            a = b;
        }
    };
    blocks(0, split);
    const std::int64_t zeros = counted - n;
    const double zero_rank = below + static_cast<double>(zeros + 1) * 0.5;
    ties += tie_term(zeros);
    below += static_cast<double>(zeros);
    blocks(split, n);
    for (std::int32_t g = 0; g < ngroups; ++g) {
        const std::int64_t k = g * ngenes + j;
        out.rank_sum[k] = s.sum[g] + zero_rank * static_cast<double>(group_cells[g] - s.stored[g]);
        out.tie_sum[k] = ties;
    }
}

// Ranks the cells of group h and the reference together, for every group h in turn.
template <class T>
void rank_against_reference(const Scratch<T>& s, std::int64_t n, std::int64_t split,
                            const std::int64_t* group_cells, std::int32_t ngroups,
                            std::int32_t reference, std::int64_t j, std::int64_t ngenes,
                            const RankSumResult& out) {
    std::fill(s.stored, s.stored + ngroups, std::int64_t{0});
    for (std::int64_t q = 0; q < n; ++q)
        ++s.stored[s.entries[q].group];
    for (std::int32_t h = 0; h < ngroups; ++h) {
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
                const T value = s.entries[a].value;
                std::int64_t in_h = 0;
                std::int64_t in_ref = 0;
                for (; a < e && s.entries[a].value == value; ++a) {
                    in_h += s.entries[a].group == h;
                    in_ref += s.entries[a].group == reference;
                }
                const std::int64_t t = in_h + in_ref;
                if (t == 0) continue;
                sum += (below + static_cast<double>(t + 1) * 0.5) * static_cast<double>(in_h);
                ties += tie_term(t);
                below += static_cast<double>(t);
            }
        };
        blocks(0, split);
        const std::int64_t zeros_h = group_cells[h] - s.stored[h];
        const std::int64_t zeros = zeros_h + group_cells[reference] - s.stored[reference];
        const double zero_rank = below + static_cast<double>(zeros + 1) * 0.5;
        sum += zero_rank * static_cast<double>(zeros_h);
        ties += tie_term(zeros);
        below += static_cast<double>(zeros);
        blocks(split, n);
        out.rank_sum[k] = sum;
        out.tie_sum[k] = ties;
    }
}

// Ranks genes [begin, end). Returns -1, or the first position whose cell index is outside
// [0, ncells), where the block stops.
template <class T, class I>
std::int64_t rank_block(const T* data, const I* indices, const std::int64_t* indptr,
                        std::int64_t ncells, std::int64_t ngenes, const std::int32_t* group_of_cell,
                        std::int32_t ngroups, std::int32_t reference,
                        const std::int64_t* group_cells, std::int64_t counted, std::int64_t begin,
                        std::int64_t end, const Scratch<T>& s, const RankSumResult& out) {
    const auto cell_bound = static_cast<std::uint64_t>(ncells);
    const auto group_bound = static_cast<std::uint32_t>(ngroups);
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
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
            if constexpr (std::is_same_v<T, float>)
                s.keys[n++] = sort_key(v, g);
            else
                s.entries[n++] = Entry<T>{v, g};
        }
        if (has_nan) {
            // No order exists with a NaN in it: the gene's sums are NaN, not a wrong number.
            for (std::int32_t g = 0; g < ngroups; ++g) {
                out.rank_sum[g * ngenes + j] = nan;
                out.tie_sum[g * ngenes + j] = nan;
            }
            continue;
        }
        sort_entries(s.entries, n, s.keys);
        const std::int64_t split =
            std::partition_point(s.entries, s.entries + n,
                                 [](const Entry<T>& e) { return e.value < T(0); }) -
            s.entries;
        if (reference < 0)
            rank_against_rest(s, n, split, counted, group_cells, ngroups, j, ngenes, out);
        else
            rank_against_reference(s, n, split, group_cells, ngroups, reference, j, ngenes, out);
    }
    return -1;
}

}  // namespace

template <class T, class I>
std::int64_t wilcoxon_rank_sums(const T* data, const I* indices, const std::int64_t* indptr,
                                std::int64_t ncells, std::int64_t ngenes,
                                const std::int32_t* group_of_cell, std::int32_t ngroups,
                                std::int32_t reference, int n_threads, const RankSumResult& out) {
    const int team = apply_thread_count(n_threads);
    if (ngenes == 0 || ngroups <= 0) return -1;
    const auto groups = static_cast<std::size_t>(ngroups);
    std::vector<std::int64_t> group_cells(groups, 0);
    std::int64_t counted = 0;
    for (std::int64_t r = 0; r < ncells; ++r) {
        const std::int32_t g = group_of_cell[r];
        if (static_cast<std::uint32_t>(g) >= static_cast<std::uint32_t>(ngroups)) continue;
        ++group_cells[static_cast<std::size_t>(g)];
        ++counted;
    }
    std::int64_t longest = 0;
    for (std::int64_t j = 0; j < ngenes; ++j)
        longest = std::max(longest, indptr[j + 1] - indptr[j]);
    // Per-thread scratch, allocated once before the region; tallies padded to keep threads
    // off each other's cache lines.
    const auto room = static_cast<std::size_t>(longest);
    const std::size_t stride = (groups + 7) / 8 * 8 + 8;
    const auto threads = static_cast<std::size_t>(team);
    std::vector<Entry<T>> entries(room * threads);
    std::vector<double> sums(stride * threads);
    std::vector<std::int64_t> stored(stride * threads);
    const std::size_t key_room = std::is_same_v<T, float> ? 2 * room : 0;
    std::vector<std::uint64_t> keys(key_room * threads);
    std::vector<std::int64_t> bad(threads, -1);
    for_column_blocks(ngenes, n_threads, [&](int t, std::int64_t begin, std::int64_t end) {
        const auto u = static_cast<std::size_t>(t);
        const Scratch<T> s{entries.data() + room * u, sums.data() + stride * u,
                           stored.data() + stride * u, keys.data() + key_room * u};
        bad[u] = rank_block(data, indices, indptr, ncells, ngenes, group_of_cell, ngroups,
                            reference, group_cells.data(), counted, begin, end, s, out);
    });
    // Blocks ascend with the thread number: the first failing block holds the first position.
    for (const std::int64_t p : bad) {
        if (p >= 0) return p;
    }
    return -1;
}

CORVANE_FOR_VALUE_INDEX_TYPES(CORVANE_DEFINE, CORVANE_WILCOXON_RANK_SUMS)

}  // namespace corvane
