// One read of a CSR matrix's stored values without its column indices: each row's sum and
// number of non-zero values, and what the values are (their range, whether all are whole
// numbers). What a depth normalisation needs to know before the passes that read the genes.
#pragma once

#include <cstdint>

#include "common/instantiate.hpp"

namespace corvane {

// What the values read are: `min`/`max` over the values that are not NaN (+inf/-inf when
// there are none), whether any is NaN or infinite, whether every value that is not NaN is a
// whole number (floor(v) == v; infinities count as whole), and how many were read.
struct ValueSummary {
    double min;
    double max;
    bool any_nan;
    bool any_inf;
    bool whole;
    std::int64_t count;
};

// For each row r of [0, nrows) (offsets indptr[0 .. nrows], non-decreasing, checked by the
// caller): sums[r] = its stored values added one after another in storage order from 0.0 in
// double (the bits of the column group-sum kernel's per-column sums), detected[r] = how many
// of them are not 0 (NaN counts); and the summary of all of them. Each row is one thread's and
// the summary's parts combine exactly, so nothing depends on n_threads. No allocation beyond
// one summary per thread.
template <class T>
ValueSummary csr_row_scan(const T* data, const std::int64_t* indptr, std::int64_t nrows,
                          double* sums, std::int64_t* detected, int n_threads);

#define CORVANE_CSR_ROW_SCAN(T)                                                                 \
    ValueSummary csr_row_scan<T>(const T* data, const std::int64_t* indptr, std::int64_t nrows, \
                                 double* sums, std::int64_t* detected, int n_threads)
CORVANE_FOR_VALUE_TYPES(CORVANE_DECLARE, CORVANE_CSR_ROW_SCAN)

}  // namespace corvane
