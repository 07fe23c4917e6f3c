#include "sparse/col_mean_var.hpp"

#include <algorithm>
#include <memory>
#include <type_traits>

#include "common/cpu.hpp"
#include "common/log1p.hpp"
#include "common/log1p_lanes.hpp"
#include "common/log1p_table.hpp"
#include "common/mean_var_finish.hpp"
#include "common/parallel.hpp"

namespace corvane {
namespace col_mean_var_detail {
namespace {

// The second pass trails the first by about this many stored values, so it re-reads them from
// the core's own cache (float32: 1 MiB, float64: 2 MiB).
constexpr std::int64_t kGroupValues = 1 << 18;
// With lognorm both passes read the double scratch instead: groups this small keep it (512 KiB)
// in the core's own cache.
constexpr std::int64_t kLogGroupValues = 1 << 16;
// ... but a group takes at least this many columns (a lane each for the widest kernel) while
// its scratch stays within kLogScratchValues (2 MiB a thread).
constexpr std::int64_t kLogGroupColumns = 16;
constexpr std::int64_t kLogScratchValues = 1 << 18;

// Zeros that an idle lane reads while the other lanes finish their columns.
template <class T>
struct IdleLane {
    static constexpr std::int64_t kLength = 256;
    static const T zeros[kLength];
};
template <class T>
const T IdleLane<T>::zeros[IdleLane<T>::kLength] = {};

// The state of kLanes columns summed side by side: lane l is at ptr[l], with left[l] values of
// column col[l] to go, its running sum in acc[l] and the column's mean in center[l] (pass 2).
template <int kLanes, class T>
struct Lanes {
    static constexpr int kCount = kLanes;
    const T* ptr[kLanes];
    std::int64_t left[kLanes];
    std::int64_t col[kLanes];
    double acc[kLanes];
    double center[kLanes];
};

// What is summed of each stored value v: v itself, or log1p(v) with the library's bits (the
// vector paths may compute it in registers, see Avx512).
struct Plain {
    static double scalar(double v) { return v; }
};
struct Log1p {
    const Log1pTable* table;
    double scalar(double v) const { return (*table)(v); }
};

// term(x, m): the value summed for a stored value x of a column with mean m.
template <bool kDeviation>
inline double term(double x, double m) {
    if constexpr (kDeviation) {
        const double d = x - m;
        return d * d;
    } else {
        static_cast<void>(m);
        return x;
    }
}

// Advances rows [from, k) of every lane one row at a time, each lane's sum in its own order.
template <bool kDeviation, int kLanes, class T, class Tr>
inline void advance_rows(Lanes<kLanes, T>& s, std::int64_t from, std::int64_t k, const Tr& tr) {
    // Local copies, so that the chains live in registers.
    const T* q[kLanes];
    double a[kLanes];
    double c[kLanes];
    for (int l = 0; l < kLanes; ++l) {
        q[l] = s.ptr[l];
        a[l] = s.acc[l];
        c[l] = s.center[l];
    }
    for (std::int64_t i = from; i < k; ++i) {
        for (int l = 0; l < kLanes; ++l)
            a[l] += term<kDeviation>(tr.scalar(static_cast<double>(q[l][i])), c[l]);
    }
    for (int l = 0; l < kLanes; ++l)
        s.acc[l] = a[l];
}

// Portable: six scalar lanes. More spill their pointers and sums out of the registers.
struct Scalar {
    template <class T>
    static constexpr bool kLog1pInRegisters = false;
    static constexpr bool kLog1pEvaluates = false;
    static constexpr int kLog1pCounts = 0;
    static constexpr int kLog1pOdds = 1;
    template <class T>
    using State = Lanes<6, T>;
    template <bool kDeviation, class T, class Tr>
    static void advance(State<T>& s, std::int64_t k, const Tr& tr) {
        advance_rows<kDeviation>(s, 0, k, tr);
    }
};

#ifdef CORVANE_X86_VECTOR

// The vector paths hold one column per vector lane: a block of rows is loaded from each
// column, transposed in registers so that a vector holds one row of every lane, and added row
// after row, so each lane's sum keeps its column's order. Two vectors of lanes are two
// independent chains, which hides the latency of the add. Rows left over after the last whole
// block go through advance_rows. The transposes deliver lanes in a fixed shuffled order, so
// the loads take their columns in the inverse order (an involution, listed as kLoad).

template <bool kDeviation>
CORVANE_AVX512 inline __m512d add512(__m512d acc, __m512d x, __m512d m) {
    if constexpr (kDeviation) {
        const __m512d d = _mm512_sub_pd(x, m);
        return _mm512_add_pd(acc, _mm512_mul_pd(d, d));
    } else {
        static_cast<void>(m);
        return _mm512_add_pd(acc, x);
    }
}

template <bool kDeviation>
CORVANE_AVX2 inline __m256d add256(__m256d acc, __m256d x, __m256d m) {
    if constexpr (kDeviation) {
        const __m256d d = _mm256_sub_pd(x, m);
        return _mm256_add_pd(acc, _mm256_mul_pd(d, d));
    } else {
        static_cast<void>(m);
        return _mm256_add_pd(acc, x);
    }
}

// AVX-512: sixteen lanes in two vectors of eight doubles.
struct Avx512 {
    // Can take log1p in registers; used where log1p_block evaluates with AVX-512 too, i.e.
    // where its self-check passed (log1p_in_registers).
    template <class T>
    static constexpr bool kLog1pInRegisters = true;
    static constexpr bool kLog1pEvaluates = true;
    // Counts below kLog1pCounts take log1p in registers at their best speed, so the values
    // take that path when all but one in kLog1pOdds are such counts (see mostly_counts).
    static constexpr int kLog1pCounts = Log1pTable::kSize;
    static constexpr int kLog1pOdds = 32;
    template <class T>
    using State = Lanes<16, T>;

