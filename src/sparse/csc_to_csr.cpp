#include "sparse/csc_to_csr.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/page_buffer.hpp"

namespace corvane {
namespace {

// Rows per band of the cache-blocked scatter. A band keeps one open output line per row for the
// values and one for the column indices (plus the lines prefetched after them) and its row
// cursors: 512 rows need about 512 * (4 * 64 + 8) bytes = 132 KiB, well inside a core's L2, and
// few enough pages for the TLB. Each band re-enters every column, so bands must not be so thin
// that a column holds only a handful of entries per band (csc_to_csr checks the average).
constexpr std::int64_t kBandRows = 512;

// Columns per block: bands walk the columns a block at a time, so that the columns a band reads
// from (a page of data and one of indices each) stay few enough for the TLB; each row's open
// lines are then left once per block, and the block is wide enough for that to be rare.
constexpr std::int64_t kBlockColumns = 1024;

// Columns ahead whose next entries are prefetched, and how many cache lines of each.
constexpr std::int64_t kReadAhead = 8;
constexpr int kReadLines = 4;

template <class V>
constexpr std::int64_t kPerLine = 64 / sizeof(V);

// Counts the entries of every row into counts[r] and checks every row index before it is used.
// Returns -1, or the first position whose row index is outside [0, nrows). `sorted` tells
// whether every column lists its rows in non-decreasing order.
template <class C, class I>
std::int64_t count_rows(const I* indices, const std::int64_t* indptr, std::int64_t nrows,
                        std::int64_t ncols, C* counts, bool& sorted) {
    const auto bound = static_cast<std::uint64_t>(nrows);
    bool ascending = true;
    for (std::int64_t j = 0; j < ncols; ++j) {
        std::int64_t previous = 0;
        for (std::int64_t p = indptr[j]; p < indptr[j + 1]; ++p) {
            const std::int64_t r = indices[p];
            if (static_cast<std::uint64_t>(r) >= bound) return p;
            ascending = ascending && r >= previous;
            previous = r;
            ++counts[r];
        }
    }
    sorted = ascending;
    return -1;
}

// Drops the entries of columns [0, ncols) into their rows, columns in ascending order, each
// column in storage order. Every store lands in a different row, so on a large matrix nearly
// every store misses the cache.
template <class T, class I>
void scatter_plain(const T* data, const I* indices, const std::int64_t* indptr, std::int64_t ncols,
                   std::int64_t* cursor, const CsrResult<T>& out) {
    T* const __restrict values = out.data;
    std::int64_t* const __restrict columns = out.indices;
    for (std::int64_t j = 0; j < ncols; ++j) {
        for (std::int64_t p = indptr[j]; p < indptr[j + 1]; ++p) {
            const std::int64_t d = cursor[indices[p]]++;
            values[d] = data[p];
            columns[d] = j;
        }
    }
}

// The stores into rows below `hi` from columns [first, last), each column from next[j] on
// (where the previous band stopped). The next line of each row is prefetched as its current one
// is written, and the next entries of a column a few columns ahead, since both are too
// scattered for the hardware to predict.
template <class T, class I>
void scatter_band(const T* data, const I* indices, const std::int64_t* indptr, std::int64_t first,
                  std::int64_t last, std::int64_t hi, std::int64_t* cursor, std::int64_t* next,
                  const CsrResult<T>& out) {
    T* const __restrict values = out.data;
    std::int64_t* const __restrict columns = out.indices;
    for (std::int64_t j = first; j < last; ++j) {
        if (j + kReadAhead < last) {
            // Prefetch addresses may run past a column or an array: prefetches never fault.
            const std::int64_t q = next[j + kReadAhead];
            for (int l = 0; l < kReadLines; ++l) {
                __builtin_prefetch(indices + q + l * kPerLine<I>);
                __builtin_prefetch(data + q + l * kPerLine<T>);
            }
        }
        std::int64_t p = next[j];
        const std::int64_t e = indptr[j + 1];
        for (; p < e; ++p) {
            const std::int64_t r = indices[p];
            if (r >= hi) break;
            const std::int64_t d = cursor[r]++;
            __builtin_prefetch(values + d + kPerLine<T>, 1);
            __builtin_prefetch(columns + d + kPerLine<std::int64_t>, 1);
            values[d] = data[p];
            columns[d] = j;
        }
        next[j] = p;
    }
}

// The same stores as scatter_plain, block of columns by block of columns and, within a block,
// band of rows by band of rows, for columns whose row indices never decrease. A row's entries
// still arrive in ascending column order, and a column's entries for one row in storage order,
// so the output is identical; but only one band's open lines are written at a time, from one
// block's columns. `next` holds each column's next unread position (ncols entries).
template <class T, class I>
void scatter_banded(const T* data, const I* indices, const std::int64_t* indptr, std::int64_t nrows,
                    std::int64_t ncols, std::int64_t* cursor, std::int64_t* next,
                    const CsrResult<T>& out) {
    std::copy(indptr, indptr + ncols, next);
    for (std::int64_t block = 0; block < ncols; block += kBlockColumns) {
        const std::int64_t block_end = std::min(ncols, block + kBlockColumns);
        for (std::int64_t lo = 0; lo < nrows; lo += kBandRows)
            scatter_band(data, indices, indptr, block, block_end, std::min(nrows, lo + kBandRows),
                         cursor, next, out);
    }
}

}  // namespace

template <class T, class I>
std::int64_t csc_to_csr(const T* data, const I* indices, const std::int64_t* indptr,
                        std::int64_t nrows, std::int64_t ncols, const CsrResult<T>& out) {
    std::int64_t* offsets = out.indptr;
    std::fill(offsets, offsets + nrows + 1, std::int64_t{0});

    // Count the entries of every row into offsets[r + 1]. Below 2^32 entries the counters fit
    // 32 bits, and half the bytes keep more of them in cache.
    bool sorted = false;
    const std::int64_t nnz = indptr[ncols] - indptr[0];
    if (nnz <= static_cast<std::int64_t>(UINT32_MAX)) {
        std::vector<std::uint32_t> counts(static_cast<std::size_t>(nrows), 0);
        const std::int64_t bad = count_rows(indices, indptr, nrows, ncols, counts.data(), sorted);
        if (bad >= 0) return bad;
        for (std::int64_t i = 0; i < nrows; ++i)
            offsets[i + 1] = counts[i];
    } else {
        const std::int64_t bad = count_rows(indices, indptr, nrows, ncols, offsets + 1, sorted);
        if (bad >= 0) return bad;
    }
    for (std::int64_t i = 0; i < nrows; ++i)
        offsets[i + 1] += offsets[i];

    // Both scatters write all over the outputs; their pages are better mapped in beforehand.
    const auto value_bytes = static_cast<std::size_t>(nnz) * sizeof(T);
    if (value_bytes >= PageStorage::kMappedBytes) {
        prefault_for_writing(out.data, value_bytes);
        prefault_for_writing(out.indices, static_cast<std::size_t>(nnz) * sizeof(std::int64_t));
    }

    std::vector<std::int64_t> cursor(offsets, offsets + nrows);
    const std::int64_t nbands = (nrows + kBandRows - 1) / kBandRows;
    // Banding pays when a band finds, on average, several entries per column.
    if (sorted && nbands > 1 && ncols <= nnz / (8 * nbands)) {
        std::vector<std::int64_t> next(static_cast<std::size_t>(ncols));
        scatter_banded(data, indices, indptr, nrows, ncols, cursor.data(), next.data(), out);
    } else {
        scatter_plain(data, indices, indptr, ncols, cursor.data(), out);
    }
    return -1;
}

CORVANE_FOR_VALUE_INDEX_TYPES(CORVANE_DEFINE, CORVANE_CSC_TO_CSR)

}  // namespace corvane
