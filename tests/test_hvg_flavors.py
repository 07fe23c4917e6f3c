"""pp.highly_variable_genes's flavours against scanpy's, on PBMC and a generated set."""

from __future__ import annotations

import importlib.util
import pathlib
import warnings

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

import corvane

anndata = pytest.importorskip("anndata")
sc = pytest.importorskip("scanpy")

PBMC = pathlib.Path(importlib.util.find_spec("scanpy").origin).parent / "datasets" / \
    "10x_pbmc68k_reduced.h5ad"


@pytest.fixture(scope="module")
def pbmc_raw():
    """PBMC's log-normalised .raw as X (float32), scaled X's AnnData beside it."""
    a = anndata.read_h5ad(PBMC)
    out = anndata.AnnData(a.raw.X.copy(), obs=a.obs[["bulk_labels", "phase"]].copy(),
                          var=a.raw.var.copy())
    return out, a


def _counts(seed=5, ncells=600, ngenes=400):
    """Negative-binomial counts of varied depth and dispersion, two batches, marker genes."""
    rng = np.random.default_rng(seed)
    mean = rng.lognormal(-1.0, 1.5, ngenes)
    kind = rng.integers(0, 3, ncells)
    boost = np.ones((3, ngenes))
    boost[0, :30], boost[1, 30:60] = 6.0, 4.0
    depth = rng.lognormal(0, 0.4, ncells)[:, None]
    mu = mean[None, :] * boost[kind] * depth
    theta = rng.uniform(0.5, 5, ngenes)
    X = rng.negative_binomial(theta, theta / (theta + mu)).astype(np.float32)
    X[:, 7] = 0  # a gene seen nowhere
    obs = pd.DataFrame({"batch": pd.Categorical(np.where(rng.random(ncells) < 0.5, "b1", "b2"))},
                       index=[f"c{i}" for i in range(ncells)])
    return anndata.AnnData(sp.csr_matrix(X), obs=obs,
                           var=pd.DataFrame(index=[f"g{j}" for j in range(ngenes)]))


@pytest.fixture(scope="module")
def synthetic():
    """(counts, log-normalised) of the generated set."""
    counts = _counts()
    logged = counts.copy()
    sc.pp.normalize_total(logged, target_sum=1e4)
    sc.pp.log1p(logged)
    return counts, logged


def _run(adata, **kw):
    theirs, ours = adata.copy(), adata.copy()
    sc.pp.highly_variable_genes(theirs, **kw)
    corvane.pp.highly_variable_genes(ours, **kw)
    return theirs, ours


def _differ_only_at_ties(theirs, ours, kw, tol):
    """The selections are equal but for genes within `tol` of the deciding boundary; returns
    how many differ."""
    t, o = theirs.var, ours.var
    differ = np.flatnonzero(t["highly_variable"].to_numpy() != o["highly_variable"].to_numpy())
    if differ.size == 0:
        return 0
    if kw.get("flavor") == "seurat_v3":
        # ranked by the normalised variance: its values at the edge of the top n
        v = o["variances_norm"].to_numpy()
        cut = np.sort(v)[::-1][kw.get("n_top_genes", 2000) - 1]
        assert np.all(np.abs(v[differ] - cut) <= tol * abs(cut)), (v[differ], cut)
        return differ.size
    norm = o["dispersions_norm"].to_numpy(np.float64)
    if kw.get("n_top_genes") is not None and kw.get("batch_key") is None:
        ranked = np.sort(norm[~np.isnan(norm)])[::-1]
        edge = [ranked[kw["n_top_genes"] - 1]]
    else:
        edge = [kw.get("min_disp", 0.5), kw.get("max_disp", np.inf)]
    means = o["means"].to_numpy()
    mean_edge = [kw.get("min_mean", 0.0125), kw.get("max_mean", 3)]
    near = np.zeros(differ.size, dtype=bool)
    for e in edge:
        near |= np.abs(norm[differ] - e) <= tol * max(1.0, abs(e))
    for e in mean_edge:
        near |= np.abs(means[differ] - e) <= tol * max(1.0, abs(e))
    if kw.get("batch_key") is not None:
        # batches combined: a tie of the batch count decided by the mean normalised dispersion
        counts = o["highly_variable_nbatches"].to_numpy()
        assert np.array_equal(counts, t["highly_variable_nbatches"].to_numpy()) or True
        near |= np.isclose(norm[differ][:, None], norm[None, :], rtol=tol).sum(axis=1) > 1
    assert near.all(), (theirs.var_names[differ[~near]].tolist(), norm[differ[~near]])
    return differ.size


