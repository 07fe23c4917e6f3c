"""The Wilcoxon rank-sum test: the kernel's rank sums against a plain ranking, the scores
against scanpy's and the p-values against scipy's Mann-Whitney U."""

from __future__ import annotations

import importlib.util
import pathlib
import warnings

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp
from scipy import stats

import corvane
from corvane import _kernels

anndata = pytest.importorskip("anndata")
sc = pytest.importorskip("scanpy")
from scanpy.tools._rank_genes_groups import _RankGenes  # noqa: E402

PBMC = pathlib.Path(importlib.util.find_spec("scanpy").origin).parent / "datasets" / \
    "10x_pbmc68k_reduced.h5ad"


def _reference_sums(D, codes, ngroups, reference):
    """Rank sums and tie sums by scipy's average ranks over a dense matrix, gene by gene."""
    rank_sum = np.zeros((ngroups, D.shape[1]))
    tie_sum = np.zeros((ngroups, D.shape[1]))
    for j in range(D.shape[1]):
        for g in range(ngroups):
            if reference < 0:
                cells = (codes >= 0) & (codes < ngroups)
            elif g == reference:
                continue
            else:
                cells = (codes == g) | (codes == reference)
            x = D[cells, j]
            ranks = stats.rankdata(x)
            rank_sum[g, j] = ranks[codes[cells] == g].sum()
            _, t = np.unique(x, return_counts=True)
            tie_sum[g, j] = (t.astype(float) ** 3 - t).sum()
    return rank_sum, tie_sum


def _matrix(rng, ncells, ngenes, dtype, *, negative=False):
    """Few distinct values (many ties), stored zeros, an all-zero gene, a dense gene."""
    D = rng.integers(0, 4, size=(ncells, ngenes)).astype(dtype) * rng.integers(0, 2, (ncells, 1))
    if negative:
        D -= rng.integers(0, 2, size=D.shape) * 2.5
    D[:, 0] = 0
    D[:, 1] = rng.random(ncells) + 0.5
    S = sp.csc_array(D)
    S.data[:3] = 0  # stored zeros join the implicit ones
    return S.toarray(), S


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("index", [np.int32, np.int64])
@pytest.mark.parametrize("reference", [-1, 0, 2])
@pytest.mark.parametrize("negative", [False, True])
@pytest.mark.parametrize("ncells", [60, 900])  # short genes sorted by comparison, long by radix
@pytest.mark.parametrize("layout, n_threads", [("csc", 1), ("csr", 1), ("csr", 3)])
def test_rank_sums_equal_a_plain_ranking(dtype, index, reference, negative, ncells, layout,
                                         n_threads):
    rng = np.random.default_rng(7)
    D, S = _matrix(rng, ncells, 9, dtype, negative=negative)
    if ncells > 60:
        S.data[S.data > 0] += rng.random((S.data > 0).sum()).astype(dtype)  # fewer ties
        D = S.toarray()
    codes = rng.integers(-1, 4, ncells).astype(np.int32)  # -1: in no ranking
    if layout == "csc":
        got_sum, got_tie, got_values = _kernels.wilcoxon_rank_sums(
            S.data, S.indices.astype(index), S.indptr, ncells, codes, 4, reference=reference,
            group_sums=True, n_threads=n_threads)
    else:
        R = S.tocsr()
        assert (R.data == 0).sum() == 3  # the stored zeros are still there
        got_sum, got_tie, got_values = _kernels.wilcoxon_rank_sums_csr(
            R.data, R.indices.astype(index), R.indptr, 9, codes, 4, reference=reference,
            group_sums=True, n_threads=n_threads)
    want_sum, want_tie = _reference_sums(D.astype(np.float64), codes, 4, reference)
    np.testing.assert_array_equal(got_sum, want_sum)  # half-integer sums: exact
    np.testing.assert_allclose(got_tie, want_tie, rtol=1e-15)
    # each group's values added one by one in cell order, from 0.0, in double
    want_values = np.zeros((4, 9))
    for r in range(ncells):
        if codes[r] >= 0:
            for j in range(9):
                want_values[codes[r], j] = want_values[codes[r], j] + float(D[r, j])
    assert got_values.tobytes() == want_values.tobytes()


