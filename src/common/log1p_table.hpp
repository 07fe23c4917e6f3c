// log1p with a lookup for small non-negative integers (raw counts), which dominate
// single-cell matrices. Table entries are computed by std::log1p itself, so the bits are
// exactly those of the library call.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace corvane {

class Log1pTable {
  public:
    static constexpr int kSize = 4096;

    static const Log1pTable& instance() {
        static const Log1pTable table;  // thread-safe one-time initialisation
        return table;
    }

    double operator()(double x) const {
        // Clamp into the table first, so the conversion to int is always defined (the operand
        // order of std::max sends NaN to 0), then keep the entry only if it is x itself.
        // log1p(-0.0) is -0.0, so zero returns x to keep its sign.
        const double clamped = std::min(std::max(0.0, x), static_cast<double>(kSize - 1));
        const int k = static_cast<int>(clamped);
        if (static_cast<double>(k) == x) return k == 0 ? x : values_[k];
        return std::log1p(x);
    }

    // The entries, log1p(k) for k in [0, kSize).
    const double* data() const { return values_; }

    // The first kWords entries split into their low and high 32-bit words: a vector permute of
    // 32-bit lanes looks up eight of them at a time, where AVX2 has none over doubles.
    static constexpr int kWords = 16;
    const std::uint32_t* low_words() const { return low_; }
    const std::uint32_t* high_words() const { return high_; }

  private:
    Log1pTable() {
        for (int k = 0; k < kSize; ++k)
            values_[k] = std::log1p(static_cast<double>(k));
        for (int k = 0; k < kWords; ++k) {
            std::uint64_t bits;
            std::memcpy(&bits, &values_[k], sizeof bits);
            low_[k] = static_cast<std::uint32_t>(bits);
            high_[k] = static_cast<std::uint32_t>(bits >> 32);
        }
    }
    double values_[kSize];
    std::uint32_t low_[kWords];
    std::uint32_t high_[kWords];
};

}  // namespace corvane
