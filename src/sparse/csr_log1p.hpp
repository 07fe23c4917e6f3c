// The cell-major kernels' one call into the shared log1p transform, so that they follow it
// wherever it goes: the same bits as every other lognorm kernel (the C library's log1p).
#pragma once

#include <cstdint>

#include "sparse/log1p_table.hpp"

namespace corvane::csr {

// out[i] = log1p(in[i]) in double precision for i in [0, n).
template <class T>
inline void log1p_values(const T* in, std::int64_t n, double* out) {
    const Log1pTable& log1p = Log1pTable::instance();
    for (std::int64_t i = 0; i < n; ++i)
        out[i] = log1p(static_cast<double>(in[i]));
}

}  // namespace corvane::csr
