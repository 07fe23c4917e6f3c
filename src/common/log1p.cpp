#include "common/log1p.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "common/cpu.hpp"
#include "common/log1p_lanes.hpp"
#include "common/log1p_table.hpp"

namespace corvane {
namespace log1p_detail {
namespace {

#ifdef CORVANE_X86_VECTOR

CORVANE_AVX2 inline __m256d set(double v) {
    return _mm256_set1_pd(v);
}
CORVANE_AVX2 inline __m256i set_i(long long v) {
    return _mm256_set1_epi64x(v);
}

// log1p of four doubles. Lanes the evaluation does not cover (see kBig, and 1 + f within
// 2^-20 of 1, where the library takes a shorter formula) are flagged in the bits of *special
// and must be recomputed by the caller.
template <bool kExact>
CORVANE_AVX2 inline __m256d log1p4(__m256d x, int* special) {
    const __m256d one = set(1.0);
    const __m256d ax = _mm256_andnot_pd(set(-0.0), x);
    const __m256d tiny = _mm256_cmp_pd(ax, set(kTiny), _CMP_LT_OQ);
    const __m256d near = _mm256_and_pd(_mm256_cmp_pd(x, set(kNearHi), _CMP_LT_OQ),
                                       _mm256_cmp_pd(x, set(-kNearLo), _CMP_GT_OQ));
    const __m256d covered = _mm256_and_pd(_mm256_cmp_pd(x, set(-1.0), _CMP_GT_OQ),
                                          _mm256_cmp_pd(x, set(kBig), _CMP_LT_OQ));

    // Reduction through the exponent bits of u = 1 + x, with the correction c / u.
    const __m256d u = _mm256_add_pd(x, one);
    const __m256i ub = _mm256_castpd_si256(u);
    const __m256i k_raw = _mm256_sub_epi64(_mm256_srli_epi64(ub, 52), set_i(1023));
    const __m256i hu = _mm256_and_si256(_mm256_srli_epi64(ub, 32), set_i(0xfffff));
    const __m256i halve = _mm256_cmpgt_epi64(hu, set_i(kHalve - 1));
    __m256d c = _mm256_setzero_pd();
    if constexpr (!kExact) {
        const __m256d c_up = _mm256_sub_pd(one, _mm256_sub_pd(u, x));
        const __m256d c_down = _mm256_sub_pd(x, _mm256_sub_pd(u, one));
        const __m256i k_pos = _mm256_cmpgt_epi64(k_raw, _mm256_setzero_si256());
        c = _mm256_div_pd(_mm256_blendv_pd(c_down, c_up, _mm256_castsi256_pd(k_pos)), u);
    }
    __m256i k = _mm256_sub_epi64(k_raw, halve);  // halve is -1 where true
    const __m256i exponent =
        _mm256_blendv_epi8(set_i(0x3ff0000000000000LL), set_i(0x3fe0000000000000LL), halve);
    const __m256i mantissa = _mm256_and_si256(ub, set_i(0x000fffffffffffffLL));
    __m256d f = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(mantissa, exponent)), one);
    // The library's short formula: hu == 0 unhalved, (0x100000 - hu) >> 2 == 0 halved.
    const __m256i short_form =
        _mm256_or_si256(_mm256_andnot_si256(halve, _mm256_cmpeq_epi64(hu, _mm256_setzero_si256())),
                        _mm256_and_si256(halve, _mm256_cmpgt_epi64(hu, set_i(0xffffc))));

    // Lanes near 0: f = x, k = 0. Where k is 0 the library leaves c out; with k = 0 and c = 0
    // the general formula below gives the same bits as its k = 0 formula.
    f = _mm256_blendv_pd(f, x, near);
    k = _mm256_andnot_si256(_mm256_castpd_si256(near), k);
    if constexpr (!kExact) {
        const __m256i k_zero = _mm256_cmpeq_epi64(k, _mm256_setzero_si256());
        c = _mm256_andnot_pd(_mm256_castsi256_pd(k_zero), c);
    }
    // k as a double, exactly: 1.5 * 2^52 + k (|k| < 2^51) has k in its low mantissa bits.
    const __m256d kd = _mm256_sub_pd(
        _mm256_castsi256_pd(_mm256_add_epi64(k, set_i(0x4338000000000000LL))), set(0x1.8p52));

