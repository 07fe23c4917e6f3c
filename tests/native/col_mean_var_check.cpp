// Compares every column-sum path of col_mean_var this CPU supports with the portable one, bit
// for bit, on seeded ragged matrices (columns of 0 to a few hundred values, float and double,
// plain and lognorm, one and two threads), and on matrices whose lognorm values overflow the
// per-thread buffer several times, with and without a column longer than its default size.
//
// Prints "paths=<supported paths> cases=<count> differences=<count>"; exits 0 only when there
// are none.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sparse/col_mean_var.hpp"

namespace {

using corvane::MeanVarResult;
using corvane::col_mean_var_detail::Path;

bool same(const MeanVarResult& a, const MeanVarResult& b) {
    const std::size_t n = a.mean.size() * sizeof(double);
    return a.mean.size() == b.mean.size() && std::memcmp(a.mean.data(), b.mean.data(), n) == 0 &&
           std::memcmp(a.var.data(), b.var.data(), n) == 0 && a.nnz == b.nnz;
}

// Columns of 0 to `longest` values (and one of `long_column` values a third of the way in,
// when non-zero), spread over magnitudes, with counts among them when `counts`.
template <class T>
std::vector<T> ragged(std::mt19937_64& rng, int ncols, std::int64_t longest,
                      std::int64_t long_column, bool counts, std::vector<std::int64_t>& indptr) {
    indptr.assign(ncols + 1, 0);
    for (int j = 0; j < ncols; ++j) {
        const std::int64_t len = long_column > 0 && j == ncols / 3
                                     ? long_column
                                     : static_cast<std::int64_t>(rng() % (longest + 1));
        indptr[j + 1] = indptr[j] + len;
    }
    std::vector<T> data(static_cast<std::size_t>(indptr[ncols]));
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (auto& v : data)
        v = counts && rng() % 2
                ? static_cast<T>(rng() % 60)
                : static_cast<T>(u(rng) * std::pow(10.0, static_cast<int>(rng() % 9) - 3));
    return data;
}

template <class T>
int check(Path path, std::mt19937_64& rng, int& cases) {
    int differences = 0;
    for (int round = 0; round < 44; ++round) {
        // The last rounds overflow the lognorm buffer many times over.
        const bool big = round >= 40;
        const int ncols =
            big ? 4000 + static_cast<int>(rng() % 2000) : 1 + static_cast<int>(rng() % 200);
        const std::int64_t longest = 1 + static_cast<std::int64_t>(rng() % 400);
        const std::int64_t long_column = big && round % 2 ? 270000 : 0;
        std::vector<std::int64_t> indptr;
        const std::vector<T> data = ragged<T>(rng, ncols, longest, long_column, big, indptr);
        const std::int64_t nrows =
            std::max(longest, long_column) + static_cast<std::int64_t>(rng() % 50);
        for (bool lognorm : {false, true}) {
            for (int threads : {1, 2}) {
                const MeanVarResult want = corvane::col_mean_var_detail::col_mean_var_on(
                    Path::scalar, data.data(), indptr.data(), ncols, nrows, lognorm, threads);
                const MeanVarResult got = corvane::col_mean_var_detail::col_mean_var_on(
                    path, data.data(), indptr.data(), ncols, nrows, lognorm, threads);
                ++cases;
                if (!same(want, got)) {
                    if (differences < 5)
                        std::printf("difference: path %d, %zu-byte values, ncols %d, lognorm %d\n",
                                    static_cast<int>(path), sizeof(T), ncols, lognorm);
                    ++differences;
                }
            }
        }
    }
    return differences;
}

}  // namespace

int main() {
    std::mt19937_64 rng(12345);
    std::string paths = "scalar";
    int cases = 0, differences = 0;
    for (Path path : {Path::avx2, Path::avx512}) {
        if (!corvane::col_mean_var_detail::supported(path)) continue;
        paths += path == Path::avx2 ? ",avx2" : ",avx512";
        differences += check<float>(path, rng, cases) + check<double>(path, rng, cases);
    }
    std::printf("paths=%s cases=%d differences=%d\n", paths.c_str(), cases, differences);
    return differences == 0 ? 0 : 1;
}
