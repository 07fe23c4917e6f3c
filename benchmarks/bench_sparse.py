"""Benchmark rows for the sparse column kernels."""

from __future__ import annotations

from collections.abc import Callable, Iterator

import numpy as np

import _accel
from harness import Matrix, Row, median_time, read_ceiling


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
            return _accel.col_mean_var(X.data, X.indptr, nrows, n_threads=n_threads,
                                       lognorm=lognorm)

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
            # Streaming-read ceiling of the same bytes: the C probe on one and two threads, and
            # NumPy's sum.
            rivals.update(read_ceiling(X.data.nbytes + X.indptr.nbytes))
        yield Row(name, m.name, median_time(ours), rivals,
                  input_bytes=X.data.nbytes + X.indptr.nbytes,
                  ours_1thread=median_time(lambda: ours(1)),
                  ours_2threads=median_time(lambda: ours(2)), nvalues=X.nnz)
    yield from conversion_and_group_rows(m, only)


def peak_rss_growth(fn) -> float | None:
    """Bytes by which the process's peak resident set grows during fn() (Linux only), with the
    peak reset first so that earlier work does not mask it."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")

        def status(key: str) -> int:
            with open("/proc/self/status") as f:
                for line in f:
                    if line.startswith(key):
                        return int(line.split()[1]) * 1024
            raise OSError(key)

        before = status("VmRSS:")
        result = fn()
        growth = status("VmHWM:") - before
        del result
        return float(growth)
    except OSError:
        return None


def interleaved_medians(fns: dict[str, Callable[[], object]], repeat: int = 5,
                        clock: Callable[[], float] | None = None) -> dict[str, float]:
    """Median times of several functions run in turns (one warm-up each), so that a change in
    the machine's load during the measurement touches all of them alike. ``clock`` defaults
    to wall time; ``time.process_time`` measures CPU time, which other load touches less."""
    import statistics
    import time

    now = clock or time.perf_counter
    for fn in fns.values():
        fn()
    times: dict[str, list[float]] = {name: [] for name in fns}
    for _ in range(repeat):
        for name, fn in fns.items():
            t0 = now()
            fn()
            times[name].append(now() - t0)
    return {name: statistics.median(t) for name, t in times.items()}


def conversion_and_group_rows(m: Matrix, only: list[str] | None) -> Iterator[Row]:
    import scipy.sparse as sp

    X = m.csc
    nrows, ncols = X.shape
    if wanted("csc_to_csr", only):
        def convert() -> object:
            return _accel.csc_to_csr(X.data, X.indices, X.indptr, nrows, ncols)

        def scipy_int64() -> object:
            # The same output: SciPy's conversion, then its index arrays cast to int64.
            Y = X.tocsr()
            return Y.data, Y.indices.astype(np.int64), Y.indptr.astype(np.int64)

        extra = {}
        growth = peak_rss_growth(convert)
        if growth is not None:
            out_bytes = X.nnz * (X.data.itemsize + 8) + (nrows + 1) * 8
            extra = {"outputs_MB": out_bytes / 1e6,
                     "peak_MB_beyond_inputs_minus_outputs": (growth - out_bytes) / 1e6}
        t = interleaved_medians({"ours": convert, "scipy tocsr+int64": scipy_int64,
                                 "scipy tocsr": X.tocsr})
        ours_time = t.pop("ours")
        yield Row("csc_to_csr", m.name, ours_time, t, input_bytes=m.input_bytes, extra=extra,
                  nvalues=X.nnz)

    groups, ngroups = m.groups, m.ngroups
    indicator = sp.csr_matrix((np.ones(nrows), (groups, np.arange(nrows))), shape=(ngroups, nrows))
    for lognorm in (False, True):
        name = f"col_sum_by_group{' lognorm' if lognorm else ''}"
        if not wanted(name, only):
            continue

        def ours(n_threads: int = 0) -> object:
            return _accel.col_sum_by_group(X.data, X.indptr, X.indices, nrows, ncols, groups,
                                           ngroups, lognorm=lognorm, n_threads=n_threads)

        def scipy_products() -> object:
            # Sums, sums of squares and stored-entry counts as indicator-matrix products.
            Y = X.log1p() if lognorm else X
            ones = sp.csc_matrix((np.ones_like(Y.data), Y.indices, Y.indptr), shape=Y.shape)
            return ((indicator @ Y).toarray(), (indicator @ Y.multiply(Y)).toarray(),
                    (indicator @ ones).toarray())

        fns = {"ours": ours, "scipy indicator": scipy_products}
        try:
            import anndata
            import pandas as pd
            import scanpy as sc

            obs = pd.DataFrame({"g": pd.Categorical(groups)}, index=[str(i) for i in range(nrows)])

            def scanpy_aggregate() -> object:
                # Sums and nonzero counts (two of our three outputs), log1p included.
                adata = anndata.AnnData(X=X.log1p() if lognorm else X, obs=obs)
                return sc.get.aggregate(adata, by="g", func=["sum", "count_nonzero"])

            fns["scanpy aggregate"] = scanpy_aggregate
        except ImportError:
            pass
        rivals = interleaved_medians(fns, 3)
        # One and two threads in turns, so that a change in the machine's load touches both.
        threads = interleaved_medians({"1": lambda: ours(1), "2": lambda: ours(2)}, 5)
        yield Row(name, m.name, rivals.pop("ours"), rivals,
                  input_bytes=X.data.nbytes + X.indices.nbytes + X.indptr.nbytes,
                  ours_1thread=threads["1"], ours_2threads=threads["2"], nvalues=X.nnz,
                  extra={"2thr_over_1thr": threads["2"] / threads["1"]})


def growth_rows(m: Matrix) -> Iterator[Row]:
    """col_mean_var (two threads) and csc_to_csr (one thread) on one matrix of the growth table,
    beside the two-thread read ceiling of col_mean_var's bytes and SciPy's conversion."""
    X = m.csc
    nrows, ncols = X.shape
    nbytes = X.data.nbytes + X.indptr.nbytes
    ceiling = read_ceiling(nbytes, threads=(2,))
    yield Row("col_mean_var 2thr", m.name,
              median_time(lambda: _accel.col_mean_var(X.data, X.indptr, nrows, n_threads=2)),
              {"C read 2thr": ceiling["C read 2thr"]}, input_bytes=nbytes, nvalues=X.nnz)

    def scipy_int64() -> object:
        Y = X.tocsr()
        return Y.data, Y.indices.astype(np.int64), Y.indptr.astype(np.int64)

    t = interleaved_medians({
        "ours": lambda: _accel.csc_to_csr(X.data, X.indices, X.indptr, nrows, ncols),
        "scipy tocsr+int64": scipy_int64}, 3)
    yield Row("csc_to_csr", m.name, t.pop("ours"), t, input_bytes=m.input_bytes, nvalues=X.nnz)
