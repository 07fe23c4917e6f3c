#include "stats/negative_binomial_counts.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory>

#include "common/cpu.hpp"
#include "common/parallel.hpp"

namespace corvane {
namespace {

using nb_detail::Path;

// splitmix64: the state advances by kGamma, each output is the finaliser of the state.
constexpr std::uint64_t kGamma = 0x9e3779b97f4a7c15ULL;
constexpr std::uint64_t kMix1 = 0xbf58476d1ce4e5b9ULL;
constexpr std::uint64_t kMix2 = 0x94d049bb133111ebULL;

// Counts stop here (the header says why).
constexpr std::int64_t kMaxCount = std::int64_t{1} << 24;

// The tables, per (kind, gene): the running sums after the terms of counts 1 .. kSteps (+inf
// from where the stop rule fires), and the term of count kSteps, from which the recurrence goes
// on for the rare larger counts. Sums are laid out kind by kind, then count by count, then gene
// by gene, so eight neighbouring genes' sums for one count are one vector. The sums never
// decrease (the terms are >= 0 and never NaN for valid inputs), so the first sum above u is
// also the number of sums <= u.
constexpr int kSteps = 8;

inline std::uint64_t mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * kMix1;
    z = (z ^ (z >> 27)) * kMix2;
    return z ^ (z >> 31);
}

// The state just before element n = i * ngenes of the sequence: row i's first entry takes
// mix(state + kGamma).
inline std::uint64_t row_state(std::uint64_t seed, std::int64_t i, std::int64_t ngenes) {
    const std::uint64_t start = mix(seed + kGamma);
    return start + static_cast<std::uint64_t>(i) * static_cast<std::uint64_t>(ngenes) * kGamma;
}

// A uniform double in [0, 1) from the top 53 bits.
inline double uniform(std::uint64_t state) {
    return static_cast<double>(static_cast<std::int64_t>(mix(state) >> 11)) * 0x1.0p-53;
}

// The term of count k + 1 from that of count k.
inline double next_term(double term, std::int64_t k, double q, double theta) {
    return term * (static_cast<double>(k) + theta) / static_cast<double>(k + 1) * q;
}

// The smallest count past k with P(0) + ... + P(count) > u, given the term of count k and the
// running sum up to it (see the header for the stop).
inline std::int64_t inverse_cdf_from(double u, std::int64_t k, double term, double cdf, double q,
                                     double theta) {
    for (; k < kMaxCount; ++k) {
        term = next_term(term, k, q, theta);
        const double next = cdf + term;
        if (next > u || next == cdf) return k + 1;
        cdf = next;
    }
    return kMaxCount;
}

// One table entry, by the same operations in the same order as inverse_cdf_from.
void build_entry(double p0, double q, double theta, double* sums, std::int64_t stride,
                 double* last_term) {
    double term = p0;
    double cdf = p0;
    bool stopped = false;
    for (int k = 0; k < kSteps; ++k) {
        if (!stopped) {
            term = next_term(term, k, q, theta);
            const double next = cdf + term;
            stopped = next == cdf;
            cdf = next;
        }
        // a stopped draw ends at the first count that stopped, whatever u
        sums[k * stride] = stopped ? std::numeric_limits<double>::infinity() : cdf;
    }
    *last_term = term;
}

// The count for u >= P(0) from a table entry: the first sum above u, or the recurrence on from
// count kSteps. Branch-free over the sums, as the counts there vary from draw to draw.
inline std::int64_t inverse_cdf_table(double u, const double* sums, std::int64_t stride,
                                      double last_term, double q, double theta) {
    std::int64_t count = 1;
    for (int k = 0; k < kSteps; ++k)
        count += sums[k * stride] <= u ? 1 : 0;
    if (count <= kSteps) return count;
    return inverse_cdf_from(u, kSteps, last_term, sums[(kSteps - 1) * stride], q, theta);
}

// Calls stored(j, u) for each gene j of a row whose uniform u is >= P(0), in ascending j.
template <class Stored>
inline void scan_row(const double* zero, std::int64_t ngenes, std::uint64_t state,
                     Stored&& stored) {
    for (std::int64_t j = 0; j < ngenes; ++j) {
        state += kGamma;
        const double u = uniform(state);
        if (u >= zero[j]) stored(j, u);
    }
}

#ifdef CORVANE_X86_VECTOR
CORVANE_AVX512 inline __m512i mix8(__m512i z) {
    z = _mm512_mullo_epi64(_mm512_xor_si512(z, _mm512_srli_epi64(z, 30)),
                           _mm512_set1_epi64(static_cast<long long>(kMix1)));
    z = _mm512_mullo_epi64(_mm512_xor_si512(z, _mm512_srli_epi64(z, 27)),
                           _mm512_set1_epi64(static_cast<long long>(kMix2)));
    return _mm512_xor_si512(z, _mm512_srli_epi64(z, 31));
}

// The uniforms of eight consecutive entries per call (exact conversions of the top 53 bits, as
// in uniform), from the state just before the first.
struct Uniforms8 {
    __m512i states;

