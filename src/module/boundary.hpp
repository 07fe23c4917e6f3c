// Call-boundary helpers shared by every binding: typed array conversion, the value-type rule,
// structural checks that turn broken offsets into clear errors, scoped release of the
// interpreter lock and the builders that copy result vectors into new NumPy arrays.
//
// Every binding reads the same way: convert -> check (in the documented order) -> pointers ->
// release the lock -> kernel -> arrays. Structural checks run here, with the lock held, before
// the kernel starts; kernels state in their headers what the caller has checked. Index values
// that a kernel reads anyway (csc_to_csr, col_sum_by_group) are checked as they are read, and
// the kernel returns the first bad position for throw_index_out_of_range.
//
// Kernels fill their outputs in place: a ...Result record of output pointers (MeanVarResult,
// CsrResult, GroupSumResult, DeRankResult, MarkerResult) or plain output pointers, the buffers
// of new arrays made by new_array before the lock is released, so no result is held twice or
// copied. The viewer's cell order alone returns storage (a PageBuffer that also serves as its
// scratch), copied into a new array by to_array once the kernel is done.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvane::boundary {

namespace py = pybind11;

// The four conversion targets. `ensure` performs one NumPy array-from-object conversion with
// ENSUREARRAY and ALIGNED: an input that already qualifies is used in place; one that does not
// (another dtype, a strided or byte-swapped view, elements at an odd byte offset) is copied.
// A conversion that NumPy refuses gives an empty ("absent") handle with NumPy's error
// discarded; one that fails for lack of memory raises MemoryError.
using F64 = py::array_t<double, py::array::c_style | py::array::forcecast>;
using I64 = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
using I32 = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>;
using F32 = py::array_t<float, py::array::c_style>;

// The new reference NumPy's conversion returned, or nullptr with its error cleared; a
// MemoryError is raised (py::error_already_set) instead.
PyObject* convert_raw(py::handle source, py::dtype target, int flags);

template <class T, int Flags>
py::array_t<T, Flags> ensure_as(py::handle source, const py::array_t<T, Flags>*) {
    return py::reinterpret_steal<py::array_t<T, Flags>>(
        convert_raw(source, py::dtype::of<T>(), Flags));
}

template <class Target>
Target ensure(py::handle source) {
    return ensure_as(source, static_cast<const Target*>(nullptr));
}

// Element count (product of all dimensions) of a converted array, 0 when absent.
template <class Array>
std::int64_t count_of(const Array& a) {
    return a ? static_cast<std::int64_t>(a.size()) : 0;
}

// True when `count` == n + extra (extra >= 0), written so that no sum can overflow (n may be
// INT64_MAX). A negative n matches too when n + extra == count (nrows = -1, empty indptr).
inline bool count_equals(std::int64_t count, std::int64_t n, std::int64_t extra = 0) {
    return n <= INT64_MAX - extra && count == n + extra;
}

// `data` after the value-type rule: a 4-byte float array is read as float32 in place,
// anything else is cast to float64.
struct Values {
    py::array owner;
    const void* ptr = nullptr;
    std::int64_t size = 0;
    bool is_float32 = false;  // read as float, otherwise as double
};

Values convert_values(const py::array& data);

// Calls f(const float*) or f(const double*) according to the value type.
template <class F>
decltype(auto) visit_values(const Values& v, F&& f) {
    if (v.is_float32) return std::forward<F>(f)(static_cast<const float*>(v.ptr));
    return std::forward<F>(f)(static_cast<const double*>(v.ptr));
}

// Makes every module of this package see one fork flag (common/parallel.hpp): the first module
// loaded in the interpreter publishes its flag under a fixed key of the interpreter's state
// dictionary, and a module loaded later, before or after a fork, uses that one. Called once
// from each module's initialisation, before it can run a region.
void share_fork_watch();

// Runs f with the interpreter lock released; the lock is taken back on every exit.
template <class F>
decltype(auto) without_gil(F&& f) {
    py::gil_scoped_release released;
    return std::forward<F>(f)();
}

// Structural checks for offsets read from caller arrays: reject rather than read outside an
// array. They throw std::invalid_argument (ValueError) naming the argument and the fault.
//   offsets[0 .. nslots] must start >= 0, never decrease, and end within the length of every
//   array named in `targets`.
struct Extent {
    const char* name;
    std::int64_t length;
};
void check_offsets(const std::int64_t* offsets, std::int64_t nslots, const char* name,
                   std::initializer_list<Extent> targets);

// Index arrays (`indices`): a 4-byte signed integer array is read in place, since its values are
// exactly those the int64 conversion would produce and the conversion would copy the largest
// array of the call; every other dtype is converted to int64 with forced casting. Absent (empty
// `present` false) when that conversion fails; the caller decides when to report it.
struct Indices {
    py::object owner;
    const void* ptr = nullptr;
    std::int64_t size = 0;
    bool is_int32 = false;  // read as std::int32_t, otherwise as std::int64_t
    bool present = false;
    explicit operator bool() const { return present; }
};

Indices convert_indices(const py::array& indices);

// Calls f(const std::int32_t*) or f(const std::int64_t*) according to the index width.
template <class F>
decltype(auto) visit_indices(const Indices& ix, F&& f) {
    if (ix.is_int32) return std::forward<F>(f)(static_cast<const std::int32_t*>(ix.ptr));
    return std::forward<F>(f)(static_cast<const std::int64_t*>(ix.ptr));
}

