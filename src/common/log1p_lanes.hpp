// log1p of eight doubles held in an AVX-512 register, with exactly the bits of the C library's
// log1p: the evaluation behind log1p_block, shared with kernels that transform values while they
// hold them in registers. Callers reach these only on CPUs with AVX-512F and once
// log1p_detail::active_path() has chosen Path::avx512, i.e. the self-check has passed.
#pragma once

#include "common/cpu.hpp"

#ifdef CORVANE_X86_VECTOR
#define CORVANE_LOG1P_LANES 1

#include <cmath>
#include <type_traits>

#include "common/log1p_table.hpp"

namespace corvane {
namespace log1p_detail {

// The classic log1p: x = 2^k * (1 + f) (1 + f in [sqrt(2)/2, sqrt(2))), with the rounding
// error of 1 + x carried as the correction c / (1 + x); log(1 + f) = f - hfsq + s * (hfsq + R)
// with s = f / (2 + f), hfsq = f^2 / 2 and R a degree-14 polynomial in s (even powers);
// k * ln2 split into a high part exact in k and a low part. The C library built for CPUs with
// FMA fuses the polynomial's multiply-adds, k * ln2_lo + c and the final k * ln2_hi - (...);
// this evaluation fuses exactly those.
constexpr double kLn2Hi = 0x1.62e42fee00000p-1;  // trailing bits zero: k * kLn2Hi is exact
constexpr double kLn2Lo = 0x1.a39ef35793c76p-33;
constexpr double kLp1 = 0x1.5555555555593p-1;
constexpr double kLp2 = 0x1.999999997fa04p-2;
constexpr double kLp3 = 0x1.2492494229359p-2;
constexpr double kLp4 = 0x1.c71c51d8e78afp-3;
constexpr double kLp5 = 0x1.7466496cb03dep-3;
constexpr double kLp6 = 0x1.39a09d078c69fp-3;
constexpr double kLp7 = 0x1.2f112df3e5244p-3;
// Below kNearHi and above -kNearLo (about sqrt(2) - 1 and 1 - sqrt(2)/2) there is no
// reduction: k = 0, f = x. The library tests the high 32 bits, so the bounds have zero low
// words.
constexpr double kNearHi = 0x1.a827ap-2;
constexpr double kNearLo = 0x1.2bec4p-2;
// |x| below this: x - x^2 / 2 (and x itself below 2^-54).
constexpr double kTiny = 0x1p-29;
constexpr double kTinier = 0x1p-54;
// At and above 2^53, 1 + x is x and the correction is dropped; rare enough to leave to the
// library, like x <= -1, infinities and NaN.
constexpr double kBig = 0x1p53;

// The high 20 mantissa bits of 1 + x: at and above this the reduction halves 1 + x.
constexpr long long kHalve = 0x6a09e;

// For float32 inputs 1 + x is exact wherever the reduction applies (x above kNearHi or below
// -kNearLo, and below kBig): x has 24 significant bits, no lower than 2^-25, so the sum needs
// at most 53. The correction c is then exactly +0, and c / u is too: the evaluations skip that
// division (and its sign select) for float32 and use +0, which gives the same bits.
template <class T>
constexpr bool kExactSum = std::is_same_v<T, float>;

CORVANE_AVX512 inline __m512d set8(double v) {
    return _mm512_set1_pd(v);
}
CORVANE_AVX512 inline __m512i set8_i(long long v) {
    return _mm512_set1_epi64(v);
}
// Every lane. The unmasked forms of some intrinsics start from an undefined register, which
// GCC 12 reports as uninitialised; the zero-masked forms with every lane enabled do not.
constexpr __mmask8 kAll8 = 0xff;

// log1p of eight doubles, with masks where the four-lane AVX2 evaluation in log1p.cpp blends:
// the same operations in the same order, so the same bits. Lanes the evaluation does not cover
// (see kBig, and 1 + f within 2^-20 of 1, where the library takes a shorter formula) are
// flagged in *special and must be recomputed by the caller.
template <bool kExact>
CORVANE_AVX512 inline __m512d log1p8(__m512d x, __mmask8* special) {
    const __m512d one = set8(1.0);
    const __m512d ax = _mm512_abs_pd(x);
    const __mmask8 tiny = _mm512_cmp_pd_mask(ax, set8(kTiny), _CMP_LT_OQ);
    const __mmask8 near = _mm512_cmp_pd_mask(x, set8(kNearHi), _CMP_LT_OQ) &
                          _mm512_cmp_pd_mask(x, set8(-kNearLo), _CMP_GT_OQ);
    const __mmask8 covered = _mm512_cmp_pd_mask(x, set8(-1.0), _CMP_GT_OQ) &
                             _mm512_cmp_pd_mask(x, set8(kBig), _CMP_LT_OQ);

    const __m512d u = _mm512_add_pd(x, one);
    const __m512i ub = _mm512_castpd_si512(u);
    const __m512i k_raw = _mm512_sub_epi64(_mm512_maskz_srli_epi64(kAll8, ub, 52), set8_i(1023));
    const __m512i hu = _mm512_and_si512(_mm512_maskz_srli_epi64(kAll8, ub, 32), set8_i(0xfffff));
    const __mmask8 halve = _mm512_cmpgt_epi64_mask(hu, set8_i(kHalve - 1));
    __m512d c = _mm512_setzero_pd();
    if constexpr (!kExact) {
        const __m512d c_up = _mm512_sub_pd(one, _mm512_sub_pd(u, x));
        const __m512d c_down = _mm512_sub_pd(x, _mm512_sub_pd(u, one));
        const __mmask8 k_pos = _mm512_cmpgt_epi64_mask(k_raw, _mm512_setzero_si512());
        c = _mm512_div_pd(_mm512_mask_blend_pd(k_pos, c_down, c_up), u);
    }
    __m512i k = _mm512_mask_add_epi64(k_raw, halve, k_raw, set8_i(1));
    const __m512i exponent =
        _mm512_mask_blend_epi64(halve, set8_i(0x3ff0000000000000LL), set8_i(0x3fe0000000000000LL));
    const __m512i mantissa = _mm512_and_si512(ub, set8_i(0x000fffffffffffffLL));
    __m512d f = _mm512_sub_pd(_mm512_castsi512_pd(_mm512_or_si512(mantissa, exponent)), one);
    const __mmask8 short_form =
        static_cast<__mmask8>((~halve & _mm512_cmpeq_epi64_mask(hu, _mm512_setzero_si512())) |
                              (halve & _mm512_cmpgt_epi64_mask(hu, set8_i(0xffffc))));

    f = _mm512_mask_blend_pd(near, f, x);
    k = _mm512_maskz_mov_epi64(static_cast<__mmask8>(~near), k);
    if constexpr (!kExact) {
        const __mmask8 k_zero = _mm512_cmpeq_epi64_mask(k, _mm512_setzero_si512());
        c = _mm512_maskz_mov_pd(static_cast<__mmask8>(~k_zero), c);
    }
    const __m512d kd = _mm512_sub_pd(
        _mm512_castsi512_pd(_mm512_add_epi64(k, set8_i(0x4338000000000000LL))), set8(0x1.8p52));

    const __m512d hfsq = _mm512_mul_pd(_mm512_mul_pd(set8(0.5), f), f);
    const __m512d s = _mm512_div_pd(f, _mm512_add_pd(f, set8(2.0)));
    const __m512d z = _mm512_mul_pd(s, s);
    const __m512d r2 = _mm512_fmadd_pd(z, set8(kLp3), set8(kLp2));
    const __m512d r3 = _mm512_fmadd_pd(z, set8(kLp5), set8(kLp4));
    const __m512d r4 = _mm512_fmadd_pd(z, set8(kLp7), set8(kLp6));
    const __m512d z2 = _mm512_mul_pd(z, z);
    const __m512d z4 = _mm512_mul_pd(z2, z2);
    const __m512d z6 = _mm512_mul_pd(z2, z4);
    __m512d r = _mm512_fmadd_pd(z, set8(kLp1), _mm512_mul_pd(z2, r2));
    r = _mm512_fmadd_pd(z4, r3, r);
    r = _mm512_fmadd_pd(z6, r4, r);
    const __m512d t = _mm512_mul_pd(_mm512_add_pd(r, hfsq), s);
    const __m512d lo = _mm512_add_pd(_mm512_fmadd_pd(kd, set8(kLn2Lo), c), t);
    const __m512d tail = _mm512_sub_pd(_mm512_sub_pd(hfsq, lo), f);
    const __m512d general = _mm512_fmsub_pd(kd, set8(kLn2Hi), tail);

    const __m512d small =
        _mm512_mask_blend_pd(_mm512_cmp_pd_mask(ax, set8(kTinier), _CMP_LT_OQ),
                             _mm512_fnmadd_pd(_mm512_mul_pd(x, x), set8(0.5), x), x);
    *special = static_cast<__mmask8>((short_form & ~(near | tiny)) | ~covered);
    return _mm512_mask_blend_pd(tiny, general, small);
}

// The first 32 table entries in four registers: most counts are small, and a permute across
// registers looks them up for eight lanes in about the time of one load, where a gather takes
// one load per lane.
struct SmallCounts {
    static constexpr int kSize = 32;
    __m512d entries[4];

