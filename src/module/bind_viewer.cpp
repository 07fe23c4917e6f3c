#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "module/bindings.hpp"
#include "module/boundary.hpp"
#include "viewer/viewer_cell_order.hpp"

namespace corvane::bindings {
namespace {

namespace py = pybind11;
using namespace corvane::boundary;

using I64Out = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

I64Out viewer_cell_order(const py::array& primary_code, const py::object& emb, std::int64_t grid) {
    const I32 codes = ensure<I32>(primary_code);
    if (!codes || codes.ndim() != 1)
        throw std::runtime_error("primary_code must be a 1-D int array");
    const std::int64_t ncells = count_of(codes);
    const std::int32_t* cp = codes.data();

    // (x, y) bit patterns, packed; the kernel reuses the storage for its keys and sort.
    std::optional<corvane::PageBuffer<std::uint64_t>> xy;
    if (!emb.is_none()) {
        const F64 e = ensure<F64>(emb);
        if (!e || e.ndim() != 2 || e.shape(1) < 2)
            throw std::runtime_error("emb must be (ncells, >=2)");
        if (e.shape(0) != ncells) throw std::runtime_error("emb rows must equal ncells");
        // Keys of a finer lattice would not fit in 64 bits.
        if (grid > kMaxHilbertGrid)
            throw std::invalid_argument(
                "grid must be at most 2^31 = " + std::to_string(kMaxHilbertGrid) + ", got " +
                std::to_string(grid));
        // Only columns 0 and 1 are read, packed as (x, y) pairs while the lock is held. Below
        // grid 2 every key is 0 and the coordinates would never be read.
        if (grid >= 2) {
            const auto n = static_cast<std::size_t>(ncells);
            const auto ncols = static_cast<std::size_t>(e.shape(1));
            const double* ep = e.data();
            std::uint64_t* dst = xy.emplace(2 * n).data();
            if (ncols == 2 && n != 0) {
                std::memcpy(dst, ep, 2 * sizeof(double) * n);
            } else {
                for (std::size_t i = 0; i < n; ++i)
                    std::memcpy(dst + 2 * i, ep + i * ncols, 2 * sizeof(double));
            }
        }
    }
    std::uint64_t* xp = xy ? xy->data() : nullptr;
    const corvane::PageBuffer<std::int64_t> positions =
        without_gil([&] { return corvane::viewer_cell_order(cp, xp, ncells, grid); });
    return to_array(positions.data(), {static_cast<py::ssize_t>(ncells)});
}

}  // namespace

void register_viewer(py::module_& m) {
    m.def("viewer_cell_order", &viewer_cell_order, py::arg("primary_code"),
          py::arg("emb") = py::none(), py::arg("grid") = 1024);
}

}  // namespace corvane::bindings
