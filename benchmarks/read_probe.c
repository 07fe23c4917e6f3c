/* Streaming-read ceiling for the benchmark: the time to read n bytes once, on one or more
 * threads, with nothing done to them but an integer sum (eight independent lanes, so the loop
 * runs on vector registers and waits on memory alone). Built by harness.py with the system C
 * compiler; not part of the package. */
#include <stdint.h>
#include <stddef.h>
#ifdef _OPENMP
#include <omp.h>
#endif

uint64_t read_probe(const uint64_t *words, int64_t n, int threads) {
    uint64_t total = 0;
#pragma omp parallel num_threads(threads) reduction(+ : total)
    {
        int64_t team = 1, t = 0;
#ifdef _OPENMP
        team = omp_get_num_threads();
        t = omp_get_thread_num();
#endif
        const int64_t begin = n * t / team, end = n * (t + 1) / team;
        uint64_t lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        int64_t i = begin;
        for (; i + 8 <= end; i += 8)
            for (int l = 0; l < 8; ++l) lane[l] += words[i + l];
        for (; i < end; ++i) lane[0] += words[i];
        for (int l = 0; l < 8; ++l) total += lane[l];
    }
    return total;
}
