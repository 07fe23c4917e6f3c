"""AnnData that keeps its matrix on disk or lazy: clear messages, and lazy obs columns as
group labels for corvane.dask."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

import corvane

anndata = pytest.importorskip("anndata")
pytest.importorskip("dask")
pytest.importorskip("xarray")  # anndata's lazy reader builds obs from it
import corvane.dask  # noqa: E402


@pytest.fixture
def h5ad(tmp_path):
    rng = np.random.default_rng(2)
    X = sp.random(80, 12, density=0.3, format="csr", random_state=2, dtype=np.float32)
    labels = pd.Categorical(rng.choice(["b", "a", "c"], size=80), categories=["c", "b", "a"])
    a = anndata.AnnData(X, obs=pd.DataFrame({"cl": labels, "name": rng.choice(["x", "y"], 80)},
                                            index=[f"c{i}" for i in range(80)]))
    path = tmp_path / "small.h5ad"
    a.write_h5ad(path)
    return path, a


def test_lazy_obs_columns_label_dask_groups(h5ad):
    path, a = h5ad
    lazy = anndata.experimental.read_lazy(path)
    for column in ("cl", "name"):  # categorical, and plain strings
        got = corvane.dask.group_stats(lazy.X, lazy.obs[column]).compute()
        want = corvane.group_stats(a, column)
        assert got.labels.tolist() == want.labels.tolist()
        np.testing.assert_array_equal(got.n_cells, want.n_cells)
        np.testing.assert_allclose(got.sum, want.sum, rtol=1e-12)


def test_lazy_anndata_runs_through_corvane_dask_or_says_what_to_use(h5ad):
    path, a = h5ad
    lazy = anndata.experimental.read_lazy(path)
    # per-gene and per-group sums run on its dask X through corvane.dask
    got, want = corvane.gene_stats(lazy), corvane.gene_stats(a)
    np.testing.assert_allclose(got.mean, want.mean, rtol=1e-12)
    np.testing.assert_array_equal(got.nnz, want.nnz)
    groups = corvane.group_stats(lazy, "cl")
    np.testing.assert_allclose(groups.sum, corvane.group_stats(a, "cl").sum, rtol=1e-12)
    # a function that reads the matrix itself says what to use
    with pytest.raises(TypeError, match=r"got Array: a dask array .*corvane\.dask"):
        corvane.compare_groups(lazy, np.arange(80) < 40, np.arange(80) >= 40)


def test_backed_anndata_streams_or_says_how_to_load(h5ad):
    path, a = h5ad
    counts = a.copy()
    counts.X = counts.X.copy()
    counts.X.data = np.floor(counts.X.data * 20)  # counts: markers log1p them by default
    counts.write_h5ad(path)
    backed = anndata.read_h5ad(path, backed="r")
    try:
        # functions that stream decide lognorm on the file as they would in memory
        for got, want in zip(corvane.markers(backed, "cl"), corvane.markers(counts, "cl")):
            np.testing.assert_array_equal(np.asarray(got), np.asarray(want))
        with pytest.raises(TypeError, match=r"backed= stays on disk; load it with adata\.to_memory"):
            corvane.compare_groups(backed, backed.obs["cl"] == "a", backed.obs["cl"] == "b")
    finally:
        backed.file.close()
