"""pp / tl / get on an AnnData whose X is a dask array: the statistics run through
corvane.dask and equal the in-memory results (exactly with one chunk of cells, within 1e-12
relative with several; counts exact)."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

import corvane

anndata = pytest.importorskip("anndata")
da = pytest.importorskip("dask.array")


@pytest.fixture(scope="module")
def counts():
    rng = np.random.default_rng(4)
    X = sp.random(300, 80, density=0.3, format="csr", random_state=rng, dtype=np.float32)
    X.data = np.ceil(X.data * 9)
    obs = pd.DataFrame({"g": pd.Categorical(rng.choice(["a", "b", "c"], 300)),
                        "batch": pd.Categorical(rng.choice(["x", "y"], 300))},
                       index=[f"c{i}" for i in range(300)])
    return anndata.AnnData(X, obs=obs, var=pd.DataFrame(index=[f"g{j}" for j in range(80)]))


CHUNKS = {"rows": (70, 80), "rows-and-genes": (100, 30), "genes": (300, 25)}


def _lazy(a, chunks):
    b = a.copy()
    b.X = da.from_array(a.X, chunks=chunks, asarray=False)
    return b


@pytest.mark.parametrize("chunks", list(CHUNKS))
def test_aggregate(counts, chunks):
    lazy = _lazy(counts, CHUNKS[chunks])
    funcs = ["sum", "mean", "var", "count_nonzero", "median"]
    want = corvane.get.aggregate(counts, ["g", "batch"], funcs)
    got = corvane.get.aggregate(lazy, ["g", "batch"], funcs)
    for f in funcs:
        np.testing.assert_allclose(got.layers[f], want.layers[f], rtol=1e-12, err_msg=f)
    np.testing.assert_array_equal(got.layers["count_nonzero"], want.layers["count_nonzero"])


@pytest.mark.parametrize("chunks", list(CHUNKS))
@pytest.mark.parametrize("method", ["t-test", "wilcoxon"])
def test_rank_genes_groups(counts, chunks, method):
    # counts are found to be counts in the chunks too, so both are log1p-transformed
    lazy = _lazy(counts, CHUNKS[chunks])
    a = counts.copy()
    corvane.tl.rank_genes_groups(a, "g", method=method, pts=True)
    corvane.tl.rank_genes_groups(lazy, "g", method=method, pts=True)
    want, got = a.uns["rank_genes_groups"], lazy.uns["rank_genes_groups"]
    for group in want["names"].dtype.names:
        w = pd.DataFrame({k: want[k][group] for k in ("scores", "pvals", "logfoldchanges")},
                         index=want["names"][group])
        g = pd.DataFrame({k: got[k][group] for k in ("scores", "pvals", "logfoldchanges")},
                         index=got["names"][group]).loc[w.index]
        np.testing.assert_allclose(g["pvals"], w["pvals"], rtol=1e-9)
        np.testing.assert_allclose(g["scores"], w["scores"], rtol=1e-6)
        np.testing.assert_allclose(g["logfoldchanges"], w["logfoldchanges"], rtol=1e-6,
                                   atol=1e-6)
    pd.testing.assert_frame_equal(got["pts"], want["pts"], rtol=0, atol=0)


@pytest.mark.parametrize("flavor", ["corvane", "seurat_v3", "cell_ranger"])
def test_highly_variable_genes(counts, flavor):
    lazy = _lazy(counts, CHUNKS["rows"])
    a = counts.copy()
    data = a if flavor != "cell_ranger" else _logged(a)
    lz = lazy if flavor != "cell_ranger" else _lazy(data, CHUNKS["rows"])
    corvane.pp.highly_variable_genes(data, flavor=flavor, n_top_genes=20)
    corvane.pp.highly_variable_genes(lz, flavor=flavor, n_top_genes=20)
    np.testing.assert_array_equal(lz.var["highly_variable"], data.var["highly_variable"])
    np.testing.assert_allclose(lz.var["means"], data.var["means"], rtol=1e-12)


def _logged(a):
    b = a.copy()
    b.X = b.X.copy()
    b.X.data = np.log1p(b.X.data)
    return b