    template <bool kDeviation, class T, class Tr>
    CORVANE_AVX512 static void advance(State<T>& s, std::int64_t k, const Tr& tr) {
        constexpr std::int64_t kRows = sizeof(T) == 4 ? 8 : 4;
        const InRegisters<Tr, T> transform(tr);
        const std::int64_t nblocks = k / kRows;
        if (nblocks > 0) {
            const T* q[16];
            for (int l = 0; l < 16; ++l)
                q[l] = s.ptr[sizeof(T) == 4 ? kFloatLoad[l] : kDoubleLoad[l]];
            __m512d a0 = _mm512_loadu_pd(s.acc), a1 = _mm512_loadu_pd(s.acc + 8);
            const __m512d m0 = _mm512_loadu_pd(s.center), m1 = _mm512_loadu_pd(s.center + 8);
            for (std::int64_t i = 0; i < nblocks * kRows; i += kRows)
                block<kDeviation>(q, i, a0, a1, m0, m1, transform);
            _mm512_storeu_pd(s.acc, a0);
            _mm512_storeu_pd(s.acc + 8, a1);
        }
        advance_rows<kDeviation>(s, nblocks * kRows, k, tr);
    }

  private:
    // The transform of a block's vectors, in place: none, or log1p (counts through a permute
    // of the table's first entries, a gather, or the evaluation; see common/log1p_lanes.hpp).
    template <class Tr, class T>
    struct InRegisters {
        CORVANE_AVX512 explicit InRegisters(const Plain&) {}
        template <int N>
        CORVANE_AVX512 void operator()(__m512d (&)[N]) const {}
    };
    template <class T>
    struct InRegisters<Log1p, T> {
        log1p_detail::SmallCounts small;
        const double* table;
        CORVANE_AVX512 explicit InRegisters(const Log1p& tr)
            : small(tr.table->data()), table(tr.table->data()) {}
        template <int N>
        CORVANE_AVX512 void operator()(__m512d (&x)[N]) const {
            log1p_detail::log1p8_rows<log1p_detail::kExactSum<T>>(x, small, table);
        }
    };

    static constexpr int kFloatLoad[16] = {0, 1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7, 12, 13, 14, 15};
    static constexpr int kDoubleLoad[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};

    // float: 8 rows. Lane pairs share a 512-bit load (8 rows each); an 8 x 8 transpose within
    // each half gives rows, and each half converted to doubles is one chain. Rows come out
    // with lanes in the order kFloatLoad: the low half of load c holds lane kFloatLoad[c], the
    // high half lane kFloatLoad[c + 8].
    template <bool kDeviation, class V>
    CORVANE_AVX512 static inline void block(const float* const* q, std::int64_t i, __m512d& a0,
                                            __m512d& a1, __m512d m0, __m512d m1, const V& v) {
        __m512 z[8];
        for (int c = 0; c < 8; ++c)
            z[c] = _mm512_castpd_ps(_mm512_insertf64x4(
                _mm512_castps_pd(_mm512_castps256_ps512(_mm256_loadu_ps(q[c] + i))),
                _mm256_castps_pd(_mm256_loadu_ps(q[c + 8] + i)), 1));
        __m512 t[8];
        for (int c = 0; c < 8; c += 2) {
            t[c] = _mm512_unpacklo_ps(z[c], z[c + 1]);
            t[c + 1] = _mm512_unpackhi_ps(z[c], z[c + 1]);
        }
        __m512 r4[8];  // rows 0-3 of four loads (rows 4-7 in the next 128 bits)
        for (int h = 0; h < 8; h += 4) {
            r4[h] = _mm512_shuffle_ps(t[h], t[h + 2], 0x44);
            r4[h + 1] = _mm512_shuffle_ps(t[h], t[h + 2], 0xEE);
            r4[h + 2] = _mm512_shuffle_ps(t[h + 1], t[h + 3], 0x44);
            r4[h + 3] = _mm512_shuffle_ps(t[h + 1], t[h + 3], 0xEE);
        }
        __m512 row[8];
        for (int r = 0; r < 4; ++r) {
            row[r] = _mm512_shuffle_f32x4(r4[r], r4[r + 4], 0x88);
            row[r + 4] = _mm512_shuffle_f32x4(r4[r], r4[r + 4], 0xDD);
        }
        __m512d x[16];  // row r: lanes in x[2r] and x[2r + 1]
        for (int r = 0; r < 8; ++r) {
            x[2 * r] = _mm512_cvtps_pd(_mm512_castps512_ps256(row[r]));
            x[2 * r + 1] = _mm512_cvtps_pd(
                _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(row[r]), 1)));
        }
        v(x);
        for (int r = 0; r < 8; ++r) {
            a0 = add512<kDeviation>(a0, x[2 * r], m0);
            a1 = add512<kDeviation>(a1, x[2 * r + 1], m1);
        }
    }

