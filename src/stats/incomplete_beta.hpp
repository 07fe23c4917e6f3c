// Numeric helpers of the expression statistics (src/stats) only; no other subsystem includes
// this header.
#pragma once

#include <cstdint>

namespace corvane::stats_detail {

// Natural logarithm of the gamma function for x > 0, by the six-term Lanczos series:
//   ser = 1.000000000190015 + c1/(x+1) + ... + c6/(x+6), summed left to right,
//   result = ln(2.5066282746310007 * ser / x) - ((x + 5.5) - (x + 0.5) * ln(x + 5.5)).
// Absolute error about 2e-10 for moderate x. x <= 0 is not guarded: the caller passes x >= 1.5.
// Constant time; no state.
double log_gamma(double x);

// Continued fraction of the regularized incomplete beta function I_x(a, b), evaluated by the
// modified Lentz method (tiny = 1e-300 guards every denominator, tolerance 3e-12, at most 300
// rounds; the current value is returned when the tolerance is not met, without a report).
// With lbt = ln(x^a (1-x)^b / B(a, b)), I_x(a, b) = cf * exp(lbt) / a; the fraction converges
// fast for x < (a + 1) / (a + b + 2). Any double input gives a double (NaN in, NaN out); no
// state.
double beta_continued_fraction(double a, double b, double x);

// out[i] = beta_continued_fraction(a[i], b[i], x[i]) for i in [0, count), bit for bit. A
// fraction is a chain of dependent divisions, so one alone leaves the divider mostly idle;
// here kLanes fractions advance side by side, each lane taking the next one as soon as its own
// has converged. Every lane performs exactly the scalar operations in the scalar order.
// out may not alias the inputs. O(count * rounds); no state.
void beta_continued_fraction_many(const double* a, const double* b, const double* x,
                                  std::int64_t count, double* out);

// Large a (a >= kLargeHalf) needs its own formulas: ln Gamma(2a) - 2 ln Gamma(a) cancels to a
// small number from terms near 2a ln 2a (1e-6 absolute error at a = 1e9), and the fraction
// needs thousands of rounds for w within a few 1/sqrt(a) of 1/2.
constexpr double kLargeHalf = 32768.0;

// ln(w^a (1-w)^a / B(a, a)) for a >= kLargeHalf and 0 < w < 1, without the cancellation:
// a ln(4w(1-w)) + ln(Gamma(a + 1/2) / (Gamma(a) sqrt(pi))) - ln 2, the gamma ratio from its
// asymptotic series (error below 1e-22 here). Relative error a few ulps. Constant time.
double log_symmetric_beta_prefactor(double a, double w);

// ln I_w(a, a) for a >= kLargeHalf and |1 - 2w| sqrt(a) <= kCentralWidth, where the fraction
// converges slowly: I_w(a, a) = 1/2 + sign(2w - 1) C_a Q with C_a = Gamma(a + 1/2) /
// (Gamma(a) sqrt(pi)) and Q = integral over [0, |2w - 1|] of (1 - v^2)^(a-1), a near-Gaussian
// bump of width 1/sqrt(2a) integrated over at most a few widths, so a 24-point Gauss-Legendre
// rule is exact to rounding. I_w stays above 1e-5 in this range, so the result keeps about 12
// digits relative to -ln I_w. Constant time (24 exp + log1p).
constexpr double kCentralWidth = 3.0;
double log_symmetric_ibeta_central(double a, double w);

}  // namespace corvane::stats_detail
