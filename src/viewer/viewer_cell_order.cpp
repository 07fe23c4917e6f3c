#include "viewer/viewer_cell_order.hpp"

namespace corvane {

std::vector<std::int64_t> viewer_cell_order(const std::int32_t* codes, const double* xy,
                                            std::int64_t ncells, std::int64_t grid) {
    if (xy == nullptr || grid < 2) return display_positions(codes, nullptr, ncells);
    const std::vector<std::int64_t> keys = hilbert_keys(xy, ncells, grid);
    return display_positions(codes, keys.data(), ncells);
}

}  // namespace corvane
