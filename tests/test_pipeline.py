"""The standard path from counts: corvane.pp.normalize_total / log1p / pca / neighbors and
corvane.tl.leiden / umap, against scanpy and scikit-learn, and on data with known answers (the
built-in dataset's planted clusters and markers, the PBMC file's cell types)."""

from __future__ import annotations

import importlib.util
import math
import pathlib

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp
from sklearn.metrics import adjusted_rand_score

import corvane
from corvane.report.datasets import synthetic

anndata = pytest.importorskip("anndata")
sc = pytest.importorskip("scanpy")

PBMC = pathlib.Path(importlib.util.find_spec("scanpy").origin).parent / "datasets" / \
    "10x_pbmc68k_reduced.h5ad"


def small_counts(seed=0, n=300, g=120):
    rng = np.random.default_rng(seed)
    depth = rng.lognormal(0, 0.6, size=n)[:, None]
    rate = rng.gamma(0.6, 1.0, size=g)[None, :] * depth
    counts = rng.poisson(rate).astype(np.float32)
    counts[:, 3] = 0  # a gene nobody expresses
    counts[5] = 0  # a cell with nothing: left as it is
    counts[7, 9] = 500  # a gene that makes up most of one cell
    return anndata.AnnData(sp.csr_matrix(counts))


@pytest.mark.filterwarnings("ignore:Some cells have zero counts")  # scanpy's note on cell 5
@pytest.mark.parametrize("kw", [
    {}, {"target_sum": 1e4}, {"exclude_highly_expressed": True, "max_fraction": 0.2},
    {"key_added": "n_counts"},
])
@pytest.mark.parametrize("fmt", ["csr", "csc", "dense"])
def test_normalize_total_and_log1p_agree_with_scanpy(kw, fmt):
    base = small_counts()
    if fmt != "csr":
        base.X = base.X.tocsc() if fmt == "csc" else base.X.toarray()
    ours, theirs = base.copy(), base.copy()
    data_before = ours.X.data if fmt != "dense" else ours.X
    corvane.pp.normalize_total(ours, **kw)
    sc.pp.normalize_total(theirs, **kw)
    if fmt != "dense":  # a float matrix is scaled in place: the same arrays
        assert ours.X.data is data_before
    def dense(M):
        return M.toarray() if sp.issparse(M) else np.asarray(M)
    np.testing.assert_allclose(dense(ours.X), dense(theirs.X), rtol=2e-6)
    if "key_added" in kw:
        np.testing.assert_allclose(ours.obs["n_counts"], theirs.obs["n_counts"], rtol=1e-6)
    corvane.pp.log1p(ours)
    sc.pp.log1p(theirs)
    np.testing.assert_allclose(dense(ours.X), dense(theirs.X), rtol=2e-6)
    assert ours.uns["log1p"] == {"base": None}


def test_normalize_total_copies_integer_counts_and_refuses_scaled():
    a = small_counts()
    a.X = sp.csr_matrix(a.X.toarray().astype(np.int64))
    ref = a.X.toarray().astype(np.float64)
    out = corvane.pp.normalize_total(a, inplace=False)
    assert a.X.dtype == np.int64  # left alone
    totals = ref.sum(axis=1)
    target = np.median(totals[totals > 0])
    expect = ref * np.where(totals > 0, target / np.where(totals > 0, totals, 1), 1)[:, None]
    np.testing.assert_allclose(out["X"].toarray(), expect, rtol=1e-6)
    np.testing.assert_allclose(out["norm_factor"], totals / target)
    a.X = a.X.astype(np.float32)
    a.X.data -= 2  # stored counts are at least 1
    with pytest.raises(ValueError, match="negative"):
        corvane.pp.normalize_total(a)


@pytest.fixture(scope="module")
def built_in():
    """The built-in dataset through the whole path, once (numba compiles UMAP once)."""
    data = synthetic(3000, 2000, n_clusters=6, seed=0)
    a = anndata.AnnData(data.X.copy(), obs=data.obs.copy(),
                        var=pd.DataFrame(index=data.gene_names.astype(str)))
    corvane.pp.normalize_total(a)
    corvane.pp.log1p(a)
    corvane.pp.highly_variable_genes(a, n_top_genes=1000)
    corvane.pp.pca(a)
    corvane.pp.neighbors(a)
    corvane.tl.leiden(a)
    corvane.tl.umap(a)
    return a, data


