/*
 * Makes three kernels over column-compressed sparse arrays callable from Python. Each binding
 * converts its array arguments, checks the offsets against the array lengths, allocates the result
 * arrays, and passes bare pointers to a kernel that runs inside without_gil. The element types are
 * known only at run time, so visit_values and visit_indices call a generic lambda with a typed
 * pointer. Two of the kernels return the position of a bad row index, which the binding turns into
 * an exception after the kernel has returned. register_sparse adds the functions to the module.
 */
#include "module/bindings.hpp"

#include <limits>
#include <type_traits>

#include "module/boundary.hpp"
#include "sparse/col_mean_var.hpp"
#include "sparse/col_sum_by_group.hpp"
#include "sparse/csc_to_csr.hpp"

namespace corvane::bindings {
namespace {

namespace py = pybind11;
using namespace corvane::boundary;

py::tuple col_mean_var(const py::array& data, const py::array& indptr, std::int64_t nrows,
                       int n_threads, bool lognorm) {
    const I64 offsets = ensure<I64>(indptr);
    // At least one offset is needed because the column count is the length minus one: indptr 0, 3,
    // 3, 7 means three columns, the middle one empty, and a single offset means none.
    if (!offsets || offsets.ndim() != 1 || offsets.size() < 1)
        throw std::runtime_error("indptr must be a 1-D integer array of length ncols+1");
    const std::int64_t ncols = count_of(offsets) - 1;
    const Values values = convert_values(data);
    // op points into offsets, which has to stay alive until the kernel returns.
    const std::int64_t* op = offsets.data();
    // The kernel receives no length for the values, so offsets reaching past data have to be
    // caught here.
    check_offsets(op, ncols, "indptr", {{"data", values.size}});

    // The kernel writes its results straight into the new arrays.
    auto mean = new_array<double>({ncols});
    auto var = new_array<double>({ncols});
    auto nnz = new_array<std::int64_t>({ncols});
    // out only borrows the memory of the three arrays; they are moved into the tuple after the
    // kernel is done.
    const MeanVarResult out{mean.mutable_data(), var.mutable_data(), nnz.mutable_data()};
    const KernelOptions options{lognorm, n_threads};
    visit_values(values, [&](const auto* v) {
        // The lambda uses raw pointers and plain numbers only, since Python objects must not be
        // touched without the GIL.
        without_gil([&] { corvane::col_mean_var(v, op, ncols, nrows, options, out); });
    });
    return py::make_tuple(std::move(mean), std::move(var), std::move(nnz));
}

py::tuple csc_to_csr(const py::array& data, const py::array& indices, const py::array& indptr,
                     std::int64_t nrows, std::int64_t ncols) {
    const Indices rows = convert_indices(indices);
    const I64 offsets = ensure<I64>(indptr);
    const Values values = convert_values(data);

    // Structure, before anything is allocated: the columns must lie within data and indices.
    if (!rows) throw_not_integer("indices", indices);
    if (!offsets) throw_not_integer("indptr", indptr);
    if (nrows < 0) throw std::invalid_argument("nrows must be >= 0, got " + std::to_string(nrows));
    if (ncols < 0) throw std::invalid_argument("ncols must be >= 0, got " + std::to_string(ncols));
    const std::int64_t noffsets = count_of(offsets);
    // A longer indptr is accepted and only its first ncols + 1 entries are used: with ncols = 3,
    // six entries pass and three do not. Subtracting from noffsets avoids computing ncols + 1,
    // which would overflow for the largest ncols.
    if (noffsets < 1 || noffsets - 1 < ncols)
        throw std::invalid_argument("indptr must hold ncols+1 = " + std::to_string(ncols) +
                                    "+1 entries, got " + std::to_string(noffsets));
    const std::int64_t* op = offsets.data();
    check_offsets(op, ncols, "indptr", {{"data", values.size}, {"indices", rows.size}});

    // The entries the columns cover, indptr[0] up to indptr[ncols].
    const std::int64_t nnz = op[ncols] - op[0];
    // nrows + 1 offsets: the largest nrows has no such length.
    if (nrows == std::numeric_limits<std::int64_t>::max())
        throw std::length_error("vector too long");
    // indptr need not start at 0: offsets 2, 5, 9 with ncols = 2 give 7 entries, and the two
    // stored before position 2 are left out.
    auto out_indices = new_array<std::int64_t>({nnz});
    auto out_indptr = new_array<std::int64_t>({nrows + 1});
    std::int64_t* oi = out_indices.mutable_data();
    std::int64_t* oo = out_indptr.mutable_data();

    // The output values keep the element type of the input, which is known only inside this
    // visitor, so out_data is allocated here while the index arrays are made beforehand.
    return visit_values(values, [&](const auto* v) -> py::tuple {
        using T = std::remove_const_t<std::remove_pointer_t<decltype(v)>>;
        auto out_data = new_array<T>({nnz});
        const CsrResult<T> out{out_data.mutable_data(), oi, oo, nrows, ncols};
        // bad is negative when every row index was accepted; otherwise it is a position in the
        // whole indices array, not one relative to indptr[0].
        const std::int64_t bad = visit_indices(rows, [&](const auto* ix) {
            return without_gil([&] { return corvane::csc_to_csr(v, ix, op, nrows, ncols, out); });
        });
        if (bad >= 0) {
            // The offending value is read again, with the GIL held, and widened to 64 bits so that
            // one error path serves every index type. The exception discards the partly written
            // arrays.
            const std::int64_t value = visit_indices(
                rows, [&](const auto* ix) { return static_cast<std::int64_t>(ix[bad]); });
            throw_index_out_of_range("indices", bad, value, nrows, "nrows");
        }
        // out_indices and out_indptr are captured by reference and moved from here, so this
        // visitor can run only once per call.
        return py::make_tuple(std::move(out_data), std::move(out_indices), std::move(out_indptr));
    });
}

py::tuple col_sum_by_group(const py::array& data, const py::array& indptr, const py::array& indices,
                           std::int64_t nrows, std::int64_t ncols, const py::array& group_of_cell,
                           int ngroups, bool lognorm, int n_threads) {
    const I64 offsets = ensure<I64>(indptr);
    const Indices rows = convert_indices(indices);
    const I32 groups = ensure<I32>(group_of_cell);
    // The 1 is passed separately because ncols + 1 would overflow for the largest ncols.
    if (!offsets || !count_equals(count_of(offsets), ncols, 1))
        throw std::runtime_error("indptr must have length ncols+1");
    if (!groups || count_of(groups) != nrows)
        throw std::runtime_error("group_of_cell must have length nrows");
    const Values values = convert_values(data);

    // Structure: every covered position lies within data and indices (row indices are checked
    // by the workers as they are read).
    if (!rows) throw_not_integer("indices", indices);
    const std::int64_t* op = offsets.data();
    check_offsets(op, ncols, "indptr", {{"data", values.size}, {"indices", rows.size}});

    // The three results share one shape, a row per group and a column per gene column of the
    // input; count is stored as double like the sums.
    auto sum = new_array<double>({ngroups, ncols});
    auto sumsq = new_array<double>({ngroups, ncols});
    auto count = new_array<double>({ngroups, ncols});
    const GroupSumResult out{sum.mutable_data(), sumsq.mutable_data(), count.mutable_data(),
                             ngroups, ncols};
    const std::int32_t* gp = groups.data();

    // The outer visitor fixes the value type and the inner one the index type, so the kernel is
    // compiled for each pairing. The bad position is handed back through all three lambdas.
    const std::int64_t bad = visit_values(values, [&](const auto* v) {
        return visit_indices(rows, [&](const auto* ix) {
            return without_gil([&] {
                return corvane::col_sum_by_group(v, op, ix, nrows, ncols, gp, ngroups,
                                                 {lognorm, n_threads}, out);
            });
        });
    });
    // Raised only here, after the kernel has returned and the GIL is held again, because the
    // workers run where no Python error can be set.
    if (bad >= 0) {
        const std::int64_t value =
            visit_indices(rows, [&](const auto* ix) { return static_cast<std::int64_t>(ix[bad]); });
        throw_index_out_of_range("indices", bad, value, nrows, "nrows");
    }
    return py::make_tuple(std::move(sum), std::move(sumsq), std::move(count));
}

}  // namespace

void register_sparse(py::module_& m) {
    // The py::arg names must follow the C++ parameter order. That order differs between functions:
    // n_threads comes before lognorm here but after it in col_sum_by_group, which matters to
    // positional callers. By the rule in parallel.hpp, n_threads = 0 keeps the current thread
    // setting.
    m.def("col_mean_var", &col_mean_var, py::arg("data"), py::arg("indptr"), py::arg("nrows"),
          py::arg("n_threads") = 0, py::arg("lognorm") = false);
    m.def("csc_to_csr", &csc_to_csr, py::arg("data"), py::arg("indices"), py::arg("indptr"),
          py::arg("nrows"), py::arg("ncols"));
    m.def("col_sum_by_group", &col_sum_by_group, py::arg("data"), py::arg("indptr"),
          py::arg("indices"), py::arg("nrows"), py::arg("ncols"), py::arg("group_of_cell"),
          py::arg("ngroups"), py::arg("lognorm") = false, py::arg("n_threads") = 0);
}

}  // namespace corvane::bindings
