#pragma once

#include <cstdint>

#include "common/page_buffer.hpp"
#include "viewer/display_positions.hpp"
#include "viewer/hilbert_keys.hpp"

namespace corvane {

// Display position of every cell for an interactive viewer: cells ordered by code (ascending,
// signed), then by Hilbert key of their embedding point (hilbert_keys), then by index.
//
// Inputs
//   codes[ncells]   int32 primary code per cell
//   xy[2 * ncells]  packed (x, y) embedding pairs as the bit patterns of the doubles, or
//                   nullptr for no embedding; the call overwrites it (keys, then sort words)
//   grid            lattice cells per axis, read only with an embedding; checked by the
//                   caller: grid <= kMaxHilbertGrid
// Output, returned (the caller copies it into a new array)
//   positions[ncells], int64, a permutation of 0 .. ncells - 1 (display_positions), in a
//   PageBuffer: the returned vector of a kernel whose scratch is as large as its result.
// Edge cases: no embedding, or grid < 2, orders by code then index (every key would be 0, so
// none are computed). ncells == 0 gives an empty vector.
// Complexity O(ncells * log2(grid)) for the keys plus a few radix passes over the cells; memory
// O(ncells), with an embedding usually nothing beyond the result. Runs on the calling thread; the
// order is unique, so the result is deterministic.
PageBuffer<std::int64_t> viewer_cell_order(const std::int32_t* codes, std::uint64_t* xy,
                                           std::int64_t ncells, std::int64_t grid);

}  // namespace corvane