def test_built_in_dataset_clusters_and_markers_recovered(built_in):
    a, data = built_in
    ari = adjusted_rand_score(a.obs["cluster"], a.obs["leiden"])
    assert ari >= 0.9, ari
    # the map keeps the planted clusters apart: compact islands, not lines or one blob
    from sklearn.metrics import silhouette_score
    assert silhouette_score(a.obsm["X_umap"], a.obs["cluster"]) > 0.5
    corvane.tl.rank_genes_groups(a, "leiden", use_raw=False)
    ranked = a.uns["rank_genes_groups"]["names"]
    for planted in data.obs["cluster"].cat.categories:
        # the Leiden cluster holding most of the planted one
        cluster = a.obs.loc[a.obs["cluster"] == planted, "leiden"].value_counts().index[0]
        top = list(ranked[cluster][:20])
        hits = sum(name.startswith(f"{planted}-mk") for name in top)
        assert hits >= 15, (planted, top)


def test_fields_are_scanpys(built_in):
    a, _ = built_in
    n, g = a.shape
    ncomp = a.obsm["X_pca"].shape[1]
    assert a.obsm["X_pca"].shape == (n, 50) and a.obsm["X_pca"].dtype == np.float32
    assert a.varm["PCs"].shape == (g, ncomp)
    assert not a.varm["PCs"][~a.var["highly_variable"].to_numpy()].any()
    assert set(a.uns["pca"]) == {"params", "variance", "variance_ratio"}
    assert a.uns["pca"]["params"]["use_highly_variable"] is True
    assert a.uns["neighbors"]["connectivities_key"] == "connectivities"
    d, c = a.obsp["distances"], a.obsp["connectivities"]
    assert sp.issparse(d) and (np.diff(d.indptr) == 14).all()
    assert abs(c - c.T).max() < 1e-6  # the fuzzy union is symmetric
    assert isinstance(a.obs["leiden"].dtype, pd.CategoricalDtype)
    sizes = a.obs["leiden"].value_counts(sort=False).to_numpy()
    assert (np.diff(sizes) <= 0).all()  # "0" is the largest cluster
    assert a.obsm["X_umap"].shape == (n, 2) and np.isfinite(a.obsm["X_umap"]).all()
    assert {"a", "b"} <= set(a.uns["umap"]["params"])
    # scanpy reads and plots what was written
    import matplotlib
    matplotlib.use("Agg")
    sc.pl.umap(a, color="leiden", show=False)


def test_pca_matches_scanpy_and_takes_no_dense_copy(built_in, monkeypatch):
    a, _ = built_in
    theirs = a.copy()
    sc.pp.pca(theirs, n_comps=20, mask_var="highly_variable", svd_solver="arpack")
    ours = a.copy()
    # a dense copy of the cells x genes matrix goes through toarray/todense: forbid both for
    # matrices with a row per cell (genes x genes products, such as a covariance, may)
    for cls in (sp.csr_matrix, sp.csc_matrix, sp.csr_array, sp.csc_array):
        for name in ("toarray", "todense"):
            dense = getattr(cls, name)

            def guarded(self, *args, _dense=dense, **kw):
                assert self.shape[0] != a.n_obs, "a dense copy of the matrix"
                return _dense(self, *args, **kw)
            monkeypatch.setattr(cls, name, guarded)
    corvane.pp.pca(ours, n_comps=20)
    monkeypatch.undo()
    np.testing.assert_allclose(ours.uns["pca"]["variance"], theirs.uns["pca"]["variance"],
                               rtol=1e-4)
    o, t = ours.obsm["X_pca"], theirs.obsm["X_pca"]
    sign = np.sign((o * t).sum(axis=0))  # each component up to its sign
    np.testing.assert_allclose(o * sign, t, atol=2e-3 * np.abs(t).max())


def test_neighbors_agree_with_exact_search_and_scanpy(built_in):
    a, _ = built_in
    from sklearn.neighbors import NearestNeighbors
    X = a.obsm["X_pca"]
    dist, idx = NearestNeighbors(n_neighbors=15).fit(X).kneighbors(X)
    d = a.obsp["distances"]
    for i in (0, 17, 2999):
        row = d[[i]]
        assert set(row.indices) == set(idx[i, 1:])
        np.testing.assert_allclose(np.sort(row.data), np.sort(dist[i, 1:]), rtol=1e-4)
    theirs = a.copy()
    sc.pp.neighbors(theirs, n_neighbors=15, use_rep="X_pca")
    diff = abs(theirs.obsp["connectivities"] - a.obsp["connectivities"])
    assert diff.max() < 1e-4


