/*
 * Binds a sampler that draws negative-binomial counts and returns them as the three arrays of a
 * CSR matrix. Every parameter table and kind code is range-checked first, because the kernels work
 * on raw pointers without the GIL. The sampling then takes two passes with the same seed: the
 * first writes the row offsets, whose last entry sizes the data and index arrays, and the second
 * fills those arrays.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "module/boundary.hpp"
#include "stats/negative_binomial_counts.hpp"

namespace corvane::bindings {
namespace {

namespace py = pybind11;
using namespace corvane::boundary;

// The first element of a (nkinds, ngenes) table outside its range, as a ValueError.
template <class Inside>
void check_table(const F64& table, const char* name, const char* range, Inside&& inside) {
    // The scan stops at the first failing element in storage order. NaN makes every comparison in
    // the range tests false, so it is reported like any other value out of range.
    const double* v = table.data();
    const std::int64_t ngenes = table.shape(1);
    for (std::int64_t p = 0; p < count_of(table); ++p) {
        if (inside(v[p])) continue;
        // The flat position is turned back into row and column: with ngenes = 3, p = 7 is reported
        // as [2, 1]. The guard keeps a zero ngenes out of the division.
        const std::string at = ngenes > 0
                                   ? std::to_string(p / ngenes) + ", " + std::to_string(p % ngenes)
                                   : std::to_string(p);
        throw std::invalid_argument(std::string(name) + "[" + at +
                                    "] = " + py::str(py::float_(v[p])).cast<std::string>() +
                                    " is outside " + range);
    }
}

py::tuple negative_binomial_counts(const py::array& p0, const py::array& q, const py::array& theta,
                                   const py::array& kind_of_cell, std::uint64_t seed,
                                   int n_threads) {
    require_real(p0, "p0");
    require_real(q, "q");
    require_real(theta, "theta");
    const F64 zero = ensure<F64>(p0);
    if (!zero || zero.ndim() != 2)
        throw std::invalid_argument("p0 must be a 2-D float64 array (kinds x genes)");
    const std::int64_t nkinds = zero.shape(0);
    const std::int64_t ngenes = zero.shape(1);
    const F64 rate = ensure<F64>(q);
    // The rank is tested before the extents, as shape(1) exists only for a 2-D array. Equal shapes
    // let one (kind, gene) position address both tables.
    if (!rate || rate.ndim() != 2 || rate.shape(0) != nkinds || rate.shape(1) != ngenes)
        throw std::invalid_argument("q must be a float64 array of the shape of p0 (" +
                                    std::to_string(nkinds) + ", " + std::to_string(ngenes) + ")");
    const F64 inverse_dispersion = ensure<F64>(theta);
    if (!inverse_dispersion || inverse_dispersion.ndim() != 1 ||
        inverse_dispersion.shape(0) != ngenes)
        throw std::invalid_argument("theta must be a 1-D float64 array of " +
                                    std::to_string(ngenes) + " genes");
    const I32 kinds = convert_codes(kind_of_cell, "kind_of_cell");
    if (kinds.ndim() != 1) throw std::invalid_argument("kind_of_cell must be a 1-D int32 array");
    const std::int64_t ncells = kinds.shape(0);
    // A p0 of exactly 1 passes, which is a gene that is always zero, but 0 does not. For q it is
    // the other way round: 0 is allowed and 1 is not.
    check_table(zero, "p0", "(0, 1]", [](double x) { return x > 0.0 && x <= 1.0; });
    check_table(rate, "q", "[0, 1)", [](double x) { return x >= 0.0 && x < 1.0; });
    const double* th = inverse_dispersion.data();
    for (std::int64_t j = 0; j < ngenes; ++j) {
        // Written as the negation of the accepted range so that NaN, which fails both comparisons,
        // is rejected too. The upper bound excludes infinity.
        if (!(th[j] > 0.0 && th[j] <= std::numeric_limits<double>::max()))
            throw std::invalid_argument("theta[" + std::to_string(j) +
                                        "] = " + py::str(py::float_(th[j])).cast<std::string>() +
                                        " must be finite and > 0");
    }
    const std::int32_t* kp = kinds.data();
    // A kind code selects a row of p0 and q, so a negative one or one of nkinds or more would read
    // outside the tables.
    for (std::int64_t i = 0; i < ncells; ++i) {
        if (kp[i] < 0 || kp[i] >= nkinds)
            throw_index_out_of_range("kind_of_cell", i, kp[i], nkinds, "nkinds");
    }

    // One more entry than there are cells, so that op[i] and op[i + 1] bracket row i and
    // op[ncells] is the total number of stored counts.
    auto indptr = new_array<std::int64_t>({ncells + 1});
    std::int64_t* op = indptr.mutable_data();
    const double* zp = zero.data();
    const double* rp = rate.data();
    // The counting pass takes p0 but neither q nor theta, since the offsets depend only on which
    // entries are nonzero. The seed must match the one given to the filling pass, or the rows
    // would not fit the offsets.
    without_gil([&] { corvane::nb_count_rows(zp, kp, ncells, ngenes, seed, n_threads, op); });
    const std::int64_t nnz = op[ncells];
    auto data = new_array<float>({nnz});
    float* dp = data.mutable_data();
    // Generic over the index array's type, so one body serves both widths. It moves data and
    // indptr into the result and can therefore run only once per call.
    auto fill = [&](auto indices) {
        auto* ip = indices.mutable_data();
        without_gil([&] {
            corvane::nb_fill_rows(zp, rp, th, kp, nkinds, ncells, ngenes, seed, n_threads, op, dp,
                                  ip);
        });
        return py::make_tuple(std::move(data), std::move(indices), std::move(indptr));
    };
    constexpr std::int64_t narrow = std::numeric_limits<std::int32_t>::max();
    // Both the stored total and the gene count must fit in int32 for the narrow type to be used. A
    // total of 2147483648 gives int64 indices even with 30000 genes; indptr is int64 in either
    // case.
    if (nnz <= narrow && ngenes <= narrow) return fill(new_array<std::int32_t>({nnz}));
    return fill(new_array<std::int64_t>({nnz}));
}

}  // namespace

// The seed defaults to 0 rather than to a random value, so calls that leave it out repeat the same
// counts for the same inputs.
void register_sampling(py::module_& m) {
    m.def("negative_binomial_counts", &negative_binomial_counts, py::arg("p0"), py::arg("q"),
          py::arg("theta"), py::arg("kind_of_cell"), py::arg("seed") = 0, py::arg("n_threads") = 0,
          "Negative-binomial counts as the arrays of a canonical CSR matrix (cells x genes): "
          "cell i, gene j has P(0) = p0[k, j] and P(x + 1) = P(x) * (x + theta[j]) / (x + 1) * "
          "q[k, j] for its kind k = kind_of_cell[i]. One counter-based uniform per entry, so the "
          "same seed gives the same bits for any thread count. Returns (data float32, indices "
          "int32 or int64 when the stored count exceeds int32, indptr int64).");
}

}  // namespace corvane::bindings
