#pragma once

#include <cstdint>

namespace corvane {

// Largest lattice side hilbert_keys accepts. Keys run up to 4^31 - 1 < 2^62 there, so every
// step stays inside int64; a larger lattice would need keys beyond 64 bits.
constexpr std::int64_t kMaxHilbertGrid = std::int64_t{1} << 31;

// Hilbert key of every cell over a grid x grid lattice laid on the embedding's bounding box.
//
// Inputs
//   xy[2 * ncells]  packed (x, y) pairs of doubles, one per cell, held as their bit patterns in
//                   64-bit words so that the same storage can take the keys and the sort
//   grid            lattice cells per axis; checked by the caller: grid <= kMaxHilbertGrid
// Output
//   keys[ncells], int64, written by the call. `keys` may be the start of `xy` (it then
//   overwrites the first half of xy).
//   Bounding box: start at xmin = ymin = 1e300, xmax = ymax = -1e300 and let a coordinate
//   replace the running minimum (maximum) only when it is smaller (larger), so NaN never
//   enters the box. Widths wx = xmax - xmin (1 when exactly 0), wy likewise.
//   Lattice cell cx = clamp(int64(floor(((x - xmin) / wx) * (grid - 1))), 0, grid - 1), where
//   a NaN or a value outside the int64 range counts as 0; cy likewise. The key is the classic
//   xy2d distance of (cx, cy) with n = grid: for s = n/2, n/4, ..., 1 add s*s*((3*rx) ^ ry)
//   and, when ry == 0, reflect both coordinates (c -> n - 1 - c) if rx == 1, then swap them.
//   For a power-of-two grid that is the position on the Hilbert curve from (0, 0) to
//   (n - 1, 0); other grids run the same steps unchanged.
// Edge cases
//   grid < 2 (zero and negative included): every key is 0. ncells == 0: empty.
//   All cells on one point: both widths become 1 and every cell lands in lattice cell (0, 0).
// Complexity O(ncells * log2(grid)); power-of-two grids walk five lattice levels per table
// look-up. Runs on the calling thread.
void hilbert_keys(const std::uint64_t* xy, std::int64_t ncells, std::int64_t grid,
                  std::int64_t* keys);

}  // namespace corvane