    // double: 4 rows. In each set of eight lanes, lane pairs share a 512-bit load (4 rows
    // each) and a 4 x 4 transpose within each half gives rows (lane order kDoubleLoad).
    template <bool kDeviation, class V>
    CORVANE_AVX512 static inline void block(const double* const* q, std::int64_t i, __m512d& a0,
                                            __m512d& a1, __m512d m0, __m512d m1, const V& v) {
        __m512d row[8];  // row r: lanes in row[r] and row[4 + r]
        for (int set = 0; set < 2; ++set) {
            const double* const* p = q + 8 * set;
            __m512d z[4];
            for (int c = 0; c < 4; ++c)
                z[c] = _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_loadu_pd(p[c] + i)),
                                          _mm256_loadu_pd(p[c + 4] + i), 1);
            const __m512d t0 = _mm512_unpacklo_pd(z[0], z[1]);
            const __m512d t1 = _mm512_unpackhi_pd(z[0], z[1]);
            const __m512d t2 = _mm512_unpacklo_pd(z[2], z[3]);
            const __m512d t3 = _mm512_unpackhi_pd(z[2], z[3]);
            row[4 * set + 0] = _mm512_shuffle_f64x2(t0, t2, 0x88);
            row[4 * set + 1] = _mm512_shuffle_f64x2(t1, t3, 0x88);
            row[4 * set + 2] = _mm512_shuffle_f64x2(t0, t2, 0xDD);
            row[4 * set + 3] = _mm512_shuffle_f64x2(t1, t3, 0xDD);
        }
        v(row);
        for (int r = 0; r < 4; ++r) {
            a0 = add512<kDeviation>(a0, row[r], m0);
            a1 = add512<kDeviation>(a1, row[4 + r], m1);
        }
    }
};

// AVX2: eight lanes in two vectors of four doubles, blocks of 4 rows; each set of four lanes
// is a 4 x 4 transpose.
struct Avx2 {
    // float32 takes log1p in registers, from the table only (no evaluation, so no self-check
    // to pass); float64 goes through the scratch.
    template <class T>
    static constexpr bool kLog1pInRegisters = std::is_same_v<T, float>;
    static constexpr bool kLog1pEvaluates = false;
    // Only counts below 16 are cheaper here than through the scratch: blocks with one larger
    // count among them take longer (mispredicted branches and single loads, in each pass),
    // so a tail of one value in a few hundred already costs more than the scratch: no other
    // value may be among the sample.
    static constexpr int kLog1pCounts = Log1pTable::kWords;
    static constexpr int kLog1pOdds = 1 << 20;
    template <class T>
    using State = Lanes<8, T>;

    CORVANE_AVX2 static inline __m256d load4(const float* p) {
        return _mm256_cvtps_pd(_mm_loadu_ps(p));
    }
    CORVANE_AVX2 static inline __m256d load4(const double* p) { return _mm256_loadu_pd(p); }

    template <bool kDeviation, class T, class Tr>
    CORVANE_AVX2 static void advance(State<T>& s, std::int64_t k, const Tr& tr) {
        if constexpr (std::is_same_v<Tr, Log1p>) {
            static_assert(std::is_same_v<T, float>, "float64 takes log1p through the scratch");
            advance_log1p<kDeviation>(s, k, tr);
        } else {
            advance_plain<kDeviation>(s, k, tr);
        }
    }

