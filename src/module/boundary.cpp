/*
 * Turns array arguments into aligned, typed buffers that kernels can read through raw pointers,
 * and turns unfit ones into Python exceptions. The typed converters go through ensure and so
 * through convert_raw, the one place that calls NumPy's converter. Values and Indices carry a
 * pointer together with the object that owns the memory, so the pointer holds only while its
 * record lives. The functions touch Python objects or raise Python errors, so callers hold the
 * interpreter lock. share_fork_watch stands apart: it runs at module load and joins the modules to
 * one fork flag.
 */
#include "module/boundary.hpp"

#include "common/parallel.hpp"

namespace corvane::boundary {

PyObject* convert_raw(py::handle source, py::dtype target, int flags) {
    namespace npy = py::detail;
    // PyArray_FromAny takes over the reference to the descriptor, hence release(): if `target`
    // kept it, the same reference would be dropped twice. The two zeros set no limit on the number
    // of dimensions, so callers check ndim themselves.
    PyObject* out = npy::npy_api::get().PyArray_FromAny_(
        source.ptr(), target.release().ptr(), 0, 0,
        npy::npy_api::NPY_ARRAY_ENSUREARRAY_ | npy::npy_api::NPY_ARRAY_ALIGNED_ | flags, nullptr);
    if (out == nullptr) {
        // A copy that could not be allocated is no fault of the argument's type or shape.
        if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw py::error_already_set();
        // The caller learns of the failure from the null result. An exception left pending would
        // surface later, in some unrelated Python call.
        PyErr_Clear();
    }
    return out;
}

namespace {

// What the first module publishes: the source of the calling thread's fork flag. The key names
// the layout, so that a module built with another layout never reads this one.
struct SharedForkWatch {
    ForkFlag flag;
};
constexpr const char* kForkWatchKey = "corvane.openmp_fork_watch.v1";

}  // namespace

void share_fork_watch() {
    // Without a state dictionary there is nowhere to publish, so this module falls back to a flag
    // of its own.
    PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
    if (state == nullptr) {
        watch_forks();
        return;
    }
    PyObject* found = PyDict_GetItemString(state, kForkWatchKey);  // borrowed
    // The capsule's name is compared as well as the key, so an unrelated object stored under the
    // key is not cast to SharedForkWatch.
    if (found != nullptr && PyCapsule_IsValid(found, kForkWatchKey)) {
        watch_forks(
            static_cast<SharedForkWatch*>(PyCapsule_GetPointer(found, kForkWatchKey))->flag);
        return;
    }
    // Lives as long as the module, which is never unloaded.
    static SharedForkWatch published{watch_forks()};
    // A capsule keeps the name pointer without copying it, and this one has no destructor. Both
    // the key and `published` have static storage, so they outlive it. The dictionary takes its
    // own reference, and the local one ends with this function.
    py::capsule capsule(&published, kForkWatchKey);
    if (PyDict_SetItemString(state, kForkWatchKey, capsule.ptr()) != 0)
        throw py::error_already_set();
}

Values convert_values(const py::array& data) {
    Values v;
    const py::dtype dt = data.dtype();
    // Kind and size are both tested: an int32 array also has 4-byte elements, and float16 is also
    // of kind 'f'. Both of these go to float64.
    v.is_float32 = dt.kind() == 'f' && dt.itemsize() == 4;
    if (v.is_float32) {
        F32 a = ensure<F32>(data);
        if (!a) throw std::invalid_argument("data: cannot read the float32 array");
        // The pointer is taken before `a` is moved from. The move hands over the reference to the
        // array, not its buffer, so the pointer stays valid under `owner`.
        v.ptr = a.data();
        v.size = a.size();
        v.owner = std::move(a);
    } else {
        F64 a = ensure<F64>(data);
        if (!a)
            throw std::invalid_argument("data must be numeric: cannot convert dtype " +
                                        std::string(py::str(dt)) + " to float64");
        v.ptr = a.data();
        v.size = a.size();
        v.owner = std::move(a);
    }
    return v;
}

void check_offsets(const std::int64_t* offsets, std::int64_t nslots, const char* name,
                   std::initializer_list<Extent> targets) {
    if (nslots < 0) return;
    if (offsets[0] < 0)
        throw std::invalid_argument(std::string(name) + "[0] must be >= 0, got " +
                                    std::to_string(offsets[0]));
    for (std::int64_t j = 0; j < nslots; ++j) {
        if (offsets[j + 1] < offsets[j])
            throw std::invalid_argument(
                std::string(name) + " must be non-decreasing, but " + name + "[" +
                std::to_string(j) + "] = " + std::to_string(offsets[j]) + " > " + name + "[" +
                std::to_string(j + 1) + "] = " + std::to_string(offsets[j + 1]));
    }
    // The start is >= 0 and no step goes down, so the last offset is the greatest and stands for
    // the rest. Offsets {0, 2, 5} against a length of 4 fail here, as 5 > 4.
    const std::int64_t last = offsets[nslots];
    for (const Extent& t : targets) {
        if (last > t.length)
            throw std::invalid_argument(std::string(name) + "[-1] = " + std::to_string(last) +
                                        " points past the end of " + t.name + " (length " +
                                        std::to_string(t.length) + ")");
    }
}

Indices convert_indices(const py::array& indices) {
    Indices ix;
    const py::dtype dt = indices.dtype();
    // Only signed 4-byte integers qualify: a uint32 value of 3000000000 read as int32 would turn
    // negative, while int64 holds it.
    ix.is_int32 = dt.kind() == 'i' && dt.itemsize() == 4;
    if (ix.is_int32) {
        I32 a = ensure<I32>(indices);
        if (!a) return ix;
        ix.ptr = a.data();
        ix.size = a.size();
        ix.owner = std::move(a);
        ix.present = true;
    } else {
        I64 a = ensure<I64>(indices);
        if (!a) return ix;
        ix.ptr = a.data();
        ix.size = a.size();
        ix.owner = std::move(a);
        ix.present = true;
    }
    return ix;
}

void check_length(std::int64_t n, std::size_t element_size) {
    // Dividing the limit avoids a product that could overflow. With 8-byte elements and a 64-bit
    // ptrdiff_t, n may be at most 2^60 - 1. element_size must not be 0.
    const auto most = static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()) /
                      static_cast<std::uint64_t>(element_size);
    if (n < 0 || static_cast<std::uint64_t>(n) > most) throw std::length_error("vector too long");
}

