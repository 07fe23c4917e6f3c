/*
 * Exposes CSR kernels to Python: per-gene mean and variance, per-row sums, per-group sums and a
 * test for canonical form. Gene and group calls pass through convert_csr, which checks offsets but
 * not index values, then choose the value and index types and run the kernel with the lock
 * released. A kernel reports a bad index as a position >= 0, and raise_first_fault builds the
 * error from a second scan. Data in chunks needs csr_gene_sums on every chunk, finish_mean,
 * csr_gene_sq_dev on every chunk, then finish_var. The caller's accumulators carry the state
 * between these calls.
 */
#include <algorithm>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "module/boundary.hpp"
#include "sparse/canonical_check.hpp"
#include "sparse/col_sum_by_group.hpp"
#include "sparse/csr_mean_var.hpp"
#include "sparse/csr_row_scan.hpp"
#include "sparse/csr_rows.hpp"
#include "sparse/csr_sum_by_group.hpp"

namespace corvane::bindings {
namespace {

namespace py = pybind11;
using namespace corvane::boundary;

// A CSR matrix after conversion and structural checks: offsets within data and indices, read in
// place where the dtypes allow (float32/float64 values, int32/int64 indices).
struct Csr {
    // Each member owns its array or keeps it alive, so the raw pointers handed to a kernel are
    // valid while the Csr exists.
    Values values;
    Indices genes;
    I64 offsets;
    std::int64_t nrows = 0;
    std::int64_t ngenes = 0;
};

// The order of the steps decides which error a caller sees when several arguments are wrong: dtype
// kinds first, then indptr, indices, data, ngenes and last the offsets. Index values are not
// looked at here, because the kernels check them as they read.
Csr convert_csr(const py::array& data, const py::array& indices, const py::array& indptr,
                std::int64_t ngenes) {
    Csr m;
    require_real(data, "data");
    require_integer(indices, "indices");
    require_integer(indptr, "indptr");
    m.offsets = ensure<I64>(indptr);
    if (!m.offsets) throw_not_integer("indptr", indptr);
    // At least one offset is required, so nrows below is never negative. An indptr of length 1 is
    // a matrix without rows.
    if (m.offsets.ndim() != 1 || m.offsets.size() < 1)
        throw std::invalid_argument("indptr must be a 1-D integer array of length nrows+1");
    m.genes = convert_indices(indices);
    if (!m.genes) throw_not_integer("indices", indices);
    m.values = convert_values(data);
    if (ngenes < 0)
        throw std::invalid_argument("ngenes must be >= 0, got " + std::to_string(ngenes));
    m.nrows = count_of(m.offsets) - 1;
    m.ngenes = ngenes;
    // A position p is used in both data and indices, and their lengths may differ, so the last
    // offset must fit each of them. With indptr {0, 2, 5}, 5 values and 4 indices, the call fails
    // on "indices".
    check_offsets(m.offsets.data(), m.nrows, "indptr",
                  {{"data", m.values.size}, {"indices", m.genes.size}});
    return m;
}

// Raises the ValueError for the first gene index out of canonical form among the rows `keep`
// selects, once a kernel has reported one (or, without genes, before any kernel runs).
template <class Keep>
void raise_first_fault(const Csr& m, Keep&& keep) {
    const std::int64_t* op = m.offsets.data();
    visit_indices(m.genes, [&](const auto* ix) {
        // `keep` limits the scan to the rows the kernel reads, so a fault in a skipped row raises
        // nothing. A negative result means no fault, and the function then returns normally.
        const std::int64_t p = csr::first_fault(op, ix, m.nrows, m.ngenes, keep);
        if (p < 0) return;
        const std::int64_t j = ix[p];
        // The range is tested first because an index outside it needs no neighbour to be wrong.
        // What remains is an index not above the one before it, so p - 1 lies in the same row and
        // can be quoted.
        if (j < 0 || j >= m.ngenes) throw_index_out_of_range("indices", p, j, m.ngenes, "ngenes");
        throw std::invalid_argument(
            "indices must ascend strictly within each row (canonical CSR: sorted, no "
            "duplicates), but indices[" +
            std::to_string(p - 1) + "] = " + std::to_string(ix[p - 1]) + " >= indices[" +
            std::to_string(p) + "] = " + std::to_string(j));
    });
}

// A caller's accumulator: exactly dtype T, C-contiguous, writeable, `count` elements. It is
// written in place, so nothing may convert it.
template <class T>
T* accumulator(const py::handle& given, const char* name, std::int64_t count) {
    const auto a = py::reinterpret_borrow<py::object>(given);
    if (!py::isinstance<py::array>(a))
        throw py::type_error(std::string(name) + " must be a NumPy array");
    auto arr = py::reinterpret_borrow<py::array>(a);
    // The dtype must be the very object NumPy uses for T, which refuses a byte-swapped float64
    // array too. Only the number of elements is compared, not the shape, so a flat array of the
    // right size passes.
    if (!arr.dtype().is(py::dtype::of<T>()) || !(arr.flags() & py::array::c_style) ||
        !arr.writeable() || static_cast<std::int64_t>(arr.size()) != count)
        throw std::invalid_argument(std::string(name) + " must be a writeable C-contiguous " +
                                    std::string(py::str(py::dtype::of<T>())) + " array of " +
                                    std::to_string(count) + " elements");
    // The pointer carries no reference. It stays valid because the caller's argument, or the tuple
    // it came from, keeps the array alive during the call.
    return static_cast<T*>(arr.mutable_data());
}

// Runs one kernel call over the matrix with the concrete pointer types, so `kernel` is compiled
// for float and double values with int32 and int64 indices. It must return a negative number for
// success. It runs without the interpreter lock and so may not touch Python objects.
template <class Kernel>
void run_gene_pass(const Csr& m, Kernel&& kernel) {
    const std::int64_t* op = m.offsets.data();
    auto all = [](std::int64_t) { return true; };
    // With no genes, every stored index is outside [0, 0), so a single entry is enough to raise
    // here.
    if (m.ngenes == 0) raise_first_fault(m, all);
    const std::int64_t bad = visit_values(m.values, [&](const auto* v) {
        return visit_indices(m.genes, [&](const auto* ix) {
            return without_gil([&] { return kernel(v, ix, op); });
        });
    });
    // `bad` only tells that there is a fault. The scan finds the first one in storage order, and
    // the exception is built after the lock has been taken back.
    if (bad >= 0) raise_first_fault(m, all);
}

py::tuple csr_mean_var(const py::array& data, const py::array& indices, const py::array& indptr,
                       std::int64_t ngenes, bool lognorm, int n_threads) {
    const Csr m = convert_csr(data, indices, indptr, ngenes);
    auto mean = new_array<double>({ngenes});
    auto var = new_array<double>({ngenes});
    auto nnz = new_array<std::int64_t>({ngenes});
    double* mp = mean.mutable_data();
    double* vp = var.mutable_data();
    std::int64_t* np = nnz.mutable_data();
    // new_array leaves its memory uninitialised and the kernels add to what they find, so the
    // outputs must start from zero.
    std::fill(mp, mp + ngenes, 0.0);
    std::fill(vp, vp + ngenes, 0.0);
    std::fill(np, np + ngenes, std::int64_t{0});
    const std::int64_t nrows = m.nrows;
    const KernelOptions options{lognorm, n_threads};
    // Pass 1 sums into `mean`, pass 2 squared deviations into `var`; each finished in place.
    run_gene_pass(m, [&](const auto* v, const auto* ix, const std::int64_t* op) {
        const std::int64_t bad = corvane::csr_gene_sums(v, ix, op, nrows, ngenes, options, mp, np);
        // A fault in pass 1 ends the work before the sums are turned into means, and run_gene_pass
        // then raises, so no partial result is returned.
        if (bad >= 0) return bad;
        // Pass 2 measures deviations from the finished mean, so the division must come between the
        // passes.
        corvane::finish_mean(mp, ngenes, nrows, mp);
        return corvane::csr_gene_sq_dev(v, ix, op, nrows, ngenes, options, mp, vp);
    });
    // `var` holds the squared deviations on entry and the variance on return. For stored values 2
    // and 4 in 4 rows, without lognorm: the sum is 6, the mean 1.5, the squared deviations 0.25 +
    // 6.25 = 6.5, and the variance (2 * 2.25 + 6.5) / 3 = 3.67.
    corvane::finish_var(mp, np, vp, ngenes, nrows, vp);
    return py::make_tuple(std::move(mean), std::move(var), std::move(nnz));
}

// `sums` and `nnz` come as plain handles, so pybind11 passes on whatever object was given and
// accumulator() does the checking. They are not cleared here: the caller zeroes them before the
// first chunk.
void csr_gene_sums(const py::array& data, const py::array& indices, const py::array& indptr,
                   std::int64_t ngenes, const py::handle& sums, const py::handle& nnz, bool lognorm,
                   int n_threads) {
    const Csr m = convert_csr(data, indices, indptr, ngenes);
    // Both accumulators are checked before the kernel starts, so a wrong `nnz` is refused while
    // `sums` is still untouched.
    double* sp = accumulator<double>(sums, "sums", ngenes);
    std::int64_t* np = accumulator<std::int64_t>(nnz, "nnz", ngenes);
    run_gene_pass(m, [&](const auto* v, const auto* ix, const std::int64_t* op) {
        return corvane::csr_gene_sums(v, ix, op, m.nrows, ngenes, {lognorm, n_threads}, sp, np);
    });
}

void csr_gene_sq_dev(const py::array& data, const py::array& indices, const py::array& indptr,
                     std::int64_t ngenes, const py::array& mean, const py::handle& sq_dev,
                     bool lognorm, int n_threads) {
    const Csr m = convert_csr(data, indices, indptr, ngenes);
    require_real(mean, "mean");
    // `mean` is only read, so another real dtype may be converted into a temporary copy. `sq_dev`
    // is written, and a copy would lose the results. For chunked data this is the mean over the
    // whole matrix, not over the chunk.
    const F64 centre = ensure<F64>(mean);
    if (!centre || count_of(centre) != ngenes)
        throw std::invalid_argument("mean must be a float64 array of " + std::to_string(ngenes) +
                                    " elements");
    const double* cp = centre.data();
    double* dp = accumulator<double>(sq_dev, "sq_dev", ngenes);
    run_gene_pass(m, [&](const auto* v, const auto* ix, const std::int64_t* op) {
        return corvane::csr_gene_sq_dev(v, ix, op, m.nrows, ngenes, {lognorm, n_threads}, cp, dp);
    });
}

py::tuple csr_row_scan(const py::array& data, const py::array& indptr, const py::handle& sums,
                       const py::handle& detected, int n_threads) {
    require_real(data, "data");
    require_integer(indptr, "indptr");
    const I64 offsets = ensure<I64>(indptr);
    if (!offsets) throw_not_integer("indptr", indptr);
    if (offsets.ndim() != 1 || offsets.size() < 1)
        throw std::invalid_argument("indptr must be a 1-D integer array of length nrows+1");
    const Values values = convert_values(data);
    const std::int64_t nrows = count_of(offsets) - 1;
    // Only data is named as a target, since this scan takes no column indices.
    check_offsets(offsets.data(), nrows, "indptr", {{"data", values.size}});
    double* sp = accumulator<double>(sums, "sums", nrows);
    std::int64_t* dp = accumulator<std::int64_t>(detected, "detected", nrows);
    const ValueSummary s = visit_values(values, [&](const auto* v) {
        return without_gil(
            [&] { return corvane::csr_row_scan(v, offsets.data(), nrows, sp, dp, n_threads); });
    });
    return py::make_tuple(s.min, s.max, s.any_nan, s.any_inf, s.whole, s.count);
}

// A float64 or int64 vector argument of the finishing steps, converted when it is not one
// already; `count` elements (-1: any).
template <class Array>
Array finish_input(const py::array& given, const char* name, std::int64_t count) {
    // Integer input is accepted where float64 is wanted, but counts must be integers: a float
    // array would be truncated by the forced cast.
    if constexpr (std::is_same_v<Array, I64>) {
        require_integer(given, name);
    } else {
        require_real(given, name);
    }
    Array a = ensure<Array>(given);
    if (!a || a.ndim() != 1 || (count >= 0 && count_of(a) != count))
        throw std::invalid_argument(
            std::string(name) + " must be a 1-D array" +
            (count >= 0 ? " of " + std::to_string(count) + " elements" : std::string()));
    return a;
}

py::array_t<double> finish_mean(const py::array& sums, std::int64_t nrows) {
    const F64 s = finish_input<F64>(sums, "sums", -1);
    const std::int64_t n = count_of(s);
    // The array is made while the lock is held, because creating it calls Python. The kernel then
    // only fills its buffer.
    auto mean = new_array<double>({n});
    double* mp = mean.mutable_data();
    // The namespace is spelled out because the binding of the same name would otherwise hide the
    // kernel.
    without_gil([&] { corvane::finish_mean(s.data(), n, nrows, mp); });
    return mean;
}

py::array_t<double> finish_var(const py::array& mean, const py::array& nnz, const py::array& sq_dev,
                               std::int64_t nrows) {
    const F64 m = finish_input<F64>(mean, "mean", -1);
    // The length of `mean` sets the number of genes. The other two must match it, since the kernel
    // reads n elements from each through bare pointers.
    const std::int64_t n = count_of(m);
    const I64 k = finish_input<I64>(nnz, "nnz", n);
    const F64 d = finish_input<F64>(sq_dev, "sq_dev", n);
    auto var = new_array<double>({n});
    double* vp = var.mutable_data();
    without_gil([&] { corvane::finish_var(m.data(), k.data(), d.data(), n, nrows, vp); });
    return var;
}

py::tuple csr_sum_by_group(const py::array& data, const py::array& indices, const py::array& indptr,
                           std::int64_t ngenes, const py::array& group_of_cell, int ngroups,
                           bool lognorm, int n_threads, const py::object& out) {
    const Csr m = convert_csr(data, indices, indptr, ngenes);
    const I32 groups = convert_codes(group_of_cell, "group_of_cell");
    // The kernel looks up a code for each row, so a shorter array would be read past its end.
    if (count_of(groups) != m.nrows)
        throw std::invalid_argument("group_of_cell must hold one code per row (" +
                                    std::to_string(m.nrows) + "), got " +
                                    std::to_string(count_of(groups)));
    // This must come before the cast to unsigned below, where -1 would become 4294967295 and
    // nearly every code would count as a group.
    if (ngroups < 0)
        throw std::invalid_argument("ngroups must be >= 0, got " + std::to_string(ngroups));
    py::tuple result;
    GroupSumResult acc{nullptr, nullptr, nullptr, ngroups, ngenes};
    if (out.is_none()) {
        auto sum = new_array<double>({ngroups, ngenes});
        auto sumsq = new_array<double>({ngroups, ngenes});
        auto count = new_array<double>({ngroups, ngenes});
        for (py::array_t<double>* a : {&sum, &sumsq, &count})
            std::fill(a->mutable_data(), a->mutable_data() + a->size(), 0.0);
        acc.sum = sum.mutable_data();
        acc.sumsq = sumsq.mutable_data();
        acc.count = count.mutable_data();
        // Moving the arrays into the tuple passes on references and leaves the buffers where they
        // are, so the pointers in `acc` stay valid while `result` lives.
        result = py::make_tuple(std::move(sum), std::move(sumsq), std::move(count));
    } else {
        // A tuple is used as it is, and another sequence becomes a new tuple of the same arrays.
        // Either way the caller gets its own arrays back.
        const auto given = py::tuple(out);
        if (given.size() != 3)
            throw std::invalid_argument("out must be a tuple (sum, sumsq, count)");
        // Tested by division before the product is formed. For ngenes = 2^62 and ngroups = 3 the
        // quotient is 1, and 3 > 1 throws. When `out` is None, new_array makes the same test.
        if (ngenes != 0 && ngroups > INT64_MAX / ngenes) throw std::length_error("vector too long");
        const std::int64_t size = ngroups * ngenes;
        acc.sum = accumulator<double>(given[0], "out[0] (sum)", size);
        acc.sumsq = accumulator<double>(given[1], "out[1] (sumsq)", size);
        acc.count = accumulator<double>(given[2], "out[2] (count)", size);
        result = given;
    }
    const std::int32_t* gp = groups.data();
    const auto bound = static_cast<std::uint32_t>(ngroups);
    // One unsigned comparison covers both ends: with 3 groups, codes 0 to 2 pass, while 3 and -1
    // (4294967295 as unsigned) do not. The fault scans use it so that they look only at rows that
    // belong to a group.
    auto counted = [&](std::int64_t r) { return static_cast<std::uint32_t>(gp[r]) < bound; };
    if (ngenes == 0) raise_first_fault(m, counted);
    // The kernel writes each group's running values back as it finishes them; a chunk with a
    // fault must leave a caller's accumulators as they were. They are kept to put back when
    // that copy is smaller than the stored values; otherwise the indices are checked first.
    std::vector<double> kept;
    const std::int64_t size = static_cast<std::int64_t>(ngroups) * ngenes;
    // For 10 groups and 2000 genes the copy is 60000 numbers: it is made for a chunk of 1000000
    // stored values, while a chunk of 50000 has its indices scanned first. 3 * size cannot
    // overflow, as each accumulator already holds `size` float64 elements.
    const bool copy_out = !out.is_none() && 3 * size <= m.values.size;
    if (!out.is_none() && !copy_out) raise_first_fault(m, counted);
    if (copy_out) {
        // The three blocks lie one after another in the order sum, sumsq, count, and the restore
        // below relies on the same layout.
        kept.resize(static_cast<std::size_t>(3 * size));
        std::copy(acc.sum, acc.sum + size, kept.begin());
        std::copy(acc.sumsq, acc.sumsq + size, kept.begin() + size);
        std::copy(acc.count, acc.count + size, kept.begin() + 2 * size);
    }
    const std::int64_t* op = m.offsets.data();
    const std::int64_t bad = visit_values(m.values, [&](const auto* v) {
        return visit_indices(m.genes, [&](const auto* ix) {
            return without_gil([&] {
                return corvane::csr_sum_by_group(v, ix, op, m.nrows, gp, {lognorm, n_threads}, acc);
            });
        });
    });
    if (bad >= 0) {
        // `kept` is empty when the arrays are new, when the indices were scanned beforehand, or
        // when size is 0, and then there is nothing to put back. The restore must come before
        // raise_first_fault, which leaves by an exception.
        if (!kept.empty()) {
            std::copy(kept.begin(), kept.begin() + size, acc.sum);
            std::copy(kept.begin() + size, kept.begin() + 2 * size, acc.sumsq);
            std::copy(kept.begin() + 2 * size, kept.end(), acc.count);
        }
        raise_first_fault(m, counted);
    }
    return result;
}

// Returns the position instead of raising, so the caller decides what a fault means. With indptr
// {0, 2, 4}, indices {1, 3, 2, 2} and bound 5 the result is 3: the 2 at position 2 starts a new
// slot and may be below the 3 before it, but the second 2 repeats its neighbour.
std::int64_t first_noncanonical(const py::array& indices, const py::array& indptr,
                                std::int64_t bound) {
    require_integer(indices, "indices");
    require_integer(indptr, "indptr");
    const I64 offsets = ensure<I64>(indptr);
    if (!offsets || offsets.ndim() != 1 || offsets.size() < 1)
        throw std::invalid_argument("indptr must be a 1-D integer array of length nslots+1");
    const Indices ix = convert_indices(indices);
    if (!ix) throw_not_integer("indices", indices);
    if (bound < 0) throw std::invalid_argument("bound must be >= 0, got " + std::to_string(bound));
    const std::int64_t nslots = count_of(offsets) - 1;
    // The offsets must be proved to lie within `indices` first, because the kernel follows them
    // without the lock and without knowing the array's length.
    check_offsets(offsets.data(), nslots, "indptr", {{"indices", ix.size}});
    return visit_indices(ix, [&](const auto* p) {
        return without_gil(
            [&] { return corvane::first_noncanonical(offsets.data(), p, nslots, bound); });
    });
}

}  // namespace

// The py::arg entries are matched to the C++ parameters by position, so a parameter added to or
// moved in a function above needs the same change in its list here. Otherwise a keyword would
// reach the wrong parameter.
void register_csr(py::module_& m) {
    m.def("csr_mean_var", &csr_mean_var, py::arg("data"), py::arg("indices"), py::arg("indptr"),
          py::arg("ngenes"), py::arg("lognorm") = false, py::arg("n_threads") = 0,
          "Per-gene mean, sample variance (denominator nrows - 1) and stored-entry count of a "
          "canonical CSR matrix (nrows = len(indptr) - 1), with exactly the bits of "
          "_accel.col_mean_var on its CSC form. Returns (mean, var, nnz).");
    m.def("csr_gene_sums", &csr_gene_sums, py::arg("data"), py::arg("indices"), py::arg("indptr"),
          py::arg("ngenes"), py::arg("sums"), py::arg("nnz"), py::arg("lognorm") = false,
          py::arg("n_threads") = 0,
          "Pass 1 over a chunk of rows: adds every stored value of gene j to sums[j] (float64) "
          "and counts it in nnz[j] (int64), in place. Chunks fed in order continue the same "
          "running sums.");
    m.def("csr_gene_sq_dev", &csr_gene_sq_dev, py::arg("data"), py::arg("indices"),
          py::arg("indptr"), py::arg("ngenes"), py::arg("mean"), py::arg("sq_dev"),
          py::arg("lognorm") = false, py::arg("n_threads") = 0,
          "Pass 2 over a chunk of rows: adds (x - mean[j])**2 for every stored value x of gene j "
          "to sq_dev[j] (float64), in place. The variance is then "
          "((nrows - nnz) * mean**2 + sq_dev) / (nrows - 1).");
    m.def("finish_mean", &finish_mean, py::arg("sums"), py::arg("nrows"),
          "Per-gene mean over nrows cells from the sums of the stored values (pass 1): "
          "sums / nrows, as every mean kernel finishes it.");
    m.def("finish_var", &finish_var, py::arg("mean"), py::arg("nnz"), py::arg("sq_dev"),
          py::arg("nrows"),
          "Per-gene sample variance from the mean, the stored-entry counts and the squared "
          "deviations of the stored values (pass 2): ((nrows - nnz) * mean**2 + sq_dev) / "
          "(nrows - 1), 0.0 when nrows <= 1, as every variance kernel finishes it.");
    m.def("first_noncanonical", &first_noncanonical, py::arg("indices"), py::arg("indptr"),
          py::arg("bound"),
          "The first position, in storage order, of a minor index (CSC row, CSR column) that "
          "lies outside [0, bound) or is not above the one before it in its slot; -1 when every "
          "slot is canonical. One pass over the indices.");
    m.def("csr_row_scan", &csr_row_scan, py::arg("data"), py::arg("indptr"), py::arg("sums"),
          py::arg("detected"), py::arg("n_threads") = 0,
          "One read of the stored values of CSR rows (nrows = len(indptr) - 1), without their "
          "column indices: writes each row's sum, its values added one after another in storage "
          "order from 0.0 in float64 (the bits of col_sum_by_group's per-column sums), into sums "
          "(float64) and its number of values other than 0 (NaN counts) into detected (int64), "
          "both writeable C-contiguous arrays of nrows. Returns (min, max, any_nan, any_inf, "
          "whole, count): least and greatest value other than NaN (inf and -inf when there is "
          "none), whether any value is NaN or infinite, whether every value other than NaN is a "
          "whole number (floor(v) == v), and how many values were read.");
    m.def("csr_sum_by_group", &csr_sum_by_group, py::arg("data"), py::arg("indices"),
          py::arg("indptr"), py::arg("ngenes"), py::arg("group_of_cell"), py::arg("ngroups"),
          py::arg("lognorm") = false, py::arg("n_threads") = 0, py::arg("out") = py::none(),
          "Per-group, per-gene sums, sums of squares and stored-entry counts of a canonical CSR "
          "matrix, with exactly the bits of _accel.col_sum_by_group on its CSC form. Rows whose "
          "code lies outside [0, ngroups) are not read. With out=(sum, sumsq, count), float64 "
          "(ngroups, ngenes) arrays, adds to them in place and returns them.");
}

}  // namespace corvane::bindings
