/*
 * Two kernels behind the regularised incomplete beta function: log-gamma values build its
 * prefactor, the continued fraction supplies the other factor, and the caller multiplies them.
 */
#include "stats/special_functions.hpp"

#include <cmath>

namespace corvane::stats_detail {

// Lanczos approximation for x > 0; the series and tmp give ln Gamma(x + 1), and dividing by x
// steps back to ln Gamma(x).
double log_gamma(double x) {
    double ser = 1.000000000190015;
    ser += 76.18009172947146 / (x + 1.0);
    ser += -86.50532032941678 / (x + 2.0);
    ser += 24.01409824083091 / (x + 3.0);
    ser += -1.231739572450155 / (x + 4.0);
    ser += 0.001208650973866179 / (x + 5.0);
    ser += -5.395239384953e-6 / (x + 6.0);
    const double tmp = (x + 5.5) - (x + 0.5) * std::log(x + 5.5);
    return std::log(2.5066282746310007 * ser / x) - tmp;
}

// Modified Lentz method; converges fast for x < (a + 1) / (a + b + 2), beyond which callers swap a
// and b and pass 1 - x.
double beta_continued_fraction(double a, double b, double x) {
    constexpr double kTiny = 1e-300;
    constexpr double kTolerance = 3e-12;
    constexpr int kMaxRounds = 300;

    const double qab = a + b;
    const double qap = a + 1.0;
    const double qam = a - 1.0;
    double c = 1.0;
    double d = 1.0 - qab * x / qap;
    // Keeps the reciprocal below finite.
    if (std::fabs(d) < kTiny) d = kTiny;
    d = 1.0 / d;
    double h = d;
    for (int m = 1; m <= kMaxRounds; ++m) {
        const double md = m;
        const double m2 = 2.0 * md;
        // Even step.
        double e = (b - md) * md * x / ((m2 + qam) * (m2 + a));
        // For integer b the fraction ends at m = b: with b = 2, round 2 has e = 0, so d = c = 1
        // and del comes out as 1.
        d = e * d + 1.0;
        if (std::fabs(d) < kTiny) d = kTiny;
        c = e / c + 1.0;
        if (std::fabs(c) < kTiny) c = kTiny;
        d = 1.0 / d;
        h = (d * c) * h;
        // Odd step.
        e = -(md + a) * (md + qab) * x / ((m2 + qap) * (m2 + a));
        d = e * d + 1.0;
        if (std::fabs(d) < kTiny) d = kTiny;
        c = e / c + 1.0;
        if (std::fabs(c) < kTiny) c = kTiny;
        d = 1.0 / d;
        const double del = d * c;
        h = del * h;
        // A NaN never passes this test, so it runs through every round and is returned.
        if (std::fabs(del - 1.0) < kTolerance) break;
    }
    return h;
}

}  // namespace corvane::stats_detail
