/*
 * Binds two kernels that write dense float output: an elementwise log1p, and the expansion of CSR
 * rows into a caller's matrix with optional scaling and log1p. Both validate and convert their
 * arrays while holding the GIL, take raw pointers, and run the kernel with the GIL released. A
 * caller's out array passes through one shared check of dtype, layout and writeability, and that
 * same array is returned. Because the CSR kernel finds bad gene indices during its run, that error
 * is raised only after it returns.
 */
#include <cstdint>
#include <string>

#include "common/apply_log1p.hpp"
#include "module/boundary.hpp"
#include "sparse/csr_dense_rows.hpp"

namespace corvane::bindings {
namespace {

namespace py = pybind11;
using namespace corvane::boundary;

// A caller's output array: `dtype` (or any float dtype when `dtype` is null), C-contiguous,
// writeable; written in place, so nothing may convert it.
py::array output(const py::handle& given, const char* name, const char* wanted) {
    // The type is tested before the borrow because reinterpret_borrow checks nothing itself. The
    // borrowed handle refers to the caller's own array, so later writes land in the caller's
    // memory.
    if (!py::isinstance<py::array>(given))
        throw py::type_error(std::string(name) + " must be a NumPy array");
    auto arr = py::reinterpret_borrow<py::array>(given);
    const bool f32 = arr.dtype().equal(py::dtype::of<float>());
    const bool f64 = arr.dtype().equal(py::dtype::of<double>());
    // float64 is accepted whatever `wanted` says, while float32 is refused only when `wanted` is
    // exactly "float64". Any other text admits both types and otherwise serves just as wording for
    // the error.
    if (!(f64 || (f32 && std::string(wanted) != "float64")) ||
        !(arr.flags() & py::array::c_style) || !arr.writeable())
        throw std::invalid_argument(std::string(name) + " must be a writeable C-contiguous " +
                                    wanted + " array, got dtype " +
                                    std::string(py::str(arr.dtype())));
    return arr;
}

// Tests two half-open byte ranges for a shared byte. Ranges that merely touch do not count: with a
// at bytes 0 to 16 and b starting at 16, pb < pa + abytes is 16 < 16, which is false.
bool overlaps(const void* a, std::int64_t abytes, const void* b, std::int64_t bbytes) {
    const auto* pa = static_cast<const char*>(a);
    const auto* pb = static_cast<const char*>(b);
    return pa < pb + bbytes && pb < pa + abytes;
}

// The result is either a new array or the caller's out, and from there both take the same path.
// Its dtype picks the output overload separately from the input type, so float32 values may go
// into a float64 out and the reverse.
py::array log1p(const py::array& values, const py::object& out, int n_threads) {
    require_real(values, "values");
    const Values v = convert_values(values);
    py::array result;
    if (out.is_none()) {
        // Only the shape is copied, not the strides, so the new array is C-contiguous even when
        // values is a strided or transposed view.
        std::vector<py::ssize_t> shape(values.shape(), values.shape() + values.ndim());
        result = v.is_float32 ? py::array(py::dtype::of<float>(), shape)
                              : py::array(py::dtype::of<double>(), shape);
    } else {
        result = output(out, "out", "float32 or float64");
        // The ranks are compared first because std::equal reads values.ndim() extents from out's
        // shape and would run past the end of a shorter one.
        if (result.ndim() != values.ndim() ||
            !std::equal(values.shape(), values.shape() + values.ndim(), result.shape()))
            throw std::invalid_argument("out must have the shape of values");
    }
    const bool out32 = result.dtype().equal(py::dtype::of<float>());
    void* op = result.mutable_data();
    const std::int64_t n = v.size;
    // Sizes are in bytes because the two element widths can differ: 10 float32 inputs span 40
    // bytes, while 10 float64 outputs span 80. The overlap test uses v.ptr, the memory the kernel
    // will read.
    const std::int64_t in_bytes = n * (v.is_float32 ? 4 : 8);
    const std::int64_t out_bytes = n * (out32 ? 4 : 8);
    // In place is one array read and written piece by piece; any other overlap would read
    // values already overwritten.
    if (n > 0 && overlaps(v.ptr, in_bytes, op, out_bytes) &&
        !(v.ptr == op && v.is_float32 == out32))
        throw std::invalid_argument("out overlaps values without being values itself");
    // visit_values passes a typed pointer and without_gil wraps just the kernel call, so no Python
    // object is touched while other threads may hold the GIL.
    visit_values(v, [&](const auto* in) {
        without_gil([&] {
            if (out32)
                corvane::log1p_array(in, n, static_cast<float*>(op), n_threads);
            else
                corvane::log1p_array(in, n, static_cast<double*>(op), n_threads);
        });
    });
    return result;
}

// Conversions and shape checks come first, then the kernel runs once and reports the position of a
// bad gene index, or a negative number. What indptr and position hold is checked up front, since
// both steer where the kernel reads and writes.
py::array csr_dense_rows(const py::array& data, const py::array& indices, const py::array& indptr,
                         const py::array& position, const py::handle& out, bool lognorm,
                         const py::object& scale, int n_threads) {
    require_real(data, "data");
    require_integer(indices, "indices");
    require_integer(indptr, "indptr");
    require_integer(position, "position");
    const I64 offsets = ensure<I64>(indptr);
    if (!offsets || offsets.ndim() != 1 || offsets.size() < 1)
        throw std::invalid_argument("indptr must be a 1-D integer array of length nrows+1");
    const Indices genes = convert_indices(indices);
    if (!genes) throw_not_integer("indices", indices);
    const Values values = convert_values(data);
    const I64 where = ensure<I64>(position);
    if (!where || where.ndim() != 1) throw std::invalid_argument("position must be a 1-D array");
    // The size check above guarantees at least one offset, so nrows is never negative. An indptr
    // of length 4 describes 3 rows, and one of length 1 describes none.
    const std::int64_t nrows = count_of(offsets) - 1;
    const std::int64_t ngenes = count_of(where);
    py::array block = output(out, "out", "float64");
    if (block.ndim() != 2 || block.shape(0) != nrows)
        throw std::invalid_argument("out must be a 2-D array of nrows = " + std::to_string(nrows) +
                                    " rows (len(indptr) - 1)");
    const std::int64_t ncols = block.shape(1);
    // Both data and indices are named with their lengths, so the offsets are held against each of
    // them before the kernel uses them to address either array.
    check_offsets(offsets.data(), nrows, "indptr",
                  {{"data", values.size}, {"indices", genes.size}});
    const std::int64_t* wp = where.data();
    // Each entry becomes a column to write to, so a value of ncols or more would land outside its
    // row. With ncols = 5 the accepted values are -1 to 4, where -1 leaves the gene out.
    for (std::int64_t g = 0; g < ngenes; ++g) {
        if (wp[g] < -1 || wp[g] >= ncols)
            throw std::invalid_argument("position[" + std::to_string(g) +
                                        "] = " + std::to_string(wp[g]) +
                                        " is outside [-1, ncols = " + std::to_string(ncols) + ")");
    }
    // Declared outside the branch because sp points into this array, which must stay alive until
    // the kernel has returned. A null sp stands for no scaling.
    F64 factor;
    const double* sp = nullptr;
    if (!scale.is_none()) {
        const py::array given = py::array::ensure(scale);
        if (!given) throw py::type_error("scale must be an array of numbers");
        // The check runs on the array as given, before the cast to float64 can hide what its
        // original type was.
        require_real(given, "scale");
        factor = ensure<F64>(given);
        if (!factor || factor.ndim() != 1 || count_of(factor) != nrows)
            throw std::invalid_argument(
                "scale must be a 1-D array of nrows = " + std::to_string(nrows) + " factors");
        sp = factor.data();
    }
    double* op = static_cast<double*>(block.mutable_data());
    const std::int64_t bad = visit_values(values, [&](const auto* v) {
        return visit_indices(genes, [&](const auto* ix) {
            return without_gil([&] {
                return corvane::csr_dense_rows(v, ix, offsets.data(), nrows, wp, ngenes, ncols, sp,
                                               lognorm, op, n_threads);
            });
        });
    });
    if (bad >= 0) {
        // The position is looked up again in the index array's own integer type and widened, so
        // the message can quote the offending value.
        const std::int64_t j = visit_indices(
            genes, [&](const auto* ix) { return static_cast<std::int64_t>(ix[bad]); });
        throw_index_out_of_range("indices", bad, j, ngenes, "len(position)");
    }
    return block;
}

}  // namespace

void register_dense(py::module_& m) {
    m.def("log1p", &log1p, py::arg("values"), py::arg("out") = py::none(), py::arg("n_threads") = 0,
          "log1p of every value with exactly the bits of the C library's log1p (taken in double "
          "precision, rounded once to out's type). values: any real array (float32 read as it "
          "is, everything else as float64). out: a writeable C-contiguous float32 or float64 "
          "array of values' shape, which may be values itself (in place); without it a new "
          "array of values' float type (float64 for integers). Returns out.");
    m.def("csr_dense_rows", &csr_dense_rows, py::arg("data"), py::arg("indices"), py::arg("indptr"),
          py::arg("position"), py::arg("out"), py::arg("lognorm") = false,
          py::arg("scale") = py::none(), py::arg("n_threads") = 0,
          "Rows of a CSR matrix (nrows = len(indptr) - 1; indptr[0] may be above 0) written into "
          "out, a writeable C-contiguous float64 (nrows, ncols) array: zeros, then every stored "
          "value of gene g at column position[g] (genes with position -1 left out), times "
          "scale[row] when scale is given, then its log1p (the C library's bits) when lognorm. "
          "Returns out. A gene index outside [0, len(position)) raises ValueError (out then "
          "holds part of the rows).");
}

}  // namespace corvane::bindings
