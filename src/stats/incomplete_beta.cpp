#include "stats/incomplete_beta.hpp"

#include <cmath>
#include <cstring>

namespace corvane::stats_detail {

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

namespace {

constexpr double kTiny = 1e-300;
constexpr double kTolerance = 3e-12;
constexpr int kMaxRounds = 300;

}  // namespace

double beta_continued_fraction(double a, double b, double x) {
    const double qab = a + b;
    const double qap = a + 1.0;
    const double qam = a - 1.0;
    double c = 1.0;
    double d = 1.0 - qab * x / qap;
    if (std::fabs(d) < kTiny) d = kTiny;
    d = 1.0 / d;
    double h = d;
    for (int m = 1; m <= kMaxRounds; ++m) {
        const double md = m;
        const double m2 = 2.0 * md;
        // Even step.
        double e = (b - md) * md * x / ((m2 + qam) * (m2 + a));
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
        if (std::fabs(del - 1.0) < kTolerance) break;
    }
    return h;
}

namespace {

// ln(Gamma(a + 1/2) / (Gamma(a) sqrt(a))) by its asymptotic series; the first omitted term is
// below a^-5, far under an ulp for a >= kLargeHalf.
double log_gamma_half_ratio(double a) {
    const double r = 1.0 / a;
    return std::log1p(r *
                      (-1.0 / 8.0 + r * (1.0 / 128.0 + r * (5.0 / 1024.0 - r * (21.0 / 32768.0)))));
}

constexpr double kLn2 = 0.6931471805599453;
constexpr double kPi = 3.141592653589793;

// Gauss-Legendre nodes in (0, 1) and their weights (24 points on [-1, 1], symmetric pairs).
constexpr int kNodes = 12;
constexpr double kNode[kNodes] = {0.06405689286260563, 0.1911188674736163, 0.3150426796961634,
                                  0.4337935076260451,  0.5454214713888396, 0.6480936519369755,
                                  0.7401241915785544,  0.820001985973903,  0.8864155270044011,
                                  0.9382745520027328,  0.9747285559713095, 0.9951872199970213};
constexpr double kWeight[kNodes] = {0.12793819534675202, 0.12583745634682825, 0.1216704729278033,
                                    0.11550566805372552, 0.10744427011596556, 0.09761865210411393,
                                    0.0861901615319532,  0.07334648141108016, 0.05929858491543636,
                                    0.04427743881741941, 0.02853138862893356, 0.01234122979998869};

}  // namespace

double log_symmetric_beta_prefactor(double a, double w) {
    // ln(4w(1-w)): from d = 1 - 2w, exact for w in [1/4, 3/4]; further out from the smaller of
    // w and 1 - w (1 - w is exact for w >= 1/2), so that 4w(1-w) near 0 keeps its digits.
    const double d = 1.0 - 2.0 * w;
    double l;
    if (std::fabs(d) <= 0.5) {
        l = std::log1p(-d * d);
    } else {
        const double m = w < 0.5 ? w : 1.0 - w;
        l = std::log(4.0 * m) + std::log1p(-m);
    }
    return a * l + ((0.5 * std::log(a / kPi) + log_gamma_half_ratio(a)) - kLn2);
}

double log_symmetric_ibeta_central(double a, double w) {
    const double u = 2.0 * w - 1.0;  // exact for w in [1/4, 1]
    const double half = 0.5 * std::fabs(u);
    const double am1 = a - 1.0;
    double q = 0.0;
    for (int k = 0; k < kNodes; ++k) {
        const double lo = half * (1.0 - kNode[k]);
        const double hi = half * (1.0 + kNode[k]);
        q += kWeight[k] *
             (std::exp(am1 * std::log1p(-lo * lo)) + std::exp(am1 * std::log1p(-hi * hi)));
    }
    q *= half;
    const double cq = std::exp(0.5 * std::log(a / kPi) + log_gamma_half_ratio(a)) * q;
    return std::log(u < 0.0 ? 0.5 - cq : 0.5 + cq);
}

namespace {

constexpr int kLanes = 16;
constexpr int kWidth = 2;

// Two doubles operated on element by element (GCC/Clang vector extension; lowered to
// whatever vector width the target has, each element computed as in scalar code).
typedef double Vec __attribute__((vector_size(sizeof(double) * kWidth)));

inline Vec load(const double* p) {
    Vec v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store(double* p, Vec v) {
    std::memcpy(p, &v, sizeof v);
}
// v, or tiny where |v| < tiny (NaN stays NaN), as the scalar guard does.
inline Vec guard(Vec v, Vec tiny) {
    return (v < tiny && v > -tiny) ? tiny : v;
}

// The state of kLanes fractions, one per lane, laid out so that a loop over the lanes is
// vectorised.
struct Lanes {
    double a[kLanes], b[kLanes], x[kLanes];
    double qab[kLanes], qap[kLanes], qam[kLanes];
    double c[kLanes], d[kLanes], h[kLanes], del[kLanes];
    double m[kLanes];          // the round about to run, as a double (exact: at most 300)
    std::int64_t job[kLanes];  // index of the fraction in the lane, -1 when idle

    // Loads fraction i into lane l: the set-up step of the scalar function.
    void start(int l, double ai, double bi, double xi, std::int64_t i) {
        a[l] = ai;
        b[l] = bi;
        x[l] = xi;
        qab[l] = ai + bi;
        qap[l] = ai + 1.0;
        qam[l] = ai - 1.0;
        c[l] = 1.0;
        double dl = 1.0 - qab[l] * xi / qap[l];
        if (std::fabs(dl) < kTiny) dl = kTiny;
        dl = 1.0 / dl;
        d[l] = dl;
        h[l] = dl;
        m[l] = 1.0;
        job[l] = i;
    }

    // One round (even and odd step) in every lane, idle lanes included (their results are
    // never read). Written on kWidth-double vectors so that the divisions of all lanes issue
    // together; each element sees the scalar operations in the scalar order.
    void round() {
        for (int v = 0; v < kLanes; v += kWidth) {
            const Vec md = load(m + v), av = load(a + v), xv = load(x + v);
            const Vec m2 = 2.0 * md;
            const Vec tiny = Vec{} + kTiny;
            Vec e = (load(b + v) - md) * md * xv / ((m2 + load(qam + v)) * (m2 + av));
            Vec dl = e * load(d + v) + 1.0;
            dl = guard(dl, tiny);
            Vec cl = e / load(c + v) + 1.0;
            cl = guard(cl, tiny);
            dl = 1.0 / dl;
            Vec hl = (dl * cl) * load(h + v);
            e = -(md + av) * (md + load(qab + v)) * xv / ((m2 + load(qap + v)) * (m2 + av));
            dl = e * dl + 1.0;
            dl = guard(dl, tiny);
            cl = e / cl + 1.0;
            cl = guard(cl, tiny);
            dl = 1.0 / dl;
            const Vec dc = dl * cl;
            hl = dc * hl;
            store(d + v, dl);
            store(c + v, cl);
            store(h + v, hl);
            store(del + v, dc);
        }
    }
};

}  // namespace

void beta_continued_fraction_many(const double* a, const double* b, const double* x,
                                  std::int64_t count, double* out) {
    Lanes lanes;
    std::int64_t next = 0;
    int busy = 0;
    for (int l = 0; l < kLanes; ++l) {
        if (next < count) {
            lanes.start(l, a[next], b[next], x[next], next);
            ++next;
            ++busy;
        } else {
            lanes.start(l, 1.0, 1.0, 0.5, -1);  // idle: harmless values
        }
    }
    while (busy > 0) {
        lanes.round();
        for (int l = 0; l < kLanes; ++l) {
            const std::int64_t i = lanes.job[l];
            if (i < 0) continue;
            if (std::fabs(lanes.del[l] - 1.0) < kTolerance || lanes.m[l] >= kMaxRounds) {
                out[i] = lanes.h[l];
                if (next < count) {
                    lanes.start(l, a[next], b[next], x[next], next);
                    ++next;
                } else {
                    lanes.job[l] = -1;
                    --busy;
                }
            } else {
                lanes.m[l] += 1.0;
            }
        }
    }
}

}  // namespace corvane::stats_detail
