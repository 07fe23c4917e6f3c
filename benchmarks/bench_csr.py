"""Rows for the cell-major (CSR) path of the API: gene_stats and group_stats on the benchmark
matrix stored as CSR, against rivals that read CSR and against the transpose-then-CSC path."""

from __future__ import annotations

from collections.abc import Iterator

import _accel
import corvane
from bench_sparse import interleaved_medians, peak_rss_growth, wanted
from harness import Matrix, Row, median_time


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
        extra = {}
        if growth is not None:
            # Beyond the input: the three outputs and per-thread scratch of O(ngenes).
            extra["peak_MB"] = growth / 1e6
            extra["outputs_MB"] = 3 * ngenes * 8 / 1e6
        yield Row(name, m.name, times.pop("ours"), times, input_bytes=nbytes,
                  ours_1thread=median_time(lambda: ours(1), 3),
                  ours_2threads=median_time(lambda: ours(2), 3), extra=extra)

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
    yield Row(name, m.name, times.pop("ours"), times, input_bytes=nbytes,
              ours_1thread=median_time(lambda: ours_groups(1), 3),
              ours_2threads=median_time(lambda: ours_groups(2), 3), extra=extra)