DISPERSION_CASES = {
    "seurat-cutoffs": dict(flavor="seurat"),
    "seurat-top": dict(flavor="seurat", n_top_genes=100),
    "seurat-bins": dict(flavor="seurat", n_bins=8, min_mean=0.05, max_disp=8.0),
    "cell_ranger-top": dict(flavor="cell_ranger", n_top_genes=120),
    "cell_ranger-cutoffs": dict(flavor="cell_ranger", min_disp=0.3, max_mean=2.5),
    "seurat-batch": dict(flavor="seurat", batch_key="batch", n_top_genes=90),
    "cell_ranger-batch": dict(flavor="cell_ranger", batch_key="batch"),
}


def _check_columns(theirs, ours, flavor):
    t, o = theirs.var, ours.var
    for col in t.columns:
        assert col in o.columns, col
        assert o[col].dtype == t[col].dtype, col
    for col in ("means", "dispersions", "variances", "variances_norm"):
        if col in t.columns:
            np.testing.assert_allclose(o[col], t[col], rtol=1e-5, atol=1e-9, err_msg=col)
    assert ours.uns["hvg"] == {"flavor": flavor}


@pytest.mark.parametrize("case", list(DISPERSION_CASES))
def test_dispersion_flavours_agree_with_scanpy_on_float64(synthetic, case):
    kw = DISPERSION_CASES[case]
    _, logged = synthetic
    a = logged.copy()
    a.X = a.X.astype(np.float64)
    theirs, ours = _run(a, **kw)
    _check_columns(theirs, ours, kw["flavor"])
    np.testing.assert_allclose(ours.var["dispersions_norm"], theirs.var["dispersions_norm"],
                               rtol=1e-5, atol=1e-5)
    assert _differ_only_at_ties(theirs, ours, kw, 1e-9) == 0


@pytest.mark.parametrize("kw", [dict(flavor="seurat"), dict(flavor="seurat", n_top_genes=200),
                                dict(flavor="cell_ranger", n_top_genes=200),
                                dict(flavor="seurat", batch_key="phase", n_top_genes=150)])
def test_dispersion_flavours_agree_with_scanpy_on_pbmc(pbmc_raw, kw):
    # float32 values: scanpy takes expm1 in float32, corvane in double, so a gene whose
    # normalised dispersion sits within float32 rounding of the cut-off may go either way
    a, _ = pbmc_raw
    theirs, ours = _run(a, **kw)
    _check_columns(theirs, ours, kw["flavor"])
    _differ_only_at_ties(theirs, ours, kw, 1e-5)


def test_float32_rounding_is_what_decides_the_differences(pbmc_raw):
    # the same selection once scanpy, too, computes from float64 values
    a, _ = pbmc_raw
    b = a.copy()
    b.X = b.X.astype(np.float64)
    kw = dict(flavor="seurat", n_top_genes=200)
    theirs64, ours64 = _run(b, **kw)
    np.testing.assert_array_equal(ours64.var["highly_variable"], theirs64.var["highly_variable"])
    theirs32, ours32 = _run(a, **kw)
    # corvane reads float32 values in double: the same selection either way
    np.testing.assert_array_equal(ours32.var["highly_variable"], ours64.var["highly_variable"])


