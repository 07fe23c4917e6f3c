// The options every value-reading kernel takes, in one record: the Python functions keep their
// own argument names and orders, and each binding fills this once.
#pragma once

namespace corvane {

struct KernelOptions {
    // Replace every stored value v by log1p(v) first, with the C library's bits
    // (common/log1p.hpp).
    bool lognorm = false;
    // Thread-count rule (common/parallel.hpp); a count above kMaxThreads throws
    // std::invalid_argument before anything is written. Serial kernels ignore it.
    int n_threads = 0;
};

}  // namespace corvane