  private:
    template <bool kDeviation, class T, class Tr>
    CORVANE_AVX2 static void advance_plain(State<T>& s, std::int64_t k, const Tr& tr) {
        const std::int64_t nblocks = k / 4;
        if (nblocks > 0) {
            __m256d a[2] = {_mm256_loadu_pd(s.acc), _mm256_loadu_pd(s.acc + 4)};
            const __m256d m[2] = {_mm256_loadu_pd(s.center), _mm256_loadu_pd(s.center + 4)};
            const T* q[8];
            for (int l = 0; l < 8; ++l)
                q[l] = s.ptr[l];
            for (std::int64_t b = 0; b < nblocks; ++b) {
                const std::int64_t i = b * 4;
                __m256d row[2][4];
                for (int set = 0; set < 2; ++set) {
                    const T* const* p = q + 4 * set;
                    const __m256d z0 = load4(p[0] + i), z1 = load4(p[1] + i);
                    const __m256d z2 = load4(p[2] + i), z3 = load4(p[3] + i);
                    const __m256d t0 = _mm256_unpacklo_pd(z0, z1);  // r0: l0 l1, r2: l0 l1
                    const __m256d t1 = _mm256_unpackhi_pd(z0, z1);  // r1, r3
                    const __m256d t2 = _mm256_unpacklo_pd(z2, z3);  // r0: l2 l3, r2
                    const __m256d t3 = _mm256_unpackhi_pd(z2, z3);
                    row[set][0] = _mm256_permute2f128_pd(t0, t2, 0x20);
                    row[set][1] = _mm256_permute2f128_pd(t1, t3, 0x20);
                    row[set][2] = _mm256_permute2f128_pd(t0, t2, 0x31);
                    row[set][3] = _mm256_permute2f128_pd(t1, t3, 0x31);
                }
                for (int r = 0; r < 4; ++r) {
                    a[0] = add256<kDeviation>(a[0], row[0][r], m[0]);
                    a[1] = add256<kDeviation>(a[1], row[1][r], m[1]);
                }
            }
            _mm256_storeu_pd(s.acc, a[0]);
            _mm256_storeu_pd(s.acc + 4, a[1]);
        }
        advance_rows<kDeviation>(s, nblocks * 4, k, tr);
    }

    // log1p of float32 values in blocks of 4 rows: a 4 x 4 transpose of the floats within
    // each half of a vector gives rows of eight lanes; where all 32 values are counts below 8
    // (or 16), two (or four) permutes of the table's low and high words look up each row and
    // an interleave of the words makes two vectors of doubles. Counts in rarer blocks come
    // from a gather, and other values from the table's scalar call, row by row. The words
    // interleave rows into lanes (0, 1, 4, 5) and (2, 3, 6, 7), so the loads take their
    // columns in that order (kLogLoad).
    static constexpr int kLogLoad[8] = {0, 1, 4, 5, 2, 3, 6, 7};