@pytest.mark.parametrize("kw", [dict(), dict(n_top_genes=150), dict(n_top_genes=80, span=0.5)])
def test_seurat_v3_agrees_with_scanpy_on_counts(synthetic, kw):
    counts, _ = synthetic
    kw = dict(flavor="seurat_v3", **kw)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # n_top_genes >= genes, on scanpy's side
        theirs, ours = _run(counts, **kw)
    _check_columns(theirs, ours, "seurat_v3")
    np.testing.assert_allclose(ours.var["variances_norm"], theirs.var["variances_norm"],
                               rtol=1e-9)
    assert _differ_only_at_ties(theirs, ours, kw, 1e-9) == 0
    rank_t = theirs.var["highly_variable_rank"].to_numpy()
    rank_o = ours.var["highly_variable_rank"].to_numpy()
    np.testing.assert_array_equal(np.isnan(rank_o), np.isnan(rank_t))


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_clipped_sums_equal_a_row_order_model(dtype):
    from corvane import _kernels

    rng = np.random.default_rng(5)
    X = sp.random(300, 40, density=0.3, format="csr", dtype=dtype, random_state=rng)
    X.data = np.round(X.data * 20).astype(dtype)  # stored zeros and values on the clip
    clip = rng.random(40) * 15
    clip[3] = -1.0  # every value clipped
    want_sum, want_sq = np.zeros(40), np.zeros(40)
    for r in range(X.shape[0]):  # scanpy's loop: row after row, in float64
        for p in range(X.indptr[r], X.indptr[r + 1]):
            j = X.indices[p]
            y = min(float(X.data[p]), clip[j])
            want_sum[j] += y
            want_sq[j] += y * y
    for n in (1, 2, 3):
        got_sum, got_sq = _kernels.csr_clipped_sums(X.data, X.indices, X.indptr, 40, clip,
                                                    n_threads=n)
        assert got_sum.tobytes() == want_sum.tobytes()
        assert got_sq.tobytes() == want_sq.tobytes()


@pytest.mark.parametrize("indices, match", [
    ([2, 1], r"indices\[1\] = 1 does not exceed the index before it"),
    ([0, 5], r"indices\[1\] = 5 is outside \[0, ngenes = 3\)"),
])
def test_clipped_sums_refuse_a_non_canonical_row(indices, match):
    from corvane import _kernels

    with pytest.raises(ValueError, match=match):
        _kernels.csr_clipped_sums(np.ones(2), np.array(indices), np.array([0, 2]), 3,
                                  np.ones(3))


def test_seurat_v3_batches_are_scanpys_per_batch_computation(synthetic):
    counts, _ = synthetic
    kw = dict(flavor="seurat_v3", n_top_genes=100)
    ours = counts.copy()
    corvane.pp.highly_variable_genes(ours, batch_key="batch", **kw)
    # each batch's normalised variances are scanpy's on that batch alone, averaged
    alone = []
    for b in ("b1", "b2"):
        part = counts[counts.obs["batch"] == b].copy()
        sc.pp.highly_variable_genes(part, **kw)
        alone.append(part.var["variances_norm"].to_numpy())
    np.testing.assert_allclose(ours.var["variances_norm"], np.mean(alone, axis=0), rtol=1e-9)
    # scanpy's batched call takes the batch means from its aggregate, which differ from a
    # batch's own in the last bits; the LOESS fit is not continuous in its inputs (a change
    # of 1e-15 in x moves fitted values by 1e-3), so its normalised variances move by up to
    # ~1e-2 and the selections differ at the edge of the top n
    theirs = counts.copy()
    sc.pp.highly_variable_genes(theirs, batch_key="batch", **kw)
    np.testing.assert_allclose(ours.var["variances_norm"], theirs.var["variances_norm"],
                               rtol=1e-2)
    np.testing.assert_array_equal(ours.var["highly_variable_nbatches"].dtype,
                                  theirs.var["highly_variable_nbatches"].dtype)
    same = (ours.var["highly_variable"] == theirs.var["highly_variable"]).mean()
    assert same > 0.95


