#include "stats/negative_binomial_counts.hpp"

#include "common/parallel.hpp"

namespace corvane {
namespace {

// splitmix64: the state advances by kGamma, each output is the finaliser of the state.
constexpr std::uint64_t kGamma = 0x9e3779b97f4a7c15ULL;

// Counts stop here (the header says why).
constexpr std::int64_t kMaxCount = std::int64_t{1} << 24;

inline std::uint64_t mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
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

// The smallest k >= 1 with P(0) + ... + P(k) > u, given u >= P(0) (see the header for the stop).
inline std::int64_t inverse_cdf(double u, double p0, double q, double theta) {
    double term = p0;
    double cdf = p0;
    for (std::int64_t k = 0; k < kMaxCount; ++k) {
        term = term * (static_cast<double>(k) + theta) / static_cast<double>(k + 1) * q;
        const double next = cdf + term;
        if (next > u || next == cdf) return k + 1;
        cdf = next;
    }
    return kMaxCount;
}

}  // namespace

void nb_count_rows(const double* p0, const std::int32_t* kind_of_cell, std::int64_t ncells,
                   std::int64_t ngenes, std::uint64_t seed, int n_threads, std::int64_t* indptr) {
    apply_thread_count(n_threads);
    indptr[0] = 0;
    for_column_blocks(ncells, n_threads, [&](int, std::int64_t begin, std::int64_t end) {
        for (std::int64_t i = begin; i < end; ++i) {
            const double* zero = p0 + static_cast<std::int64_t>(kind_of_cell[i]) * ngenes;
            std::uint64_t state = row_state(seed, i, ngenes);
            std::int64_t stored = 0;
            for (std::int64_t j = 0; j < ngenes; ++j) {
                state += kGamma;
                stored += uniform(state) >= zero[j] ? 1 : 0;
            }
            indptr[i + 1] = stored;
        }
    });
    for (std::int64_t i = 0; i < ncells; ++i)
        indptr[i + 1] += indptr[i];
}

template <class I>
void nb_fill_rows(const double* p0, const double* q, const double* theta,
                  const std::int32_t* kind_of_cell, std::int64_t ncells, std::int64_t ngenes,
                  std::uint64_t seed, int n_threads, const std::int64_t* indptr, float* data,
                  I* indices) {
    apply_thread_count(n_threads);
    for_column_blocks(ncells, n_threads, [&](int, std::int64_t begin, std::int64_t end) {
        for (std::int64_t i = begin; i < end; ++i) {
            const std::int64_t row = static_cast<std::int64_t>(kind_of_cell[i]) * ngenes;
            const double* zero = p0 + row;
            const double* rate = q + row;
            std::uint64_t state = row_state(seed, i, ngenes);
            std::int64_t p = indptr[i];
            for (std::int64_t j = 0; j < ngenes; ++j) {
                state += kGamma;
                const double u = uniform(state);
                if (u < zero[j]) continue;
                data[p] = static_cast<float>(inverse_cdf(u, zero[j], rate[j], theta[j]));
                indices[p] = static_cast<I>(j);
                ++p;
            }
        }
    });
}

template void nb_fill_rows<std::int32_t>(const double*, const double*, const double*,
                                         const std::int32_t*, std::int64_t, std::int64_t,
                                         std::uint64_t, int, const std::int64_t*, float*,
                                         std::int32_t*);
template void nb_fill_rows<std::int64_t>(const double*, const double*, const double*,
                                         const std::int32_t*, std::int64_t, std::int64_t,
                                         std::uint64_t, int, const std::int64_t*, float*,
                                         std::int64_t*);

}  // namespace corvane
