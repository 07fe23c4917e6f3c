"""Print a SHA-256 of every kernel's outputs on the benchmark matrices, one line per output.

    python benchmarks/output_hashes.py [--size small|large|all] > hashes.txt

Run it on two builds and `diff` the files: a change that keeps every result bit for bit prints
the same lines. Each kernel runs with one and with two threads; both must agree.
"""

from __future__ import annotations

import argparse
import hashlib
import os
import sys
from collections.abc import Iterator

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# The benchmark modules check their results against the tests' references.
sys.path.insert(1, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "tests"))

import _accel  # noqa: E402
from bench_stats_de import group_summaries, subsample_membership  # noqa: E402
from bench_stats_od import gene_stats  # noqa: E402
from corvane import _kernels  # noqa: E402
from harness import SIZES, Matrix, make_matrix  # noqa: E402


def digest(value: object) -> str:
    h = hashlib.sha256()
    if isinstance(value, np.ndarray):
        h.update(f"{value.dtype.str}{value.shape}".encode())
        h.update(np.ascontiguousarray(value).tobytes())
    else:
        h.update(repr(value).encode())
    return h.hexdigest()[:16]


def outputs(m: Matrix) -> Iterator[tuple[str, object]]:
    X, R = m.csc, m.csr
    nrows, ncols = X.shape
    for dtype in (np.float32, np.float64):
        data = X.data.astype(dtype, copy=False)
        for lognorm in (False, True):
            for threads in (1, 2):
                name = f"col_mean_var {np.dtype(dtype).name} lognorm={lognorm} threads={threads}"
                yield name, _accel.col_mean_var(data, X.indptr, nrows, n_threads=threads,
                                                lognorm=lognorm)
                name = (f"col_sum_by_group {np.dtype(dtype).name} lognorm={lognorm} "
                        f"threads={threads}")
                yield name, _accel.col_sum_by_group(data, X.indptr, X.indices, nrows, ncols,
                                                    m.groups, m.ngroups, lognorm=lognorm,
                                                    n_threads=threads)
        yield f"csc_to_csr {np.dtype(dtype).name} int32", _accel.csc_to_csr(
            data, X.indices, X.indptr, nrows, ncols)
    yield "csc_to_csr float32 int64", _accel.csc_to_csr(
        X.data, X.indices.astype(np.int64), X.indptr, nrows, ncols)
    # Columns unsorted within: reversed row order in every column.
    rev = np.concatenate([X.indices[X.indptr[j]:X.indptr[j + 1]][::-1] for j in range(ncols)])
    revdata = np.concatenate([X.data[X.indptr[j]:X.indptr[j + 1]][::-1] for j in range(ncols)])
    yield "csc_to_csr float32 int32 unsorted", _accel.csc_to_csr(revdata, rev, X.indptr, nrows,
                                                                  ncols)
    yield from csr_outputs(m)
    membership = subsample_membership(nrows)
    for lognorm in (False, True):
        yield f"subsample_de_rank lognorm={lognorm}", _accel.subsample_de_rank(
            R.data, R.indptr, R.indices, nrows, ncols, membership, lognorm=lognorm)
    S, NE, nper, ncells = group_summaries(m)
    yield "markers_one_vs_rest", _accel.markers_one_vs_rest(S, NE, nper, ncells)
    mean, var, nobs = gene_stats(30_000, nrows)
    yield "overdispersion", _accel.overdispersion(mean, var, nobs)
    yield "viewer_cell_order emb", _accel.viewer_cell_order(m.groups, m.emb, 1024)
    yield "viewer_cell_order", _accel.viewer_cell_order(m.groups)


def csr_outputs(m: Matrix) -> Iterator[tuple[str, object]]:
    """The cell-major kernels: whole matrix and fed in uneven row chunks, every value and index
    type, with and without lognorm, on one and two threads."""
    R = m.csr
    nrows, ngenes = R.shape
    cuts = [0, 1, 8, nrows // 3, nrows // 3 + 5, nrows]
    for dtype in (np.float32, np.float64):
        data = R.data.astype(dtype, copy=False)
        for itype in (np.int32, np.int64):
            indices = R.indices.astype(itype, copy=False)
            for lognorm in (False, True):
                for threads in (1, 2):
                    name = (f"{np.dtype(dtype).name} {np.dtype(itype).name} lognorm={lognorm} "
                            f"threads={threads}")
                    yield f"csr_mean_var {name}", _kernels.csr_mean_var(
                        data, indices, R.indptr, ngenes, lognorm=lognorm, n_threads=threads)
                    yield f"csr_sum_by_group {name}", _kernels.csr_sum_by_group(
                        data, indices, R.indptr, ngenes, m.groups, m.ngroups, lognorm=lognorm,
                        n_threads=threads)
                    sums, nnz = np.zeros(ngenes), np.zeros(ngenes, np.int64)
                    sq_dev = np.zeros(ngenes)
                    mean = np.linspace(0.0, 3.0, ngenes)
                    for a, b in zip(cuts[:-1], cuts[1:], strict=True):
                        p = R.indptr[a:b + 1]
                        chunk = (data[p[0]:p[-1]], indices[p[0]:p[-1]], p - p[0], ngenes)
                        _kernels.csr_gene_sums(*chunk, sums, nnz, lognorm=lognorm,
                                               n_threads=threads)
                        _kernels.csr_gene_sq_dev(*chunk, mean, sq_dev, lognorm=lognorm,
                                                 n_threads=threads)
                    yield f"csr chunked passes {name}", (sums, nnz, sq_dev)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--size", choices=[*SIZES, "all"], default="small")
    args = ap.parse_args()
    for size in SIZES if args.size == "all" else [args.size]:
        m = make_matrix(size, **SIZES[size])
        for name, result in outputs(m):
            parts = result if isinstance(result, tuple) else (result,)
            print(f"{size:<6} {name:<58} " + " ".join(digest(p) for p in parts), flush=True)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
