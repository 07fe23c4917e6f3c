// Compares every column-sum path of col_mean_var this CPU supports with the portable one, bit
// for bit, on seeded ragged matrices (columns of 0 to a few hundred values, float and double,
// plain and lognorm, one and two threads), and on matrices whose lognorm values overflow the
// per-thread buffer several times, with and without a column longer than its default size.
// Values are spread over magnitudes, half of them counts, or nearly all counts (which lognorm
// transforms in registers) with rare other values among them.
//
// Prints "paths=<supported paths> cases=<count> differences=<count>"; exits 0 only when there
// are none.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "sparse/col_mean_var.hpp"

namespace {

using corvane::MeanVarResult;
using corvane::col_mean_var_detail::Path;

// Bit for bit, except that any two NaNs match: which of two NaNs an addition passes on (and so
// the sign of a sum of -inf and NaN terms) follows the operand order the compiler picks.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::isnan(a[i]) && std::isnan(b[i])) continue;
        if (std::memcmp(&a[i], &b[i], sizeof(double)) != 0) return false;
    }
    return true;
}

// One run's results, in vectors the run fills.
struct Columns {
    std::vector<double> mean, var;
    std::vector<std::int64_t> nnz;
};

template <class T>
Columns run(Path path, const std::vector<T>& data, const std::vector<std::int64_t>& indptr,
            std::int64_t ncols, std::int64_t nrows, const corvane::KernelOptions& options) {
    const auto n = static_cast<std::size_t>(ncols);
    Columns c{std::vector<double>(n), std::vector<double>(n), std::vector<std::int64_t>(n)};
    corvane::col_mean_var_detail::col_mean_var_on(
        path, data.data(), indptr.data(), ncols, nrows, options,
        MeanVarResult{c.mean.data(), c.var.data(), c.nnz.data()});
    return c;
}

bool same(const Columns& a, const Columns& b) {
    return same_bits(a.mean, b.mean) && same_bits(a.var, b.var) && a.nnz == b.nnz;
}

enum class Mix { magnitudes, half_counts, counts };

// Values a count matrix may hold besides counts: zeros, the table's edges, fractions, and
// values log1p takes to -inf or NaN.
constexpr double kOdd[] = {0.0, -0.0, 31.0, 32.0, 4095.0, 4096.0, 1e6,
                           0.5, -0.5, 2.75, -1.0, -2.0,   NAN};

// Columns of 0 to `longest` values (and one of `long_column` values a third of the way in,
// when non-zero), of the given mix.
template <class T>
std::vector<T> ragged(std::mt19937_64& rng, int ncols, std::int64_t longest,
                      std::int64_t long_column, Mix mix, bool small_counts,
                      std::vector<std::int64_t>& indptr) {
    indptr.assign(ncols + 1, 0);
    for (int j = 0; j < ncols; ++j) {
        const std::int64_t len = long_column > 0 && j == ncols / 3
                                     ? long_column
                                     : static_cast<std::int64_t>(rng() % (longest + 1));
        indptr[j + 1] = indptr[j] + len;
    }
    std::vector<T> data(static_cast<std::size_t>(indptr[ncols]));
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (auto& v : data) {
        if (mix == Mix::counts) {
            // Counts below 16 or 32, as whole blocks of them may be, with rarer others.
            v = rng() % 1000 == 0  ? static_cast<T>(kOdd[rng() % std::size(kOdd)])
                : rng() % 400 == 0 ? static_cast<T>(32 + rng() % 3000)
                                   : static_cast<T>(1 + rng() % (small_counts ? 15 : 31));
        } else if (mix == Mix::half_counts && rng() % 2) {
            v = static_cast<T>(rng() % 60);
        } else {
            v = static_cast<T>(u(rng) * std::pow(10.0, static_cast<int>(rng() % 9) - 3));
        }
    }
    return data;
}

template <class T>
int check(Path path, std::mt19937_64& rng, int& cases) {
    int differences = 0;
    for (int round = 0; round < 60; ++round) {
        // The last rounds overflow the lognorm buffer many times over.
        const bool big = round >= 54;
        const Mix mix = round % 3 == 0   ? Mix::magnitudes
                        : round % 3 == 1 ? Mix::half_counts
                                         : Mix::counts;
        const int ncols =
            big ? 4000 + static_cast<int>(rng() % 2000) : 1 + static_cast<int>(rng() % 200);
        const std::int64_t longest = 1 + static_cast<std::int64_t>(rng() % 400);
        const std::int64_t long_column = big && round % 2 ? 270000 : 0;
        std::vector<std::int64_t> indptr;
        const std::vector<T> data =
            ragged<T>(rng, ncols, longest, long_column, mix, round % 2 == 0, indptr);
        const std::int64_t nrows =
            std::max(longest, long_column) + static_cast<std::int64_t>(rng() % 50);
        for (bool lognorm : {false, true}) {
            for (int threads : {1, 2}) {
                const corvane::KernelOptions options{lognorm, threads};
                const Columns want = run(Path::portable, data, indptr, ncols, nrows, options);
                const Columns got = run(path, data, indptr, ncols, nrows, options);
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
        if (!corvane::cpu::supported(path)) continue;
        paths += path == Path::avx2 ? ",avx2" : ",avx512";
        differences += check<float>(path, rng, cases) + check<double>(path, rng, cases);
    }
    std::printf("paths=%s cases=%d differences=%d\n", paths.c_str(), cases, differences);
    return differences == 0 ? 0 : 1;
}