    CORVANE_AVX512 explicit Uniforms8(std::uint64_t state)
        : states(_mm512_add_epi64(
              _mm512_set1_epi64(static_cast<long long>(state)),
              _mm512_mullo_epi64(_mm512_set_epi64(8, 7, 6, 5, 4, 3, 2, 1),
                                 _mm512_set1_epi64(static_cast<long long>(kGamma))))) {}

    CORVANE_AVX512 __m512d next() {
        const __m512d u = _mm512_mul_pd(_mm512_cvtepi64_pd(_mm512_srli_epi64(mix8(states), 11)),
                                        _mm512_set1_pd(0x1.0p-53));
        states = _mm512_add_epi64(states, _mm512_set1_epi64(static_cast<long long>(8 * kGamma)));
        return u;
    }
};

// Eight entries at a time: their uniforms and the mask of those >= P(0). Without a callback,
// returns the number stored; with one, calls stored(j, u) for each, as scan_row does. The last
// genes go through scan_row.
template <class Stored>
CORVANE_AVX512 inline std::int64_t scan_row_avx512(const double* zero, std::int64_t ngenes,
                                                   std::uint64_t state, Stored* stored) {
    Uniforms8 uniform8(state);
    alignas(64) double uniforms[8];
    std::int64_t count = 0;
    std::int64_t j = 0;
    for (; j + 8 <= ngenes; j += 8) {
        const __m512d u = uniform8.next();
        const __mmask8 mask = _mm512_cmp_pd_mask(u, _mm512_loadu_pd(zero + j), _CMP_GE_OQ);
        if (stored == nullptr) {
            count += __builtin_popcount(mask);
        } else if (mask != 0) {
            _mm512_store_pd(uniforms, u);
            for (unsigned bits = mask; bits != 0; bits &= bits - 1) {
                const int lane = __builtin_ctz(bits);
                (*stored)(j + lane, uniforms[lane]);
            }
        }
    }
    scan_row(zero + j, ngenes - j, state + static_cast<std::uint64_t>(j) * kGamma,
             [&](std::int64_t at, double u) {
                 if (stored == nullptr)
                     ++count;
                 else
                     (*stored)(j + at, u);
             });
    return count;
}

struct NoCallback {
    void operator()(std::int64_t, double) const {}
};

CORVANE_AVX512 std::int64_t count_row_avx512(const double* zero, std::int64_t ngenes,
                                             std::uint64_t state) {
    return scan_row_avx512<NoCallback>(zero, ngenes, state, nullptr);
}

// A row through the tables, eight genes per step without branches: each lane's count is one
// plus its sums <= u, the stored lanes' counts and genes are packed into data/indices from p on,
// and the rare lanes past the tables are redone by the recurrence. Advances p; returns the
// genes done (the last ngenes % 8 are left to the caller).
template <class I>
CORVANE_AVX512 std::int64_t fill_row_tables_avx512(const double* zero, const double* rate,
                                                   const double* theta, const double* sums,
                                                   const double* last_term, std::int64_t ngenes,
                                                   std::uint64_t state, std::int64_t& p,
                                                   float* data, I* indices) {
    Uniforms8 uniform8(state);
    const __m512d one = _mm512_set1_pd(1.0);
    const __m512i gene_lanes =
        sizeof(I) == 4 ? _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 0, 0, 0, 0, 0, 0, 0, 0)
                       : _mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7);
    alignas(64) double uniforms[8];
    std::int64_t j = 0;
    for (; j + 8 <= ngenes; j += 8) {
        const __m512d u = uniform8.next();
        const __mmask8 mask = _mm512_cmp_pd_mask(u, _mm512_loadu_pd(zero + j), _CMP_GE_OQ);
        __m512d count = one;
        __mmask8 past = 0;
        for (int k = 0; k < kSteps; ++k) {
            past = _mm512_cmp_pd_mask(_mm512_loadu_pd(sums + k * ngenes + j), u, _CMP_LE_OQ);
            count = _mm512_mask_add_pd(count, past, count, one);
        }
        const __m512 values = _mm512_zextps256_ps512(_mm512_cvtpd_ps(count));
        _mm512_mask_compressstoreu_ps(data + p, mask, values);
        if constexpr (sizeof(I) == 4)
            _mm512_mask_compressstoreu_epi32(
                indices + p, mask,
                _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(j)), gene_lanes));
        else
            _mm512_mask_compressstoreu_epi64(
                indices + p, mask,
                _mm512_add_epi64(_mm512_set1_epi64(static_cast<long long>(j)), gene_lanes));
        past &= mask;
        if (past != 0) {
            _mm512_store_pd(uniforms, u);
            for (unsigned bits = past; bits != 0; bits &= bits - 1) {
                const int lane = __builtin_ctz(bits);
                const std::int64_t g = j + lane;
                const std::int64_t at = p + __builtin_popcount(mask & ((1u << lane) - 1));
                data[at] = static_cast<float>(inverse_cdf_from(uniforms[lane], kSteps, last_term[g],
                                                               sums[(kSteps - 1) * ngenes + g],
                                                               rate[g], theta[g]));
            }
        }
        p += __builtin_popcount(mask);
    }
    return j;
}

