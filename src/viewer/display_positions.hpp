#pragma once

#include <cstdint>

#include "common/page_buffer.hpp"

namespace corvane {

// Display position of every cell when cells are ordered by code, then by key, then by index.
//
// Inputs
//   codes[ncells]  signed group code per cell
//   keys[ncells]   signed secondary key per cell, or nullptr for none (all keys equal); the
//                  call reuses this buffer as sort scratch and leaves it overwritten
//   scratch        nullptr, or ncells words the call may overwrite (saves an allocation)
// Output
//   positions[ncells], int64: positions[i] is the 0-based rank of cell i under the strict total
//   order (codes[i], keys[i], i), all compared as signed values; a permutation of
//   0 .. ncells - 1 (the inverse of the sorted index list).
// Edge cases: ncells == 0 gives an empty vector.
// Method: the code and key are rebased to their minimum, so only the bits their spread needs
// are sorted. When code bits + key bits + index bits fit in 64, each cell becomes one packed
// word (code | key | index) and an LSD radix sort on the code and key bits orders the words;
// the index bits need no pass because every pass is stable and the words start in index
// order; the last pass writes ranks straight into positions, which also serves as the scratch
// of the earlier passes when their number is even. Otherwise (key, index) pairs are radix
// sorted by key and then stably by code.
// Complexity O(ncells * passes), passes = ceil(sorted bits / 13); memory O(ncells).
// Runs on the calling thread; the result is unique, hence independent of the method.
PageBuffer<std::int64_t> display_positions(const std::int32_t* codes, std::int64_t* keys,
                                           std::int64_t ncells, std::uint64_t* scratch = nullptr);

}  // namespace corvane
