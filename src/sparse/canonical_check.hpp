// Canonical form of the minor indices of a compressed sparse matrix (CSC row indices, CSR column
// indices): in every slot (column or row) they ascend strictly and lie in [0, bound).
#pragma once

#include <cstdint>
#include <type_traits>

namespace corvane {

// Returns -1, or the first position p in storage order whose index lies outside [0, bound) or
// is not above the one before it in its slot. The caller has checked that indptr[0 .. nslots]
// starts >= 0, never decreases and ends within `indices`. Each slot is checked in one pass
// without early exit (vectorised); the position is searched for only in a slot that failed.
// Complexity O(nslots + indptr[nslots]); serial.
template <class I>
std::int64_t first_noncanonical(const std::int64_t* indptr, const I* indices, std::int64_t nslots,
                                std::int64_t bound) {
    using U = std::make_unsigned_t<I>;
    const auto widest = static_cast<std::uint64_t>(static_cast<U>(~U{0}) >> 1) + 1;
    const auto limit = static_cast<U>(
        static_cast<std::uint64_t>(bound) < widest ? static_cast<std::uint64_t>(bound) : widest);
    for (std::int64_t s = 0; s < nslots; ++s) {
        const std::int64_t a = indptr[s];
        const std::int64_t b = indptr[s + 1];
        if (b <= a) continue;
        unsigned bad = static_cast<U>(indices[a]) >= limit;
        for (std::int64_t p = a + 1; p < b; ++p)
            bad |= static_cast<unsigned>(static_cast<U>(indices[p]) >= limit) |
                   static_cast<unsigned>(indices[p] <= indices[p - 1]);
        if (bad == 0) continue;
        for (std::int64_t p = a; p < b; ++p) {
            if (indices[p] < 0 || indices[p] >= bound || (p > a && indices[p] <= indices[p - 1]))
                return p;
        }
    }
    return -1;
}

}  // namespace corvane
