#include "stats/overdispersion.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "stats/special_functions.hpp"

namespace corvane {
namespace {

using stats_detail::beta_continued_fraction;
using stats_detail::log_gamma;

constexpr int kGrid = 200;

struct Point {
    double x;
    double y;
};

// The mean-variance trend evaluated at kGrid evenly spaced positions over [xs[0], xs[n-1]].
struct Trend {
    double pos[kGrid];
    double fit[kGrid];
};

// a * b split exactly into a rounded product and its rounding error (Dekker; no fused
// multiply-add, which the build never contracts to). |a|, |b| <= 1 here, so nothing overflows.
inline void exact_product(double a, double b, double& p, double& err) {
    constexpr double kSplit = 134217729.0;  // 2^27 + 1
    const double ca = kSplit * a, cb = kSplit * b;
    const double ah = ca - (ca - a), al = a - ah;
    const double bh = cb - (cb - b), bl = b - bh;
    p = a * b;
    err = ((ah * bh - p) + ah * bl + al * bh) + al * bl;
}

// u^3 for u in [0, 1] with a single rounding, as a power function gives it (not the two
// roundings of u*u*u). u^2 = p + e and p*u = r + f exactly, so u^3 = r + (f + e*u), the last
// product's error lying far below half an ulp of the result.
inline double cube(double u) {
    double p, e, r, f;
    exact_product(u, u, p, e);
    exact_product(p, u, r, f);
    return r + (f + e * u);
}

// Tricube weight of a point at scaled distance d in [0, 1].
inline double tricube(double d) { return cube(1.0 - d * d * d); }

// Local linear fit with tricube weights at every grid position. xs is sorted ascending; each
// position uses the s consecutive points starting p - h (shifted to stay inside), p being the
// number of xs below the position.
void fit_trend(const double* xs, const double* ys, std::int64_t n, Trend& trend) {
    const std::int64_t s = static_cast<std::int64_t>(static_cast<double>(n) * 0.3);
    const std::int64_t h = s / 2;
    // Weights of one window: computed in a loop of their own (independent, so it vectorises),
    // then summed in window order.
    std::vector<double> weight(static_cast<std::size_t>(s));
    const double first = xs[0];
    const double width = xs[n - 1] - xs[0];
    for (int l = 0; l < kGrid; ++l) {
        const double g = (width * static_cast<double>(l)) / 199.0 + first;
        const std::int64_t p = std::lower_bound(xs, xs + n, g) - xs;
        const std::int64_t lo0 = std::max<std::int64_t>(0, p - h);
        const std::int64_t hi = std::min(lo0 + s, n);
        const std::int64_t lo = std::max<std::int64_t>(0, hi - s);

        // xs is sorted and rounding is monotone, so the largest |xs_j - g| of the window is
        // at one of its ends.
        const double b =
            std::max(1e-9, std::max(std::fabs(xs[lo] - g), std::fabs(xs[hi - 1] - g)));
        const double* xw = xs + lo;
        const double* yw = ys + lo;
        const std::int64_t len = hi - lo;
        double* q = weight.data();
        for (std::int64_t j = 0; j < len; ++j) q[j] = tricube(std::fabs(xw[j] - g) / b);
        double s0 = 0.0, s1 = 0.0, t0 = 0.0, s2 = 0.0, t1 = 0.0;
        for (std::int64_t j = 0; j < len; ++j) {
            const double xj = xw[j];
            const double qj = q[j];
            s0 += qj;
            s1 += qj * xj;
            t0 += qj * yw[j];
            s2 += (xj * qj) * xj;
            t1 += (xj * qj) * yw[j];
        }
        const double det = s2 * s0 - s1 * s1;
        double f;
        if (std::fabs(det) < 1e-12) {
            f = t0 / s0;
        } else {
            const double beta = (t1 * s0 - t0 * s1) / det;
            f = (t0 - beta * s1) / s0 + beta * g;
        }
        trend.pos[l] = g;
        trend.fit[l] = f;
    }
}

// Trend value at x: the grid's end values outside it, linear interpolation inside.
double trend_at(const Trend& trend, double x) {
    const double* pos = trend.pos;
    const double* fit = trend.fit;
    if (x <= pos[0]) return fit[0];
    if (x >= pos[kGrid - 1]) return fit[kGrid - 1];
    // pos[0] < x < pos[kGrid-1], so 1 <= k <= kGrid-1.
    const std::ptrdiff_t k = std::lower_bound(pos, pos + kGrid, x) - pos;
    return (fit[k] - fit[k - 1]) * (x - pos[k - 1]) / (pos[k] - pos[k - 1]) + fit[k - 1];
}

// ln I_w(a, a) for the variance ratio r = exp(y - t), w = 1 / (1 + r). lg2a and lga are
// log_gamma(2a) and log_gamma(a).
double log_tail(double y, double t, double a, double lg2a, double lga) {
    const double w = 1.0 / (std::exp(y - t) + 1.0);
    if (w <= 0.0) return -700.0;
    if (w >= 1.0) return 0.0;
    // A NaN w reaches this branch and ends at ln 1e-300.
    const double lbt = ((lg2a - lga) - lga + a * std::log(w)) + a * std::log1p(-w);
    if (w < (a + 1.0) / (2.0 * a + 2.0)) {
        return std::log(beta_continued_fraction(a, a, w) / a) + lbt;
    }
    const double v = 1.0 - beta_continued_fraction(a, a, 1.0 - w) * std::exp(lbt) / a;
    return std::log(v > 1e-300 ? v : 1e-300);  // a NaN v also gives 1e-300
}

}  // namespace

std::vector<double> overdispersion(const double* mean, const double* var, const std::int64_t* nobs,
                                   std::int64_t ngenes) {
    std::vector<double> out(static_cast<std::size_t>(ngenes), 0.0);

    // Usable: enough observations, mean and variance positive and finite. NaN fails both
    // comparisons; an infinite value would make the grid or every nearby score meaningless.
    auto usable = [&](std::int64_t i) {
        return nobs[i] >= 3 && mean[i] > 0.0 && std::isfinite(mean[i]) && var[i] > 0.0 &&
               std::isfinite(var[i]);
    };
    std::int64_t n = 0;
    for (std::int64_t i = 0; i < ngenes; ++i) n += usable(i) ? 1 : 0;
    if (n <= 10) return out;

    std::vector<std::int64_t> gene(static_cast<std::size_t>(n));
    std::vector<Point> point(static_cast<std::size_t>(n));
    for (std::int64_t i = 0, k = 0; i < ngenes; ++i) {
        if (!usable(i)) continue;
        gene[k] = i;
        point[k] = {std::log(mean[i]), std::log(var[i])};
        ++k;
    }

    // Sorted copies of x and y. The order among equal x is not fixed (std::sort is not
    // stable) but is the same on every run.
    std::vector<double> xs(static_cast<std::size_t>(n)), ys(static_cast<std::size_t>(n));
    {
        std::vector<Point> sorted(point);
        std::sort(sorted.begin(), sorted.end(),
                  [](const Point& l, const Point& r) { return l.x < r.x; });
        for (std::int64_t k = 0; k < n; ++k) {
            xs[k] = sorted[k].x;
            ys[k] = sorted[k].y;
        }
    }

    Trend trend;
    fit_trend(xs.data(), ys.data(), n, trend);

    // Most genes share one nobs; log_gamma depends on it alone.
    std::int64_t cached_nobs = -1;
    double a = 0.0, lg2a = 0.0, lga = 0.0;
    for (std::int64_t k = 0; k < n; ++k) {
        const std::int64_t i = gene[k];
        if (nobs[i] != cached_nobs) {
            cached_nobs = nobs[i];
            a = static_cast<double>(cached_nobs) * 0.5;
            lg2a = log_gamma(2.0 * a);
            lga = log_gamma(a);
        }
        const double t = trend_at(trend, point[k].x);
        const double score = -log_tail(point[k].y, t, a, lg2a, lga);
        out[i] = std::isfinite(score) ? score : 0.0;
    }
    return out;
}

}  // namespace corvane