    template <bool kDeviation>
    CORVANE_AVX2 static void advance_log1p(State<float>& s, std::int64_t k, const Log1p& tr) {
        const std::int64_t nblocks = k / 4;
        if (nblocks > 0) {
            const Log1pTable& table = *tr.table;
            const SmallWords w(table);
            __m256d a[2] = {_mm256_loadu_pd(s.acc), _mm256_loadu_pd(s.acc + 4)};
            const __m256d m[2] = {_mm256_loadu_pd(s.center), _mm256_loadu_pd(s.center + 4)};
            const float* q[8];
            for (int l = 0; l < 8; ++l)
                q[l] = s.ptr[kLogLoad[l]];
            for (std::int64_t b = 0; b < nblocks; ++b) {
                const std::int64_t i = b * 4;
                __m256 z[4];
                for (int c = 0; c < 4; ++c)
                    z[c] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(q[c] + i)),
                                                _mm_loadu_ps(q[c + 4] + i), 1);
                const __m256 t0 = _mm256_unpacklo_ps(z[0], z[1]);  // rows 0, 1 of loads 0, 1
                const __m256 t1 = _mm256_unpackhi_ps(z[0], z[1]);  // rows 2, 3
                const __m256 t2 = _mm256_unpacklo_ps(z[2], z[3]);
                const __m256 t3 = _mm256_unpackhi_ps(z[2], z[3]);
                const __m256 row[4] = {
                    _mm256_shuffle_ps(t0, t2, 0x44), _mm256_shuffle_ps(t0, t2, 0xEE),
                    _mm256_shuffle_ps(t1, t3, 0x44), _mm256_shuffle_ps(t1, t3, 0xEE)};
                // A value is a count k where the float of its truncation has its very bits
                // (-0.0 and NaN do not); all are below 8 (16) where no k has a higher bit.
                __m256i kr[4];
                __m256i other = _mm256_setzero_si256();
                __m256i counts = _mm256_setzero_si256();
                for (int r = 0; r < 4; ++r) {
                    kr[r] = _mm256_cvttps_epi32(row[r]);
                    other = _mm256_or_si256(
                        other, _mm256_xor_si256(_mm256_castps_si256(_mm256_cvtepi32_ps(kr[r])),
                                                _mm256_castps_si256(row[r])));
                    counts = _mm256_or_si256(counts, kr[r]);
                }
                // Each row is added as soon as it is looked up: fewer live registers.
                const auto add = [&](const __m256d(&x)[2]) CORVANE_AVX2 {
                    a[0] = add256<kDeviation>(a[0], x[0], m[0]);
                    a[1] = add256<kDeviation>(a[1], x[1], m[1]);
                };
                __m256d x[2];
                const bool all_counts = _mm256_testz_si256(other, other);
                if (all_counts && _mm256_testz_si256(counts, _mm256_set1_epi32(~3))) {
                    for (int r = 0; r < 4; ++r) {
                        interleave(_mm256_castps_si256(_mm256_permutevar_ps(w.low4, kr[r])),
                                   _mm256_castps_si256(_mm256_permutevar_ps(w.high4, kr[r])), x);
                        add(x);
                    }
                } else if (all_counts && _mm256_testz_si256(counts, _mm256_set1_epi32(~7))) {
                    for (int r = 0; r < 4; ++r) {
                        interleave(_mm256_permutevar8x32_epi32(w.low[0], kr[r]),
                                   _mm256_permutevar8x32_epi32(w.high[0], kr[r]), x);
                        add(x);
                    }
                } else if (all_counts && _mm256_testz_si256(counts, _mm256_set1_epi32(~15))) {
                    for (int r = 0; r < 4; ++r) {
                        const __m256i upper = _mm256_cmpgt_epi32(kr[r], _mm256_set1_epi32(7));
                        interleave(pick(w.low[0], w.low[1], kr[r], upper),
                                   pick(w.high[0], w.high[1], kr[r], upper), x);
                        add(x);
                    }
                } else {
                    for (int r = 0; r < 4; ++r) {
                        log1p_row(row[r], kr[r], table, x);
                        add(x);
                    }
                }
            }
            _mm256_storeu_pd(s.acc, a[0]);
            _mm256_storeu_pd(s.acc + 4, a[1]);
        }
        advance_rows<kDeviation>(s, nblocks * 4, k, tr);
    }

    CORVANE_AVX2 static inline __m256i words(const std::uint32_t* w) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w));
    }

    // The doubles of lanes (0, 1, 4, 5) and (2, 3, 6, 7) from their low and high words.
    CORVANE_AVX2 static inline void interleave(__m256i low, __m256i high, __m256d (&x)[2]) {
        x[0] = _mm256_castsi256_pd(_mm256_unpacklo_epi32(low, high));
        x[1] = _mm256_castsi256_pd(_mm256_unpackhi_epi32(low, high));
    }
    // The low and high words of the table's first entries: 0-3 in both halves of a vector (for
    // the in-half permute), 0-15 eight to a vector.
    struct SmallWords {
        __m256 low4, high4;
        __m256i low[2], high[2];
        CORVANE_AVX2 explicit SmallWords(const Log1pTable& table) {
            low4 = _mm256_castsi256_ps(_mm256_broadcastsi128_si256(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(table.low_words()))));
            high4 = _mm256_castsi256_ps(_mm256_broadcastsi128_si256(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(table.high_words()))));
            for (int r = 0; r < 2; ++r) {
                low[r] = words(table.low_words() + 8 * r);
                high[r] = words(table.high_words() + 8 * r);
            }
        }
    };

    // Entry k & 7 of a, or of b where `upper` is set: bit operations, not a variable blend,
    // which competes with the permutes for the same units on some CPUs.
    CORVANE_AVX2 static inline __m256i pick(__m256i a, __m256i b, __m256i k, __m256i upper) {
        return _mm256_or_si256(_mm256_andnot_si256(upper, _mm256_permutevar8x32_epi32(a, k)),
                               _mm256_and_si256(upper, _mm256_permutevar8x32_epi32(b, k)));
    }

    // One row of a block that is not all small counts: a gather where its eight values are
    // counts the table holds, the table's scalar call otherwise; lanes as in interleave.
    CORVANE_AVX2 static inline void log1p_row(__m256 v, __m256i k, const Log1pTable& table,
                                              __m256d (&x)[2]) {
        const __m256i outside = _mm256_or_si256(
            _mm256_xor_si256(_mm256_castps_si256(_mm256_cvtepi32_ps(k)), _mm256_castps_si256(v)),
            _mm256_and_si256(k, _mm256_set1_epi32(~(Log1pTable::kSize - 1))));
        if (!_mm256_testz_si256(outside, outside)) {
            scalar_row(v, table, x);
            return;
        }
        // Loads of single entries: cheaper than a gather on some CPUs.
        alignas(32) std::int32_t ki[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(ki), k);
        const double* t = table.data();
        x[0] = _mm256_insertf128_pd(
            _mm256_castpd128_pd256(_mm_loadh_pd(_mm_load_sd(t + ki[0]), t + ki[1])),
            _mm_loadh_pd(_mm_load_sd(t + ki[4]), t + ki[5]), 1);
        x[1] = _mm256_insertf128_pd(
            _mm256_castpd128_pd256(_mm_loadh_pd(_mm_load_sd(t + ki[2]), t + ki[3])),
            _mm_loadh_pd(_mm_load_sd(t + ki[6]), t + ki[7]), 1);
    }

    [[gnu::noinline]] CORVANE_AVX2 static void scalar_row(__m256 v, const Log1pTable& table,
                                                          __m256d (&x)[2]) {
        alignas(32) float in[8];
        alignas(32) double out[8];
        _mm256_store_ps(in, v);
        for (int l = 0; l < 8; ++l)
            out[l] = table(static_cast<double>(in[kLogLoad[l]]));
        x[0] = _mm256_load_pd(out);
        x[1] = _mm256_load_pd(out + 4);
    }
};

