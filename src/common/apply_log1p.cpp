#include "common/apply_log1p.hpp"

#include <algorithm>

#include "common/log1p.hpp"
#include "common/parallel.hpp"

namespace corvane {
namespace {

// Values per piece: one piece's log1p is taken into a stack buffer before it is written out,
// which is what makes in == out safe.
constexpr std::int64_t kPiece = 512;

}  // namespace

template <class In, class Out>
void log1p_array(const In* in, std::int64_t n, Out* out, int n_threads) {
    apply_thread_count(n_threads);
    const std::int64_t pieces = (n + kPiece - 1) / kPiece;
    for_blocks(pieces, n_threads, [&](int, std::int64_t begin, std::int64_t end) {
        double buf[kPiece];
        for (std::int64_t piece = begin; piece < end; ++piece) {
            const std::int64_t a = piece * kPiece;
            const std::int64_t m = std::min(kPiece, n - a);
            log1p_block<In>(in + a, m, buf);
            for (std::int64_t k = 0; k < m; ++k)
                out[a + k] = static_cast<Out>(buf[k]);
        }
    });
}

CORVANE_FOR_LOG1P_ARRAY_TYPES(CORVANE_DEFINE, CORVANE_LOG1P_ARRAY)

}  // namespace corvane
