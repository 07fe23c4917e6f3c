#include "stats/markers_one_vs_rest.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace corvane {
namespace {

// Above this weighted difference exp(-x) <= exp(-28) < 1e-12, so the score is the floor
// whatever exp returns; skipping the call leaves every result bit unchanged.
constexpr double kFloorFrom = 28.0;
constexpr double kFloor = 1e-12;

// Genes are taken in blocks whose gene-major output rows (block x ngroups per result) stay in
// cache while every group writes its column into them.
constexpr std::int64_t kBlockElements = 8192;

}  // namespace

void markers_one_vs_rest(const double* S, const double* NE, const std::int64_t* nper,
                         std::int64_t ncells, const MarkerOut& out) {
    const auto G = static_cast<std::int64_t>(out.ngroups);
    const std::int64_t ngenes = out.ngenes;
    if (G <= 0 || ngenes <= 0) return;

    // Divisors of the group and of its rest, from the counts converted to double.
    std::vector<double> in_div(static_cast<std::size_t>(G));
    std::vector<double> rest_div(static_cast<std::size_t>(G));
    const double cells = static_cast<double>(ncells);
    for (std::int64_t g = 0; g < G; ++g) {
        const double n = static_cast<double>(nper[g]);
        in_div[g] = std::max(1.0, n);
        rest_div[g] = std::max(1.0, cells - n);
    }

    const std::int64_t block = std::min(ngenes, std::max<std::int64_t>(16, kBlockElements / G));
    std::vector<double> totals(static_cast<std::size_t>(block));
    std::vector<double> diffs(static_cast<std::size_t>(block));
    for (std::int64_t kb = 0; kb < ngenes; kb += block) {
        const std::int64_t len = std::min(block, ngenes - kb);
        // Totals over all groups, added in ascending group order per gene.
        std::fill(totals.begin(), totals.begin() + len, 0.0);
        for (std::int64_t g = 0; g < G; ++g) {
            const double* s = S + g * ngenes + kb;
            for (std::int64_t k = 0; k < len; ++k)
                totals[k] = totals[k] + s[k];
        }
        for (std::int64_t g = 0; g < G; ++g) {
            const double* s = S + g * ngenes + kb;
            const double* ne = NE + g * ngenes + kb;
            const double din = in_div[g];
            const double drest = rest_div[g];
            // The differences first, in a loop free of calls so that it runs on vector lanes.
            for (std::int64_t k = 0; k < len; ++k)
                diffs[k] = s[k] / din - (totals[k] - s[k]) / drest;
            double* dout = out.diff + kb * G + g;
            double* sout = out.score + kb * G + g;
            for (std::int64_t k = 0; k < len; ++k) {
                const double d = diffs[k];
                const double x = std::fabs(std::sqrt(ne[k] + 1.0) * d);
                double e = kFloor;
                if (!(x >= kFloorFrom)) {  // NaN takes this branch and stays NaN
                    e = std::exp(-x);
                    if (e < kFloor) e = kFloor;
                    if (e > 1.0) e = 1.0;
                }
                dout[k * G] = d;
                sout[k * G] = e;
            }
        }
    }
}

}  // namespace corvane
