"""Read throughput of a streamed `.h5ad` matrix: h5py alone reading X's arrays in the chunks
`corvane.stream` cuts, beside one `stream_stats` call (two passes: gene and group sums, then
squared deviations) on the same file, in the same process.

    python benchmarks/h5_read_rate.py big.h5ad [--groups leiden] [--memory-budget BYTES]
    python benchmarks/h5_read_rate.py big.h5ad --sweep [--gigabytes 1]

Prints wall seconds (CPU seconds beside them: on a shared machine the CPU clock is steadier)
and GB/s (bytes of data, indices and indptr read, per pass) for each; the ratio says how much
of the streamed report's time is reading. ``--sweep`` reads the first ``--gigabytes`` of X's
values and indices in chunks of 1 to 256 MB into buffers allocated once (as the stream reads),
and prints the rate for each chunk size: where it stops rising is the chunk size to read in.
"""

from __future__ import annotations

import argparse
import os
import time

import anndata
import h5py
import numpy as np

import corvane.stream as stream


def sweep(path: str, gigabytes: float) -> None:
    with h5py.File(path, "r") as f:
        data, indices = f["X"]["data"], f["X"]["indices"]
        per_value = data.dtype.itemsize + indices.dtype.itemsize
        n = min(int(gigabytes * 1e9) // per_value, data.shape[0])
        for _ in range(2):  # into the page cache, and the buffers' pages mapped
            buf_d, buf_i = np.empty(n, data.dtype), np.empty(n, indices.dtype)
            data.read_direct(buf_d, np.s_[0:n])
            indices.read_direct(buf_i, np.s_[0:n])
        print(f"{n * per_value / 1e9:.2f} GB of values and indices, warm page cache, "
              f"load {os.getloadavg()[0]:.2f}")
        for mb in (1, 2, 4, 8, 16, 32, 64, 128, 256):
            step = max(mb * 2**20 // per_value, 1)
            t0, cpu0 = time.perf_counter(), time.process_time()
            for p in range(0, n, step):
                q = min(p + step, n)
                data.read_direct(buf_d[:q - p], np.s_[p:q])
                indices.read_direct(buf_i[:q - p], np.s_[p:q])
            wall, cpu = time.perf_counter() - t0, time.process_time() - cpu0
            print(f"{mb:4d} MB chunks: {n * per_value / wall / 1e9:5.2f} GB/s wall, "
                  f"{n * per_value / cpu / 1e9:5.2f} GB/s CPU "
                  f"(load {os.getloadavg()[0]:.2f})")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("path")
    ap.add_argument("--groups", default="leiden")
    ap.add_argument("--memory-budget", type=int, default=stream.DEFAULT_MEMORY_BUDGET)
    ap.add_argument("--sweep", action="store_true", help="the read rate by chunk size")
    ap.add_argument("--gigabytes", type=float, default=1.0)
    a = ap.parse_args()
    if a.sweep:
        sweep(a.path, a.gigabytes)
        return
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
