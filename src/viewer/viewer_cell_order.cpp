#include "viewer/viewer_cell_order.hpp"

namespace corvane {

PageBuffer<std::int64_t> viewer_cell_order(const std::int32_t* codes, std::uint64_t* xy,
                                           std::int64_t ncells, std::int64_t grid) {
    if (xy == nullptr || grid < 2 || ncells <= 0) return display_positions(codes, nullptr, ncells);
    // The pairs occupy 2 * ncells words: the keys, then the sort words, take the first half
    // and the second half is the sort's scratch, so the call allocates nothing but its result.
    auto* keys = reinterpret_cast<std::int64_t*>(xy);
    hilbert_keys(xy, ncells, grid, keys);
    return display_positions(codes, keys, ncells, xy + ncells);
}

}  // namespace corvane
