// Walking a CSR (cells x genes) matrix by gene range, shared by the cell-major kernels.
//
// The cell-major kernels cut the genes into contiguous ranges (lanes, csr_lanes.hpp) and read,
// for each range, only the segment of every row's stored entries whose gene falls in it. Within
// a row the gene indices ascend, so the segment is found by a search (started where the rows
// before put it) and the range meets each gene's values in ascending row order: the storage
// order of the gene's column in the canonical CSC form. Summing them in that order gives the
// column kernels' exact bits, for any number of threads.
//
// The gene indices come from the caller and are validated as they are used: every segment must
// ascend strictly and stay inside its range. The segments of one row tile it (the first starts
// at the row's start, the last ends at its end, and consecutive ones meet at the same searched
// position), so when every range's segments pass, every row ascends strictly within
// [0, ngenes): exactly the canonical form. Nothing outside a row is ever read.
#pragma once

#include <algorithm>
#include <cstdint>

#include "common/for_values.hpp"

namespace corvane::csr {

// First position p in [lo, hi) with indices[p] >= gene, or hi. For input that does not ascend
// it still returns a position in [lo, hi); the segment checks then report the fault.
template <class I>
std::int64_t first_at_least(const I* indices, std::int64_t lo, std::int64_t hi, std::int64_t gene) {
    while (lo < hi) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        if (static_cast<std::int64_t>(indices[mid]) < gene) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// First position p in [lo, hi) with indices[p] >= gene, or hi, searched outward from `guess`
// (in [lo, hi]): steps of 1, 2, 4, ... bracket the answer, then bisection. A good guess keeps
// every probe within a few cache lines of it, which the caller has prefetched; a bisection of
// the whole row would probe lines far from the answer that no one else reads. Input that does
// not ascend still gets a position in [lo, hi].
template <class I>
std::int64_t first_at_least_near(const I* indices, std::int64_t lo, std::int64_t hi,
                                 std::int64_t guess, std::int64_t gene) {
    std::int64_t a = lo;
    std::int64_t b = hi;
    if (guess < hi && static_cast<std::int64_t>(indices[guess]) < gene) {
        a = guess + 1;
        for (std::int64_t step = 1;; step *= 2) {
            const std::int64_t probe = guess + step;
            if (probe >= hi) break;
            if (static_cast<std::int64_t>(indices[probe]) >= gene) {
                b = probe;
                break;
            }
            a = probe + 1;
        }
    } else {
        b = guess;
        for (std::int64_t step = 1;; step *= 2) {
            const std::int64_t probe = guess - step;
            if (probe < lo) break;
            if (static_cast<std::int64_t>(indices[probe]) < gene) {
                a = probe + 1;
                break;
            }
            b = probe;
        }
    }
    return first_at_least(indices, a, b, gene);
}

// A thread's range of genes [begin, end) out of [0, ngenes).
struct GeneRange {
    std::int64_t begin;
    std::int64_t end;
    std::int64_t ngenes;
};

// Where in a row a thread's segment starts and ends, as fractions of the row's length: the
// thread's share of the genes at first, then a running average of what the rows showed (real
// genes differ widely in how often they are stored, so the share of the genes is a poor guess).
class SegmentGuess {
  public:
    explicit SegmentGuess(const GeneRange& genes) {
        if (genes.ngenes > 0) {
            lo_ = static_cast<double>(genes.begin) / static_cast<double>(genes.ngenes);
            hi_ = static_cast<double>(genes.end) / static_cast<double>(genes.ngenes);
        }
    }
    std::int64_t begin(std::int64_t lo, std::int64_t hi) const { return at(lo, hi, lo_); }
    std::int64_t end(std::int64_t lo, std::int64_t hi) const { return at(lo, hi, hi_); }
    void learn(std::int64_t lo, std::int64_t hi, std::int64_t a, std::int64_t b) {
        const auto len = static_cast<double>(hi - lo);
        lo_ += kRate * (static_cast<double>(a - lo) / len - lo_);
        hi_ += kRate * (static_cast<double>(b - lo) / len - hi_);
    }

  private:
    static constexpr double kRate = 1.0 / 16;
    static std::int64_t at(std::int64_t lo, std::int64_t hi, double fraction) {
        const auto p = lo + static_cast<std::int64_t>(static_cast<double>(hi - lo) * fraction);
        return std::min(std::max(p, lo), hi);
    }
    double lo_ = 0.0;
    double hi_ = 1.0;
};

// True when indices[a..b) ascend strictly. One pass without early exit, so that the compiler
// vectorises it: the check then costs far less than the accumulation that follows it.
template <class I>
bool ascends_strictly(const I* __restrict indices, std::int64_t a, std::int64_t b) {
    int descents = 0;
    for (std::int64_t p = a + 1; p < b; ++p)
        descents |= indices[p] <= indices[p - 1];
    return descents == 0;
}

// Asks the cache for the lines of elements [a, b) of an array ahead of their use. With several
// threads a row's segment is a short run with the other threads' segments in between, which
// the hardware's stream detection picks up late. Low temporal locality (the outer cache
// levels): a whole segment at once would otherwise crowd the first level's miss buffers.
template <class T>
void prefetch_range(const T* base, std::int64_t a, std::int64_t b) {
    constexpr std::int64_t kStep = 64 / static_cast<std::int64_t>(sizeof(T));
    for (std::int64_t p = a; p < b; p += kStep)
        __builtin_prefetch(base + p, 0, 1);
}

// Calls visit(p_begin, p_end, row) for the segment of row_at(i), for i in [0, count), that
// belongs to `genes`. Returns -1, or the first position at which the thread found the input
// not in canonical form (a gene index outside [0, ngenes), or not above the one before it);
// it stops there, with the segments before it visited.
//
// While one row is visited, the part of the next row the thread will read is prefetched: its
// place is guessed from the rows before (no search into memory not yet cached) and kept
// within that row; the searches then start from the same guesses. `guess` carries over from
// one call to the next for consecutive blocks of rows.
template <class T, class I, class RowAt, class Visit>
std::int64_t for_segments(const T* data, const I* indices, const std::int64_t* indptr,
                          std::int64_t count, RowAt&& row_at, const GeneRange& genes,
                          SegmentGuess& guess, Visit&& visit) {
    const bool first = genes.begin == 0;
    const bool last = genes.end == genes.ngenes;
    constexpr std::int64_t kSlack = 16;  // values either side of the guess
    for (std::int64_t i = 0; i < count; ++i) {
        const std::int64_t r = row_at(i);
        // A thread that reads whole rows one after the other (one lane, consecutive rows) reads
        // one stream, which the hardware's prefetcher follows; prefetching it as well was
        // measured to cost a tenth of the pass.
        const std::int64_t next = i + 1 < count ? row_at(i + 1) : -1;
        if (next >= 0 && !(first && last && next == r + 1)) {
            const std::int64_t nlo = indptr[next];
            const std::int64_t nhi = indptr[next + 1];
            const std::int64_t pa = std::max(nlo, guess.begin(nlo, nhi) - kSlack);
            const std::int64_t pb = std::min(nhi, guess.end(nlo, nhi) + kSlack);
            prefetch_range(indices, pa, pb);
            prefetch_range(data, pa, pb);
        }
        const std::int64_t lo = indptr[r];
        const std::int64_t hi = indptr[r + 1];
        if (lo == hi) continue;
        const std::int64_t a =
            first ? lo : first_at_least_near(indices, lo, hi, guess.begin(lo, hi), genes.begin);
        const std::int64_t b =
            last ? hi : first_at_least_near(indices, lo, hi, guess.end(lo, hi), genes.end);
        if (a > b) return b;
        guess.learn(lo, hi, a, b);
        if (a == b) continue;
        // Strictly ascending within [begin, end): each index above the previous, the first at
        // least begin and the last below end. The fault's position is looked for only once one
        // is known to exist.
        if (!ascends_strictly(indices, a, b) || indices[a] < genes.begin ||
            indices[b - 1] >= genes.end) {
            std::int64_t prev = genes.begin - 1;
            for (std::int64_t p = a; p < b; ++p) {
                const std::int64_t j = indices[p];
                if (j <= prev || j >= genes.end) return p;
                prev = j;
            }
        }
        visit(a, b, r);
    }
    return -1;
}

// The first fault in storage order, for the error message once a kernel has reported one (the
// position a thread reports depends on how the genes were split). Returns -1, or the position
// p of the first index outside [0, ngenes) or not above the one before it in its row; rows for
// which keep(r) is false are skipped, as the kernels skip them.
template <class I, class Keep>
std::int64_t first_fault(const std::int64_t* indptr, const I* indices, std::int64_t nrows,
                         std::int64_t ngenes, Keep&& keep) {
    for (std::int64_t r = 0; r < nrows; ++r) {
        if (!keep(r)) continue;
        std::int64_t prev = -1;
        for (std::int64_t p = indptr[r]; p < indptr[r + 1]; ++p) {
            const std::int64_t j = indices[p];
            if (j <= prev || j >= ngenes) return p;
            prev = j;
        }
    }
    return -1;
}

}  // namespace corvane::csr