    const __m256d hfsq = _mm256_mul_pd(_mm256_mul_pd(set(0.5), f), f);
    const __m256d s = _mm256_div_pd(f, _mm256_add_pd(f, set(2.0)));
    const __m256d z = _mm256_mul_pd(s, s);
    const __m256d r2 = _mm256_fmadd_pd(z, set(kLp3), set(kLp2));
    const __m256d r3 = _mm256_fmadd_pd(z, set(kLp5), set(kLp4));
    const __m256d r4 = _mm256_fmadd_pd(z, set(kLp7), set(kLp6));
    const __m256d z2 = _mm256_mul_pd(z, z);
    const __m256d z4 = _mm256_mul_pd(z2, z2);
    const __m256d z6 = _mm256_mul_pd(z2, z4);
    __m256d r = _mm256_fmadd_pd(z, set(kLp1), _mm256_mul_pd(z2, r2));
    r = _mm256_fmadd_pd(z4, r3, r);
    r = _mm256_fmadd_pd(z6, r4, r);
    const __m256d t = _mm256_mul_pd(_mm256_add_pd(r, hfsq), s);
    const __m256d lo = _mm256_add_pd(_mm256_fmadd_pd(kd, set(kLn2Lo), c), t);
    const __m256d tail = _mm256_sub_pd(_mm256_sub_pd(hfsq, lo), f);
    const __m256d general = _mm256_fmsub_pd(kd, set(kLn2Hi), tail);