#else
// Never called: cpu::supported(Path::avx512) is false on other CPUs.
template <class Stored>
std::int64_t scan_row_avx512(const double*, std::int64_t, std::uint64_t, Stored*) {
    return 0;
}
inline std::int64_t count_row_avx512(const double*, std::int64_t, std::uint64_t) {
    return 0;
}
template <class I>
std::int64_t fill_row_tables_avx512(const double*, const double*, const double*, const double*,
                                    const double*, std::int64_t, std::uint64_t, std::int64_t&,
                                    float*, I*) {
    return 0;
}
#endif

struct Tables {
    const double* sums;       // [kind][count - 1][gene]
    const double* last_term;  // [kind][gene]
};

// Fills the rows order[begin .. end) from their scans, through the tables or the recurrence.
template <bool WithTables, class I>
void fill_rows_block(Path path, const double* p0, const double* q, const double* theta,
                     Tables tables, const std::int32_t* kind_of_cell, const std::int64_t* order,
                     std::int64_t begin, std::int64_t end, std::int64_t ngenes, std::uint64_t seed,
                     const std::int64_t* indptr, float* data, I* indices) {
    for (std::int64_t at = begin; at < end; ++at) {
        const std::int64_t i = order != nullptr ? order[at] : at;
        const std::int64_t row = static_cast<std::int64_t>(kind_of_cell[i]) * ngenes;
        const double* zero = p0 + row;
        const double* rate = q + row;
        const double* sums = WithTables ? tables.sums + row * kSteps : nullptr;  // the kind's
        const double* last_term = WithTables ? tables.last_term + row : nullptr;
        std::int64_t p = indptr[i];
        auto stored = [&](std::int64_t j, double u) {
            const std::int64_t count =
                WithTables ? inverse_cdf_table(u, sums + j, ngenes, last_term[j], rate[j], theta[j])
                           : inverse_cdf_from(u, 0, zero[j], zero[j], rate[j], theta[j]);
            data[p] = static_cast<float>(count);
            indices[p] = static_cast<I>(j);
            ++p;
        };
        const std::uint64_t state = row_state(seed, i, ngenes);
        if (WithTables && path == Path::avx512) {
            const std::int64_t done = fill_row_tables_avx512(zero, rate, theta, sums, last_term,
                                                             ngenes, state, p, data, indices);
            scan_row(zero + done, ngenes - done, state + static_cast<std::uint64_t>(done) * kGamma,
                     [&](std::int64_t at, double u) { stored(done + at, u); });
        } else if (path == Path::avx512)
            scan_row_avx512(zero, ngenes, state, &stored);
        else
            scan_row(zero, ngenes, state, stored);
    }
}

}  // namespace

