#include "viewer/hilbert_keys.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace corvane {
namespace {

// On a power-of-two lattice the reflection n - 1 - c complements every bit of c, and
// complementing and swapping commute. What the walk has done to the coordinates so far is
// therefore one of four states (bit 0: swapped, bit 1: complemented), and the walk over
// kChunk lattice levels is a function of the state and kChunk bits of each coordinate. This
// table holds that function: entry [state][x bits][y bits] = key digits | next state << 10.
constexpr int kChunk = 5;
constexpr unsigned kChunkMask = (1u << kChunk) - 1;
constexpr unsigned kDigitMask = (1u << (2 * kChunk)) - 1;

constexpr std::array<std::uint16_t, (4 << (2 * kChunk))> make_walk_table() {
    std::array<std::uint16_t, (4 << (2 * kChunk))> table{};
    for (unsigned start = 0; start < 4; ++start) {
        for (unsigned xb = 0; xb <= kChunkMask; ++xb) {
            for (unsigned yb = 0; yb <= kChunkMask; ++yb) {
                unsigned swapped = start & 1, flipped = start >> 1, digits = 0;
                for (int b = kChunk - 1; b >= 0; --b) {
                    const unsigned xbit = (xb >> b) & 1, ybit = (yb >> b) & 1;
                    const unsigned rx = (swapped ? ybit : xbit) ^ flipped;
                    const unsigned ry = (swapped ? xbit : ybit) ^ flipped;
                    digits = (digits << 2) | ((3 * rx) ^ ry);
                    if (ry == 0) {
                        swapped ^= 1;
                        flipped ^= rx;
                    }
                }
                table[(start << (2 * kChunk)) | (xb << kChunk) | yb] = static_cast<std::uint16_t>(
                    digits | ((swapped | (flipped << 1)) << (2 * kChunk)));
            }
        }
    }
    return table;
}

constexpr auto kWalkTable = make_walk_table();

// xy2d for a power-of-two lattice of 2^levels cells per axis, kChunk levels per look-up. The
// levels are padded at the top to kSteps * kChunk; each padding level sees (0, 0), which adds
// digit 0 and toggles the swap, so starting swapped for an odd padding cancels it.
template <int kSteps>
void walk_keys(const std::uint32_t* cx, const std::uint32_t* cy, std::int64_t len, unsigned start,
               std::int64_t* out) {
    for (std::int64_t i = 0; i < len; ++i) {
        unsigned state = start;
        std::uint64_t d = 0;
        for (int step = kSteps - 1; step >= 0; --step) {
            const int shift = step * kChunk;
            const unsigned e =
                kWalkTable[(state << (2 * kChunk)) | (((cx[i] >> shift) & kChunkMask) << kChunk) |
                           ((cy[i] >> shift) & kChunkMask)];
            d = (d << (2 * kChunk)) | (e & kDigitMask);
            state = e >> (2 * kChunk);
        }
        out[i] = static_cast<std::int64_t>(d);
    }
}

using WalkFn = void (*)(const std::uint32_t*, const std::uint32_t*, std::int64_t, unsigned,
                        std::int64_t*);

template <int... kSteps>
constexpr std::array<WalkFn, sizeof...(kSteps)> make_walks(std::integer_sequence<int, kSteps...>) {
    return {&walk_keys<kSteps>...};
}

// walk_keys<steps> for steps = 0 .. ceil(31 / kChunk).
constexpr int kMaxSteps = (31 + kChunk - 1) / kChunk;
constexpr auto kWalks = make_walks(std::make_integer_sequence<int, kMaxSteps + 1>{});

// xy2d exactly as stated, for any n in [2, kMaxHilbertGrid]: s * s * 3 < 2^62 and d < 4^31.
inline std::int64_t literal_key(std::int64_t cx, std::int64_t cy, std::int64_t n) {
    std::int64_t d = 0;
    for (std::int64_t s = n / 2; s > 0; s /= 2) {
        const std::int64_t rx = (cx & s) != 0 ? 1 : 0;
        const std::int64_t ry = (cy & s) != 0 ? 1 : 0;
        d += s * s * ((3 * rx) ^ ry);
        if (ry == 0) {
            if (rx == 1) {
                cx = n - 1 - cx;
                cy = n - 1 - cy;
            }
            std::swap(cx, cy);
        }
    }
    return d;
}

inline double as_double(std::uint64_t bits) {
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

}  // namespace

void hilbert_keys(const std::uint64_t* xy, std::int64_t ncells, std::int64_t grid,
                  std::int64_t* keys) {
    // The walk does not run below 2, so every key stays 0; returning here also keeps grid - 1
    // away from grid = INT64_MIN.
    if (grid < 2) {
        std::fill(keys, keys + ncells, std::int64_t{0});
        return;
    }
    if (ncells <= 0) return;

    // Bounding box over the words xy[k], k even for x and odd for y. The extremes do not depend
    // on the visiting order (NaN never enters; which zero of +-0 is kept changes no lattice
    // cell), so kLanes running boxes over interleaved cells hide the compare latency.
    constexpr std::int64_t kLanes = 4;
    double lo[2 * kLanes], hi[2 * kLanes];
    for (int l = 0; l < 2 * kLanes; ++l) {
        lo[l] = 1e300;
        hi[l] = -1e300;
    }
    const std::int64_t nwords = 2 * ncells;
    std::int64_t k = 0;
    for (; k + 2 * kLanes <= nwords; k += 2 * kLanes) {
        for (int l = 0; l < 2 * kLanes; ++l) {
            const double v = as_double(xy[k + l]);
            if (v < lo[l]) lo[l] = v;
            if (v > hi[l]) hi[l] = v;
        }
    }
    for (; k < nwords; ++k) {
        const double v = as_double(xy[k]);
        if (v < lo[k % 2]) lo[k % 2] = v;
        if (v > hi[k % 2]) hi[k % 2] = v;
    }
    for (int l = 2; l < 2 * kLanes; ++l) {
        if (lo[l] < lo[l % 2]) lo[l % 2] = lo[l];
        if (hi[l] > hi[l % 2]) hi[l % 2] = hi[l];
    }
    const double xmin = lo[0], ymin = lo[1], xmax = hi[0], ymax = hi[1];
    double wx = xmax - xmin, wy = ymax - ymin;
    if (wx == 0.0) wx = 1.0;
    if (wy == 0.0) wy = 1.0;

    // Lattice cell: clamp(int64(floor(g)), 0, grid - 1) with g = ((v - lo) / w) * m, where NaN
    // and values outside the int64 range count as 0. Every g below 0 ends at 0 (after the clamp,
    // or as out of range), and for 0 <= g < 2^63 truncation is floor and commutes with the clamp
    // at m = grid - 1; so the cell is min(g, m) truncated, or 0 outside [0, 2^63). That avoids
    // both a floor call and the undefined conversion of NaN or huge values. m < 2^31, so the
    // truncation fits int32, which converts two doubles per instruction.
    const double m = static_cast<double>(grid - 1);
    auto lattice = [m](double v, double lo, double w) {
        const double g = ((v - lo) / w) * m;
        const double c = (g >= 0.0 && g < 0x1p63) ? std::min(g, m) : 0.0;
        return static_cast<std::uint32_t>(static_cast<std::int32_t>(c));
    };

    // Lattice cells of a block of cells first (a loop the compiler can vectorise), then their
    // keys, so the block's coordinates stay in the cache. Key i lands in word i, which held a
    // coordinate of cell i / 2: already read, as the whole block is read before it is written.
    constexpr std::int64_t kBlock = 2048;
    std::uint32_t cx[kBlock], cy[kBlock];
    const bool power_of_two = (grid & (grid - 1)) == 0;
    int levels = 0;
    while ((std::int64_t{1} << levels) < grid)
        ++levels;
    const int steps = (levels + kChunk - 1) / kChunk;
    const unsigned start = static_cast<unsigned>(steps * kChunk - levels) & 1;
    for (std::int64_t b = 0; b < ncells; b += kBlock) {
        const std::int64_t len = std::min(kBlock, ncells - b);
        const std::uint64_t* p = xy + 2 * b;
        for (std::int64_t i = 0; i < len; ++i) {
            cx[i] = lattice(as_double(p[2 * i]), xmin, wx);
            cy[i] = lattice(as_double(p[2 * i + 1]), ymin, wy);
        }
        std::int64_t* out = keys + b;
        if (power_of_two) {
            kWalks[steps](cx, cy, len, start, out);
        } else {
            for (std::int64_t i = 0; i < len; ++i)
                out[i] = literal_key(cx[i], cy[i], grid);
        }
    }
}

}  // namespace corvane