void require_real(const py::array& given, const char* name) {
    const char kind = given.dtype().kind();
    if (kind != 'f' && kind != 'i' && kind != 'u' && kind != 'b')
        throw py::type_error(std::string(name) +
                             " must hold real numbers (float, integer or bool), got dtype " +
                             std::string(py::str(given.dtype())));
}

void require_integer(const py::array& given, const char* name) {
    const char kind = given.dtype().kind();
    if (kind != 'i' && kind != 'u')
        throw py::type_error(std::string(name) + " must be an integer array, got dtype " +
                             std::string(py::str(given.dtype())));
}

namespace {

// The first position of codes[0 .. n) outside int32, or -1.
template <class T>
std::int64_t first_outside_int32(const T* codes, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) {
        // The lower bound is tested for signed types only. Compared with a uint64 code, INT32_MIN
        // would convert to 2^64 - 2^31 and nearly every code would seem too small.
        if constexpr (std::is_signed_v<T>) {
            if (codes[i] < INT32_MIN || codes[i] > INT32_MAX) return i;
        } else {
            if (codes[i] > static_cast<T>(INT32_MAX)) return i;
        }
    }
    return -1;
}

template <class T>
void check_fits_int32(const py::array& given, const char* name) {
    using Wide = py::array_t<T, py::array::c_style | py::array::forcecast>;
    // T is the 64-bit type of the same signedness, so widening changes no value and the test sees
    // the codes as they were given.
    const Wide wide = ensure<Wide>(given);
    if (!wide) throw_not_integer(name, given);
    const std::int64_t at = first_outside_int32(wide.data(), count_of(wide));
    if (at >= 0)
        throw std::invalid_argument(std::string(name) + "[" + std::to_string(at) +
                                    "] = " + std::to_string(wide.data()[at]) +
                                    " is outside the int32 range of codes");
}

}  // namespace

I32 convert_codes(const py::array& given, const char* name) {
    require_integer(given, name);
    const py::dtype dt = given.dtype();
    // Only types that can hold a value outside int32 pay for the scan: int64, uint32 and uint64. A
    // uint16 code is at most 65535. The scan must precede the cast below, which would turn the
    // uint32 code 4294967295 into -1.
    if (dt.kind() == 'i' && dt.itemsize() > 4) check_fits_int32<std::int64_t>(given, name);
    if (dt.kind() == 'u' && dt.itemsize() > 2) check_fits_int32<std::uint64_t>(given, name);
    I32 codes = ensure<I32>(given);
    if (!codes) throw_not_integer(name, given);
    return codes;
}

void throw_not_integer(const char* name, const py::array& given) {
    throw std::invalid_argument(std::string(name) +
                                " must be an integer array: cannot convert dtype " +
                                std::string(py::str(given.dtype())) + " to int64");
}

// For position 7, value 12 and bound 10 named ngenes, the message reads "indices[7] = 12 is
// outside [0, ngenes = 10)".
void throw_index_out_of_range(const char* name, std::int64_t position, std::int64_t value,
                              std::int64_t bound, const char* bound_name) {
    throw std::invalid_argument(std::string(name) + "[" + std::to_string(position) +
                                "] = " + std::to_string(value) + " is outside [0, " + bound_name +
                                " = " + std::to_string(bound) + ")");
}

}  // namespace corvane::boundary