// The strict reading of corvane._kernels' array arguments (_accel keeps its documented
// conversions): the dtype must be of the kind the argument stands for. NumPy's forced casting
// would otherwise parse digit strings, turn None in object arrays into NaN, drop imaginary
// parts and truncate floats used as indices or codes. py::type_error naming the argument.
//   require_real:    float, integer or bool;
//   require_integer: signed or unsigned integer.
void require_real(const py::array& given, const char* name);
void require_integer(const py::array& given, const char* name);

// Codes per cell (group or kind codes): an integer array whose values all lie in int32, as
// int32. A code outside int32 would wrap (2**32 to 0) in the cast, so it is refused first
// (std::invalid_argument naming its position); int32 input is read in place.
I32 convert_codes(const py::array& given, const char* name);

// std::invalid_argument for an integer array whose dtype cannot be converted:
// "<name> must be an integer array: cannot convert dtype <dtype> to int64".
[[noreturn]] void throw_not_integer(const char* name, const py::array& given);

// std::invalid_argument for an index found outside its range by a kernel (position p of `name`
// holds `value`, outside [0, bound)); "<name>[p] = v is outside [0, <bound_name> = bound)".
[[noreturn]] void throw_index_out_of_range(const char* name, std::int64_t position,
                                           std::int64_t value, std::int64_t bound,
                                           const char* bound_name);

// std::length_error("vector too long") unless n elements of `element_size` bytes can be one
// array: n >= 0 and n * element_size within the address space, as sizing a vector requires.
void check_length(std::int64_t n, std::size_t element_size);

// True when some index[p], p in [begin, end), lies outside [0, bound) (bound >= 0). Compared as
// unsigned, a negative index is out of range too; the loop has no exit, so it runs on vector lanes.
template <class I>
bool any_outside(const I* index, std::int64_t begin, std::int64_t end, std::int64_t bound) {
    using U = std::make_unsigned_t<I>;
    const auto widest = static_cast<std::uint64_t>(std::numeric_limits<I>::max()) + 1;
    const auto limit = static_cast<U>(std::min(static_cast<std::uint64_t>(bound), widest));
    U bad = 0;
    for (std::int64_t p = begin; p < end; ++p)
        bad |= static_cast<U>(static_cast<U>(index[p]) >= limit);
    return bad != 0;
}

// Structural check of the rows of a CSR matrix that a kernel will read: those with
// selected[i] >= 0, or every row when `selected` is nullptr. Such a row with
// indptr[i+1] > indptr[i] must start >= 0, end within `indices` and `data`, and hold minor
// indices in [0, bound); a row whose end does not exceed its start is read as empty and needs
// nothing. One pass over the rows read, with the lock held, before anything is computed;
// throws std::invalid_argument naming the first fault.
template <class I>
void check_rows(const std::int64_t* indptr, const I* indices, std::int64_t n_indices,
                std::int64_t n_data, const std::int32_t* selected, std::int64_t nrows,
                std::int64_t bound, const char* bound_name) {
    for (std::int64_t i = 0; i < nrows; ++i) {
        if (selected != nullptr && selected[i] < 0) continue;
        const std::int64_t begin = indptr[i];
        const std::int64_t end = indptr[i + 1];
        if (end <= begin) continue;
        if (begin < 0)
            throw std::invalid_argument("indptr[" + std::to_string(i) +
                                        "] = " + std::to_string(begin) + " is negative");
        for (const Extent& t : {Extent{"indices", n_indices}, Extent{"data", n_data}}) {
            if (end > t.length)
                throw std::invalid_argument("indptr[" + std::to_string(i + 1) + "] = " +
                                            std::to_string(end) + " points past the end of " +
                                            t.name + " (length " + std::to_string(t.length) + ")");
        }
        if (!any_outside(indices, begin, end, bound)) continue;
        for (std::int64_t p = begin; p < end; ++p) {
            if (indices[p] < 0 || indices[p] >= bound)
                throw_index_out_of_range("indices", p, indices[p], bound, bound_name);
        }
    }
}

// A new C-contiguous array, uninitialised, for kernels that write their results straight into
// the returned array (allocated with the lock held, filled with it released): the same
// observable result as copying a vector at the end, without holding the data twice. A negative
// dimension or more bytes than memory can address throws std::length_error("vector too long"),
// as sizing a vector would; a size the allocator cannot provide raises MemoryError.
template <class T>
py::array_t<T> new_array(std::initializer_list<std::int64_t> shape) {
    constexpr std::int64_t limit =
        std::numeric_limits<std::ptrdiff_t>::max() / static_cast<std::int64_t>(sizeof(T));
    std::int64_t total = 1;
    for (const std::int64_t d : shape) {
        if (d < 0 || (d != 0 && total > limit / d)) throw std::length_error("vector too long");
        total *= d;
    }
    return py::array_t<T>(std::vector<py::ssize_t>(shape.begin(), shape.end()));
}

// Output builders: new C-contiguous arrays that own a copy of the data.
template <class T>
py::array_t<T> to_array(const T* source, std::vector<py::ssize_t> shape) {
    py::array_t<T> out(std::move(shape));
    const auto n = static_cast<std::size_t>(out.size());
    if (n != 0) std::memcpy(out.mutable_data(), source, n * sizeof(T));
    return out;
}

template <class T>
py::array_t<T> to_array(const std::vector<T>& v) {
    return to_array(v.data(), {static_cast<py::ssize_t>(v.size())});
}

}  // namespace corvane::boundary