namespace nb_detail {

bool tables_pay(std::int64_t nkinds, std::int64_t ngenes, std::int64_t nnz, int index_bytes) {
    const double entries = static_cast<double>(nkinds) * static_cast<double>(ngenes);
    const double table_bytes = entries * static_cast<double>((kSteps + 1) * sizeof(double));
    const double output_bytes =
        static_cast<double>(nnz) * static_cast<double>(sizeof(float) + index_bytes);
    // building an entry costs about one draw: worth it from a few stored values per entry, in
    // an eighth of the output's bytes (or 128 MiB when that is more)
    return entries > 0 && static_cast<double>(nnz) >= 4 * entries &&
           table_bytes <= std::max(output_bytes / 8, 128.0 * (1 << 20));
}

void count_rows_on(Path path, const double* p0, const std::int32_t* kind_of_cell,
                   std::int64_t ncells, std::int64_t ngenes, std::uint64_t seed, int n_threads,
                   std::int64_t* indptr) {
    if (!cpu::supported(path)) path = Path::portable;
    apply_thread_count(n_threads);
    indptr[0] = 0;
    for_blocks(ncells, n_threads, [&](int, std::int64_t begin, std::int64_t end) {
        for (std::int64_t i = begin; i < end; ++i) {
            const double* zero = p0 + static_cast<std::int64_t>(kind_of_cell[i]) * ngenes;
            const std::uint64_t state = row_state(seed, i, ngenes);
            std::int64_t stored = 0;
            if (path == Path::avx512)
                stored = count_row_avx512(zero, ngenes, state);
            else
                scan_row(zero, ngenes, state, [&](std::int64_t, double) { ++stored; });
            indptr[i + 1] = stored;
        }
    });
    for (std::int64_t i = 0; i < ncells; ++i)
        indptr[i + 1] += indptr[i];
}

template <class I>
void fill_rows_on(Path path, bool tables, const double* p0, const double* q, const double* theta,
                  const std::int32_t* kind_of_cell, std::int64_t nkinds, std::int64_t ncells,
                  std::int64_t ngenes, std::uint64_t seed, int n_threads,
                  const std::int64_t* indptr, float* data, I* indices) {
    if (!cpu::supported(path)) path = Path::portable;
    apply_thread_count(n_threads);
    if (!tables) {
        for_blocks(ncells, n_threads, [&](int, std::int64_t begin, std::int64_t end) {
            fill_rows_block<false>(path, p0, q, theta, Tables{}, kind_of_cell, nullptr, begin, end,
                                   ngenes, seed, indptr, data, indices);
        });
        return;
    }
    const std::int64_t entries = nkinds * ngenes;
    // sums aligned to a cache line
    std::unique_ptr<double[]> storage(
        new double[static_cast<std::size_t>(entries * (kSteps + 1) + 8)]);
    double* sums = storage.get();
    while (reinterpret_cast<std::uintptr_t>(sums) % 64 != 0)
        ++sums;
    double* last_term = sums + entries * kSteps;
    for_blocks(entries, n_threads, [&](int, std::int64_t begin, std::int64_t end) {
        for (std::int64_t e = begin; e < end; ++e)
            build_entry(p0[e], q[e], theta[e % ngenes],
                        sums + (e / ngenes) * kSteps * ngenes + e % ngenes, ngenes, last_term + e);
    });
    // The rows kind by kind (in order within a kind), so a kind's tables stay in cache over its
    // rows; each row is written at its own place, whatever the order.
    std::unique_ptr<std::int64_t[]> order(new std::int64_t[static_cast<std::size_t>(ncells)]);
    std::unique_ptr<std::int64_t[]> first(new std::int64_t[static_cast<std::size_t>(nkinds + 1)]());
    for (std::int64_t i = 0; i < ncells; ++i)
        ++first[kind_of_cell[i] + 1];
    for (std::int64_t k = 0; k < nkinds; ++k)
        first[k + 1] += first[k];
    for (std::int64_t i = 0; i < ncells; ++i)
        order[first[kind_of_cell[i]]++] = i;
    const Tables built{sums, last_term};
    for_blocks(ncells, n_threads, [&](int, std::int64_t begin, std::int64_t end) {
        fill_rows_block<true>(path, p0, q, theta, built, kind_of_cell, order.get(), begin, end,
                              ngenes, seed, indptr, data, indices);
    });
}

CORVANE_FOR_INDEX_TYPES(CORVANE_DEFINE, CORVANE_NB_FILL_ROWS_ON)

}  // namespace nb_detail

void nb_count_rows(const double* p0, const std::int32_t* kind_of_cell, std::int64_t ncells,
                   std::int64_t ngenes, std::uint64_t seed, int n_threads, std::int64_t* indptr) {
    nb_detail::count_rows_on(cpu::active_path(), p0, kind_of_cell, ncells, ngenes, seed, n_threads,
                             indptr);
}

template <class I>
void nb_fill_rows(const double* p0, const double* q, const double* theta,
                  const std::int32_t* kind_of_cell, std::int64_t nkinds, std::int64_t ncells,
                  std::int64_t ngenes, std::uint64_t seed, int n_threads,
                  const std::int64_t* indptr, float* data, I* indices) {
    const bool tables =
        nb_detail::tables_pay(nkinds, ngenes, indptr[ncells], static_cast<int>(sizeof(I)));
    nb_detail::fill_rows_on(cpu::active_path(), tables, p0, q, theta, kind_of_cell, nkinds, ncells,
                            ngenes, seed, n_threads, indptr, data, indices);
}

CORVANE_FOR_INDEX_TYPES(CORVANE_DEFINE, CORVANE_NB_FILL_ROWS)

}  // namespace corvane
