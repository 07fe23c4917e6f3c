#include "viewer/display_positions.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace corvane {
namespace {

// Radix digits of up to 13 bits: the 8192 counters of a pass stay in the L2 cache, and two
// passes cover the usual 25 sort bits (30 codes and a 1024 x 1024 lattice).
constexpr int kMaxDigitBits = 13;

int bit_width(std::uint64_t v) {
    int bits = 0;
    for (; v != 0; v >>= 1)
        ++bits;
    return bits;
}

// v << s, 0 when s reaches the word size (a plain shift would be undefined there).
std::uint64_t shift_left(std::uint64_t v, int s) {
    return s < 64 ? v << s : 0;
}

// Digit layout of an LSD radix sort over bits [lo, lo + nbits) of a 64-bit word.
struct Digits {
    int passes = 0;
    int width = 0;
    std::size_t buckets = 1;
    std::uint64_t mask = 0;

    Digits(int lo, int nbits) : lo_(lo) {
        if (nbits <= 0) return;
        passes = (nbits + kMaxDigitBits - 1) / kMaxDigitBits;
        width = (nbits + passes - 1) / passes;
        buckets = std::size_t{1} << width;
        mask = buckets - 1;
    }
    int shift(int pass) const { return lo_ + pass * width; }
    std::size_t digit(std::uint64_t w, int pass) const { return (w >> shift(pass)) & mask; }

  private:
    int lo_ = 0;
};

// Turns a histogram into the first output slot of every bucket.
void exclusive_sum(std::size_t* count, std::size_t buckets) {
    std::size_t sum = 0;
    for (std::size_t b = 0; b < buckets; ++b) {
        const std::size_t c = count[b];
        count[b] = sum;
        sum += c;
    }
}

struct Tagged {
    std::uint64_t word;
    std::uint64_t index;
};

// Stable LSD radix sort of (word, index) pairs by the low nbits of the word, whose higher bits
// are 0; the sorted pairs end in `a`.
void sort_tagged(std::vector<Tagged>& a, std::vector<Tagged>& tmp, int nbits) {
    const std::size_t n = a.size();
    const Digits dg(0, nbits);
    if (dg.passes == 0 || n < 2) return;
    std::vector<std::size_t> count(static_cast<std::size_t>(dg.passes) * dg.buckets, 0);
    for (const Tagged& t : a) {
        for (int p = 0; p < dg.passes; ++p)
            ++count[p * dg.buckets + dg.digit(t.word, p)];
    }
    for (int p = 0; p < dg.passes; ++p) {
        std::size_t* offset = count.data() + p * dg.buckets;
        if (offset[dg.digit(a[0].word, p)] == n) continue;  // one digit for all: order kept
        exclusive_sum(offset, dg.buckets);
        for (const Tagged& t : a)
            tmp[offset[dg.digit(t.word, p)]++] = t;
        a.swap(tmp);
    }
}

}  // namespace

