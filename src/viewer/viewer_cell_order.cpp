#include "viewer/viewer_cell_order.hpp"

#include <memory>

namespace corvane {

std::vector<std::int64_t> viewer_cell_order(const std::int32_t* codes, const double* xy,
                                            std::int64_t ncells, std::int64_t grid) {
    if (xy == nullptr || grid < 2 || ncells <= 0) return display_positions(codes, nullptr, ncells);
    // Filled by hilbert_keys, then reused by the sort as its word buffer.
    const std::unique_ptr<std::int64_t[]> keys(new std::int64_t[static_cast<std::size_t>(ncells)]);
    hilbert_keys(xy, ncells, grid, keys.get());
    return display_positions(codes, keys.get(), ncells);
}

}  // namespace corvane
