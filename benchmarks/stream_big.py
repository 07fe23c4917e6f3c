"""Streamed statistics of a large `.h5ad` file beside the ways around them, in one process.

    python benchmarks/make_big_h5ad.py big.h5ad        # about 3 GB
    python benchmarks/stream_big.py big.h5ad [--repeats 3] [--cold] [--groups leiden]

Rows, each timed on the same file in the same run (wall seconds, medians of ``--repeats``):

- ``corvane.gene_stats(path)`` and ``corvane.group_stats(path, groups)``: streamed, two passes;
- the lazy route: ``anndata.experimental.read_elem_lazy`` gives a dask array of sparse row
  chunks; fast-array-utils' ``mean_var`` on it for gene statistics, and per chunk the group
  indicator's product with the chunk and with its squares, summed over chunks, for group
  statistics (dask's threaded scheduler);
- h5py reading ``data``, ``indices`` and ``indptr`` once each, whole, and nothing else: the
  rate of reading the file.

``--cold`` drops the file from the page cache (``posix_fadvise(POSIX_FADV_DONTNEED)``) before
every run, so each reads from the disk; otherwise every run but a first warming read finds it
in memory. Ratios: the lazy route's time over corvane's (the target: at least 2), and corvane's
rate of reading the file (bytes of the arrays times two passes, per second) over h5py's single
read (the target: at least 0.4). The load average is printed beside every figure: the machine
may be shared. Needs the ``bench-rivals`` extra (fast-array-utils) and dask.
"""

from __future__ import annotations

import argparse
import os
import statistics
import time
from collections.abc import Callable
from typing import Any

import anndata
import dask
import h5py
import numpy as np
import scipy.sparse as sp

import corvane


def evict(path: str) -> None:
    """Drops the file's pages from the page cache, so the next read comes from the disk."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def load() -> str:
    return f"{os.getloadavg()[0]:.2f}"


def h5py_once(path: str) -> int:
    with h5py.File(path, "r") as f:
        g = f["X"]
        arrays = [g[k][...] for k in ("data", "indices", "indptr")]
    return sum(a.nbytes for a in arrays)


def lazy_gene_stats(path: str) -> Any:
    from fast_array_utils.stats import mean_var

    with h5py.File(path, "r") as f:
        X = anndata.experimental.read_elem_lazy(f["X"])
        mean, var = mean_var(X, axis=0, correction=1)
        return dask.compute(mean, var, scheduler="threads")


def lazy_group_stats(path: str, groups: str) -> Any:
    with h5py.File(path, "r") as f:
        codes = anndata.io.read_elem(f["obs"])[groups].cat.codes.to_numpy()
        X = anndata.experimental.read_elem_lazy(f["X"])
        k = int(codes.max()) + 1
        rows = np.cumsum((0, *X.chunks[0]))
        parts = []
        for i, block in enumerate(X.to_delayed().ravel()):
            c = codes[rows[i]:rows[i + 1]]
            onehot = sp.csr_array((np.ones(c.size), (c, np.arange(c.size))),
                                  shape=(k, c.size))
            parts.append(dask.delayed(_group_block)(onehot, block))
        while len(parts) > 1:  # a tree of sums: partial results freed as they are added
            parts = [dask.delayed(_add_up)(parts[i:i + 8]) for i in range(0, len(parts), 8)]
        return dask.compute(parts[0], scheduler="threads")[0]


def _group_block(onehot: Any, block: Any) -> tuple[Any, Any, Any]:
    b = sp.csr_array(block)
    return (onehot @ b, onehot @ b.multiply(b), onehot @ (b != 0).astype(np.float32))


def _add_up(parts: list[tuple[Any, Any, Any]]) -> tuple[Any, Any, Any]:
    return tuple(sum(p[i] for p in parts) for i in range(3))  # type: ignore[return-value]


def timed(fn: Callable[[], Any], path: str, repeats: int,
          cold: bool) -> tuple[float, float, str]:
    """Median wall and CPU seconds (CPU: all of the process's threads, steadier on a shared
    machine), and the load average before each run."""
    times, cpus, loads = [], [], []
    for _ in range(repeats):
        if cold:
            evict(path)
        loads.append(load())
        t0, c0 = time.perf_counter(), time.process_time()
        fn()
        times.append(time.perf_counter() - t0)
        cpus.append(time.process_time() - c0)
    return statistics.median(times), statistics.median(cpus), "/".join(loads)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("path")
    ap.add_argument("--groups", default="leiden")
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--cold", action="store_true")
    ap.add_argument("--skip-lazy", action="store_true", help="leave out the lazy route")
    a = ap.parse_args()
    path = a.path
    nbytes = h5py_once(path)  # warms the cache too
    when = "cold (evicted before each run)" if a.cold else "warm page cache"
    print(f"{path}: {nbytes / 1e9:.2f} GB of arrays; {when}; medians of {a.repeats}")
    rows: dict[str, tuple[float, float, str]] = {}
    rows["h5py single read"] = timed(lambda: h5py_once(path), path, a.repeats, a.cold)
    rows["corvane gene_stats"] = timed(lambda: corvane.gene_stats(path), path, a.repeats,
                                       a.cold)
    rows["corvane group_stats"] = timed(lambda: corvane.group_stats(path, a.groups), path,
                                        a.repeats, a.cold)
    if not a.skip_lazy:
        rows["lazy gene_stats"] = timed(lambda: lazy_gene_stats(path), path, a.repeats, a.cold)
        rows["lazy group_stats"] = timed(lambda: lazy_group_stats(path, a.groups), path,
                                         a.repeats, a.cold)
    for name, (t, cpu, loads) in rows.items():
        print(f"{name:22} {t:8.2f} s ({cpu:6.2f} s CPU)  {nbytes / t / 1e9:5.2f} GB/s of the "
              f"file  (load {loads})")
    h5 = rows["h5py single read"][0]
    for what in ("gene_stats", "group_stats"):
        ours = rows[f"corvane {what}"][0]
        line = f"{what}: corvane reads {2 * h5 / ours:.2f}x h5py's single-read rate (2 passes)"
        if f"lazy {what}" in rows:
            lazy = rows[f"lazy {what}"]
            line += (f"; the lazy route takes {lazy[0] / ours:.2f}x corvane's time "
                     f"({lazy[1] / rows[f'corvane {what}'][1]:.2f}x its CPU time)")
        print(line)


if __name__ == "__main__":
    main()
