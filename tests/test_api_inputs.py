"""What the corvane functions refuse (before any kernel runs) and what they never copy."""

from __future__ import annotations

import tracemalloc

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

import _accel
import corvane

anndata = pytest.importorskip("anndata")

KERNELS = ["col_mean_var", "csc_to_csr", "col_sum_by_group", "subsample_de_rank",
           "markers_one_vs_rest", "overdispersion", "viewer_cell_order"]


class Spy:
    """Stands in for the kernels: records every call with its arguments."""

    def __init__(self, monkeypatch, passthrough=True):
        self.calls = []
        for name in KERNELS:
            real = getattr(_accel, name)

            def record(*args, _name=name, _real=real, **kwargs):
                self.calls.append((_name, args, kwargs))
                return _real(*args, **kwargs) if passthrough else None

            monkeypatch.setattr(_accel, name, record)


@pytest.fixture
def X():
    return sp.csc_matrix(np.arange(24, dtype=np.float32).reshape(6, 4))


@pytest.fixture
def adata(X):
    a = anndata.AnnData(X, obs=pd.DataFrame({"cluster": list("aabbcc")},
                                            index=[f"c{i}" for i in range(6)]))
    a.obsm["X_umap"] = np.zeros((6, 2))
    return a


def _bad_indptr():
    Y = sp.csc_matrix(np.eye(3))
    Y.indptr = np.array([0, 2, 1, 3], dtype=np.int32)
    return Y


# (call, exception, message pattern). Every case is refused before any kernel is entered.
CASES = [
    (lambda X, a: corvane.gene_stats([[1, 2]]), TypeError, "X must be a scipy.sparse CSC/CSR"),
    (lambda X, a: corvane.gene_stats(X.tocoo()), TypeError, "CSC or CSR sparse matrix, got coo_matrix"),
    (lambda X, a: corvane.gene_stats(np.ones(3)), ValueError, r"X must be two-dimensional .*\(3,\)"),
    (lambda X, a: corvane.gene_stats(X.astype(np.complex64)), TypeError, "dtype complex64"),
    (lambda X, a: corvane.gene_stats(np.array([["a"]])), TypeError, "real numbers"),
    (lambda X, a: corvane.gene_stats(_bad_indptr()), ValueError, "X.indptr must start at 0, never decrease"),
    (lambda X, a: corvane.gene_stats(X, n_threads=0), ValueError, "n_threads must be None or a positive int"),
    (lambda X, a: corvane.gene_stats(X, n_threads=2.0), TypeError, "n_threads"),
    (lambda X, a: corvane.gene_stats(X, lognorm="yes"), TypeError, "lognorm must be True or False"),
    (lambda X, a: corvane.gene_stats(X, layer="counts"), TypeError, "layer= and use_raw= need an AnnData"),
    (lambda X, a: corvane.gene_stats(a, layer="counts"), ValueError, "layer 'counts' is not in X.layers"),
    (lambda X, a: corvane.gene_stats(a, use_raw=True), ValueError, "has no .raw"),
    (lambda X, a: corvane.gene_stats(a, layer="x", use_raw=True), ValueError, "not both"),
    (lambda X, a: corvane.group_stats(X, np.zeros(5, int)), ValueError, "groups has 5 entries, but X has 6 cells"),
    (lambda X, a: corvane.group_stats(X, np.zeros((6, 1), int)), ValueError, "groups must be one-dimensional"),
    (lambda X, a: corvane.group_stats(X, np.array([0, 1, 2, 3, 4, 2**40])), ValueError, "within int32"),
    (lambda X, a: corvane.group_stats(X, "cluster"), TypeError, "needs an AnnData X"),
    (lambda X, a: corvane.group_stats(a, "leiden"), ValueError, r"groups: 'leiden' is not a column of X.obs"),
    (lambda X, a: corvane.group_stats(X, pd.Categorical(list("abc"))), ValueError, "groups has 3 entries"),
    (lambda X, a: corvane.markers(X, np.zeros(6, int), gene_names=["a"]), ValueError, "gene_names has 1 entry, but X has 4 genes"),
    (lambda X, a: corvane.top_markers(X, np.zeros(6, int), n=0), ValueError, "n must be a positive int"),
    (lambda X, a: corvane.compare_groups(X, [0, 1], [1, 2]), ValueError, "in_a and in_b share 1 cells"),
    (lambda X, a: corvane.compare_groups(X, np.ones(5, bool), [5]), ValueError, "in_a has 5 entries"),
    (lambda X, a: corvane.compare_groups(X, [0], [6]), ValueError, r"in_b: cell indices must lie in \[0, 6\)"),
    (lambda X, a: corvane.compare_groups(X, [0], [0.5]), TypeError, "in_b must be a boolean mask or an array of cell indices"),
    (lambda X, a: corvane.compare_groups(X, [0], [1], subsample=0), ValueError, "subsample must be None or a positive int"),
    (lambda X, a: corvane.compare_groups(X, [0], [1], seed=3), TypeError, "seed is only used with subsample"),
    (lambda X, a: corvane.compare_groups(a, "cluster", [1]), TypeError, "in_a must be a boolean mask"),
    (lambda X, a: corvane.overdispersion_scores(), TypeError, "missing mean, nobs, var"),
    (lambda X, a: corvane.overdispersion_scores(X, mean=np.ones(4)), TypeError, "not both"),
    (lambda X, a: corvane.overdispersion_scores(mean=np.ones(4), var=np.ones(3), nobs=5), ValueError, "var has 3 entries, mean has 4"),
    (lambda X, a: corvane.overdispersion_scores(mean=np.ones(4), var=np.ones(4), nobs=np.ones(3, int)), ValueError, "nobs has shape"),
    (lambda X, a: corvane.overdispersion_scores(mean=np.ones(4), var=np.ones(4), nobs=2.5), TypeError, "nobs must be an int"),
    (lambda X, a: corvane.highly_variable(X, n_top=0), ValueError, "n_top must be a positive int"),
    (lambda X, a: corvane.cell_order(np.zeros(6, int), np.zeros((5, 2))), ValueError, "embedding has 5 rows, but there are 6 cells"),
    (lambda X, a: corvane.cell_order(np.zeros(6, int), np.zeros((6, 1))), ValueError, r"embedding must have shape \(n_cells, >= 2\)"),
    (lambda X, a: corvane.cell_order(np.zeros(6, int), "X_umap"), TypeError, "needs adata="),
    (lambda X, a: corvane.cell_order("cluster", "X_pca", adata=a), ValueError, "'X_pca' is not a key of adata.obsm"),
    (lambda X, a: corvane.cell_order(np.zeros(5, int), adata=a), ValueError, "groups has 5 entries"),
    (lambda X, a: corvane.cell_order(np.zeros(6, int), grid=0), ValueError, r"grid must lie in 1 .. 2\*\*31"),
    (lambda X, a: corvane.cell_order(np.zeros(6, int), adata=X), TypeError, "adata must be an AnnData"),
]


