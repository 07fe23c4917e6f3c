/*
 * Makes three statistics kernels callable from Python: a two-group comparison over sparse rows,
 * one-versus-rest scores from per-group tables, and a per-gene score from means and variances.
 * Each binding converts and checks its inputs first, then allocates the results and lets the
 * kernel fill them inside without_gil. The converted arrays are locals that own the memory behind
 * the raw pointers, so they have to outlive the kernel call. register_stats adds the functions to
 * the module.
 */
#include <climits>
#include <stdexcept>
#include <string>

#include "module/bindings.hpp"
#include "module/boundary.hpp"
#include "module/overdispersion_inputs.hpp"
#include "stats/markers_one_vs_rest.hpp"
#include "stats/overdispersion.hpp"
#include "stats/subsample_de_rank.hpp"

namespace corvane::bindings {
namespace {

namespace py = pybind11;
using namespace corvane::boundary;

py::tuple subsample_de_rank(const py::array& data, const py::array& indptr,
                            const py::array& indices, std::int64_t nrows, std::int64_t ngenes,
                            const py::array& membership, bool lognorm) {
    const I64 offsets = ensure<I64>(indptr);
    // int32 gene indices (as scipy.sparse stores them) are read in place, not widened to a copy.
    const Indices genes = convert_indices(indices);
    const I32 member = ensure<I32>(membership);
    // The offsets here delimit rows (cells), not columns as in bind_sparse.cpp, so the length is
    // tied to nrows and the indices are genes.
    if (!offsets || !count_equals(count_of(offsets), nrows, 1))
        throw std::runtime_error("indptr must have length nrows+1 (CSR cell-major)");
    if (!member || !count_equals(count_of(member), nrows))
        throw std::runtime_error("membership must have length nrows");
    if (!genes) throw_not_integer("indices", indices);
    const Values values = convert_values(data);
    const std::int64_t* op = offsets.data();
    const std::int32_t* mp = member.data();
    // The per-gene vectors must be possible before any row is looked at.
    check_length(ngenes, sizeof(double));

    // The Python function takes no thread count; the 0 means "keep the current setting" under the
    // rule in parallel.hpp.
    const KernelOptions options{lognorm, 0};
    return visit_values(values, [&](const auto* v) {
        return visit_indices(genes, [&](const auto* gp) {
            // This check needs the typed index pointer, so it sits inside both visitors. It comes
            // before the allocations and the kernel, which is given neither the length of the
            // indices nor that of the values.
            check_rows(op, gp, genes.size, values.size, mp, nrows, ngenes, "ngenes");
            // The kernel writes its results straight into the new arrays.
            auto mean_a = new_array<double>({ngenes});
            auto mean_b = new_array<double>({ngenes});
            auto diff = new_array<double>({ngenes});
            const DeRankResult out{mean_a.mutable_data(), mean_b.mutable_data(),
                                   diff.mutable_data()};
            // The kernel fills the per-gene arrays through out and returns the two group sizes by
            // value; they become Python integers only once the GIL is held again.
            const GroupSizes n = without_gil([&] {
                return corvane::subsample_de_rank(v, op, gp, nrows, ngenes, mp, options, out);
            });
            return py::make_tuple(std::move(mean_a), std::move(mean_b), std::move(diff),
                                  py::int_(n.n_a), py::int_(n.n_b));
        });
    });
}

py::tuple markers_one_vs_rest(const py::array& S, const py::array& NE, const py::array& nper,
                              std::int64_t ncells) {
    const F64 sums = ensure<F64>(S);
    const F64 weights = ensure<F64>(NE);
    const I64 sizes = ensure<I64>(nper);
    // S is checked first because its shape is the reference for both NE and nper.
    if (!sums || sums.ndim() != 2)
        throw std::runtime_error("S must be a 2-D (ngroups, ngenes) array");
    if (!weights || weights.ndim() != 2 || weights.shape(0) != sums.shape(0) ||
        weights.shape(1) != sums.shape(1))
        throw std::runtime_error("NE must match S shape");
    // Group counts are 32-bit; a taller S is refused before nper is compared with it.
    if (sums.shape(0) > INT_MAX)
        throw std::invalid_argument("S has " + std::to_string(sums.shape(0)) +
                                    " rows (groups); at most 2147483647 groups are supported");
    // The test above makes this narrowing exact.
    const auto ngroups = static_cast<std::int32_t>(sums.shape(0));
    const std::int64_t ngenes = sums.shape(1);
    if (!sizes || !count_equals(count_of(sizes), ngroups))
        throw std::runtime_error("nper must have length ngroups");
    const double* sp = sums.data();
    const double* wp = weights.data();
    const std::int64_t* np = sizes.data();

    // The kernel writes straight into the new arrays (gene-major, the transpose of S).
    const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(ngenes), ngroups};
    // An S of shape (3, 2000) gives diff and score of shape (2000, 3), so callers index the
    // results by gene first.
    F64 diff(shape);
    F64 score(shape);
    // The sizes go in as genes, then groups, matching the transposed layout; GroupSumResult in
    // bind_sparse.cpp takes the group count first.
    const MarkerResult out{diff.mutable_data(), score.mutable_data(), ngenes, ngroups};
    without_gil([&] { corvane::markers_one_vs_rest(sp, wp, np, ncells, out); });
    // The tuple takes new references to the two arrays; their contents are not copied.
    return py::make_tuple(diff, score);
}

F64 overdispersion(const py::array& mean, const py::array& var, const py::array& nobs) {
    // Conversion of all three inputs happens in this helper, and in holds the converted arrays
    // until the function returns, which keeps the pointers used below valid.
    const OverdispersionInputs in = convert_overdispersion_inputs(mean, var, nobs);
    // The kernel writes its scores straight into the new array.
    F64 scores(std::vector<py::ssize_t>{static_cast<py::ssize_t>(in.ngenes)});
    // The writable pointer is taken while the GIL is still held, because mutable_data() checks the
    // array's flags and can throw.
    double* sp = scores.mutable_data();
    without_gil([&] {
        corvane::overdispersion(in.mean.data(), in.var.data(), in.nobs.data(), in.ngenes, sp);
    });
    return scores;
}

}  // namespace

void register_stats(py::module_& m) {
    // lognorm defaults to true here but to false in the bind_sparse.cpp functions, so a caller
    // combining them on raw counts should pass it explicitly.
    m.def("subsample_de_rank", &subsample_de_rank, py::arg("data"), py::arg("indptr"),
          py::arg("indices"), py::arg("nrows"), py::arg("ngenes"), py::arg("membership"),
          py::arg("lognorm") = true);
    m.def("markers_one_vs_rest", &markers_one_vs_rest, py::arg("S"), py::arg("NE"), py::arg("nper"),
          py::arg("ncells"));
    m.def("overdispersion", &overdispersion, py::arg("mean"), py::arg("var"), py::arg("nobs"));
}

}  // namespace corvane::bindings
