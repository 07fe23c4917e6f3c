#pragma once

#include <cstdint>

#include "common/cpu.hpp"
#include "common/instantiate.hpp"

namespace corvane {

// Negative-binomial counts drawn straight into a CSR (cells x genes) matrix, for synthetic
// data: cell i, gene j follows the distribution of the cell's kind k = kind_of_cell[i], with
//   P(0) = p0[k, j],  P(x + 1) = P(x) * (x + theta[j]) / (x + 1) * q[k, j]
// (q = mu / (mu + theta) for a mean mu; p0 = (1 - q)^theta, computed by the caller).
//
// Inputs (flat, row-major)
//   p0[nkinds * ngenes]     P(0) per kind and gene, in (0, 1]
//   q[nkinds * ngenes]      in [0, 1)
//   theta[ngenes]           inverse dispersion, finite and > 0
//   kind_of_cell[ncells]    in [0, nkinds)
//   seed, n_threads         the seed of the draw; thread-count rule (parallel.hpp)
// Ranges and lengths are checked by the caller.
//
// Every entry takes one uniform u in [0, 1) from a counter-based generator: the splitmix64
// sequence started at the mixed seed, its element n = i * ngenes + j, top 53 bits. So an entry's
// value depends on (seed, i, j) alone, whatever the thread count or the order the rows are
// visited in. The entry is 0 when u < P(0); otherwise it is the smallest k >= 1 with
// P(0) + ... + P(k) > u (the inverse CDF at the same u), the terms built by the recurrence in
// exactly that order. Past the distribution's peak the terms only shrink, so once a term no
// longer changes the running sum in double precision the sum can never pass u (u within a few
// ulp of 1): the draw then stops there and gives that term's k. Counts are stored as float32,
// which holds every integer up to 2^24, and stop at 2^24: the work of a draw grows with its
// count, so a mean far beyond that would otherwise run for hours.
//
// Two passes over the rows, both parallel over contiguous blocks of rows:
//   nb_count_rows: indptr[0] = 0 and indptr[i + 1] = indptr[i] + the stored (nonzero) entries
//                  of row i (one uniform and a comparison per entry);
//   nb_fill_rows:  writes row i's values and ascending gene indices at
//                  data/indices[indptr[i] .. indptr[i + 1]), into caller buffers sized by
//                  indptr[ncells] (filled in place). I is int32 when indptr[ncells] and ngenes
//                  fit it, int64 otherwise.
// Both scan eight entries at a time where the CPU has AVX-512 (F and DQ). When cells share
// kinds, so that each (kind, gene) serves at least four stored values on average and its
// 72 bytes of tables fit in an eighth of the output's bytes (or 128 MiB), nb_fill_rows first
// builds the running sums of counts 1 .. 8 by the recurrence, visits the rows kind by kind
// (a kind's tables stay in cache) and finds most counts by comparisons; larger counts go on
// from count 8. Complexity O(ncells * ngenes) uniforms per pass plus O(sum of the counts) terms
// (fewer with the tables); the tables and the row order are the only allocations. Results are
// bit-identical for every thread count, path and choice of tables.
void nb_count_rows(const double* p0, const std::int32_t* kind_of_cell, std::int64_t ncells,
                   std::int64_t ngenes, std::uint64_t seed, int n_threads, std::int64_t* indptr);

template <class I>
void nb_fill_rows(const double* p0, const double* q, const double* theta,
                  const std::int32_t* kind_of_cell, std::int64_t nkinds, std::int64_t ncells,
                  std::int64_t ngenes, std::uint64_t seed, int n_threads,
                  const std::int64_t* indptr, float* data, I* indices);

#define CORVANE_NB_FILL_ROWS(I)                                                            \
    void nb_fill_rows<I>(const double*, const double*, const double*, const std::int32_t*, \
                         std::int64_t, std::int64_t, std::int64_t, std::uint64_t, int,     \
                         const std::int64_t*, float*, I*)
CORVANE_FOR_INDEX_TYPES(CORVANE_DECLARE, CORVANE_NB_FILL_ROWS)

namespace nb_detail {

// Which instructions scan the uniforms (common/cpu.hpp): avx512 takes eight entries per step,
// every other path the portable scan; all give the same bits.
using cpu::Path;

// Whether nb_fill_rows builds its tables for this many kinds, genes and stored values.
bool tables_pay(std::int64_t nkinds, std::int64_t ngenes, std::int64_t nnz, int index_bytes);

// The two passes through the given path (the portable one where it is not supported), with or
// without the tables.
void count_rows_on(Path path, const double* p0, const std::int32_t* kind_of_cell,
                   std::int64_t ncells, std::int64_t ngenes, std::uint64_t seed, int n_threads,
                   std::int64_t* indptr);

template <class I>
void fill_rows_on(Path path, bool tables, const double* p0, const double* q, const double* theta,
                  const std::int32_t* kind_of_cell, std::int64_t nkinds, std::int64_t ncells,
                  std::int64_t ngenes, std::uint64_t seed, int n_threads,
                  const std::int64_t* indptr, float* data, I* indices);

#define CORVANE_NB_FILL_ROWS_ON(I)                                                      \
    void fill_rows_on<I>(Path, bool, const double*, const double*, const double*,       \
                         const std::int32_t*, std::int64_t, std::int64_t, std::int64_t, \
                         std::uint64_t, int, const std::int64_t*, float*, I*)
CORVANE_FOR_INDEX_TYPES(CORVANE_DECLARE, CORVANE_NB_FILL_ROWS_ON)

}  // namespace nb_detail

}  // namespace corvane