@pytest.mark.parametrize("call, exc, pattern", CASES, ids=[c[2][:40] for c in CASES])
def test_bad_input_is_refused_before_any_kernel(monkeypatch, X, adata, call, exc, pattern):
    spy = Spy(monkeypatch, passthrough=False)
    with pytest.raises(exc, match=pattern):
        call(X, adata)
    assert spy.calls == []


def test_index_values_out_of_range_are_reported_by_the_kernel():
    # Offsets are checked here; index values by the kernel that reads them, as a ValueError.
    R = sp.csr_matrix((np.ones(2), np.array([0, 9]), np.array([0, 2, 2])), shape=(2, 3))
    with pytest.raises(ValueError, match="indices"):
        corvane.compare_groups(R, [0], [1])


# ---------------------------------------------------------------- no copies


def test_csc_arrays_reach_the_kernels_as_they_are(monkeypatch):
    rng = np.random.default_rng(0)
    X = sp.random(50, 20, density=0.3, format="csc", dtype=np.float32, random_state=rng)
    X.indices = X.indices.astype(np.int64)
    spy = Spy(monkeypatch, passthrough=True)
    corvane.gene_stats(X)
    corvane.overdispersion_scores(X)
    name, args, _ = spy.calls[0]
    assert name == "col_mean_var" and args[0] is X.data and args[1] is X.indptr
    corvane.group_stats(X, np.arange(50) % 3)
    name, args, _ = spy.calls[-1]
    assert name == "col_sum_by_group"
    assert args[0] is X.data and args[1] is X.indptr and args[2] is X.indices
    assert args[5].dtype == np.int32 and args[5].flags.c_contiguous
    R = X.tocsr()
    corvane.compare_groups(R, [0, 1], [2, 3])
    name, args, _ = spy.calls[-1]
    assert name == "subsample_de_rank"
    assert args[0] is R.data and args[1] is R.indptr and args[2] is R.indices


@pytest.mark.parametrize("fmt", ["csc", "csr"])
@pytest.mark.parametrize("func", ["gene_stats", "group_stats"])
def test_float32_is_not_copied(func, fmt):
    # 4 MB of float32 values and 4 MB of int32 indices over few cells and genes: any copy of
    # data or indices (or a float64 widening) would show in the traced peak.
    X = sp.random(20_000, 100, density=0.5, format=fmt, dtype=np.float32, random_state=1)
    groups = np.arange(20_000) % 7
    run = (lambda: corvane.gene_stats(X)) if func == "gene_stats" else \
        (lambda: corvane.group_stats(X, groups))
    run()  # warm caches (scipy's canonical-format flag)
    tracemalloc.start()
    try:
        run()
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert X.data.nbytes == 4_000_000
    assert peak < X.data.nbytes // 4, peak


def test_csr_is_read_in_place_and_the_input_left_alone(monkeypatch):
    R = sp.random(30, 10, density=0.4, format="csr", dtype=np.float32, random_state=2)
    before = R.copy()
    spy = Spy(monkeypatch)
    corvane.gene_stats(R)
    corvane.group_stats(R, np.arange(30) % 3)
    assert spy.calls == []  # no conversion, no column kernel: the cell-major kernels read it
    assert (R != before).nnz == 0 and R.dtype == np.float32


@pytest.mark.parametrize("n_threads, passed", [(None, 0), (1, 1), (3, 3)])
def test_n_threads_none_keeps_the_openmp_setting(monkeypatch, n_threads, passed):
    # the kernels read n_threads=0 as "leave the current OpenMP setting as it is"
    # (recorded, not run: a positive count would stay set for the rest of the session)
    seen = []
    monkeypatch.setattr(_accel, "col_mean_var",
                        lambda *args, **kwargs: seen.append(kwargs["n_threads"])
                        or (np.zeros(4), np.zeros(4), np.zeros(4, np.int64)))
    corvane.gene_stats(sp.csc_matrix(np.eye(4, dtype=np.float32)), n_threads=n_threads)
    assert seen == [passed]