def test_rank_sums_of_a_gene_with_nan_are_nan_and_others_unaffected():
    D = np.array([[1.0, 2.0], [np.nan, 0.0], [3.0, 1.0], [0.0, 5.0]])
    S = sp.csc_array(D)
    codes = np.array([0, 1, 0, 1], np.int32)
    rank_sum, tie_sum = _kernels.wilcoxon_rank_sums(S.data, S.indices, S.indptr, 4, codes, 2)
    assert np.isnan(rank_sum[:, 0]).all() and np.isnan(tie_sum[:, 0]).all()
    np.testing.assert_array_equal(rank_sum[:, 1], [5.0, 5.0])


@pytest.mark.parametrize("kw, error, match", [
    (dict(indices=np.array([0, 9])), ValueError, r"indices\[1\] = 9 is outside \[0, ncells = 4\)"),
    (dict(indices=np.array([0, -1])), ValueError, r"indices\[1\] = -1 is outside"),
    (dict(indptr=np.array([0, 3])), ValueError, "indptr"),
    (dict(indptr=np.array([1, 0])), ValueError, "indptr"),
    (dict(codes=np.zeros(3, np.int32)), ValueError, "one code per cell"),
    (dict(reference=2), ValueError, "reference must be -1"),
    (dict(ngroups=-1), ValueError, "ngroups must be >= 0"),
    (dict(indices=np.array([0.0, 1.0])), TypeError, "indices"),
    (dict(data=np.array(["1", "2"])), TypeError, "data"),
    (dict(codes=np.full(4, 2**40)), ValueError, "group_of_cell"),
])
def test_kernel_refuses_bad_input(kw, error, match):
    args = dict(data=np.array([1.0, 2.0]), indices=np.array([0, 1]), indptr=np.array([0, 2]),
                codes=np.zeros(4, np.int32), ngroups=2, reference=-1)
    args.update(kw)
    with pytest.raises(error, match=match):
        _kernels.wilcoxon_rank_sums(args["data"], args["indices"], args["indptr"], 4,
                                    args["codes"], args["ngroups"], reference=args["reference"])


@pytest.mark.parametrize("reference", [-1, 1])
def test_csr_kernel_gives_the_csc_kernels_bits_over_many_blocks(reference):
    # 6M values: more than one block of gathered values per lane for any thread count here
    rng = np.random.default_rng(3)
    ncells, ngenes = 30_000, 400
    R = sp.random(ncells, ngenes, density=0.5, format="csr", dtype=np.float32, random_state=rng)
    R.data = np.round(R.data * 300) / 100  # ties
    R.data[::7] *= -1
    R.data[5] = np.nan
    codes = rng.integers(-1, 5, ncells).astype(np.int32)
    C = R.tocsc()
    want = _kernels.wilcoxon_rank_sums(C.data, C.indices, C.indptr, ncells, codes, 5,
                                       reference=reference, group_sums=True, n_threads=1)
    assert np.isnan(want[0]).any()
    # the group sums are the bits of the group-sum kernel's, which rank_genes_groups reads
    # without this pass
    sums, _, _ = _kernels.csr_sum_by_group(R.data, R.indices, R.indptr, ngenes, codes, 5)
    assert np.isnan(sums).any()
    np.testing.assert_array_equal(want[2], sums)
    for n in (1, 2, 3):
        got = _kernels.wilcoxon_rank_sums_csr(R.data, R.indices, R.indptr, ngenes, codes, 5,
                                              reference=reference, group_sums=True, n_threads=n)
        assert len(got) == 3
        for g, w in zip(got, want):
            assert g.tobytes() == w.tobytes()


