"""Benchmark rows for the lognorm transform: cost per stored value with and without it.

For each kernel taking `lognorm`, on the matrix's counts ("int") and on the counts scaled by a
non-integer factor as size-factor normalisation leaves them ("scaled"): our time with lognorm,
the same call without it ("plain"), both on one thread and run in turns, and their ratio
(`lognorm_over_plain`); `ns_per_value` is the lognorm time per stored value on one thread.
col_mean_var is also compared with fast-array-utils' mean_var(X.log1p()) (default threads on
both sides) and with NumPy's float64 log1p of the same values alone.

The `col_mean_var lognorm counts` rows time the same ratio on raw counts of every shape the
transform must hold its cost on: columns of 2,500, 7,000 and 20,000 stored values, counts
uniform in 1-3, 1-20 and 1-300, and counts shaped like real ones ("geometric+tail": geometric
with p = 0.5, mostly 1-3, and one value in 200 uniform in 1-300) (float32, CSC, one thread,
about 4M values each); they do not depend on the benchmark matrix and are printed once per run.

Times are the process's CPU time (all its threads), medians of calls run in turns: on a shared
machine another process's load then costs wall time but not the figures.
"""

from __future__ import annotations

import time
from collections.abc import Callable, Iterator

import numpy as np
import scipy.sparse as sp

import _accel
from bench_sparse import interleaved_medians, wanted
from harness import Matrix, Row

SCALE = 0.7316  # a typical size factor: no stored value stays an integer


def cpu_medians(fns: dict[str, Callable[[], object]], repeat: int = 5) -> dict[str, float]:
    return interleaved_medians(fns, repeat, clock=time.process_time)


def variants(m: Matrix) -> Iterator[tuple[str, sp.csc_matrix]]:
    yield "int", m.csc
    X = m.csc.copy()
    X.data = (X.data * np.float32(SCALE)).astype(np.float32)
    yield "scaled", X


COLUMN_LENGTHS = (2_500, 7_000, 20_000)
COUNT_RANGES: tuple[int | str, ...] = (3, 20, 300, "geometric+tail")
_counts_done = False


def count_shape_rows(only: list[str] | None, total: int = 4_000_000) -> Iterator[Row]:
    """lognorm over plain for col_mean_var on counts 1..top in columns of one length."""
    global _counts_done
    if _counts_done:
        return
    _counts_done = True
    rng = np.random.default_rng(0)
    for length in COLUMN_LENGTHS:
        for top in COUNT_RANGES:
            shape = f"1-{top}" if isinstance(top, int) else top
            name = f"col_mean_var lognorm counts {shape} col={length}"
            if not wanted(name, only):
                continue
            ncols = total // length
            size = ncols * length
            if isinstance(top, int):
                data = np.ceil(rng.uniform(size=size) * top).astype(np.float32)
                data[data == 0] = 1  # uniform() may return exactly 0
            else:
                data = rng.geometric(0.5, size=size).astype(np.float32)
                tail = rng.random(size) < 0.005
                data[tail] = rng.integers(1, 301, int(tail.sum()))
            indptr = np.arange(ncols + 1, dtype=np.int64) * length

            def call(log: bool, data=data, indptr=indptr, nrows=length) -> object:
                return _accel.col_mean_var(data, indptr, nrows, lognorm=log, n_threads=1)

            t = cpu_medians({"ours": lambda call=call: call(True),
                             "plain": lambda call=call: call(False)})
            ours = t.pop("ours")
            yield Row(name, "counts", ours, t,
                      extra={"ns_per_value": ours / data.size * 1e9,
                             "lognorm_over_plain": ours / t["plain"]})


def rows(m: Matrix, only: list[str] | None) -> Iterator[Row]:
    yield from count_shape_rows(only)
    for label, X in variants(m):
        nrows, ncols = X.shape
        nnz = X.nnz
        calls: dict[str, Callable[[bool, int], object]] = {
            "col_mean_var": lambda log, t: _accel.col_mean_var(
                X.data, X.indptr, nrows, lognorm=log, n_threads=t),
            "col_sum_by_group": lambda log, t: _accel.col_sum_by_group(
                X.data, X.indptr, X.indices, nrows, ncols, m.groups, m.ngroups, lognorm=log,
                n_threads=t),
        }
        if wanted(f"subsample_de_rank lognorm {label}", only):
            R = m.csr if label == "int" else X.tocsr()
            membership = (m.groups % 3 - 1).astype(np.int32)  # a third left out
            calls["subsample_de_rank"] = lambda log, t: _accel.subsample_de_rank(
                R.data, R.indptr, R.indices, nrows, ncols, membership, lognorm=log)
        for kernel, call in calls.items():
            name = f"{kernel} lognorm {label}"
            if not wanted(name, only):
                continue
            fns: dict[str, Callable[[], object]] = {
                "ours": lambda: call(True, 1),
                "plain": lambda: call(False, 1),
            }
            if kernel == "col_mean_var":
                fns["ours-all-threads"] = lambda: call(True, 0)
                fns["numpy log1p only"] = lambda: np.log1p(X.data.astype(np.float64))
                try:
                    from fast_array_utils import stats as fau_stats

                    fns["fast-array-utils"] = lambda: fau_stats.mean_var(X.log1p(), axis=0,
                                                                         correction=1)
                except ImportError:
                    pass
            t = cpu_medians(fns)
            ours = t.pop("ours")
            extra = {"ns_per_value": ours / nnz * 1e9,
                     "lognorm_over_plain": ours / t["plain"]}
            if "fast-array-utils" in t:
                extra["fau_over_ours_all_threads"] = t["fast-array-utils"] / t["ours-all-threads"]
            yield Row(name, m.name, ours, t, extra=extra)
