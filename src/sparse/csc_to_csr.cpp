#include "sparse/csc_to_csr.hpp"

#include <algorithm>
#include <vector>

namespace corvane {
namespace {

// Rows per band of the cache-blocked scatter. A band keeps one open output line per row for
// the values and one for the column indices, plus its row cursors: 2048 rows need about
// 2048 * (64 + 64 + 8) bytes = 272 KiB, about half of a core's L2.
constexpr std::int64_t kBandRows = 2048;

// Drops the entries of columns [0, ncols) into their rows, columns in ascending order, each
// column in storage order. Every store lands in a different row, so on a large matrix nearly
// every store misses the cache.
template <class T, class I>
void scatter_plain(const T* data, const I* indices, const std::int64_t* indptr,
                   std::int64_t ncols, std::int64_t* cursor, const CsrResult<T>& out) {
    for (std::int64_t j = 0; j < ncols; ++j) {
        for (std::int64_t p = indptr[j]; p < indptr[j + 1]; ++p) {
            const std::int64_t d = cursor[indices[p]]++;
            out.data[d] = data[p];
            out.indices[d] = j;
        }
    }
}

// The same stores as scatter_plain, band of rows by band of rows, for columns whose row
// indices never decrease: each band walks all columns from where the previous band stopped.
// A row's entries still arrive in ascending column order, and a column's entries for one row
// in storage order, so the output is identical; but only the band's open lines are written at
// a time. `next` holds each column's next unread position (ncols entries).
template <class T, class I>
void scatter_banded(const T* data, const I* indices, const std::int64_t* indptr,
                    std::int64_t nrows, std::int64_t ncols, std::int64_t* cursor,
                    std::int64_t* next, const CsrResult<T>& out) {
    std::copy(indptr, indptr + ncols, next);
    for (std::int64_t lo = 0; lo < nrows; lo += kBandRows) {
        const std::int64_t hi = std::min(nrows, lo + kBandRows);
        for (std::int64_t j = 0; j < ncols; ++j) {
            std::int64_t p = next[j];
            const std::int64_t e = indptr[j + 1];
            for (; p < e; ++p) {
                const std::int64_t r = indices[p];
                if (r >= hi) break;
                const std::int64_t d = cursor[r]++;
                out.data[d] = data[p];
                out.indices[d] = j;
            }
            next[j] = p;
        }
    }
}

}  // namespace

template <class T, class I>
std::int64_t csc_to_csr(const T* data, const I* indices, const std::int64_t* indptr,
                        std::int64_t nrows, std::int64_t ncols, const CsrResult<T>& out) {
    std::int64_t* offsets = out.indptr;
    std::fill(offsets, offsets + nrows + 1, std::int64_t{0});

    // Count the entries of every row (into offsets[r + 1]), checking each row index before it
    // is used, and note whether every column is sorted by row.
    const auto bound = static_cast<std::uint64_t>(nrows);
    bool sorted = true;
    for (std::int64_t j = 0; j < ncols; ++j) {
        std::int64_t previous = 0;
        for (std::int64_t p = indptr[j]; p < indptr[j + 1]; ++p) {
            const std::int64_t r = indices[p];
            if (static_cast<std::uint64_t>(r) >= bound) return p;
            sorted = sorted && r >= previous;
            previous = r;
            ++offsets[r + 1];
        }
    }
    for (std::int64_t i = 0; i < nrows; ++i) offsets[i + 1] += offsets[i];

    std::vector<std::int64_t> cursor(offsets, offsets + nrows);
    const std::int64_t nnz = offsets[nrows];
    const std::int64_t nbands = (nrows + kBandRows - 1) / kBandRows;
    // Banding pays when a band finds, on average, at least a few entries per column.
    if (sorted && nbands > 1 && ncols <= nnz / (4 * nbands)) {
        std::vector<std::int64_t> next(static_cast<std::size_t>(ncols));
        scatter_banded(data, indices, indptr, nrows, ncols, cursor.data(), next.data(), out);
    } else {
        scatter_plain(data, indices, indptr, ncols, cursor.data(), out);
    }
    return -1;
}

template std::int64_t csc_to_csr<float, std::int32_t>(const float*, const std::int32_t*,
                                                      const std::int64_t*, std::int64_t,
                                                      std::int64_t, const CsrResult<float>&);
template std::int64_t csc_to_csr<float, std::int64_t>(const float*, const std::int64_t*,
                                                      const std::int64_t*, std::int64_t,
                                                      std::int64_t, const CsrResult<float>&);
template std::int64_t csc_to_csr<double, std::int32_t>(const double*, const std::int32_t*,
                                                       const std::int64_t*, std::int64_t,
                                                       std::int64_t, const CsrResult<double>&);
template std::int64_t csc_to_csr<double, std::int64_t>(const double*, const std::int64_t*,
                                                       const std::int64_t*, std::int64_t,
                                                       std::int64_t, const CsrResult<double>&);

}  // namespace corvane
