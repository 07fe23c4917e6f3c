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

    std::vector<double> xy;
    if (!emb.is_none()) {
        const F64 e = ensure<F64>(emb);
        if (!e || e.ndim() != 2 || e.shape(1) < 2)
            throw std::runtime_error("emb must be (ncells, >=2)");
        if (e.shape(0) != ncells) throw std::runtime_error("emb rows must equal ncells");
        // Keys of a finer lattice would not fit in 64 bits.
        if (grid > kMaxHilbertGrid)
            throw std::invalid_argument("grid must be at most 2^31 = " +
                                        std::to_string(kMaxHilbertGrid) + ", got " +
                                        std::to_string(grid));
        // Only columns 0 and 1 are read, packed as (x, y) pairs while the lock is held.
        const std::int64_t ncols = e.shape(1);
        const double* ep = e.data();
        xy.resize(2 * static_cast<std::size_t>(ncells));
        for (std::int64_t i = 0; i < ncells; ++i) {
            xy[2 * i] = ep[i * ncols];
            xy[2 * i + 1] = ep[i * ncols + 1];
        }
    }
    const double* xp = emb.is_none() ? nullptr : xy.data();
    const std::vector<std::int64_t> positions =
        without_gil([&] { return corvane::viewer_cell_order(cp, xp, ncells, grid); });
    return to_array(positions);
}

}  // namespace

void register_viewer(py::module_& m) {
    m.def("viewer_cell_order", &viewer_cell_order, py::arg("primary_code"),
          py::arg("emb") = py::none(), py::arg("grid") = 1024);
}

}  // namespace corvane::bindings