    // |x| < 2^-29: x - x * x * 0.5 (fused), or x itself below 2^-54.
    const __m256d small = _mm256_blendv_pd(_mm256_fnmadd_pd(_mm256_mul_pd(x, x), set(0.5), x), x,
                                           _mm256_cmp_pd(ax, set(kTinier), _CMP_LT_OQ));
    const __m256d reduced =
        _mm256_andnot_pd(_mm256_or_pd(near, tiny), _mm256_castsi256_pd(short_form));
    *special = _mm256_movemask_pd(reduced) | (_mm256_movemask_pd(covered) ^ 0xf);
    return _mm256_blendv_pd(general, small, tiny);
}

CORVANE_AVX2 inline __m256d load4(const float* p) {
    return _mm256_cvtps_pd(_mm_loadu_ps(p));
}
CORVANE_AVX2 inline __m256d load4(const double* p) {
    return _mm256_loadu_pd(p);
}

// Recomputes through the library the lanes flagged in `special`.
template <class T>
inline void library_lanes(const T* in, double* out, unsigned special) {
    for (int l = 0; special != 0; ++l, special >>= 1) {
        if (special & 1) out[l] = std::log1p(static_cast<double>(in[l]));
    }
}

// Four values: a table lookup when all four are counts the table holds, the evaluation above
// otherwise, and the library for the lanes it leaves out.
template <class T>
CORVANE_AVX2 inline void log1p4_store(const T* in, double* out, const double* table) {
    const __m256d x = load4(in);
    const __m128i ki = _mm256_cvttpd_epi32(x);  // out of range: INT_MIN, which fails the test
    const __m256d in_table =
        _mm256_and_pd(_mm256_cmp_pd(_mm256_cvtepi32_pd(ki), x, _CMP_EQ_OQ),
                      _mm256_and_pd(_mm256_cmp_pd(x, set(1.0), _CMP_GE_OQ),
                                    _mm256_cmp_pd(x, set(Log1pTable::kSize), _CMP_LT_OQ)));
    if (_mm256_movemask_pd(in_table) == 0xf) {
        // The masked form, with every lane enabled, has a defined source operand.
        _mm256_storeu_pd(out, _mm256_mask_i32gather_pd(_mm256_setzero_pd(), table, ki,
                                                       _mm256_castsi256_pd(set_i(-1)), 8));
        return;
    }
    int special = 0;
    _mm256_storeu_pd(out, log1p4<kExactSum<T>>(x, &special));
    library_lanes(in, out, static_cast<unsigned>(special));
}

// Runs store(in + i, out + i) over every whole group of kWidth values, then once over the last
// values padded with ones.
template <int kWidth, class T, class Store>
inline void for_lanes(const T* in, std::int64_t n, double* out, Store store) {
    std::int64_t i = 0;
    for (; i + kWidth <= n; i += kWidth)
        store(in + i, out + i);
    if (i < n) {
        T pad[kWidth];
        double res[kWidth];
        std::fill(pad, pad + kWidth, T(1));
        std::memcpy(pad, in + i, static_cast<std::size_t>(n - i) * sizeof(T));
        store(pad, res);
        std::memcpy(out + i, res, static_cast<std::size_t>(n - i) * sizeof(double));
    }
}

// The low and high words of the table's entries 0-7 (Log1pTable::low_words, high_words).
struct SmallWords {
    __m256i low, high;
};

// Eight float32 values: counts (whole numbers in [1, kSize)) are told apart in single
// precision, eight at a time; counts below 8 are looked up with a permute of the table's words
// each, other counts with eight loads; other values four at a time as above. Raw counts are
// what lognorm mostly meets.
CORVANE_AVX2 inline void log1p8_store(const float* in, double* out, const double* table,
                                      const SmallWords& small) {
    const __m256 x = _mm256_loadu_ps(in);
    const __m256i k = _mm256_cvttps_epi32(x);  // out of range: INT_MIN, which fails the test
    const __m256 in_table = _mm256_and_ps(
        _mm256_cmp_ps(_mm256_cvtepi32_ps(k), x, _CMP_EQ_OQ),
        _mm256_and_ps(_mm256_cmp_ps(x, _mm256_set1_ps(1.0f), _CMP_GE_OQ),
                      _mm256_cmp_ps(x, _mm256_set1_ps(Log1pTable::kSize), _CMP_LT_OQ)));
    if (_mm256_movemask_ps(in_table) != 0xff) {
        log1p4_store(in, out, table);
        log1p4_store(in + 4, out + 4, table);
        return;
    }
    if (_mm256_testz_si256(k, _mm256_set1_epi32(~7))) {
        // Indices in lanes 0, 1, 4, 5, 2, 3, 6, 7: the interleave of the words then gives
        // the doubles of lanes 0-3 and 4-7.
        const __m256i ks = _mm256_permute4x64_epi64(k, 0xD8);
        const __m256i low = _mm256_permutevar8x32_epi32(small.low, ks);
        const __m256i high = _mm256_permutevar8x32_epi32(small.high, ks);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_unpacklo_epi32(low, high));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4), _mm256_unpackhi_epi32(low, high));
        return;
    }
    // Eight loads of single entries: on CPUs whose gathers cost more than a load per lane
    // (AMD Zen 3), two gathers take longer.
    alignas(32) std::int32_t ki[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(ki), k);
    for (int l = 0; l < 8; ++l)
        out[l] = table[ki[l]];
}

template <class T>
CORVANE_AVX2 void avx2_block(const T* in, std::int64_t n, double* out) {
    const Log1pTable& entries = Log1pTable::instance();
    const double* table = entries.data();
    if constexpr (std::is_same_v<T, float>) {
        const SmallWords small{
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(entries.low_words())),
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(entries.high_words()))};
        for_lanes<8>(in, n, out, [table, &small](const float* i, double* o) CORVANE_AVX2 {
            log1p8_store(i, o, table, small);
        });
    } else {
        for_lanes<4>(in, n, out,
                     [table](const T* i, double* o) CORVANE_AVX2 { log1p4_store(i, o, table); });
    }
}

// The same evaluation eight lanes at a time (common/log1p_lanes.hpp).
CORVANE_AVX512 inline __m512d load8(const float* p) {
    return _mm512_maskz_cvtps_pd(kAll8, _mm256_loadu_ps(p));
}
CORVANE_AVX512 inline __m512d load8(const double* p) {
    return _mm512_loadu_pd(p);
}