    CORVANE_AVX512 explicit SmallCounts(const double* table) {
        for (int r = 0; r < 4; ++r)
            entries[r] = _mm512_loadu_pd(table + 8 * r);
    }
};

// y with the lanes flagged in `special` replaced by the library's log1p of x; rare, so kept out
// of line.
[[gnu::noinline, gnu::cold]] CORVANE_AVX512 inline __m512d library_lanes8(__m512d x, __m512d y,
                                                                          __mmask8 special) {
    alignas(64) double xs[8];
    alignas(64) double ys[8];
    _mm512_store_pd(xs, x);
    _mm512_store_pd(ys, y);
    for (int l = 0; l < 8; ++l) {
        if (special & (1u << l)) ys[l] = std::log1p(xs[l]);
    }
    return _mm512_load_pd(ys);
}

// log1p of eight values: a permute of the small counts or a gather from the table when all
// eight are counts the table holds, the evaluation above otherwise, and the library for the
// lanes it leaves out. kExact: the values are floats converted to double (see kExactSum).
template <bool kExact>
CORVANE_AVX512 inline __m512d log1p8_values(__m512d x, const SmallCounts& small,
                                            const double* table) {
    const __mmask8 counts = _mm512_cmp_pd_mask(x, set8(1.0), _CMP_GE_OQ);
    // 2^52 + x rounds x to an integer, held in the low mantissa bits, which index the permutes.
    const __m512d shifted = _mm512_add_pd(x, set8(0x1p52));
    const __mmask8 small_counts =
        counts & _mm512_cmp_pd_mask(_mm512_sub_pd(shifted, set8(0x1p52)), x, _CMP_EQ_OQ) &
        _mm512_cmp_pd_mask(x, set8(SmallCounts::kSize), _CMP_LT_OQ);
    if (small_counts == kAll8) {
        const __m512i k = _mm512_castpd_si512(shifted);
        const __m512d low = _mm512_permutex2var_pd(small.entries[0], k, small.entries[1]);
        const __m512d high = _mm512_permutex2var_pd(small.entries[2], k, small.entries[3]);
        return _mm512_mask_blend_pd(_mm512_cmp_pd_mask(x, set8(16.0), _CMP_GE_OQ), low, high);
    }
    const __m256i ki = _mm512_maskz_cvttpd_epi32(kAll8, x);  // out of range: INT_MIN, fails
    const __mmask8 in_table =
        counts & _mm512_cmp_pd_mask(_mm512_maskz_cvtepi32_pd(kAll8, ki), x, _CMP_EQ_OQ) &
        _mm512_cmp_pd_mask(x, set8(Log1pTable::kSize), _CMP_LT_OQ);
    if (in_table == kAll8)
        return _mm512_mask_i32gather_pd(_mm512_setzero_pd(), kAll8, ki, table, 8);
    __mmask8 special = 0;
    const __m512d y = log1p8<kExact>(x, &special);
    return special == 0 ? y : library_lanes8(x, y, special);
}

// log1p of N vectors in place, as log1p8_values gives it for each. Whether all of them are
// counts below 16 (or 32) is found with additions and bit operations over the whole block, so
// the common case costs one permute (or two) per vector and a single test.
template <bool kExact, int N>
CORVANE_AVX512 inline void log1p8_rows(__m512d (&v)[N], const SmallCounts& small,
                                       const double* table) {
    // 2^52 + x rounds x to an integer held in the low mantissa bits: x is one where it rounds
    // back to itself (-0.0 does not; NaN and infinities do, and fail the range). Below 2^52 the
    // exponent is that of 2^52, so the bits of the sum without those of 2^52 are the integer,
    // and its low bits index the permutes.
    const __m512d shift = set8(0x1p52);
    const __m512i shift_bits = _mm512_castpd_si512(shift);
    __m512i fraction = _mm512_setzero_si512();  // OR of the bits that differ from the integer
    __m512i counts = _mm512_setzero_si512();    // OR of the integers
    __m512i k[N];
    for (int i = 0; i < N; ++i) {
        const __m512d shifted = _mm512_add_pd(v[i], shift);
        const __m512d back = _mm512_sub_pd(shifted, shift);
        k[i] = _mm512_castpd_si512(shifted);
        // a | (b ^ c), one instruction each.
        fraction = _mm512_ternarylogic_epi64(fraction, _mm512_castpd_si512(back),
                                             _mm512_castpd_si512(v[i]), 0xF6);
        counts = _mm512_ternarylogic_epi64(counts, k[i], shift_bits, 0xF6);
    }
    const __m512i high = _mm512_maskz_srli_epi64(kAll8, counts, 4);
    if (_mm512_test_epi64_mask(_mm512_or_si512(fraction, _mm512_maskz_srli_epi64(kAll8, high, 1)),
                               set8_i(-1)) == 0) {
        if (_mm512_test_epi64_mask(high, high) == 0) {
            for (int i = 0; i < N; ++i)
                v[i] = _mm512_permutex2var_pd(small.entries[0], k[i], small.entries[1]);
        } else {
            for (int i = 0; i < N; ++i) {
                const __m512d low =
                    _mm512_permutex2var_pd(small.entries[0], k[i], small.entries[1]);
                const __m512d top =
                    _mm512_permutex2var_pd(small.entries[2], k[i], small.entries[3]);
                v[i] = _mm512_mask_blend_pd(_mm512_test_epi64_mask(k[i], set8_i(16)), low, top);
            }
        }
        return;
    }
    for (int i = 0; i < N; ++i)
        v[i] = log1p8_values<kExact>(v[i], small, table);
}

}  // namespace log1p_detail
}  // namespace corvane

#endif
