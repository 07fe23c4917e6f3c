// log1p with a lookup for small non-negative integers (raw counts), which dominate
// single-cell matrices. Table entries are computed by std::log1p itself, so the bits are
// exactly those of the library call.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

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

  private:
    Log1pTable() {
        for (int k = 0; k < kSize; ++k)
            values_[k] = std::log1p(static_cast<double>(k));
    }
    double values_[kSize];
};

}  // namespace corvane
