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
    // never read). Written on 4-double vectors so that the divisions of all lanes issue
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
