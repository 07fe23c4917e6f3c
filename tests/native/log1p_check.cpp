// Compares corvane::log1p_block with the C library's log1p, bit for bit.
//
//   log1p_check doubles N      special doubles, then N seeded random doubles of every kind; the
//                              same values as float32 and N random float32 bit patterns
//   log1p_check floats         every float32 bit pattern (2^32 values), converted to double
//   log1p_check fallback       a self-check against a reference that disagrees must choose the
//                              library path, and that path must still give the library's bits
//
// doubles and floats check every path this CPU runs (floats: the vector ones, as the library
// path is the library call itself apart from the table, or the library path where there is no
// other), each through log1p_block_on. Prints a
// line and the first few differences for each path, then the summary
// "active=<path> paths=<p,...> checked=<count> differences=<count> seconds=<time>"; exits 0
// only when there are no differences.
#include <omp.h>

#include <cfloat>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/log1p.hpp"

namespace {

using corvane::log1p_detail::Path;

// Through a volatile pointer, so the compiler cannot evaluate the calls itself.
double (*volatile library)(double) = ::log1p;

std::uint64_t bits(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}
double from_bits(std::uint64_t b) {
    double v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

struct Tally {
    std::int64_t checked = 0;
    std::int64_t differences = 0;
};

// Transforms `values` as float32 (when T is float) or float64 data and counts differences.
template <class T>
Tally compare(Path path, const std::vector<T>& values, int report) {
    std::vector<double> got(values.size());
    corvane::log1p_detail::log1p_block_on(path, values.data(),
                                          static_cast<std::int64_t>(values.size()), got.data());
    Tally t;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double x = static_cast<double>(values[i]);
        const double want = library(x);
        ++t.checked;
        if (bits(want) != bits(got[i])) {
            if (t.differences++ < report)
                std::printf("x=%a (%016" PRIx64 ") library=%a got=%a\n", x, bits(x), want, got[i]);
        }
    }
    return t;
}

// Doubles at and around every boundary of the evaluation, the special values, and a random
// sample: uniform bit patterns (every exponent, NaN payloads, negatives), values near 0, near
// -1, integers and non-integers of count-like size.
std::vector<double> special_and_random(std::int64_t n) {
    std::vector<double> v;
    const double inf = INFINITY;
    const std::uint64_t nan_payloads[] = {0x7ff8000000000000ULL, 0x7ff0000000000001ULL,
                                          0x7ff4000000000000ULL, 0xfff8000000000000ULL,
                                          0xfffc0000deadbeefULL, 0x7fffffffffffffffULL};
    for (const std::uint64_t b : nan_payloads)
        v.push_back(from_bits(b));
    const double edges[] = {0.0,
                            -0.0,
                            inf,
                            -inf,
                            -1.0,
                            -1.0 - 0x1p-52,
                            -2.0,
                            -1e300,
                            DBL_MAX,
                            -DBL_MAX,
                            DBL_MIN,
                            -DBL_MIN,
                            DBL_TRUE_MIN,
                            -DBL_TRUE_MIN,
                            0x1p-1022 - 0x1p-1074,
                            0x1p-54,
                            0x1p-29,
                            0x1p53,
                            0x1p52,
                            0x1p-20,
                            0x1.a827ap-2,  // the bounds of the unreduced range
                            -0x1.2bec4p-2,
                            0x1.6a09e667f3bcdp0 - 1.0,
                            0x1.6a09e667f3bcdp-1 - 1.0,
                            4095.0,
                            4096.0,
                            4097.0};
    for (const double e : edges) {
        v.push_back(e);
        for (int s = 1; s <= 3; ++s) {
            v.push_back(std::nextafter(e, -inf));
            v.push_back(std::nextafter(e, inf));
            v.push_back(e + s * std::ldexp(std::fabs(e) > 0 ? std::fabs(e) : 1.0, -52));
        }
    }
    // Every count up to beyond the table, in order: runs of small counts, of larger ones in the
    // table, and across its end.
    for (int k = 0; k <= 4200; ++k)
        v.push_back(k);
    // 2^k - 1 and its neighbours (1 + x a power of two), and 1 + x just below/above a power
    // of two with the high mantissa bits 0 or all ones (the library's short formula).
    for (int k = -60; k < 1024; ++k) {
        const double p = std::ldexp(1.0, k);
        for (const double d : {-2.0, -1.0, 0.0, 1.0, 2.0}) {
            v.push_back(p - 1.0 + d * std::ldexp(1.0, k - 52));
            v.push_back(p + d * std::ldexp(1.0, k - 21) - 1.0);
        }
    }
    std::mt19937_64 rng(20261217);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (std::int64_t i = 0; i < n; ++i) {
        switch (i % 5) {
            case 0:
                v.push_back(from_bits(rng()));
                break;
            case 1:
                v.push_back(std::ldexp(unit(rng), -static_cast<int>(rng() % 80)) *
                            (rng() & 1 ? 1.0 : -1.0));
                break;
            case 2:
                v.push_back(-1.0 + std::ldexp(unit(rng), -static_cast<int>(rng() % 60)));
                break;
            case 3:
                // Counts: mostly small, as in expression matrices, some large.
                v.push_back(static_cast<double>(rng() % (i % 2 ? 40 : 100000)));
                break;
            default:
                v.push_back(unit(rng) * std::ldexp(1.0, static_cast<int>(rng() % 64)));
                break;
        }
    }
    return v;
}

const char* name(Path path) {
    switch (path) {
        case Path::avx512:
            return "avx512";
        case Path::avx2:
            return "avx2";
        case Path::portable:
            return "library";
    }
    return "?";
}

// The paths this CPU runs, widest first.
std::vector<Path> runnable(bool with_library) {
    std::vector<Path> paths;
    for (const Path p : {Path::avx512, Path::avx2, Path::portable}) {
        if (corvane::cpu::supported(p) && (with_library || p != Path::portable)) paths.push_back(p);
    }
    return paths;
}

Tally& operator+=(Tally& a, const Tally& b) {
    a.checked += b.checked;
    a.differences += b.differences;
    return a;
}

// Every float32 bit pattern through one path: 2^32 values in chunks of 2^20, over the threads.
Tally every_float(Path path) {
    constexpr std::int64_t kChunk = std::int64_t{1} << 20;
    constexpr std::int64_t kChunks = (std::int64_t{1} << 32) / kChunk;
    Tally total;
#pragma omp parallel
    {
        std::vector<float> values(kChunk);
        Tally mine;
#pragma omp for schedule(dynamic)
        for (std::int64_t c = 0; c < kChunks; ++c) {
            for (std::int64_t i = 0; i < kChunk; ++i) {
                const auto b = static_cast<std::uint32_t>(c * kChunk + i);
                std::memcpy(&values[i], &b, sizeof b);
            }
            mine += compare(path, values, 3);
        }
#pragma omp critical
        total += mine;
    }
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const auto start = std::chrono::steady_clock::now();
    std::string paths;
    const char* active = name(corvane::log1p_detail::active_path());
    Tally total;
    auto count = [&](Path path, const Tally& t) {
        std::printf("path=%s checked=%" PRId64 " differences=%" PRId64 "\n", name(path), t.checked,
                    t.differences);
        paths += (paths.empty() ? "" : ",") + std::string(name(path));
        total += t;
    };

    if (mode == "doubles" && argc > 2) {
        const std::int64_t n = std::atoll(argv[2]);
        const std::vector<double> v = special_and_random(n);
        std::vector<float> f(v.begin(), v.end());
        std::mt19937 rng(20261217);
        for (std::int64_t i = 0; i < n; ++i) {
            const std::uint32_t b = rng();
            float x;
            std::memcpy(&x, &b, sizeof b);
            f.push_back(x);
        }
        for (const Path path : runnable(true)) {
            Tally t = compare(path, v, 10);
            t += compare(path, f, 10);
            count(path, t);
        }
        // The same values through the entry point used by the kernels.
        std::vector<double> got(v.size());
        corvane::log1p_block(v.data(), static_cast<std::int64_t>(v.size()), got.data());
        for (std::size_t i = 0; i < v.size(); ++i)
            total.differences += bits(got[i]) != bits(library(v[i]));
    } else if (mode == "floats") {
        std::vector<Path> paths = runnable(false);
        if (paths.empty()) paths.push_back(Path::portable);
        for (const Path path : paths)
            count(path, every_float(path));
    } else if (mode == "fallback") {
        // A reference one bit away from the library on a single value of the fixed set.
        const Path chosen = corvane::log1p_detail::choose_path([](double x) {
            const double r = library(x);
            return x == 3.0 ? std::nextafter(r, 0.0) : r;
        });
        active = name(chosen);
        const std::vector<double> v = special_and_random(100000);
        Tally t = compare(chosen, v, 10);
        t += compare(chosen, std::vector<float>(v.begin(), v.end()), 10);
        count(chosen, t);
    } else {
        std::fprintf(stderr, "usage: %s doubles N | floats | fallback\n", argv[0]);
        return 2;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("active=%s paths=%s checked=%" PRId64 " differences=%" PRId64 " seconds=%.1f\n",
                active, paths.c_str(), total.checked, total.differences, took.count());
    return total.differences == 0 ? 0 : 1;
}
