#pragma once

#include <cstdint>

#include "common/instantiate.hpp"

namespace corvane {

// Output buffers: where csc_to_csr writes the CSR triplet. The caller allocates the buffers (new
// NumPy arrays, so the transposed matrix is never held twice) and owns them; the kernel fills
// every element.
template <class T>
struct CsrResult {
    T* data = nullptr;                // nnz values in row order
    std::int64_t* indices = nullptr;  // nnz column indices
    std::int64_t* indptr = nullptr;   // nrows + 1 row offsets, first 0, last nnz
    std::int64_t nrows = 0;
    std::int64_t ncols = 0;
};

// Transposes a CSC matrix into CSR form by counting sort.
//
// Inputs
//   data[indptr[ncols]]     stored values (float or double), moved bit for bit, never widened
//   indices[indptr[ncols]]  row index of each stored value (int32 or int64)
//   indptr[ncols + 1]       column offsets; checked by the caller: indptr[0] >= 0,
//                           non-decreasing, indptr[ncols] within data and indices
//   nrows, ncols            both >= 0 (checked by the caller)
// The entries transposed are exactly those the columns cover, positions indptr[0] up to
// indptr[ncols]; nnz = indptr[ncols] - indptr[0] (so a column slice of a larger matrix can be
// passed as its offsets alone).
// Output (buffers sized by the caller: nnz, nnz, nrows + 1)
//   out.indptr  row offsets; row i holds positions out.indptr[i] .. out.indptr[i+1]-1
//   out.data, out.indices  the entries of every row, columns ascending; an entry stored twice
//               for one (row, column) stays twice, adjacent, in input order; stored zeros stay.
// Returns -1 on success. Row indices are checked while they are counted, before anything is
// written to out.data or out.indices: the first position p (storage order) whose row index is
// outside [0, nrows) is returned and the outputs are then meaningless.
// Edge cases: nnz == 0 gives nrows + 1 zero offsets; nrows == 0 gives indptr [0].
// Complexity O(nnz + nrows + ncols) time; scratch: nrows 32-bit row counts, nrows int64 row
// cursors and ncols int64 column positions (no O(nnz) scratch: the outputs are written in
// place). When every column is sorted by row, rows are filled band by band, a block of columns
// at a time, so that the stores of one band stay in the core's cache and the pages it reads
// from in its TLB; the output is identical either way. Outputs of 4 MiB and more have their
// pages mapped in before the scatter.
// Single-threaded; call it with the interpreter lock released.
template <class T, class I>
std::int64_t csc_to_csr(const T* data, const I* indices, const std::int64_t* indptr,
                        std::int64_t nrows, std::int64_t ncols, const CsrResult<T>& out);

#define CORVANE_CSC_TO_CSR(T, I)                                                         \
    std::int64_t csc_to_csr<T, I>(const T*, const I*, const std::int64_t*, std::int64_t, \
                                  std::int64_t, const CsrResult<T>&)
CORVANE_FOR_VALUE_INDEX_TYPES(CORVANE_DECLARE, CORVANE_CSC_TO_CSR)

}  // namespace corvane
