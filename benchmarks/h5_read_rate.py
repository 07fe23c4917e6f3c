"""Read throughput of a streamed `.h5ad` matrix: h5py alone reading X's arrays in the chunks
`corvane.stream` cuts, beside one `stream_stats` call (two passes: gene and group sums, then
squared deviations) on the same file, in the same process.

    python benchmarks/h5_read_rate.py big.h5ad [--groups leiden] [--memory-budget BYTES]

Prints wall seconds (CPU seconds beside them: on a shared machine the CPU clock is steadier)
and GB/s (bytes of data, indices and indptr read, per pass) for each; the ratio says how much
of the streamed report's time is reading.
"""

from __future__ import annotations

import argparse
import time

import anndata
import h5py

import corvane.stream as stream


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("path")
    ap.add_argument("--groups", default="leiden")
    ap.add_argument("--memory-budget", type=int, default=stream.DEFAULT_MEMORY_BUDGET)
    a = ap.parse_args()
    with h5py.File(a.path, "r") as f:
        X = anndata.io.sparse_dataset(f["X"])
        read, cuts, fmt = stream.chunk_reader(X, memory_budget=a.memory_budget)
        t0, cpu0 = time.perf_counter(), time.process_time()
        nbytes = 0
        for c0, c1 in zip(cuts[:-1], cuts[1:]):
            data, indices, indptr = read(c0, c1)
            nbytes += data.nbytes + indices.nbytes + indptr.nbytes
        h5, h5_cpu = time.perf_counter() - t0, time.process_time() - cpu0
        print(f"h5py alone, 1 pass, {len(cuts) - 1} chunks: {h5:.2f} s ({h5_cpu:.2f} s CPU), "
              f"{nbytes / h5 / 1e9:.2f} GB/s")
        groups = anndata.io.read_elem(f["obs"])[a.groups].array
        t0, cpu0 = time.perf_counter(), time.process_time()
        stream.stream_stats(X, groups, lognorm=True, memory_budget=a.memory_budget,
                            cell_sums=True, values=True)
        ours, ours_cpu = time.perf_counter() - t0, time.process_time() - cpu0
        passes = 1 if fmt == "csc" else 2
        print(f"stream_stats, {passes} passes: {ours:.2f} s ({ours_cpu:.2f} s CPU), "
              f"{passes * nbytes / ours / 1e9:.2f} GB/s per pass; "
              f"{ours / (passes * h5):.2f}x the h5py time per pass")


if __name__ == "__main__":
    main()