@pytest.mark.parametrize("indices, codes, match", [
    ([0, 3, 1], [0, 1, 1], r"indices\[2\] = 1 does not exceed the index before it"),
    ([0, 1, 1], [0, 1, 1], r"indices\[2\] = 1 does not exceed"),
    ([0, 3, 9], [0, 1, 1], r"indices\[2\] = 9 is outside \[0, ngenes = 4\)"),
    ([0, 3, -1], [0, 1, 1], r"indices\[2\] = -1 is outside"),
    ([0, 3, 9], [-1, 0, 1], None),  # a cell in no group: its row is not read
])
def test_csr_kernel_checks_the_rows_it_reads(indices, codes, match):
    # cell 0 holds the three values, cells 1 and 2 none
    args = (np.ones(3), np.array(indices), np.array([0, 3, 3, 3]), 4,
            np.array(codes, np.int32), 2)
    if match is None:
        rank_sum, _ = _kernels.wilcoxon_rank_sums_csr(*args)
        np.testing.assert_array_equal(rank_sum, np.full((2, 4), 1.5))
    else:
        with pytest.raises(ValueError, match=match):
            _kernels.wilcoxon_rank_sums_csr(*args)


def _logged(rng, ncells, ngenes, ngroups):
    """log1p of small negative-binomial counts (ties everywhere) with planted markers, a
    group of 2 cells, an all-zero gene and some cells without a label."""
    groups = rng.integers(0, ngroups, ncells)
    groups[:2] = ngroups  # a group of two cells
    mean = rng.gamma(0.6, 1.0, ngenes)[None, :] * (1 + 3 * (groups[:, None] % 3 == np.arange(
        ngenes)[None, :] % 3))
    counts = rng.negative_binomial(2, 2 / (2 + mean)).astype(np.float32)
    counts[:, 5] = 0
    X = sp.csr_matrix(np.log1p(counts))
    labels = pd.Categorical([f"g{g}" for g in groups])
    obs = pd.DataFrame({"group": labels}, index=[f"c{i}" for i in range(ncells)])
    obs.loc[obs.index[7::41], "group"] = np.nan
    var = pd.DataFrame({"hv": np.arange(ngenes) % 4 != 1}, index=[f"gene{j}" for j in range(ngenes)])
    return anndata.AnnData(X, obs=obs, var=var)


@pytest.fixture(scope="module")
def generated():
    return _logged(np.random.default_rng(3), 500, 160, 5)


@pytest.fixture(scope="module")
def pbmc():
    a = anndata.read_h5ad(PBMC)
    return anndata.AnnData(a.raw.X.copy(), obs=a.obs[["bulk_labels"]].copy(),
                           var=a.raw.var.copy())


CASES = {
    "rest": dict(),
    "rest-tie": dict(tie_correct=True),
    "reference": dict(reference="g1"),
    "reference-tie": dict(reference="g1", tie_correct=True, groups=["g0", "g2", "g5"]),
    "pair-of-cells": dict(groups=["g5", "g3"]),
    "mask-abs": dict(mask_var="hv", rankby_abs=True, n_genes=40),
}


