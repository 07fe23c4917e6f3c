#include "stats/overdispersion.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "stats/incomplete_beta.hpp"

namespace corvane {
namespace {

using stats_detail::beta_continued_fraction_many;
using stats_detail::kCentralWidth;
using stats_detail::kLargeHalf;
using stats_detail::log_gamma;
using stats_detail::log_symmetric_beta_prefactor;
using stats_detail::log_symmetric_ibeta_central;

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

// Veltkamp split of v into a high part of 26 significant bits and the exact rest, so that
// products of parts are exact. The build never fuses multiply-adds, which this relies on.
inline void split(double v, double& hi, double& lo) {
    constexpr double kSplit = 134217729.0;  // 2^27 + 1
    const double c = kSplit * v;
    hi = c - (c - v);
    lo = v - hi;
}

// u^3 for u in [0, 1] with a single rounding, as an exact power function gives it (not the
// two roundings of u*u*u). Dekker's exact products: u*u = p + e and p*u = r + f exactly, so
// u^3 = r + (f + e*u); the rounding of e*u lies far below half an ulp of the result.
inline double cube(double u) {
    double uh, ul;
    split(u, uh, ul);
    const double p = u * u;
    const double e = ((uh * uh - p) + 2.0 * (uh * ul)) + ul * ul;
    double ph, pl;
    split(p, ph, pl);
    const double r = p * u;
    const double f = ((ph * uh - r) + ph * ul + pl * uh) + pl * ul;
    return r + (f + e * u);
}

// Tricube weight of a point at scaled distance d in [0, 1].
inline double tricube(double d) {
    return cube(1.0 - d * d * d);
}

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
        const double b = std::max(1e-9, std::max(std::fabs(xs[lo] - g), std::fabs(xs[hi - 1] - g)));
        const double* xw = xs + lo;
        const double* yw = ys + lo;
        const std::int64_t len = hi - lo;
        double* q = weight.data();
        for (std::int64_t j = 0; j < len; ++j)
            q[j] = tricube(std::fabs(xw[j] - g) / b);
        // Only points at the bandwidth get weight 0, and they sit at the window's ends. When all
        // of them do (every point at one distance from g, as with a block of equal means on one
        // side), the weights are those of a bandwidth just past b: all equal.
        std::int64_t first = 0, last = len - 1;
        while (first <= last && q[first] == 0.0)
            ++first;
        while (last >= first && q[last] == 0.0)
            --last;
        if (first > last) {
            std::fill(q, q + len, 1.0);
            first = 0;
            last = len - 1;
        }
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
        // Weighted points that share one x (many genes with one mean, such as every gene seen
        // once) fix no slope: det is 0 but for rounding, which can exceed the absolute floor
        // and would turn noise / noise into a slope. Their weighted mean is the fit.
        if (xw[first] == xw[last] || std::fabs(det) < 1e-12) {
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

}  // namespace

void overdispersion(const double* mean, const double* var, const std::int64_t* nobs,
                    std::int64_t ngenes, double* scores, double* trend_of_gene) {
    std::fill(scores, scores + ngenes, 0.0);
    if (trend_of_gene != nullptr)
        std::fill(trend_of_gene, trend_of_gene + ngenes, std::numeric_limits<double>::quiet_NaN());

    // Usable: enough observations, mean and variance positive and finite. NaN fails both
    // comparisons; an infinite value would make the grid or every nearby score meaningless.
    auto usable = [&](std::int64_t i) {
        return nobs[i] >= 3 && mean[i] > 0.0 && std::isfinite(mean[i]) && var[i] > 0.0 &&
               std::isfinite(var[i]);
    };
    std::int64_t n = 0;
    for (std::int64_t i = 0; i < ngenes; ++i)
        n += usable(i) ? 1 : 0;
    if (n <= 10) return;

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

    // Scores: -ln I_w(a, a) with w = 1 / (exp(y - t) + 1) = 1 / (1 + r), r the ratio of the
    // observed to the trend variance, and a = nobs / 2. For w < 1/2 the continued fraction
    // gives ln I_w(a, a) = ln(cf(a, a, w) / a) + lbt directly; otherwise I_w = 1 - I_(1-w)
    // with the fraction at 1 - w. The fractions are evaluated together in one batch below,
    // so this pass records each gene's fraction argument and its lbt. From a = kLargeHalf on,
    // lbt comes from a form without cancellation, and w within kCentralWidth / sqrt(a) of 1/2,
    // where the fraction would need thousands of rounds, is integrated directly.
    std::vector<double> lp(static_cast<std::size_t>(n));           // ln I_w, or lbt until the batch
    std::vector<double> half(static_cast<std::size_t>(n));         // a of each fraction
    std::vector<double> arg(static_cast<std::size_t>(n));          // w or 1 - w
    std::vector<std::int64_t> owner(static_cast<std::size_t>(n));  // k of each fraction
    std::vector<char> upper(static_cast<std::size_t>(n));          // fraction taken at 1 - w
    std::int64_t nfrac = 0;
    std::int64_t cached_nobs = -1;  // most genes share one nobs; log_gamma depends on it alone
    double a = 0.0, lg2a = 0.0, lga = 0.0, root_a = 0.0;
    bool large = false;
    for (std::int64_t k = 0; k < n; ++k) {
        const std::int64_t i = gene[k];
        if (nobs[i] != cached_nobs) {
            cached_nobs = nobs[i];
            a = static_cast<double>(cached_nobs) * 0.5;
            large = a >= kLargeHalf;
            lg2a = log_gamma(2.0 * a);
            lga = log_gamma(a);
            root_a = std::sqrt(a);
        }
        const double t = trend_at(trend, point[k].x);
        if (trend_of_gene != nullptr) trend_of_gene[i] = std::exp(t);
        const double w = 1.0 / (std::exp(point[k].y - t) + 1.0);
        if (w <= 0.0) {  // exp overflowed
            lp[k] = -700.0;
            continue;
        }
        if (w >= 1.0) {
            lp[k] = 0.0;
            continue;
        }
        // A NaN w (NaN trend) comes here too and ends at ln 1e-300 below.
        if (!large) {
            lp[k] = ((lg2a - lga) - lga + a * std::log(w)) + a * std::log1p(-w);
        } else if (std::fabs(1.0 - 2.0 * w) * root_a <= kCentralWidth) {
            lp[k] = log_symmetric_ibeta_central(a, w);
            continue;
        } else {
            lp[k] = log_symmetric_beta_prefactor(a, w);
        }
        const bool hi = !(w < (a + 1.0) / (2.0 * a + 2.0));
        upper[k] = hi;
        half[nfrac] = a;
        arg[nfrac] = hi ? 1.0 - w : w;
        owner[nfrac] = k;
        ++nfrac;
    }

    std::vector<double> cf(static_cast<std::size_t>(nfrac));
    beta_continued_fraction_many(half.data(), half.data(), arg.data(), nfrac, cf.data());

    for (std::int64_t f = 0; f < nfrac; ++f) {
        const std::int64_t k = owner[f];
        const double lbt = lp[k];
        const double af = half[f];
        if (!upper[k]) {
            lp[k] = std::log(cf[f] / af) + lbt;
        } else {
            const double v = 1.0 - cf[f] * std::exp(lbt) / af;
            lp[k] = std::log(v > 1e-300 ? v : 1e-300);  // a NaN v also gives 1e-300
        }
    }
    for (std::int64_t k = 0; k < n; ++k) {
        const double score = -lp[k];
        scores[gene[k]] = std::isfinite(score) ? score : 0.0;
    }
}

}  // namespace corvane