#endif

// One pass over the columns [jb, je): one term per stored value of each column, summed in the
// column's own storage order, then finish(j, sum). A single running sum is bound by the
// latency of the add; the kernel's lanes run several columns side by side, which hides it
// without changing any column's order of operations. An idle lane takes the next column once
// ready(j) allows it, and reads zeros until then (and once no column is left, so the last
// columns still run side by side). With kDeviation the term is (x - center[j])^2, otherwise x,
// where x is the stored value transformed by tr.
template <class Kernel, bool kDeviation, class T, class Tr, class Ready, class Finish>
class LaneRun {
  public:
    using State = typename Kernel::template State<T>;

    LaneRun(const T* values, std::int64_t base, const std::int64_t* indptr, std::int64_t jb,
            std::int64_t je, const double* center, Tr tr, Ready ready, Finish finish)
        : values_(values),
          base_(base),
          indptr_(indptr),
          next_(jb),
          end_(je),
          center_(center),
          tr_(tr),
          ready_(ready),
          finish_(finish) {
        for (int l = 0; l < kLanes; ++l)
            s_.col[l] = kIdle;
    }

    // Columns handed to lanes so far end before this one.
    std::int64_t next() const { return next_; }
    bool done() const { return live_ == 0 && next_ == end_; }
    // Whether column j is in a lane now.
    bool running(std::int64_t j) const {
        for (int l = 0; l < kLanes; ++l)
            if (s_.col[l] == j) return true;
        return false;
    }

    // Gives idle lanes their next columns, as far as they are ready; returns false when a lane
    // is left idle while columns remain (it waits for one that is not ready).
    bool prepare() {
        for (int l = 0; l < kLanes; ++l)
            if (s_.col[l] == kIdle) refill(l);
        return live_ == kLanes || next_ == end_;
    }

    // Advances every lane to the nearest column end (idle lanes read zeros) and finishes the
    // columns that ended there.
    void step() {
        prepare();
        std::int64_t k = s_.left[0];
        for (int l = 1; l < kLanes; ++l)
            k = std::min(k, s_.left[l]);
        Kernel::template advance<kDeviation>(s_, k, tr_);
        for (int l = 0; l < kLanes; ++l) {
            s_.ptr[l] += k;
            s_.left[l] -= k;
            if (s_.left[l] == 0 && s_.col[l] != kIdle) {
                finish_(s_.col[l], s_.acc[l]);
                s_.col[l] = kIdle;
                --live_;
            }
        }
    }

  private:
    static constexpr int kLanes = State::kCount;
    static constexpr std::int64_t kIdle = -1;

    // Gives idle lane l the next non-empty column (empty ones finish with sum 0), or zeros to
    // read while there is none or it is not ready.
    void refill(int l) {
        while (next_ < end_ && ready_(next_)) {
            const std::int64_t j = next_++;
            const std::int64_t len = indptr_[j + 1] - indptr_[j];
            if (len == 0) {
                finish_(j, 0.0);
                continue;
            }
            s_.ptr[l] = values_ + (indptr_[j] - base_);
            s_.left[l] = len;
            s_.col[l] = j;
            s_.acc[l] = 0.0;
            s_.center[l] = kDeviation ? center_[j] : 0.0;
            ++live_;
            return;
        }
        s_.ptr[l] = IdleLane<T>::zeros;
        s_.left[l] = IdleLane<T>::kLength;
        s_.acc[l] = 0.0;
        s_.center[l] = 0.0;
    }

    State s_;
    const T* values_;
    std::int64_t base_;
    const std::int64_t* indptr_;
    std::int64_t next_;
    std::int64_t end_;
    const double* center_;
    Tr tr_;
    Ready ready_;
    Finish finish_;
    int live_ = 0;
};