PageBuffer<std::int64_t> display_positions(const std::int32_t* codes, std::int64_t* keys,
                                           std::int64_t ncells, std::uint64_t* scratch) {
    PageBuffer<std::int64_t> positions(static_cast<std::size_t>(std::max<std::int64_t>(ncells, 0)));
    if (ncells <= 0) return positions;
    const auto n = static_cast<std::size_t>(ncells);

    std::int32_t cmin = codes[0], cmax = codes[0];
    for (std::size_t i = 1; i < n; ++i) {
        cmin = std::min(cmin, codes[i]);
        cmax = std::max(cmax, codes[i]);
    }
    std::int64_t kmin = 0, kmax = 0;
    if (keys != nullptr) {
        kmin = kmax = keys[0];
        for (std::size_t i = 1; i < n; ++i) {
            kmin = std::min(kmin, keys[i]);
            kmax = std::max(kmax, keys[i]);
        }
    }
    // Offsets from the minimum, taken in unsigned arithmetic: they keep the signed order and
    // cannot overflow.
    const auto code_of = [&](std::size_t i) {
        return static_cast<std::uint64_t>(static_cast<std::uint32_t>(codes[i]) -
                                          static_cast<std::uint32_t>(cmin));
    };
    const int code_bits =
        bit_width(static_cast<std::uint32_t>(cmax) - static_cast<std::uint32_t>(cmin));
    const int key_bits =
        bit_width(static_cast<std::uint64_t>(kmax) - static_cast<std::uint64_t>(kmin));
    const int index_bits = bit_width(n - 1);

    if (code_bits + key_bits + index_bits > 64) {
        // Wide codes, keys and indices together: sort (key, index) pairs by key, then stably
        // by code, which leaves key order and then index order inside every code.
        std::vector<Tagged> a(n), tmp(n);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t k = keys == nullptr ? 0
                                                    : static_cast<std::uint64_t>(keys[i]) -
                                                          static_cast<std::uint64_t>(kmin);
            a[i] = {k, i};
        }
        sort_tagged(a, tmp, key_bits);
        for (Tagged& t : a)
            t.word = code_of(t.index);
        sort_tagged(a, tmp, code_bits);
        for (std::size_t p = 0; p < n; ++p)
            positions[a[p].index] = static_cast<std::int64_t>(p);
        return positions;
    }

    // One word per cell: code | key | index. The words start in index order and every pass is
    // stable, so only the code and key bits need sorting. The key buffer, when there is one,
    // becomes the word buffer (int64 and uint64 may alias).
    std::optional<PageBuffer<std::uint64_t>> own;
    std::uint64_t* a = reinterpret_cast<std::uint64_t*>(keys);
    if (a == nullptr) a = own.emplace(n).data();
    const Digits dg(index_bits, code_bits + key_bits);
    std::vector<std::size_t> count(static_cast<std::size_t>(dg.passes) * dg.buckets, 0);
    const int key_shift = index_bits, code_shift = key_bits + index_bits;
    const std::uint64_t key_base = static_cast<std::uint64_t>(kmin);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t key = keys == nullptr ? 0 : a[i] - key_base;
        const std::uint64_t w = shift_left(code_of(i), code_shift) | shift_left(key, key_shift) | i;
        a[i] = w;
        for (int p = 0; p < dg.passes; ++p)
            ++count[p * dg.buckets + dg.digit(w, p)];
    }
    // Passes whose digit is the same for every word leave the order as it is.
    std::vector<int> active;
    for (int p = 0; p < dg.passes; ++p) {
        if (count[p * dg.buckets + dg.digit(a[0], p)] != n) active.push_back(p);
    }
    const std::uint64_t index_mask = shift_left(1, index_bits) - 1;
    if (active.empty()) {
        for (std::size_t i = 0; i < n; ++i)
            positions[i] = static_cast<std::int64_t>(i);
        return positions;
    }

    // All passes but the last move words between `a` and a scratch buffer; the last one writes
    // every word's rank straight into positions. After an even number of moves the words are
    // back in `a`, so positions itself can serve as the scratch.
    const std::size_t moves = active.size() - 1;
    std::optional<PageBuffer<std::uint64_t>> spare;
    if (moves % 2 == 0) {
        scratch = reinterpret_cast<std::uint64_t*>(positions.data());
    } else if (scratch == nullptr) {
        scratch = spare.emplace(n).data();
    }
    std::uint64_t* src = a;
    std::uint64_t* dst = scratch;
    for (std::size_t k = 0; k < moves; ++k) {
        const int p = active[k];
        std::size_t* offset = count.data() + p * dg.buckets;
        exclusive_sum(offset, dg.buckets);
        const int shift = dg.shift(p);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t w = src[i];
            dst[offset[(w >> shift) & dg.mask]++] = w;
        }
        std::swap(src, dst);
    }
    const int p = active.back();
    std::size_t* offset = count.data() + p * dg.buckets;
    exclusive_sum(offset, dg.buckets);
    const int shift = dg.shift(p);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t w = src[i];
        positions[w & index_mask] = static_cast<std::int64_t>(offset[(w >> shift) & dg.mask]++);
    }
    return positions;
}

}  // namespace corvane
