// log1p with a lookup for small non-negative integers (raw counts), which dominate
// single-cell matrices. Table entries are computed by std::log1p itself, so the bits are
// exactly those of the library call.
#pragma once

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
        // NaN fails the range test; the cast is only taken for 0 <= x < kSize.
        if (x >= 0.0 && x < kSize) {
            const int k = static_cast<int>(x);
            if (static_cast<double>(k) == x) return values_[k];
        }
        return std::log1p(x);
    }

private:
    Log1pTable() {
        for (int k = 0; k < kSize; ++k) values_[k] = std::log1p(static_cast<double>(k));
    }
    double values_[kSize];
};

}  // namespace corvane