template <class Kernel, bool kDeviation, class T, class Tr, class Ready, class Finish>
LaneRun<Kernel, kDeviation, T, Tr, Ready, Finish> lane_run(const T* values, std::int64_t base,
                                                           const std::int64_t* indptr,
                                                           std::int64_t jb, std::int64_t je,
                                                           const double* center, Tr tr, Ready ready,
                                                           Finish finish) {
    return {values, base, indptr, jb, je, center, tr, ready, finish};
}

// The per-column results from the two sums.
struct Results {
    const std::int64_t* indptr;
    std::int64_t nrows;
    const MeanVarResult& r;

    void mean(std::int64_t j, double s1) const { r.mean[j] = finish_mean(s1, nrows); }
    void var(std::int64_t j, double s2) const {
        const std::int64_t k = indptr[j + 1] - indptr[j];
        r.nnz[j] = k;
        r.var[j] = finish_var(r.mean[j], k, s2, nrows);
    }
};

// Both passes over the columns [begin, end) of data, in turns: the first runs until it is
// kGroupValues stored values ahead, the second until it would wait for a column the first
// still runs; so the second re-reads its values from the core's own cache, and neither pass
// idles its lanes before the end of the block.
template <class Kernel, class T, class Tr>
void mean_var_stream(const T* data, const std::int64_t* indptr, std::int64_t begin,
                     std::int64_t end, Tr tr, const Results& out) {
    const auto always = [](std::int64_t) { return true; };
    auto first = lane_run<Kernel, false>(data, 0, indptr, begin, end, nullptr, tr, always,
                                         [&](std::int64_t j, double s) { out.mean(j, s); });
    // The second pass takes a column once the first has finished it.
    const auto finished = [&](std::int64_t j) { return j < first.next() && !first.running(j); };
    auto second = lane_run<Kernel, true>(data, 0, indptr, begin, end, out.r.mean, tr, finished,
                                         [&](std::int64_t j, double s) { out.var(j, s); });
    while (!second.done()) {
        while (!first.done() && indptr[first.next()] - indptr[second.next()] < kGroupValues)
            first.step();
        // The second pass runs on until one of its lanes waits for the first.
        if (second.prepare() || first.done()) {
            second.step();
        } else {
            first.step();
        }
    }
}

// With lognorm: groups of columns, log1p once per stored value into the scratch, then both
// passes over the group read the scratch. A group holds columns while they fit in
// kLogGroupValues values, and at least kLogGroupColumns columns while they fit in the scratch
// (`capacity` values, at least one column): the lanes idle at a group's end, and on long
// columns a group of a few columns would leave most of them idle throughout.
template <class Kernel, class T>
void mean_var_log_groups(const T* data, const std::int64_t* indptr, std::int64_t begin,
                         std::int64_t end, double* scratch, std::int64_t capacity,
                         const Results& out) {
    const auto always = [](std::int64_t) { return true; };
    std::int64_t gb = begin;
    while (gb < end) {
        std::int64_t ge = gb + 1;
        while (ge < end) {
            const std::int64_t values = indptr[ge + 1] - indptr[gb];
            if (values > capacity) break;
            if (values > kLogGroupValues && ge - gb >= kLogGroupColumns) break;
            ++ge;
        }
        // A whole number of lane sets, where the group holds more than one and more columns
        // follow: with columns of one length, the last set would otherwise run with idle lanes.
        constexpr std::int64_t kLanes = Kernel::template State<T>::kCount;
        if (ge < end && ge - gb > kLanes) ge = gb + (ge - gb) / kLanes * kLanes;
        const std::int64_t first = indptr[gb];
        log1p_block(data + first, indptr[ge] - first, scratch);
        const double* values = scratch;
        auto pass1 =
            lane_run<Kernel, false>(values, first, indptr, gb, ge, nullptr, Plain{}, always,
                                    [&](std::int64_t j, double s) { out.mean(j, s); });
        while (!pass1.done())
            pass1.step();
        auto pass2 =
            lane_run<Kernel, true>(values, first, indptr, gb, ge, out.r.mean, Plain{}, always,
                                   [&](std::int64_t j, double s) { out.var(j, s); });
        while (!pass2.done())
            pass2.step();
        gb = ge;
    }
}

// Whether the kernel takes log1p of T in registers here: always where it only looks values
// up, and where it evaluates, only once log1p_block evaluates on the same path.
template <class Kernel, class T>
bool log1p_in_registers() {
    if constexpr (!Kernel::template kLog1pInRegisters<T>) {
        return false;
    } else {
        return !Kernel::kLog1pEvaluates || log1p_detail::active_path() == Path::avx512;
    }
}