template <class T>
CORVANE_AVX512 void avx512_block(const T* in, std::int64_t n, double* out) {
    const double* table = Log1pTable::instance().data();
    const SmallCounts small(table);
    // Whole blocks of 64 values, whose counts take the block test; the rest eight at a time.
    constexpr int kRows = 8;
    std::int64_t done = 0;
    for (; done + 8 * kRows <= n; done += 8 * kRows) {
        __m512d v[kRows];
        for (int r = 0; r < kRows; ++r)
            v[r] = load8(in + done + 8 * r);
        log1p8_rows<kExactSum<T>>(v, small, table);
        for (int r = 0; r < kRows; ++r)
            _mm512_storeu_pd(out + done + 8 * r, v[r]);
    }
    for_lanes<8>(in + done, n - done, out + done,
                 [&small, table](const T* i, double* o) CORVANE_AVX512 {
                     _mm512_storeu_pd(o, log1p8_values<kExactSum<T>>(load8(i), small, table));
                 });
}

#endif

template <class T>
void library_block(const T* in, std::int64_t n, double* out) {
    const Log1pTable& table = Log1pTable::instance();
    for (std::int64_t i = 0; i < n; ++i)
        out[i] = table(static_cast<double>(in[i]));
}

double library_log1p(double x) {
    return std::log1p(x);
}

}  // namespace

template <class T>
void log1p_block_on(Path path, const T* in, std::int64_t n, double* out) {
#ifdef CORVANE_X86_VECTOR
    if (path == Path::avx512) {
        avx512_block(in, n, out);
        return;
    }
    if (path == Path::avx2) {
        avx2_block(in, n, out);
        return;
    }
#else
    static_cast<void>(path);
#endif
    library_block(in, n, out);
}

namespace {

// The self-check of one evaluation.
bool agrees(Path path, double (*reference)(double)) {
    // Every branch of the evaluation and its boundaries, the edges of the range it covers,
    // and a spread of ordinary values.
    constexpr int kFixed = 40;
    constexpr int kSpread = 216;
    double x[kFixed + kSpread] = {0.0,
                                  -0.0,
                                  1e-300,
                                  -1e-300,
                                  0x1p-54,
                                  0x1.fffffffffffffp-55,
                                  0x1p-29,
                                  -0x1p-29,
                                  3e-9,
                                  -3e-9,
                                  kNearHi,
                                  std::nextafter(kNearHi, 0.0),
                                  -kNearLo,
                                  std::nextafter(-kNearLo, 0.0),
                                  0.41421356,
                                  0.4142136,
                                  -0.2928932,
                                  -0.29289329,
                                  -0.5,
                                  -0.75,
                                  -0.999999,
                                  0.1,
                                  -0.1,
                                  1.0,
                                  2.0,
                                  3.0,
                                  0.5,
                                  1.5,
                                  7.0,
                                  4095.0,
                                  4096.0,
                                  4097.5,
                                  1e6 + 0.25,
                                  0x1p52 + 1.0,
                                  0x1.fffffffffffffp52,
                                  1e-5,
                                  -1e-5,
                                  0.3,
                                  -0.25,
                                  12.625};
    for (int i = 0; i < kSpread; ++i) {
        // Ordinary values over many binades, both signs where defined.
        const double mag = std::ldexp(1.0 + i * 0.0371, i % 60 - 30);
        x[kFixed + i] = (i % 3 == 0 && mag < 1.0) ? -mag : mag;
    }
    constexpr int kAll = kFixed + kSpread;
    double got[kAll];
    log1p_block_on(path, x, kAll, got);
    for (int i = 0; i < kAll; ++i) {
        const double want = reference(x[i]);
        if (std::memcmp(&want, &got[i], sizeof(double)) != 0) return false;
    }
    return true;
}

}  // namespace

Path choose_path(double (*reference)(double)) {
    for (const Path path : {Path::avx512, Path::avx2}) {
        if (cpu::supported(path) && agrees(path, reference)) return path;
    }
    return Path::portable;
}

Path active_path() {
    static const Path path = choose_path(&library_log1p);  // thread-safe one-time check
    return path;
}

CORVANE_FOR_VALUE_TYPES(CORVANE_DEFINE, CORVANE_LOG1P_BLOCK_ON)

}  // namespace log1p_detail

template <class T>
void log1p_block(const T* in, std::int64_t n, double* out) {
    log1p_detail::log1p_block_on(log1p_detail::active_path(), in, n, out);
}

CORVANE_FOR_VALUE_TYPES(CORVANE_DEFINE, CORVANE_LOG1P_BLOCK)

}  // namespace corvane
