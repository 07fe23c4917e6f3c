// Compares every way the negative-binomial draw can run (each scan path this CPU supports, with
// and without the inverse-CDF tables, int32 and int64 indices, on one thread and some on two) with
// the portable scan without tables, bit for bit, on seeded parameters: row lengths around multiples
// of eight, P(0) near 0 and 1, q from 0 (the stop rule at the first count) through tiny values (the
// stop rule a few counts in) to near 1 (counts far past the tables), and small and large theta.
//
// Prints "paths=<supported paths> cases=<count> differences=<count>"; exits 0 only when there
// are none.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "stats/negative_binomial_counts.hpp"

namespace {

using corvane::nb_detail::Path;

struct Draw {
    std::vector<std::int64_t> indptr;
    std::vector<float> data;
    std::vector<std::int32_t> indices;
    bool operator==(const Draw& o) const {
        return indptr == o.indptr && data == o.data && indices == o.indices;
    }
};

struct Params {
    std::vector<double> p0, q, theta;
    std::vector<std::int32_t> kinds;
    std::int64_t nkinds, ncells, ngenes;
    std::uint64_t seed;
};

Draw draw(const Params& a, Path path, bool tables, int threads) {
    Draw d;
    d.indptr.resize(static_cast<std::size_t>(a.ncells + 1));
    corvane::nb_detail::count_rows_on(path, a.p0.data(), a.kinds.data(), a.ncells, a.ngenes, a.seed,
                                      threads, d.indptr.data());
    d.data.resize(static_cast<std::size_t>(d.indptr.back()));
    d.indices.resize(d.data.size());
    corvane::nb_detail::fill_rows_on(path, tables, a.p0.data(), a.q.data(), a.theta.data(),
                                     a.kinds.data(), a.nkinds, a.ncells, a.ngenes, a.seed, threads,
                                     d.indptr.data(), d.data.data(), d.indices.data());
    // the same draw with int64 indices must agree; a difference shows as an empty result
    std::vector<float> data(d.data.size());
    std::vector<std::int64_t> wide(d.data.size());
    corvane::nb_detail::fill_rows_on(path, tables, a.p0.data(), a.q.data(), a.theta.data(),
                                     a.kinds.data(), a.nkinds, a.ncells, a.ngenes, a.seed, threads,
                                     d.indptr.data(), data.data(), wide.data());
    if (data != d.data || !std::equal(wide.begin(), wide.end(), d.indices.begin())) return Draw{};
    return d;
}

std::uint64_t mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// The uniform of entry (i, j), as the sampler documents it.
double uniform_at(std::uint64_t seed, std::int64_t i, std::int64_t j, std::int64_t ngenes) {
    const std::uint64_t gamma = 0x9e3779b97f4a7c15ULL;
    const std::uint64_t n = static_cast<std::uint64_t>(i * ngenes + j);
    return static_cast<double>(mix(mix(seed + gamma) + (n + 1) * gamma) >> 11) * 0x1.0p-53;
}

Params params(std::mt19937_64& rng) {
    Params a;
    a.nkinds = 1 + static_cast<std::int64_t>(rng() % 4);
    a.ngenes = static_cast<std::int64_t>(rng() % 40);
    a.ncells = static_cast<std::int64_t>(rng() % 60);
    a.seed = rng();
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (std::int64_t j = 0; j < a.ngenes; ++j)
        a.theta.push_back(std::pow(10.0, -1.0 + 2.3 * unit(rng)));
    for (std::int64_t e = 0; e < a.nkinds * a.ngenes; ++e) {
        const double theta = a.theta[static_cast<std::size_t>(e % a.ngenes)];
        double q;
        switch (rng() % 4) {
            case 0:  // no terms past P(0), or ones too small to change the sum
                q = rng() % 2 ? 0.0 : std::pow(10.0, -18.0 + 10.0 * unit(rng));
                break;
            case 1:  // means of hundreds
                q = 1.0 - std::pow(10.0, -1.7 + 0.7 * unit(rng));
                break;
            default:
                q = unit(rng) * 0.9;
        }
        // P(0) as the distribution has it, or an arbitrary one near 0 or 1
        const double p0 = rng() % 3
                              ? std::exp(theta * std::log1p(-q))
                              : (rng() % 2 ? 1e-3 * (1.0 - unit(rng)) : 1.0 - 1e-3 * unit(rng));
        a.p0.push_back(p0 > 0.0 ? p0 : 1e-300);
        a.q.push_back(q);
    }
    for (std::int64_t i = 0; i < a.ncells; ++i)
        a.kinds.push_back(static_cast<std::int32_t>(rng() % static_cast<std::uint64_t>(a.nkinds)));
    // some entry's uniform exactly at its P(0): stored, as u >= P(0)
    if (a.ncells > 0 && a.ngenes > 0) {
        const std::int64_t i =
            static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(a.ncells));
        const std::int64_t j =
            static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(a.ngenes));
        const double u = uniform_at(a.seed, i, j, a.ngenes);
        if (u > 0.0)
            a.p0[static_cast<std::size_t>(a.kinds[static_cast<std::size_t>(i)] * a.ngenes + j)] = u;
    }
    return a;
}

}  // namespace

int main() {
    std::string paths = "scalar";
    std::vector<Path> all = {Path::portable};
    if (corvane::cpu::supported(Path::avx512)) {
        all.push_back(Path::avx512);
        paths += ",avx512";
    }
    std::mt19937_64 rng(20261217);
    int cases = 0;
    int differences = 0;
    for (int round = 0; round < 300; ++round) {
        const Params a = params(rng);
        const Draw want = draw(a, Path::portable, false, 1);
        for (Path path : all) {
            for (bool tables : {false, true}) {
                // two threads now and then: a parallel region is slow to start on a busy machine
                for (int threads = 1; threads <= (round % 20 == 0 ? 2 : 1); ++threads) {
                    ++cases;
                    if (draw(a, path, tables, threads) == want) continue;
                    if (++differences <= 5)
                        std::printf("round %d path %d tables %d threads %d differs\n", round,
                                    static_cast<int>(path), tables ? 1 : 0, threads);
                }
            }
        }
    }
    std::printf("paths=%s cases=%d differences=%d\n", paths.c_str(), cases, differences);
    return differences == 0 ? 0 : 1;
}
