"""Rows for the cell-major (CSR) path of the API: gene_stats and group_stats on the benchmark
matrix stored as CSR, against rivals that read CSR and against the transpose-then-CSC path."""

from __future__ import annotations

from collections.abc import Iterator

import numpy as np

import _accel
import corvane
from bench_sparse import interleaved_medians, peak_rss_growth, wanted
from corvane import _kernels
from harness import Matrix, Row, median_time, read_ceiling


def pass_times(X, lognorm: bool, n_threads: int = 0) -> dict[str, float]:
    """Milliseconds of each pass of the exact two-pass method alone (sums and counts, then
    squared deviations from the means), through the running-accumulator entry points."""
    ngenes = X.shape[1]
    sums, nnz, sq_dev = np.zeros(ngenes), np.zeros(ngenes, np.int64), np.zeros(ngenes)
    args = (X.data, X.indices, X.indptr, ngenes)
    pass1 = median_time(lambda: _kernels.csr_gene_sums(*args, sums, nnz, lognorm=lognorm,
                                                       n_threads=n_threads), 3)
    mean = np.zeros(ngenes)
    pass2 = median_time(lambda: _kernels.csr_gene_sq_dev(*args, mean, sq_dev, lognorm=lognorm,
                                                         n_threads=n_threads), 3)
    return {"pass1_ms": pass1 * 1e3, "pass2_ms": pass2 * 1e3}


def floor_extra(nbytes: int, ours: float) -> dict[str, float]:
    """The floor of two passes (reading data, indices and indptr twice at the two-thread read
    ceiling) and its ratio to our time (1.0: at the floor; the target is at least 0.6)."""
    read = read_ceiling(nbytes, threads=(2,)).get("C read 2thr")
    if read is None:
        return {}
    return {"floor_2x_read_ms": 2 * read * 1e3, "floor_over_ours": 2 * read / ours}


def thread_times(fn) -> tuple[float, float]:
    """Wall times of fn(1) and fn(2), medians of calls run in turns."""
    t = interleaved_medians({"1": lambda: fn(1), "2": lambda: fn(2)}, 5)
    return t["1"], t["2"]


def rows(m: Matrix, only: list[str] | None) -> Iterator[Row]:
    X = m.csr
    nrows, ngenes = X.shape
    nbytes = X.data.nbytes + X.indices.nbytes + X.indptr.nbytes
    for lognorm in (False, True):
        name = f"gene_stats(CSR){' lognorm' if lognorm else ''}"
        if not wanted(name, only):
            continue

        def ours(n_threads: int | None = None) -> object:
            return corvane.gene_stats(X, lognorm=lognorm, n_threads=n_threads)

        def transpose_then_csc() -> object:
            # The path CSR input took before: one transposing copy, then the column kernel.
            d, _, p = _accel.csc_to_csr(X.data, X.indices, X.indptr, ngenes, nrows)
            return _accel.col_mean_var(d, p, nrows, lognorm=lognorm)

        fns = {"ours": ours, "transpose+col_mean_var": transpose_then_csc}
        try:
            from fast_array_utils import stats as fau_stats

            fns["fast-array-utils"] = lambda: fau_stats.mean_var(
                X.log1p() if lognorm else X, axis=0, correction=1)
        except ImportError:
            pass
        times = interleaved_medians(fns, 3)
        growth = peak_rss_growth(ours)
        extra = pass_times(X, lognorm)
        mine = times.pop("ours")
        if not lognorm:
            extra.update(floor_extra(nbytes, mine))
        if growth is not None:
            # Beyond the input: the three outputs and per-thread scratch of O(ngenes).
            extra["peak_MB"] = growth / 1e6
            extra["outputs_MB"] = 3 * ngenes * 8 / 1e6
        one, two = thread_times(ours)
        yield Row(name, m.name, mine, times, input_bytes=nbytes, ours_1thread=one,
                  ours_2threads=two, extra={**extra, "2thr_over_1thr": two / one})

    name = "group_stats(CSR)"
    if not wanted(name, only):
        return
    groups = m.groups

    def ours_groups(n_threads: int | None = None) -> object:
        return corvane.group_stats(X, groups, n_threads=n_threads)

    fns = {"ours": ours_groups}
    try:
        import anndata
        import pandas as pd
        import scanpy as sc

        obs = pd.DataFrame({"g": pd.Categorical(groups)}, index=[str(i) for i in range(nrows)])

        def scanpy_aggregate() -> object:
            adata = anndata.AnnData(X=X, obs=obs)
            return sc.get.aggregate(adata, by="g", func=["sum", "count_nonzero", "var"])

        fns["scanpy aggregate"] = scanpy_aggregate
    except ImportError:
        pass
    times = interleaved_medians(fns, 3)
    growth = peak_rss_growth(ours_groups)
    extra = {} if growth is None else {"peak_MB": growth / 1e6,
                                       "outputs_MB": 3 * m.ngroups * ngenes * 8 / 1e6}
    mine = times.pop("ours")
    extra.update(floor_extra(nbytes, mine))
    one, two = thread_times(ours_groups)
    yield Row(name, m.name, mine, times, input_bytes=nbytes, ours_1thread=one,
              ours_2threads=two, extra={**extra, "2thr_over_1thr": two / one})


def growth_rows(m: Matrix) -> Iterator[Row]:
    """The cell-major kernels (two threads) on one matrix of the growth table, beside two reads
    of their bytes at the two-thread ceiling (the floor of the exact two-pass method)."""
    X = m.csr
    nrows, ngenes = X.shape
    nbytes = X.data.nbytes + X.indices.nbytes + X.indptr.nbytes
    read = read_ceiling(nbytes, threads=(2,)).get("C read 2thr")
    floor = {} if read is None else {"2 x C read 2thr": 2 * read}
    yield Row("csr_mean_var 2thr", m.name,
              median_time(lambda: _kernels.csr_mean_var(X.data, X.indices, X.indptr, ngenes,
                                                        n_threads=2)),
              floor, input_bytes=nbytes, nvalues=X.nnz, extra=pass_times(X, False, 2))
    yield Row("csr_sum_by_group 2thr", m.name,
              median_time(lambda: _kernels.csr_sum_by_group(X.data, X.indices, X.indptr, ngenes,
                                                            m.groups, m.ngroups, n_threads=2)),
              {}, input_bytes=nbytes, nvalues=X.nnz)
