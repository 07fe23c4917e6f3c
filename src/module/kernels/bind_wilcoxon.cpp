/*
 * Binds the rank-sum kernels for CSC and CSR matrices and a per-gene kernel of clipped sums and
 * squares. The two rank-sum entry points share their input checks and one runner, which allocates
 * the outputs, picks the value and index types and releases the GIL; they differ in what indptr
 * runs over and in how they explain a bad index. Each kernel returns the position of the first
 * offending index or a negative number, and the binding turns that into an exception before any
 * result is returned.
 */
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "module/boundary.hpp"
#include "stats/clipped_sums.hpp"
#include "stats/wilcoxon_rank_sums.hpp"

namespace corvane::bindings {
namespace {

namespace py = pybind11;
using namespace corvane::boundary;

// The checked inputs of either layout: `major` is the dimension indptr runs over (genes for
// CSC, cells for CSR).
struct RankInputs {
    // These members own the converted arrays. The raw pointers handed to the kernels point into
    // them, so the struct has to live until the kernel has returned and any error message has been
    // built.
    I64 offsets;
    Indices minor;
    Values values;
    I32 groups;
    std::int64_t major;
};

// Covers what can be checked without knowing which dimension is cells. The number of group codes
// depends on the layout, so it is left to check_cells, and the indices themselves are left to the
// kernels.
RankInputs check_inputs(const py::array& data, const py::array& indices, const py::array& indptr,
                        const py::array& group_of_cell, int ngroups, int reference) {
    require_real(data, "data");
    require_integer(indices, "indices");
    require_integer(indptr, "indptr");
    I64 offsets = ensure<I64>(indptr);
    if (!offsets) throw_not_integer("indptr", indptr);
    if (offsets.ndim() != 1 || offsets.size() < 1)
        throw std::invalid_argument("indptr must be a 1-D integer array of length >= 1");
    // A failed conversion leaves an empty handle, which has to be caught here before anything
    // reads minor.size.
    Indices minor = convert_indices(indices);
    if (!minor) throw_not_integer("indices", indices);
    Values values = convert_values(data);
    const std::int64_t major = count_of(offsets) - 1;
    // The offsets are held against the lengths of both data and indices, since the kernel uses
    // them to address the two arrays in parallel.
    check_offsets(offsets.data(), major, "indptr",
                  {{"data", values.size}, {"indices", minor.size}});
    // Codes outside [0, ngroups) are not an error and pass through here: they mark cells to be
    // left out.
    I32 groups = convert_codes(group_of_cell, "group_of_cell");
    if (ngroups < 0)
        throw std::invalid_argument("ngroups must be >= 0, got " + std::to_string(ngroups));
    // With ngroups = 3 the accepted references are -1, 0, 1 and 2. With ngroups = 0 only -1
    // remains, as there is no group to compare against.
    if (reference < -1 || reference >= ngroups)
        throw std::invalid_argument("reference must be -1 (the rest) or a group in [0, " +
                                    std::to_string(ngroups) + "), got " +
                                    std::to_string(reference));
    return RankInputs{std::move(offsets), std::move(minor), std::move(values), std::move(groups),
                      major};
}

// The caller supplies the cell count because its source differs: the ncells argument for CSC, the
// number of rows for CSR. A shorter code array would be read past its end by the kernel.
void check_cells(const RankInputs& in, std::int64_t ncells) {
    if (count_of(in.groups) != ncells)
        throw std::invalid_argument("group_of_cell must hold one code per cell (" +
                                    std::to_string(ncells) + "), got " +
                                    std::to_string(count_of(in.groups)));
}

// Runs a rank-sum kernel, `run(values, indices, options, out)`, without the GIL into new
// arrays: the arrays as a tuple, and the kernel's first bad position (-1 when none).
template <class Run>
std::pair<py::tuple, std::int64_t> rank_sums(const RankInputs& in, std::int64_t ngenes, int ngroups,
                                             int reference, bool group_sums, int n_threads,
                                             Run&& run) {
    // Both tables are groups by genes. In tie_sum a block of t equal values counts t**3 - t, so
    // three tied values add 24 and a lone value adds 0.
    auto rank_sum = new_array<double>({ngroups, ngenes});
    auto tie_sum = new_array<double>({ngroups, ngenes});
    // When sums are not wanted the array has no rows and the kernel gets a null pointer instead,
    // which is how it learns to skip them.
    auto group_sum = new_array<double>({group_sums ? ngroups : 0, ngenes});
    const RankSumResult out{rank_sum.mutable_data(), tie_sum.mutable_data(),
                            group_sums ? group_sum.mutable_data() : nullptr};
    const RankSumOptions options{ngroups, reference, n_threads};
    // The two visits resolve the value type and the index type, so `run` must accept each
    // combination of pointers. The GIL is released only inside the innermost call, after the
    // output arrays exist.
    const std::int64_t bad = visit_values(in.values, [&](const auto* v) {
        return visit_indices(in.minor, [&](const auto* ix) {
            return without_gil([&] { return run(v, ix, options, out); });
        });
    });
    // The bad position is handed back rather than thrown here, because only the caller knows which
    // dimension the indices belong to and which rule was broken.
    if (group_sums)
        return {py::make_tuple(std::move(rank_sum), std::move(tie_sum), std::move(group_sum)), bad};
    return {py::make_tuple(std::move(rank_sum), std::move(tie_sum)), bad};
}

// In CSC the offsets run over genes, so ngenes follows from indptr while ncells must be passed in
// and is the bound for the stored indices.
py::tuple wilcoxon_rank_sums(const py::array& data, const py::array& indices,
                             const py::array& indptr, std::int64_t ncells,
                             const py::array& group_of_cell, int ngroups, int reference,
                             bool group_sums, int n_threads) {
    const RankInputs in = check_inputs(data, indices, indptr, group_of_cell, ngroups, reference);
    // Tested before check_cells, so a negative count gets its own message and not one about the
    // length of group_of_cell.
    if (ncells < 0)
        throw std::invalid_argument("ncells must be >= 0, got " + std::to_string(ncells));
    check_cells(in, ncells);
    const std::int64_t ngenes = in.major;
    const std::int64_t* op = in.offsets.data();
    const std::int32_t* gp = in.groups.data();
    auto [result, bad] = rank_sums(
        in, ngenes, ngroups, reference, group_sums, n_threads,
        [&](const auto* v, const auto* ix, const RankSumOptions& o, const RankSumResult& r) {
            return corvane::wilcoxon_rank_sums(v, ix, op, ncells, ngenes, gp, o, r);
        });
    // The throw drops the partly filled result. The index is read back in its own integer type,
    // and a bad one is reported as outside [0, ncells).
    if (bad >= 0) {
        visit_indices(in.minor, [&](const auto* ix) {
            throw_index_out_of_range("indices", bad, ix[bad], ncells, "ncells");
        });
    }
    return result;
}

// Here the offsets run over cells, so the roles swap: ncells follows from indptr, and ngenes is
// passed in to bound the indices and size the outputs.
py::tuple wilcoxon_rank_sums_csr(const py::array& data, const py::array& indices,
                                 const py::array& indptr, std::int64_t ngenes,
                                 const py::array& group_of_cell, int ngroups, int reference,
                                 bool group_sums, int n_threads) {
    const RankInputs in = check_inputs(data, indices, indptr, group_of_cell, ngroups, reference);
    if (ngenes < 0)
        throw std::invalid_argument("ngenes must be >= 0, got " + std::to_string(ngenes));
    const std::int64_t ncells = in.major;
    check_cells(in, ncells);
    const std::int64_t* op = in.offsets.data();
    const std::int32_t* gp = in.groups.data();
    auto [result, bad] = rank_sums(
        in, ngenes, ngroups, reference, group_sums, n_threads,
        [&](const auto* v, const auto* ix, const RankSumOptions& o, const RankSumResult& r) {
            // The arguments come in the same order as for the CSC kernel, ncells before ngenes,
            // although op now has ncells + 1 entries and not ngenes + 1.
            return corvane::wilcoxon_rank_sums_csr(v, ix, op, ncells, ngenes, gp, o, r);
        });
    if (bad >= 0) {
        visit_indices(in.minor, [&](const auto* ix) {
            const std::int64_t j = ix[bad];
            // The kernel reports one position for two kinds of fault, and the value tells them
            // apart. With ngenes = 5, a second 3 in a row is within range and so breaks the
            // ascending order, while a 5 is out of range.
            if (j >= 0 && j < ngenes)
                throw std::invalid_argument(
                    "indices must ascend strictly within each row (canonical CSR), but indices[" +
                    std::to_string(bad) + "] = " + std::to_string(j) +
                    " does not exceed the index before it");
            throw_index_out_of_range("indices", bad, j, ngenes, "ngenes");
        });
    }
    return result;
}

// Follows the same course as the rank sums without groups: check, convert, allocate, run without
// the GIL, then explain a bad index. It does its own checks because it takes no group codes or
// reference.
py::tuple csr_clipped_sums(const py::array& data, const py::array& indices, const py::array& indptr,
                           std::int64_t ngenes, const py::array& clip, int n_threads) {
    require_real(data, "data");
    require_integer(indices, "indices");
    require_integer(indptr, "indptr");
    require_real(clip, "clip");
    const I64 offsets = ensure<I64>(indptr);
    if (!offsets) throw_not_integer("indptr", indptr);
    if (offsets.ndim() != 1 || offsets.size() < 1)
        throw std::invalid_argument("indptr must be a 1-D integer array of length nrows+1");
    const Indices genes = convert_indices(indices);
    if (!genes) throw_not_integer("indices", indices);
    const Values values = convert_values(data);
    if (ngenes < 0)
        throw std::invalid_argument("ngenes must be >= 0, got " + std::to_string(ngenes));
    // At least one offset is guaranteed above, so an indptr of length 1 gives zero rows and not a
    // negative count.
    const std::int64_t nrows = count_of(offsets) - 1;
    check_offsets(offsets.data(), nrows, "indptr",
                  {{"data", values.size}, {"indices", genes.size}});
    const F64 bounds = ensure<F64>(clip);
    // One bound per gene is required so that any index below ngenes can also be used to look up
    // its bound. A single number is not broadcast: it fails the 1-D test.
    if (!bounds || bounds.ndim() != 1 || count_of(bounds) != ngenes)
        throw std::invalid_argument("clip must be a 1-D float array of one bound per gene (" +
                                    std::to_string(ngenes) + ")");
    auto sum = new_array<double>({ngenes});
    auto sumsq = new_array<double>({ngenes});
    // The result struct holds bare pointers only; sum and sumsq own the memory and must stay in
    // scope until the kernel is done.
    const ClippedSumsResult out{sum.mutable_data(), sumsq.mutable_data()};
    const std::int64_t* op = offsets.data();
    const double* cp = bounds.data();
    // With a bound of 5, stored values 2 and 9 of one gene count as 2 and 5, giving a sum of 7 and
    // a sum of squares of 29.
    const std::int64_t bad = visit_values(values, [&](const auto* v) {
        return visit_indices(genes, [&](const auto* ix) {
            return without_gil([&] {
                return corvane::csr_clipped_sums(v, ix, op, nrows, ngenes, cp, n_threads, out);
            });
        });
    });
    if (bad >= 0) {
        visit_indices(genes, [&](const auto* ix) {
            const std::int64_t j = ix[bad];
            // As in the CSR rank sums, an index within range can only have been reported for
            // breaking the order of its row, so the range error is kept for the rest.
            if (j >= 0 && j < ngenes)
                throw std::invalid_argument(
                    "indices must ascend strictly within each row (canonical CSR), but indices[" +
                    std::to_string(bad) + "] = " + std::to_string(j) +
                    " does not exceed the index before it");
            throw_index_out_of_range("indices", bad, j, ngenes, "ngenes");
        });
    }
    return py::make_tuple(std::move(sum), std::move(sumsq));
}

}  // namespace

// The statistics kernels of rank_genes_groups and highly_variable_genes.
void register_wilcoxon(py::module_& m) {
    // The scalar after indptr is the dimension the offsets do not give: ncells here, ngenes for
    // the CSR variant. Passed by position, the two are easy to mix up when switching layouts.
    m.def("wilcoxon_rank_sums", &wilcoxon_rank_sums, py::arg("data"), py::arg("indices"),
          py::arg("indptr"), py::arg("ncells"), py::arg("group_of_cell"), py::arg("ngroups"),
          py::arg("reference") = -1, py::arg("group_sums") = false, py::arg("n_threads") = 0,
          "Wilcoxon rank sums per group and gene of a canonical CSC matrix (cells x genes, "
          "ngenes = len(indptr) - 1). Cells whose code lies outside [0, ngroups) are left out. "
          "reference=-1 ranks every counted cell once per gene (each group against the rest); "
          "reference=g ranks each other group together with group g. Zeros, stored or not, "
          "are one tie block; ties get their average rank. Returns (rank_sum, tie_sum), "
          "float64 (ngroups, ngenes): the sum of the group's ranks (exact) and the sum of "
          "t**3 - t over the tie blocks of its ranking; NaN for a gene with a NaN value. "
          "group_sums=True appends group_sum, float64 (ngroups, ngenes): each group's sum of "
          "its stored values in storage order, the bits of csr_sum_by_group's sums.");
    m.def("wilcoxon_rank_sums_csr", &wilcoxon_rank_sums_csr, py::arg("data"), py::arg("indices"),
          py::arg("indptr"), py::arg("ngenes"), py::arg("group_of_cell"), py::arg("ngroups"),
          py::arg("reference") = -1, py::arg("group_sums") = false, py::arg("n_threads") = 0,
          "wilcoxon_rank_sums of a canonical CSR matrix (cells x genes, ncells = len(indptr) - "
          "1), bit for bit, without a transposed copy: the gene indices of every counted row "
          "must ascend strictly within [0, ngenes) (checked; rows of cells left out are not "
          "read).");
    // The clip bounds have no default, so a caller who wants no clipping for a gene has to pass a
    // bound at least as large as its largest value.
    m.def("csr_clipped_sums", &csr_clipped_sums, py::arg("data"), py::arg("indices"),
          py::arg("indptr"), py::arg("ngenes"), py::arg("clip"), py::arg("n_threads") = 0,
          "Per-gene sum and sum of squares of min(x, clip[gene]) over the stored values of a "
          "canonical CSR matrix (cells x genes, checked), in float64 and row order: "
          "(sum, sumsq), float64 (ngenes,). Identical for any thread count.");
}

}  // namespace corvane::bindings
