// The cell-major kernels' one call into the shared log1p transform, so that they follow it
// wherever it goes: the same bits as every other lognorm kernel (the C library's log1p).
#pragma once

#include <cstdint>

#include "common/log1p.hpp"

namespace corvane::csr {

// out[i] = log1p(in[i]) in double precision for i in [0, n).
template <class T>
inline void log1p_values(const T* in, std::int64_t n, double* out) {
    log1p_block(in, n, out);
}

}  // namespace corvane::csr