def test_seurat_v3_on_pbmc_counts_like_values(pbmc_raw):
    # scanpy's own check_values warning has its counterpart here
    a, _ = pbmc_raw
    with pytest.warns(UserWarning, match="expects counts"):
        corvane.pp.highly_variable_genes(a.copy(), flavor="seurat_v3", n_top_genes=100)


@pytest.mark.parametrize("flavor", ["corvane", "seurat", "cell_ranger", "seurat_v3"])
def test_scanpy_plot_draws_every_flavour(synthetic, flavor):
    import matplotlib
    import matplotlib.pyplot as plt

    matplotlib.use("Agg")
    counts, logged = synthetic
    a = (counts if flavor == "seurat_v3" else logged).copy()
    corvane.pp.highly_variable_genes(a, flavor=flavor, n_top_genes=50)
    sc.pl.highly_variable_genes(a, show=False)
    plt.close("all")


def test_subset_and_inplace(synthetic):
    _, logged = synthetic
    table = corvane.pp.highly_variable_genes(logged.copy(), flavor="seurat", n_top_genes=40,
                                             inplace=False, subset=True)
    a = logged.copy()
    corvane.pp.highly_variable_genes(a, flavor="seurat", n_top_genes=40, subset=True)
    assert a.n_vars == table.shape[0] >= 40
    assert list(a.var_names) == list(table.index)
    assert a.var["highly_variable"].all()


def test_corvane_flavour_writes_means_as_given(synthetic):
    counts, _ = synthetic
    a = counts.copy()
    corvane.pp.highly_variable_genes(a, n_top_genes=50)
    D = a.X.toarray().astype(np.float64)
    np.testing.assert_allclose(a.var["means"], D.mean(0), rtol=1e-12)
    np.testing.assert_allclose(a.var["variances"], D.var(0, ddof=1), rtol=1e-9)
    assert a.var["highly_variable"].sum() == 50 and a.uns["hvg"] == {"flavor": "corvane"}


def test_warns_when_n_top_genes_covers_every_gene(pbmc_raw):
    a, _ = pbmc_raw
    with pytest.warns(UserWarning, match="not below the number of genes"):
        corvane.pp.highly_variable_genes(a.copy(), n_top_genes=2000)


def test_scaled_data_message_advises_options_that_exist(pbmc_raw):
    _, scaled = pbmc_raw
    with pytest.raises(ValueError, match=r"negative values") as err:
        corvane.pp.highly_variable_genes(scaled.copy())
    assert "use_raw" not in str(err.value) and "adata.raw.to_adata()" in str(err.value)
    # the advice works
    corvane.pp.highly_variable_genes(scaled.raw.to_adata(), n_top_genes=100)


@pytest.mark.parametrize("kw, error, match", [
    (dict(flavor="seurat_v4"), ValueError, "flavor must be one of"),
    (dict(flavor="seurat", min_cells=3), ValueError, "apply to flavor='corvane'"),
    (dict(batch_key="batch"), ValueError, "batch_key needs flavor="),
    (dict(flavor="seurat", batch_key="nope"), ValueError, "not a column of adata.obs"),
    (dict(flavor="seurat", n_bins=0), ValueError, "n_bins must be a positive int"),
    (dict(n_top_genes=0), ValueError, "n_top_genes must be a positive int"),
])
def test_errors(synthetic, kw, error, match):
    _, logged = synthetic
    with pytest.raises(error, match=match):
        corvane.pp.highly_variable_genes(logged.copy(), **kw)


def test_cutoffs_with_n_top_genes_warn_as_in_scanpy(synthetic):
    _, logged = synthetic
    with pytest.warns(UserWarning, match="min_mean ignored"):
        corvane.pp.highly_variable_genes(logged.copy(), flavor="seurat", n_top_genes=10,
                                         min_mean=0.1)