def test_pynndescent_for_larger_inputs_finds_nearly_all_true_neighbours():
    rng = np.random.default_rng(1)
    centres = rng.normal(scale=6, size=(8, 10))
    X = (centres[rng.integers(0, 8, 5000)] + rng.normal(size=(5000, 10))).astype(np.float32)
    from sklearn.neighbors import NearestNeighbors

    from corvane._pipeline import EXACT_BELOW, knn
    assert X.shape[0] >= EXACT_BELOW
    idx, dist = knn(X, 10, "euclidean", 0)
    _, exact = NearestNeighbors(n_neighbors=10).fit(X).kneighbors(X)
    recall = np.mean([len(set(idx[i]) & set(exact[i])) / 10 for i in range(0, 5000, 7)])
    assert recall > 0.95
    assert (idx[:, 0] == np.arange(5000)).all()
    idx2, _ = knn(X, 10, "euclidean", 0)
    np.testing.assert_array_equal(idx, idx2)  # seeded: the same graph every run


def test_leiden_and_umap_are_reproducible(built_in):
    a, _ = built_in
    b = a.copy()
    corvane.tl.leiden(b)
    corvane.tl.umap(b)
    np.testing.assert_array_equal(a.obs["leiden"], b.obs["leiden"])
    np.testing.assert_array_equal(a.obsm["X_umap"], b.obsm["X_umap"])
    corvane.tl.leiden(b, resolution=3.0, key_added="fine")
    assert b.obs["fine"].nunique() > b.obs["leiden"].nunique()


@pytest.mark.parametrize("call, error", [
    (lambda a: corvane.pp.normalize_total(a, target_sum=-1), "target_sum"),
    (lambda a: corvane.pp.pca(a, n_comps=10_000), "n_comps"),
    (lambda a: corvane.pp.pca(a, mask_var="nope"), "mask_var"),
    (lambda a: corvane.pp.neighbors(a, n_neighbors=1), "n_neighbors"),
    (lambda a: corvane.tl.leiden(a), "neighbors"),
    (lambda a: corvane.tl.umap(a), "neighbors"),
    (lambda a: corvane.pp.log1p(np.zeros(3)), "AnnData"),
])
def test_bad_arguments_are_named(call, error):
    with pytest.raises((ValueError, KeyError, TypeError), match=error):
        call(small_counts())


def pbmc_counts():
    """The PBMC file's counts: its .raw holds log1p of depth-normalised counts, so expm1 of a
    cell's values over its smallest non-zero value (a count of 1) gives them back."""
    p = anndata.read_h5ad(PBMC)
    norm = sp.csr_matrix(p.raw.X, dtype=np.float64)
    norm.data = np.expm1(norm.data)
    unit = np.minimum.reduceat(norm.data, norm.indptr[:-1])
    norm.data /= np.repeat(unit, np.diff(norm.indptr))
    counts = norm.copy()
    counts.data = np.rint(counts.data)
    # whole numbers but for the float32 rounding of the stored logs, in most cells (a cell
    # with no count of 1 among these 765 genes gives a fraction of its counts)
    close = abs(counts.data - norm.data) < 1e-3 * norm.data + 1e-3
    assert close.mean() > 0.9
    return anndata.AnnData(sp.csr_matrix(counts, dtype=np.float32), obs=p.obs.copy(),
                           var=pd.DataFrame(index=p.raw.var_names))


@pytest.mark.slow
def test_pbmc_clusters_agree_with_louvain_and_carry_textbook_markers(capsys):
    a = pbmc_counts()
    corvane.pp.normalize_total(a)
    corvane.pp.log1p(a)
    corvane.pp.highly_variable_genes(a, n_top_genes=500)
    corvane.pp.pca(a)
    corvane.pp.neighbors(a)
    corvane.tl.leiden(a)
    ari = adjusted_rand_score(a.obs["louvain"], a.obs["leiden"])
    with capsys.disabled():
        print(f"\nPBMC: Leiden vs the shipped louvain labels: ARI {ari:.3f}")
    assert ari > 0.5
    corvane.tl.rank_genes_groups(a, "leiden", use_raw=False)
    names = a.uns["rank_genes_groups"]["names"]
    tops = {c: set(names[c][:25]) for c in names.dtype.names}
    for cell_type, genes in {"B": {"CD79A", "MS4A1"}, "NK": {"GNLY", "NKG7"},
                             "T": {"CD3D", "IL32"}, "monocyte": {"LYZ", "CST3", "FCGR3A"}}.items():
        assert any(top & genes for top in tops.values()), cell_type


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_log1p_has_the_c_librarys_bits_whatever_numpys_simd(dtype):
    rng = np.random.default_rng(5)
    values = np.concatenate([np.arange(50), rng.gamma(0.5, 30, 1997), [1e-30, 3e-8, 7e5]])
    X = sp.csr_matrix(values.astype(dtype).reshape(41, -1))
    a = anndata.AnnData(X.copy())
    corvane.pp.log1p(a)
    # math.log1p is the C library's; the float32 result is that rounded once
    expected = np.array([math.log1p(float(v)) for v in X.data]).astype(dtype)
    np.testing.assert_array_equal(a.X.data, expected)
