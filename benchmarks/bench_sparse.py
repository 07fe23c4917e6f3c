"""Benchmark rows for the sparse column kernels."""

from __future__ import annotations

from collections.abc import Iterator

import numpy as np

import _accel
from harness import Matrix, Row, median_time


def wanted(name: str, only: list[str] | None) -> bool:
    return only is None or any(o in name for o in only)


def rows(m: Matrix, only: list[str] | None) -> Iterator[Row]:
    X = m.csc
    nrows = X.shape[0]
    for lognorm in (False, True):
        name = f"col_mean_var{' lognorm' if lognorm else ''}"
        if not wanted(name, only):
            continue

        def ours(n_threads: int = 0) -> object:
            return _accel.col_mean_var(X.data, X.indptr, nrows, n_threads=n_threads, lognorm=lognorm)

        rivals = {}
        from sklearn.utils.sparsefuncs import mean_variance_axis

        def sklearn() -> object:
            Y = X.log1p() if lognorm else X
            return mean_variance_axis(Y, axis=0)

        rivals["sklearn"] = median_time(sklearn, 3)

        def scipy_expr() -> object:
            Y = X.log1p() if lognorm else X
            mean = np.asarray(Y.mean(axis=0)).ravel()
            sq = np.asarray(Y.multiply(Y).mean(axis=0)).ravel()
            return mean, (sq - mean**2) * nrows / (nrows - 1)

        rivals["scipy"] = median_time(scipy_expr, 3)
        try:
            from fast_array_utils import stats as fau_stats

            def fau() -> object:
                Y = X.log1p() if lognorm else X
                return fau_stats.mean_var(Y, axis=0, correction=1)

            rivals["fast-array-utils"] = median_time(fau, 3)
        except ImportError:
            pass
        if not lognorm:
            # Streaming-read ceiling: NumPy summing a float32 array of the same byte size.
            flat = np.ones(X.data.nbytes // 4 + X.indptr.nbytes // 4, dtype=np.float32)
            rivals["numpy-sum-ceiling"] = median_time(lambda: flat.sum(), 5)
        yield Row(name, m.name, median_time(ours), rivals,
                  input_bytes=X.data.nbytes + X.indptr.nbytes,
                  ours_1thread=median_time(lambda: ours(1)),
                  ours_2threads=median_time(lambda: ours(2)))
