// log1p of a block of stored values, with exactly the bits of the C library's log1p.
//
// The lognorm kernels transform their values through this one entry point. On x86-64 it
// evaluates the library's algorithm eight values at a time with AVX-512, or four with AVX2 and
// FMA (argument reduction through the exponent bits, the fixed polynomial, the correction
// term), with the same IEEE operations in the same order and the same fused multiply-adds,
// and looks small non-negative integers (raw counts) up in a table. A self-check at first use
// compares the evaluation with the library on a fixed set of values; where they differ
// (another C library, or a CPU without AVX2/FMA, where the library evaluates without fused
// operations), every value goes through the table or the library call itself, so the bits are
// those of std::log1p in every case.
#pragma once

#include <cstdint>

#include "common/cpu.hpp"
#include "common/instantiate.hpp"

namespace corvane {

// out[i] = std::log1p(static_cast<double>(in[i])) for i in [0, n), bit for bit.
// in and out must not overlap. Thread-safe; no allocation.
template <class T>
void log1p_block(const T* in, std::int64_t n, double* out);

#define CORVANE_LOG1P_BLOCK(T) void log1p_block<T>(const T* in, std::int64_t n, double* out)
CORVANE_FOR_VALUE_TYPES(CORVANE_DECLARE, CORVANE_LOG1P_BLOCK)

namespace log1p_detail {

// The paths of common/cpu.hpp: avx512 and avx2 evaluate eight or four values at a time (and
// look counts up in the table); portable looks counts up and calls the library for the rest.
using cpu::Path;

// The path chosen at first use: the widest evaluation that passes the self-check against
// std::log1p.
Path active_path();

// The self-check: the first of avx512 and avx2 that this CPU runs and that matches `reference`
// on every value of the fixed set, portable if neither does.
Path choose_path(double (*reference)(double));

// log1p_block through the given path.
template <class T>
void log1p_block_on(Path path, const T* in, std::int64_t n, double* out);

#define CORVANE_LOG1P_BLOCK_ON(T) \
    void log1p_block_on<T>(Path path, const T* in, std::int64_t n, double* out)
CORVANE_FOR_VALUE_TYPES(CORVANE_DECLARE, CORVANE_LOG1P_BLOCK_ON)

}  // namespace log1p_detail
}  // namespace corvane