// Whether the stored values of columns [begin, end) are raw counts below `limit` (whole
// numbers the log1p table holds), all but one in `odds` of them, judged on about kSample
// values spread over them: a block of lanes with one other value among its counts takes a
// slower lookup. Only the speed depends on it.
template <class T>
bool mostly_counts(const T* data, const std::int64_t* indptr, std::int64_t begin, std::int64_t end,
                   int limit, int odds) {
    constexpr std::int64_t kSample = 256;
    const std::int64_t first = indptr[begin];
    const std::int64_t n = indptr[end] - first;
    const std::int64_t stride = std::max<std::int64_t>(1, n / kSample);
    std::int64_t seen = 0;
    std::int64_t counts = 0;
    for (std::int64_t i = 0; i < n; i += stride) {
        const double v = static_cast<double>(data[first + i]);
        ++seen;
        // NaN fails every comparison.
        if (v >= 1.0 && v < limit && v == static_cast<double>(static_cast<int>(v))) ++counts;
    }
    return counts * odds >= seen * (odds - 1);
}

template <class Kernel, class T>
void mean_var_block(const T* data, const std::int64_t* indptr, std::int64_t begin, std::int64_t end,
                    std::int64_t nrows, bool lognorm, double* scratch, std::int64_t capacity,
                    const MeanVarResult& r) {
    const Results out{indptr, nrows, r};
    if (!lognorm) {
        mean_var_stream<Kernel>(data, indptr, begin, end, Plain{}, out);
    } else if (log1p_in_registers<Kernel, T>() &&
               mostly_counts(data, indptr, begin, end, Kernel::kLog1pCounts, Kernel::kLog1pOdds)) {
        // Counts take log1p in registers from a permute of the table, cheaper than a round
        // trip through the scratch even though each pass computes it again.
        if constexpr (Kernel::template kLog1pInRegisters<T>)
            mean_var_stream<Kernel>(data, indptr, begin, end, Log1p{&Log1pTable::instance()}, out);
    } else {
        // The scratch holds doubles, summed by the kernel's own lanes.
        mean_var_log_groups<Kernel>(data, indptr, begin, end, scratch, capacity, out);
    }
}

template <class T>
void mean_var_block_on(Path path, const T* data, const std::int64_t* indptr, std::int64_t begin,
                       std::int64_t end, std::int64_t nrows, bool lognorm, double* scratch,
                       std::int64_t capacity, const MeanVarResult& r) {
    switch (path) {
#ifdef CORVANE_X86_VECTOR
        case Path::avx512:
            mean_var_block<Avx512>(data, indptr, begin, end, nrows, lognorm, scratch, capacity, r);
            return;
        case Path::avx2:
            mean_var_block<Avx2>(data, indptr, begin, end, nrows, lognorm, scratch, capacity, r);
            return;
#endif
        default:
            mean_var_block<Scalar>(data, indptr, begin, end, nrows, lognorm, scratch, capacity, r);
    }
}

}  // namespace

template <class T>
void col_mean_var_on(Path path, const T* data, const std::int64_t* indptr, std::int64_t ncols,
                     std::int64_t nrows, const KernelOptions& options, const MeanVarResult& r) {
    const bool lognorm = options.lognorm;
    const int n_threads = options.n_threads;
    const int team = apply_thread_count(n_threads);
    if (!cpu::supported(path)) path = Path::portable;

    // Per-thread log1p scratch, allocated (and not zero-filled) before the region: a group
    // holds at most max(kLogScratchValues, longest column) values, and never more than all of
    // them.
    std::unique_ptr<double[]> scratch;
    std::int64_t per_thread = 0;
    if (lognorm && ncols > 0) {
        per_thread = std::min(kLogScratchValues, indptr[ncols] - indptr[0]);
        for (std::int64_t j = 0; j < ncols; ++j)
            per_thread = std::max(per_thread, indptr[j + 1] - indptr[j]);
        scratch.reset(new double[static_cast<std::size_t>(per_thread) * team]);
    }

    for_blocks(ncols, n_threads, [&](int t, std::int64_t begin, std::int64_t end) {
        double* mine = scratch ? scratch.get() + static_cast<std::size_t>(t) * per_thread : nullptr;
        mean_var_block_on(path, data, indptr, begin, end, nrows, lognorm, mine, per_thread, r);
    });
}

CORVANE_FOR_VALUE_TYPES(CORVANE_DEFINE, CORVANE_COL_MEAN_VAR_ON)

}  // namespace col_mean_var_detail

template <class T>
void col_mean_var(const T* data, const std::int64_t* indptr, std::int64_t ncols, std::int64_t nrows,
                  const KernelOptions& options, const MeanVarResult& out) {
    col_mean_var_detail::col_mean_var_on(cpu::active_path(), data, indptr, ncols, nrows, options,
                                         out);
}

CORVANE_FOR_VALUE_TYPES(CORVANE_DEFINE, CORVANE_COL_MEAN_VAR)

}  // namespace corvane
