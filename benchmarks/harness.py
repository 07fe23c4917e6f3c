"""Side-by-side benchmark harness: our kernels against rival libraries in the same process.

Each area module (bench_sparse.py, bench_stats_de.py, bench_stats_od.py, bench_viewer.py)
defines ``rows(m: Matrix, only) -> Iterator[Row]`` yielding one Row per (kernel, variant); `run.py`
collects them. Times are medians of several runs after one warm-up.
"""

from __future__ import annotations

import ctypes
import dataclasses
import functools
import os
import shutil
import statistics
import subprocess
import tempfile
import time
from collections.abc import Callable
from typing import Any

# Fresh arrays in ordinary pages on every side: NumPy's default advice to back large arrays
# with huge pages makes the first touch of fresh memory stall for seconds per GiB on some
# machines (memory compaction, virtual machines), which would time the system rather than the
# code.
os.environ.setdefault("NUMPY_MADVISE_HUGEPAGE", "0")

import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402


@dataclasses.dataclass
class Matrix:
    """A synthetic single-cell-like count matrix, cells x genes, as real files hold it."""

    name: str
    csc: sp.csc_matrix  # float32 data, int32 indices
    csr: sp.csr_matrix
    groups: np.ndarray  # int32 cluster code per cell
    ngroups: int
    emb: np.ndarray  # (ncells, 2) float64

    @property
    def shape(self) -> tuple[int, int]:
        return self.csc.shape

    @property
    def input_bytes(self) -> int:
        return self.csc.data.nbytes + self.csc.indices.nbytes + self.csc.indptr.nbytes


def make_matrix(name: str, ncells: int, ngenes: int, density: float = 0.07,
                ngroups: int = 30, seed: int = 0) -> Matrix:
    """Negative-binomial-like counts with per-gene rates and ~`density` stored entries."""
    rng = np.random.default_rng(seed)
    fraction = np.clip(rng.lognormal(np.log(density) - 0.5, 1.0, ngenes), 0, 1)
    nnz_per_gene = rng.binomial(ncells, fraction)
    indptr = np.zeros(ngenes + 1, dtype=np.int64)
    np.cumsum(nnz_per_gene, out=indptr[1:])
    nnz = int(indptr[-1])
    # Row indices: random distinct-ish rows per gene, sorted within the column as files hold them.
    indices = np.empty(nnz, dtype=np.int32)
    for j in range(ngenes):
        k = int(nnz_per_gene[j])
        if k:
            indices[indptr[j]:indptr[j + 1]] = np.sort(rng.choice(ncells, size=k, replace=False))
    data = (rng.geometric(0.35, size=nnz)).astype(np.float32)
    csc = sp.csc_matrix((data, indices, indptr.astype(np.int32 if nnz < 2**31 else np.int64)),
                        shape=(ncells, ngenes))
    csr = csc.tocsr()
    groups = rng.integers(0, ngroups, size=ncells).astype(np.int32)
    centers = rng.normal(0, 10, size=(ngroups, 2))
    emb = centers[groups] + rng.normal(0, 1, size=(ncells, 2))
    return Matrix(name, csc, csr, groups, ngroups, emb)


SIZES = {
    "small": dict(ncells=10_000, ngenes=5_000),
    "large": dict(ncells=100_000, ngenes=20_000),
}

# Matrices of about 1M, 10M and 100M stored values at the same density, for the growth table.
GROWTH = {
    "1M": dict(ncells=10_000, ngenes=1_440),
    "10M": dict(ncells=31_600, ngenes=4_550),
    "100M": dict(ncells=100_000, ngenes=14_400),
}


@functools.cache
def read_probe() -> Callable[[np.ndarray, int], Any] | None:
    """The streaming-read ceiling: a small C function (read_probe.c) built with the system C
    compiler and OpenMP, reading an array once on the given number of threads. None when no
    compiler is found."""
    cc = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        return None
    src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "read_probe.c")
    out = os.path.join(tempfile.mkdtemp(prefix="corvane-bench-"), "read_probe.so")
    subprocess.run([cc, "-O3", "-march=native", "-fopenmp", "-shared", "-fPIC", src, "-o", out],
                   check=True)
    fn = ctypes.CDLL(out).read_probe
    fn.restype = ctypes.c_uint64
    fn.argtypes = [ctypes.c_void_p, ctypes.c_int64, ctypes.c_int]

    def probe(words: np.ndarray, threads: int) -> int:
        assert words.dtype == np.uint64 and words.flags.c_contiguous
        return int(fn(words.ctypes.data, words.size, threads))

    return probe


def read_ceiling(nbytes: int, threads: tuple[int, ...] = (1, 2)) -> dict[str, float]:
    """Seconds the C probe takes to read `nbytes` once on each thread count, beside NumPy's sum
    of a float32 array of the same size (one thread)."""
    words = np.ones(max(nbytes // 8, 1), dtype=np.uint64)
    times = {}
    probe = read_probe()
    if probe is not None:
        for t in threads:
            times[f"C read {t}thr"] = median_time(lambda t=t: probe(words, t), 7)
    flat = words.view(np.float32)
    times["numpy sum"] = median_time(lambda: flat.sum(), 7)
    return times


def median_time(fn: Callable[[], Any], repeat: int = 5) -> float:
    fn()  # warm-up
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


@dataclasses.dataclass
class Row:
    kernel: str
    size: str
    ours: float  # seconds, default thread count
    rivals: dict[str, float]  # rival name -> seconds (missing rivals are left out)
    input_bytes: int = 0
    ours_1thread: float | None = None
    ours_2threads: float | None = None
    extra: dict[str, float] = dataclasses.field(default_factory=dict)
    nvalues: int = 0  # stored values the kernel reads (0: not a per-value kernel)

    @property
    def gbps(self) -> float:
        return self.input_bytes / self.ours / 1e9 if self.ours > 0 else float("nan")

    @property
    def ns_per_value(self) -> float:
        return self.ours / self.nvalues * 1e9 if self.nvalues else float("nan")
