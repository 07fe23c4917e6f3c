// Which instructions a kernel runs: the one home of the CPU dispatch shared by every kernel with
// vector paths (common/log1p, sparse/col_mean_var, stats/negative_binomial_counts).
//
// A kernel's vector code is compiled for its extension with CORVANE_AVX2 or CORVANE_AVX512 on
// the function (the rest of the build stays portable) and called only once supported() has
// said the CPU runs it. Every path of a kernel gives the same bits; only the speed differs.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__)
#define CORVANE_X86_VECTOR 1
// GCC 12's AVX-512 intrinsics fill unused operands with a self-initialised "undefined" value
// that -Wmaybe-uninitialized (or -Wuninitialized) reports at every use, located in the header
// (fixed in GCC 13).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#define CORVANE_AVX2 __attribute__((target("avx2,fma")))
#define CORVANE_AVX512 __attribute__((target("avx512f,avx512dq")))
#endif

namespace corvane::cpu {

enum class Path {
    portable,  // plain C++, any CPU
    avx2,      // x86-64 with AVX2 and FMA (256-bit vectors)
    avx512,    // x86-64 with AVX-512 F and DQ (512-bit vectors)
};

// Whether this build and CPU can run the path.
inline bool supported(Path path) {
    switch (path) {
        case Path::portable:
            return true;
#ifdef CORVANE_X86_VECTOR
        case Path::avx2:
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
        case Path::avx512:
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
#endif
        default:
            return false;
    }
}

// The widest supported path, chosen at first use. A kernel without a path of that width runs
// its next narrower one (log1p also checks its evaluation against the C library first).
inline Path active_path() {
    static const Path path = supported(Path::avx512) ? Path::avx512
                             : supported(Path::avx2) ? Path::avx2
                                                     : Path::portable;
    return path;
}

}  // namespace corvane::cpu