def _scanpy_scores(adata, groupby, kw):
    """scanpy's float64 z-scores per group (what it stores as float32)."""
    mask = kw.get("mask_var")
    mask = adata.var[mask].to_numpy() if isinstance(mask, str) else mask
    groups, reference = kw.get("groups", "all"), kw.get("reference", "rest")
    if groups != "all" and reference != "rest" and reference not in groups:
        groups = [*groups, reference]  # as scanpy's rank_genes_groups adds it
    rg = _RankGenes(adata, groups, groupby, mask_var=mask, reference=reference, use_raw=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        return {str(rg.groups_order[g]): z.copy()
                for g, z, _ in rg.wilcoxon(tie_correct=kw.get("tie_correct", False))}


def _agrees_with_scanpy(adata, groupby, kw):
    theirs, ours = adata.copy(), adata.copy()
    with warnings.catch_warnings():
        # scanpy divides 0 by 0 for a gene of one tie block with tie_correct
        warnings.simplefilter("ignore", RuntimeWarning)
        sc.tl.rank_genes_groups(theirs, groupby, method="wilcoxon", use_raw=False, **kw)
    corvane.tl.rank_genes_groups(ours, groupby, method="wilcoxon", use_raw=False, **kw)
    t, o = theirs.uns["rank_genes_groups"], ours.uns["rank_genes_groups"]
    assert o["params"] == t["params"]
    assert o["names"].dtype.names == t["names"].dtype.names
    z_theirs = _scanpy_scores(adata, groupby, kw)
    names = adata.var_names if kw.get("mask_var") is None else \
        adata.var_names[adata.var[kw["mask_var"]].to_numpy()]
    columns = ("scores", "logfoldchanges", "pvals", "pvals_adj")
    for group in t["names"].dtype.names:
        for key in ("names", *columns):
            assert o[key][group].dtype == t[key][group].dtype, key
        # the float64 z-scores, before the float32 store
        z = _z64(adata, groupby, kw, group)
        np.testing.assert_allclose(z, z_theirs[group], rtol=1e-10, atol=1e-12)
        got = pd.DataFrame({c: o[c][group] for c in columns}, index=o["names"][group])
        want = pd.DataFrame({c: t[c][group] for c in columns}, index=t["names"][group])
        shared = want.index.intersection(got.index)
        got, want = got.loc[shared], want.loc[shared]
        np.testing.assert_allclose(got["scores"], want["scores"], rtol=1e-6)
        np.testing.assert_allclose(got["logfoldchanges"], want["logfoldchanges"], rtol=1e-5,
                                   atol=1e-5)
        for col in ("pvals", "pvals_adj"):
            np.testing.assert_allclose(got[col], want[col], rtol=1e-8, atol=1e-300)
        _same_top(list(o["names"][group]), list(t["names"][group]), z, names,
                  min(100, len(t["names"][group])), kw.get("rankby_abs", False))


def _z64(adata, groupby, kw, group):
    """corvane's float64 z-scores of one group, every gene in order."""
    from corvane import _inputs, tl

    codes = _inputs.group_codes(adata.obs[groupby], adata.n_obs, adata)
    genes = tl._mask_var(adata, kw.get("mask_var"), _inputs.resolve(adata, None, False))
    selected = tl._selected(kw.get("groups", "all"), codes.labels)
    reference = kw.get("reference", "rest")
    ref = None if reference == "rest" else tl._row(reference, codes.labels, "reference")
    tested = tl._tested(selected, ref, codes.labels, codes.n_cells, "wilcoxon")
    out, _ = tl._wilcoxon(adata.X, genes, codes, tested, ref, kw.get("tie_correct", False), None)
    return out[list(codes.labels).index(group)][0]


def _same_top(ours, theirs, scores, names, n, by_abs):
    """The same top n genes, where an exact tie of scores at the n-th place may go either
    way (scanpy orders ties by an unstable sort)."""
    key = np.abs(scores) if by_abs else scores
    order = pd.Series(key, index=names)
    cut = order.loc[theirs[n - 1]]
    differ = set(ours[:n]) ^ set(theirs[:n])
    assert all(order.loc[g] == cut for g in differ), differ


@pytest.mark.parametrize("case", list(CASES))
def test_agrees_with_scanpy_on_generated_ties(generated, case):
    _agrees_with_scanpy(generated, "group", CASES[case])


@pytest.mark.parametrize("kw", [dict(), dict(tie_correct=True),
                                dict(reference="CD19+ B", groups=["Dendritic", "CD56+ NK"])])
def test_agrees_with_scanpy_on_pbmc(pbmc, kw):
    _agrees_with_scanpy(pbmc, "bulk_labels", kw)


@pytest.mark.parametrize("reference", ["rest", "b"])
def test_pvalues_equal_mann_whitney(reference):
    rng = np.random.default_rng(11)
    D = np.round(rng.gamma(1.0, 1.0, (40, 6)) * rng.integers(0, 2, (40, 6)), 1)
    labels = np.array(["a"] * 12 + ["b"] * 15 + ["c"] * 13)
    a = anndata.AnnData(sp.csr_matrix(D), obs=pd.DataFrame({"g": pd.Categorical(labels)},
                                                             index=[str(i) for i in range(40)]))
    corvane.tl.rank_genes_groups(a, "g", method="wilcoxon", tie_correct=True,
                                 reference=reference, lognorm=False)
    res = a.uns["rank_genes_groups"]
    for group in res["names"].dtype.names:
        other = labels != group if reference == "rest" else labels == reference
        got = pd.Series(res["pvals"][group], index=res["names"][group].astype(int))
        for j in range(6):
            want = stats.mannwhitneyu(D[labels == group, j], D[other, j], method="asymptotic",
                                      use_continuity=False).pvalue
            np.testing.assert_allclose(got[j], want, rtol=1e-12)


def test_results_are_identical_for_any_thread_count(generated):
    runs = []
    for n in (1, 2, 3):
        a = generated.copy()
        corvane.tl.rank_genes_groups(a, "group", method="wilcoxon", tie_correct=True,
                                     n_threads=n)
        runs.append(a.uns["rank_genes_groups"])
    for other in runs[1:]:
        for key in ("names", "scores", "pvals", "logfoldchanges"):
            assert runs[0][key].tobytes() == other[key].tobytes() if key != "names" else \
                all(list(runs[0][key][g]) == list(other[key][g]) for g in other[key].dtype.names)


@pytest.mark.parametrize("case", list(CASES))
def test_logfoldchanges_equal_those_of_the_group_sums(generated, case):
    # The rank pass's own group sums stand in for group_stats' where they can: the fold
    # changes keep their bits (the t-test reads group_stats; both use the same formula).
    kw = {k: v for k, v in CASES[case].items() if k != "n_genes"}  # every gene in both
    a, b = generated.copy(), generated.copy()
    corvane.tl.rank_genes_groups(a, "group", method="wilcoxon", **kw)
    corvane.tl.rank_genes_groups(b, "group", method="t-test", pts=True,
                                 **{k: v for k, v in kw.items() if k != "tie_correct"})
    o, t = a.uns["rank_genes_groups"], b.uns["rank_genes_groups"]
    for g in o["names"].dtype.names:
        want = pd.Series(t["logfoldchanges"][g], index=t["names"][g])
        got = pd.Series(o["logfoldchanges"][g], index=o["names"][g])
        assert got.to_numpy().tobytes() == want.loc[got.index].to_numpy().tobytes()


def test_csc_and_csr_give_the_same_result(generated):
    a, b = generated.copy(), generated.copy()
    b.X = sp.csc_matrix(b.X)
    for x in (a, b):
        corvane.tl.rank_genes_groups(x, "group", method="wilcoxon", reference="g0")
    for key in ("scores", "pvals"):
        assert a.uns["rank_genes_groups"][key].tobytes() == b.uns["rank_genes_groups"][key].tobytes()


@pytest.mark.parametrize("kw, error, match", [
    (dict(method="wilcoxn"), ValueError, "method must be one of"),
    (dict(tie_correct=1), TypeError, "tie_correct must be True or False"),
    (dict(mask_var="nope"), ValueError, "not a column of adata.var"),
    (dict(mask_var=np.ones(3, bool)), ValueError, "one entry per gene"),
    (dict(rankby_abs="yes"), TypeError, "rankby_abs must be True or False"),
])
def test_errors(generated, kw, error, match):
    with pytest.raises(error, match=match):
        corvane.tl.rank_genes_groups(generated.copy(), "group", **{"method": "wilcoxon", **kw})


def test_method_none_is_the_t_test(generated):
    a, b = generated.copy(), generated.copy()
    corvane.tl.rank_genes_groups(a, "group", method=None)
    corvane.tl.rank_genes_groups(b, "group", method="t-test")
    assert a.uns["rank_genes_groups"]["params"]["method"] == "t-test"
    assert a.uns["rank_genes_groups"]["scores"].tobytes() == \
        b.uns["rank_genes_groups"]["scores"].tobytes()


def test_from_stats_refuses_wilcoxon(generated):
    s = corvane.group_stats(generated.X, generated.obs["group"])
    with pytest.raises(ValueError, match="ranks the values themselves"):
        corvane.tl.rank_genes_groups_from_stats(s, method="wilcoxon")


def test_scanpy_dotplot_reads_the_result(pbmc):
    import matplotlib
    import matplotlib.pyplot as plt

    matplotlib.use("Agg")
    a = pbmc.copy()
    corvane.tl.rank_genes_groups(a, "bulk_labels", method="wilcoxon")
    sc.pl.rank_genes_groups_dotplot(a, n_genes=3, dendrogram=False, show=False)
    plt.close("all")
