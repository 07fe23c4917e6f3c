#include "viewer/display_positions.hpp"

#include <algorithm>

namespace corvane {
namespace {

// Radix digits of up to 11 bits keep the 2048 scatter targets of a pass within the caches.
constexpr int kMaxDigitBits = 11;

int bit_width(std::uint64_t v) {
    int bits = 0;
    for (; v != 0; v >>= 1) ++bits;
    return bits;
}

// v << s, 0 when s reaches the word size (a plain shift would be undefined there).
std::uint64_t shift_left(std::uint64_t v, int s) { return s < 64 ? v << s : 0; }

// Stable LSD radix sort of `a` by bits [lo, lo + nbits) of word(element); bits of the word
// above lo + nbits must be 0. `tmp` is scratch of the same size; the sorted data ends in `a`.
template <class T, class Word>
void radix_sort(std::vector<T>& a, std::vector<T>& tmp, int lo, int nbits, Word word) {
    const std::size_t n = a.size();
    if (nbits <= 0 || n < 2) return;
    const int passes = (nbits + kMaxDigitBits - 1) / kMaxDigitBits;
    const int width = (nbits + passes - 1) / passes;
    const std::size_t buckets = std::size_t{1} << width;
    const std::uint64_t mask = buckets - 1;

    // One read of the data fills the histograms of every pass.
    std::vector<std::size_t> count(static_cast<std::size_t>(passes) * buckets, 0);
    for (const T& e : a) {
        const std::uint64_t w = word(e);
        for (int p = 0; p < passes; ++p) ++count[p * buckets + ((w >> (lo + p * width)) & mask)];
    }
    for (int p = 0; p < passes; ++p) {
        std::size_t* offset = count.data() + p * buckets;
        const int shift = lo + p * width;
        // A digit shared by every element would leave the order as it is.
        if (offset[(word(a[0]) >> shift) & mask] == n) continue;
        std::size_t sum = 0;
        for (std::size_t b = 0; b < buckets; ++b) {
            const std::size_t c = offset[b];
            offset[b] = sum;
            sum += c;
        }
        const T* src = a.data();
        T* dst = tmp.data();
        for (std::size_t i = 0; i < n; ++i) dst[offset[(word(src[i]) >> shift) & mask]++] = src[i];
        a.swap(tmp);
    }
}

struct Tagged {
    std::uint64_t word;
    std::uint64_t index;
};

}  // namespace

std::vector<std::int64_t> display_positions(const std::int32_t* codes, const std::int64_t* keys,
                                            std::int64_t ncells) {
    std::vector<std::int64_t> positions(static_cast<std::size_t>(ncells));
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
    const auto key_of = [&](std::size_t i) {
        return keys == nullptr
                   ? std::uint64_t{0}
                   : static_cast<std::uint64_t>(keys[i]) - static_cast<std::uint64_t>(kmin);
    };
    const int code_bits = bit_width(static_cast<std::uint32_t>(cmax) -
                                    static_cast<std::uint32_t>(cmin));
    const int key_bits =
        bit_width(static_cast<std::uint64_t>(kmax) - static_cast<std::uint64_t>(kmin));
    const int index_bits = bit_width(n - 1);

    if (code_bits + key_bits + index_bits <= 64) {
        // One word per cell: code | key | index. The words start in index order and every pass
        // is stable, so only the code and key bits need sorting.
        std::vector<std::uint64_t> a(n), tmp(n);
        for (std::size_t i = 0; i < n; ++i) {
            a[i] = shift_left(code_of(i), key_bits + index_bits) |
                   shift_left(key_of(i), index_bits) | i;
        }
        radix_sort(a, tmp, index_bits, code_bits + key_bits, [](std::uint64_t w) { return w; });
        const std::uint64_t index_mask = shift_left(1, index_bits) - 1;
        for (std::size_t p = 0; p < n; ++p) {
            positions[a[p] & index_mask] = static_cast<std::int64_t>(p);
        }
        return positions;
    }

    // Wide codes, keys and indices together: sort (key, index) pairs by key, then stably by
    // code, which leaves key order and then index order inside every code.
    std::vector<Tagged> a(n), tmp(n);
    const auto word = [](const Tagged& t) { return t.word; };
    for (std::size_t i = 0; i < n; ++i) a[i] = {key_of(i), i};
    radix_sort(a, tmp, 0, key_bits, word);
    for (Tagged& t : a) t.word = code_of(t.index);
    radix_sort(a, tmp, 0, code_bits, word);
    for (std::size_t p = 0; p < n; ++p) {
        positions[a[p].index] = static_cast<std::int64_t>(p);
    }
    return positions;
}

}  // namespace corvane
