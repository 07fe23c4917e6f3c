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

}  // namespace corvane::stats_detail
