// The element types every kernel that reads `data` is built for, listed once. A kernel header
// names its signature as a macro of the types and declares the instances with
//   CORVANE_FOR_VALUE_TYPES(CORVANE_DECLARE, SIGNATURE)          // T
//   CORVANE_FOR_INDEX_TYPES(CORVANE_DECLARE, SIGNATURE)          // I
//   CORVANE_FOR_VALUE_INDEX_TYPES(CORVANE_DECLARE, SIGNATURE)    // T, I
// and its source file defines them with CORVANE_DEFINE in place of CORVANE_DECLARE.
#pragma once

#include <cstdint>

// Values: float32 is read in place, everything else as float64. Indices: int32 is read in
// place, everything else as int64.
// clang-format off
#define CORVANE_FOR_VALUE_TYPES(F, SIG) \
    F(SIG, float)                       \
    F(SIG, double)
#define CORVANE_FOR_INDEX_TYPES(F, SIG) \
    F(SIG, std::int32_t)                \
    F(SIG, std::int64_t)
#define CORVANE_FOR_VALUE_INDEX_TYPES(F, SIG) \
    F(SIG, float, std::int32_t)               \
    F(SIG, float, std::int64_t)               \
    F(SIG, double, std::int32_t)              \
    F(SIG, double, std::int64_t)
// clang-format on

#define CORVANE_DECLARE(SIG, ...) extern template SIG(__VA_ARGS__);
#define CORVANE_DEFINE(SIG, ...) template SIG(__VA_ARGS__);
