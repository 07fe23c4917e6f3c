"""get.aggregate by several columns, with a mask and medians, and rank_genes_groups_df's
filters, against scanpy's getters."""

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
def pbmc():
    a = anndata.read_h5ad(PBMC)
    out = anndata.AnnData(a.raw.X.copy(), obs=a.obs[["bulk_labels", "phase"]].copy(),
                          var=a.raw.var.copy())
    out.obs["keep"] = np.arange(out.n_obs) % 3 != 0
    out.var["symbol"] = [f"sym-{n}" for n in out.var_names]
    return out


@pytest.mark.parametrize("by", ["bulk_labels", ["bulk_labels", "phase"], ["phase", "bulk_labels"]])
@pytest.mark.parametrize("mask", [None, "keep"])
def test_aggregate_agrees_with_scanpy(pbmc, by, mask):
    funcs = ["sum", "mean", "var", "count_nonzero", "median"]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # scanpy: groups of one cell
        theirs = sc.get.aggregate(pbmc, by, funcs, mask=mask)
    ours = corvane.get.aggregate(pbmc, by, funcs, mask=mask)
    assert list(ours.obs_names) == list(theirs.obs_names)
    pd.testing.assert_frame_equal(ours.obs, theirs.obs, check_dtype=False)
    for f in funcs:
        np.testing.assert_allclose(ours.layers[f], np.asarray(theirs.layers[f]), rtol=1e-5,
                                   atol=1e-6, err_msg=f)


def test_median_counts_zeros_and_negatives():
    # every order of negatives, zeros (stored or not) and positives, against NumPy's median
    rng = np.random.default_rng(2)
    D = rng.choice([-2.0, -1.0, 0.0, 0.0, 0.0, 1.5, 3.0], size=(41, 9))
    S = sp.csr_matrix(D)
    S.data[::5] = 0.0  # stored zeros
    D = S.toarray()
    groups = rng.choice(["a", "b", "c"], 41)
    groups[:1] = "lone"
    a = anndata.AnnData(S, obs=pd.DataFrame({"g": groups}, index=[str(i) for i in range(41)]))
    got = corvane.get.aggregate(a, "g", "median")
    for row, label in enumerate(got.obs["g"]):
        np.testing.assert_array_equal(got.layers["median"][row],
                                      np.median(D[groups == label], axis=0))


def test_a_group_masked_empty_has_nan_means(pbmc):
    mask = (pbmc.obs["bulk_labels"] != "Dendritic").to_numpy()
    got = corvane.get.aggregate(pbmc, "bulk_labels", ["mean", "median"], mask=mask)
    assert got.obs.loc["Dendritic", "n_obs_aggregated"] == 0
    assert np.isnan(got["Dendritic"].layers["mean"]).all()
    assert np.isnan(got["Dendritic"].layers["median"]).all()


@pytest.mark.parametrize("kw, error, match", [
    (dict(by="nope"), ValueError, r"'nope' is not a column of adata\.obs"),
    (dict(by=["bulk_labels", 3]), TypeError, "by must name an adata.obs column"),
    (dict(by="bulk_labels", mask="nope"), ValueError, r"mask: 'nope' is not a column of adata\.obs"),
    (dict(by="bulk_labels", mask=np.ones(3, bool)), ValueError, "one entry per cell"),
    (dict(by="bulk_labels", layer="counts"), ValueError, r"not in adata\.layers"),
])
def test_aggregate_errors(pbmc, kw, error, match):
    with pytest.raises(error, match=match):
        corvane.get.aggregate(pbmc, **kw)


@pytest.fixture(scope="module")
def ranked(pbmc):
    a = pbmc.copy()
    corvane.tl.rank_genes_groups(a, "bulk_labels", method="wilcoxon", pts=True)
    return a


@pytest.mark.parametrize("group", [None, "CD14+ Monocyte", ["Dendritic", "CD56+ NK"]])
@pytest.mark.parametrize("kw", [dict(pval_cutoff=0.01), dict(log2fc_min=1.0),
                                dict(log2fc_max=-0.5), dict(gene_symbols="symbol"),
                                dict(pval_cutoff=0.05, log2fc_min=0.5, gene_symbols="symbol")])
def test_rank_genes_groups_df_options_agree_with_scanpy(ranked, group, kw):
    want = sc.get.rank_genes_groups_df(ranked, group, **kw)
    got = corvane.get.rank_genes_groups_df(ranked, group, **kw)
    pd.testing.assert_frame_equal(got, want, check_dtype=False, check_categorical=False)


def test_rank_genes_groups_df_option_errors(ranked):
    with pytest.raises(TypeError, match="pval_cutoff must be None or a number"):
        corvane.get.rank_genes_groups_df(ranked, pval_cutoff="0.05")
    with pytest.raises(ValueError, match=r"'nope' is not a column of adata\.var"):
        corvane.get.rank_genes_groups_df(ranked, gene_symbols="nope")
    with pytest.raises(TypeError, match="result must be an AnnData"):
        corvane.get.rank_genes_groups_df(dict(ranked.uns["rank_genes_groups"]),
                                         gene_symbols="symbol")
