"""corvane.dask against the in-memory functions, on dask's local schedulers."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

import _accel
import corvane
from reference import clib_log1p

da = pytest.importorskip("dask.array")
cdask = pytest.importorskip("corvane.dask")


NROWS, NCOLS = 90, 23
ROW_RTOL = 1e-12  # the documented tolerance of row-chunked results


@pytest.fixture(scope="module")
def X():
    """float32 values over a wide range, so that chunked sums really round differently."""
    rng = np.random.default_rng(3)
    M = sp.random(NROWS, NCOLS, density=0.4, format="csc", dtype=np.float32, random_state=rng)
    M.data = (M.data * 1000 + 0.1).astype(np.float32)
    M.data[M.indptr[5]:M.indptr[6]] = 0  # an empty gene
    M.eliminate_zeros()
    return sp.csc_matrix(M)


def _chunked(X, fmt, chunks):
    return da.from_array(X.asformat(fmt), chunks=chunks, asarray=False)


# (chunks, exact): one chunk along cells is exact; several go through the reduction
LAYOUTS = [
    pytest.param((NROWS, 7), True, id="columns"),
    pytest.param((NROWS, NCOLS), True, id="single"),
    pytest.param((20, NCOLS), False, id="rows"),
    pytest.param((33, 10), False, id="rows-and-columns"),
    pytest.param((1, NCOLS), False, id="one-cell-rows"),
]


def _agree(got, want, exact, *fields):
    """Column chunks give the in-memory bits; row chunks agree to the documented tolerance."""
    for field in fields:
        if exact:
            np.testing.assert_array_equal(getattr(got, field), getattr(want, field))
        else:
            np.testing.assert_allclose(getattr(got, field), getattr(want, field), rtol=ROW_RTOL)


@pytest.mark.parametrize("scheduler", ["synchronous", "threads"])
@pytest.mark.parametrize("fmt", ["csc", "csr"])
@pytest.mark.parametrize("lognorm", [False, True])
@pytest.mark.parametrize("chunks, exact", LAYOUTS)
def test_gene_stats(X, chunks, exact, lognorm, fmt, scheduler):
    lazy = cdask.gene_stats(_chunked(X, fmt, chunks), lognorm=lognorm)
    assert isinstance(lazy.mean, da.Array)
    got = lazy.compute(scheduler=scheduler)
    want = corvane.gene_stats(X, lognorm=lognorm)
    assert got.nnz.dtype == np.int64
    np.testing.assert_array_equal(got.nnz, want.nnz)
    _agree(got, want, exact, "mean", "var")
    D = X.toarray().astype(np.float64)
    D = clib_log1p(D) if lognorm else D
    np.testing.assert_allclose(got.var, D.var(axis=0, ddof=1), rtol=1e-11)


def test_gene_stats_row_chunks_keep_precision_on_a_large_mean():
    # Variance 1/12-ish around a mean of 1e6: a sum-of-squares combination would lose every
    # digit here; the per-chunk squared deviations keep them.
    rng = np.random.default_rng(0)
    D = 1e6 + rng.random((400, 3))
    want = corvane.gene_stats(sp.csc_matrix(D))
    got = cdask.gene_stats(da.from_array(sp.csc_matrix(D), chunks=(37, 3), asarray=False))
    np.testing.assert_allclose(got.compute(scheduler="synchronous").var, want.var, rtol=1e-9)


@pytest.mark.parametrize("scheduler", ["synchronous", "threads"])
@pytest.mark.parametrize("lognorm", [False, True])
@pytest.mark.parametrize("chunks, exact", LAYOUTS)
def test_group_stats(X, chunks, exact, lognorm, scheduler):
    labels = pd.Categorical(np.array(["a", "b", "c", None], dtype=object)[np.arange(NROWS) % 4],
                            categories=["c", "b", "a", "unused"])
    lazy = cdask.group_stats(_chunked(X, "csr", chunks), labels, lognorm=lognorm)
    got = lazy.compute(scheduler=scheduler)
    want = corvane.group_stats(X, labels, lognorm=lognorm)
    assert list(got.labels) == ["c", "b", "a", "unused"]
    np.testing.assert_array_equal(got.n_cells, want.n_cells)
    np.testing.assert_array_equal(got.count, want.count)
    _agree(got, want, exact, "sum", "sumsq")


def test_group_stats_integer_codes_with_late_groups(X):
    # the first row chunk holds no cell of group 4
    codes = np.where(np.arange(NROWS) < 30, np.arange(NROWS) % 2, np.arange(NROWS) % 5)
    got = cdask.group_stats(_chunked(X, "csc", (30, NCOLS)), codes).compute(
        scheduler="synchronous")
    want = corvane.group_stats(X, codes)
    np.testing.assert_allclose(got.sum, want.sum, rtol=ROW_RTOL)
    np.testing.assert_array_equal(got.count, want.count)


@pytest.mark.parametrize("call, exc, pattern", [
    (lambda x: cdask.gene_stats(np.ones((2, 2))), TypeError, "x must be a dask.array.Array"),
    (lambda x: cdask.gene_stats(x[0]), ValueError, "x must be two-dimensional"),
    (lambda x: cdask.gene_stats(x[x[:, 0] > 0]), ValueError, "unknown chunk sizes"),
    (lambda x: cdask.gene_stats(x, n_threads=-1), ValueError, "n_threads"),
    (lambda x: cdask.group_stats(x, np.zeros(3, int)), ValueError, "groups has 3 entries"),
])
def test_bad_input(call, exc, pattern):
    x = da.from_array(np.ones((4, 3)), chunks=(2, 3))
    with pytest.raises(exc, match=pattern):
        call(x)


def test_csr_chunks_are_not_transposed(X, monkeypatch):
    def refuse(*args, **kwargs):
        raise AssertionError("a chunk was transposed")

    monkeypatch.setattr(_accel, "csc_to_csr", refuse)
    x = _chunked(X, "csr", (20, NCOLS))
    got = cdask.gene_stats(x).compute(scheduler="threads")
    np.testing.assert_allclose(got.var, corvane.gene_stats(X).var, rtol=ROW_RTOL)
    g = cdask.group_stats(x, np.arange(NROWS) % 3).compute(scheduler="threads")
    np.testing.assert_array_equal(g.count, corvane.group_stats(X, np.arange(NROWS) % 3).count)


def test_distributed_local_cluster(X):
    distributed = pytest.importorskip("distributed")
    labels = np.arange(NROWS) % 3
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        for fmt, chunks in (("csr", (20, NCOLS)), ("csc", (NROWS, 7))):
            x = _chunked(X, fmt, chunks)
            got = cdask.gene_stats(x, lognorm=True, n_threads=1).compute()
            want = corvane.gene_stats(X, lognorm=True)
            np.testing.assert_array_equal(got.nnz, want.nnz)
            np.testing.assert_allclose(got.var, want.var, rtol=ROW_RTOL)
            g = cdask.group_stats(x, labels, n_threads=1).compute()
            np.testing.assert_allclose(g.sum, corvane.group_stats(X, labels).sum, rtol=ROW_RTOL)
        assert client.status == "running"


@pytest.mark.parametrize("chunks", [(NROWS, 7), (20, NCOLS)], ids=["columns", "rows"])
def test_n_threads_holds_for_each_chunk_only(X, chunks):
    # the synchronous scheduler runs the chunks on the calling thread, whose setting stays
    empty = (np.zeros(0), np.zeros(1, np.int64), 0)
    before = _accel.max_threads()
    _accel.col_mean_var(*empty, n_threads=3)
    try:
        x = _chunked(X, "csr", chunks)
        cdask.gene_stats(x, n_threads=1).compute(scheduler="synchronous")
        cdask.group_stats(x, np.arange(NROWS) % 4, n_threads=1).compute(scheduler="synchronous")
        assert _accel.max_threads() == 3
    finally:
        _accel.col_mean_var(*empty, n_threads=before)
