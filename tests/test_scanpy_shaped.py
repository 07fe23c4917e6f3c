"""corvane.pp / tl / get against scanpy itself, on the PBMC file scanpy's wheel ships."""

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
dask_array = pytest.importorskip("dask.array")
import corvane.dask  # noqa: E402

PBMC = pathlib.Path(importlib.util.find_spec("scanpy").origin).parent / "datasets" / \
    "10x_pbmc68k_reduced.h5ad"
GROUPS = "bulk_labels"


@pytest.fixture(scope="module")
def pbmc():
    """Scaled X, log-normalised .raw, ten cell types; read locally, never downloaded."""
    return anndata.read_h5ad(PBMC)


@pytest.fixture(scope="module")
def logged(pbmc):
    """The log-normalised matrix as X, some cells without a label (they join every rest)."""
    a = anndata.AnnData(pbmc.raw.X.copy(), obs=pbmc.obs[[GROUPS]].copy(), var=pbmc.raw.var.copy())
    a.obs.loc[a.obs_names[::37], GROUPS] = np.nan
    return a


# scanpy's own results: computed once per case, since its first call compiles kernels
CASES = {
    "rest": dict(),
    "reference": dict(reference="CD19+ B", groups=["CD14+ Monocyte", "Dendritic", "CD56+ NK"]),
    "overestim": dict(method="t-test_overestim_var"),
}


@pytest.fixture(scope="module")
def ranked(logged):
    out = {}
    for name, kw in CASES.items():
        theirs, ours = logged.copy(), logged.copy()
        sc.tl.rank_genes_groups(theirs, GROUPS, pts=True, **kw)
        corvane.tl.rank_genes_groups(ours, GROUPS, pts=True, **kw)
        out[name] = theirs, ours
    return out


def _per_gene(a, group):
    return sc.get.rank_genes_groups_df(a, group).set_index("names")


@pytest.mark.parametrize("case", list(CASES))
def test_rank_genes_groups_agrees_with_scanpy(ranked, case):
    theirs, ours = ranked[case]
    t, o = theirs.uns["rank_genes_groups"], ours.uns["rank_genes_groups"]
    assert o["params"] == t["params"]
    assert o["names"].dtype.names == t["names"].dtype.names
    for key in ("names", "scores", "logfoldchanges", "pvals", "pvals_adj"):
        assert o[key].dtype == t[key].dtype, key
    for group in t["names"].dtype.names:
        # ranked by the same statistic: the same genes in the same order
        assert list(o["names"][group][:10]) == list(t["names"][group][:10])
        want = _per_gene(theirs, group)
        got = _per_gene(ours, group).loc[want.index]
        for col in ("scores", "logfoldchanges"):
            np.testing.assert_allclose(got[col], want[col], rtol=1e-6, atol=1e-6, err_msg=col)
        for col in ("pvals", "pvals_adj"):
            np.testing.assert_allclose(got[col], want[col], rtol=1e-6, atol=1e-300,
                                       err_msg=col)
        for col in [c for c in want.columns if c.startswith("pct_nz")]:
            np.testing.assert_allclose(got[col], want[col], rtol=1e-12, err_msg=col)


def test_rank_genes_groups_df_round_trip(ranked):
    _, ours = ranked["rest"]
    theirs_table = sc.get.rank_genes_groups_df(ours, None)
    # scanpy's group column loses its categories when the fractions are merged in
    pd.testing.assert_frame_equal(corvane.get.rank_genes_groups_df(ours), theirs_table,
                                  check_dtype=False, check_categorical=False)
    one = "CD56+ NK"
    pd.testing.assert_frame_equal(corvane.get.rank_genes_groups_df(ours, one),
                                  sc.get.rank_genes_groups_df(ours, one))


def test_scanpy_plots_read_the_result(ranked):
    pytest.importorskip("matplotlib")
    import matplotlib
    import matplotlib.pyplot as plt

    matplotlib.use("Agg")
    _, ours = ranked["rest"]
    sc.pl.rank_genes_groups(ours, n_genes=5, show=False)
    plt.close("all")


def test_default_matrix_is_raw_and_scaled_data_are_refused(pbmc, logged):
    # use_raw=None takes .raw as scanpy does; the scaled X itself is refused
    a = pbmc.copy()
    corvane.tl.rank_genes_groups(a, GROUPS, n_genes=10)
    b = logged.copy()
    b.obs[GROUPS] = pbmc.obs[GROUPS].to_numpy()
    corvane.tl.rank_genes_groups(b, GROUPS, n_genes=10)
    for group in a.uns["rank_genes_groups"]["names"].dtype.names:
        assert list(a.uns["rank_genes_groups"]["names"][group]) == \
            list(b.uns["rank_genes_groups"]["names"][group])
    assert a.uns["rank_genes_groups"]["params"]["use_raw"] is True
    with pytest.raises(ValueError, match=r"negative values.*use_raw=True"):
        corvane.tl.rank_genes_groups(pbmc.copy(), GROUPS, use_raw=False)


def test_markers_method_ranks_like_top_markers(logged):
    a = logged.copy()
    corvane.tl.rank_genes_groups(a, GROUPS, method="markers", n_genes=10)
    # the rest of a group includes the unlabelled cells in both
    codes = pd.Categorical(a.obs[GROUPS]).codes
    top = corvane.top_markers(a, np.where(codes < 0, codes.max() + 1, codes), n=10)
    labels = pd.Categorical(a.obs[GROUPS]).categories
    for code, group in enumerate(labels):
        want = top[top.group == code].gene.tolist()
        assert list(a.uns["rank_genes_groups"]["names"][group]) == want, group
    scores = a.uns["rank_genes_groups"]["scores"]
    assert all(np.all(np.diff(scores[g]) <= 0) for g in scores.dtype.names)  # higher is better


@pytest.mark.parametrize("chunks", [None, (200, 765)])
def test_ranking_from_group_sums_equals_the_adata_call(logged, chunks):
    """A GroupStats, from memory or from corvane.dask, gives the same table."""
    a = logged[logged.obs[GROUPS].notna()].copy()
    corvane.tl.rank_genes_groups(a, GROUPS, pts=True)
    if chunks is None:
        stats = corvane.group_stats(a, GROUPS)
    else:
        x = dask_array.from_array(sp.csr_matrix(a.X), chunks=chunks, asarray=False)
        stats = corvane.dask.group_stats(x, a.obs[GROUPS]).compute()
    result = corvane.tl.rank_genes_groups_from_stats(stats, gene_names=a.var_names, pts=True)
    got, want = corvane.get.rank_genes_groups_df(result), corvane.get.rank_genes_groups_df(a)
    if chunks is None:
        pd.testing.assert_frame_equal(got, want)
    else:  # row chunks add partial sums in another order: equal to rounding
        assert got.names.tolist() == want.names.tolist()
        np.testing.assert_allclose(got.scores, want.scores, rtol=1e-5)


@pytest.mark.parametrize("kw, error, match", [
    (dict(method="wilcoxon"), ValueError, "method must be one of"),
    (dict(corr_method="holm"), ValueError, "corr_method must be one of"),
    (dict(method="markers", reference="Dendritic"), ValueError, "compares each group with the rest"),
    (dict(reference="nope"), ValueError, "reference: 'nope' is not a group"),
    (dict(groups="Dendritic"), TypeError, "groups must be 'all' or a list"),
    (dict(n_genes=0), ValueError, "n_genes must be a positive int"),
])
def test_rank_genes_groups_errors(logged, kw, error, match):
    with pytest.raises(error, match=match):
        corvane.tl.rank_genes_groups(logged.copy(), GROUPS, **kw)


def test_groups_of_one_cell_are_refused():
    a = anndata.AnnData(sp.csr_matrix(np.arange(12, dtype=np.float64).reshape(4, 3) / 7),
                        obs=pd.DataFrame({"g": pd.Categorical(["x", "x", "x", "y"])},
                                         index=list("abcd")))
    with pytest.raises(ValueError, match="groups y have fewer than 2 cells"):
        corvane.tl.rank_genes_groups(a, "g")


def test_copy_and_key_added(logged):
    a = logged.copy()
    b = corvane.tl.rank_genes_groups(a, GROUPS, copy=True, key_added="mine", n_genes=3)
    assert "mine" not in a.uns and b.uns["mine"]["names"].shape == (3,)


@pytest.mark.parametrize("func", [["sum", "mean", "var", "count_nonzero"], "mean"])
def test_aggregate_agrees_with_scanpy(logged, func):
    want = sc.get.aggregate(logged, GROUPS, func)
    got = corvane.get.aggregate(logged, GROUPS, func)
    assert list(got.obs_names) == list(want.obs_names)
    pd.testing.assert_frame_equal(got.obs, want.obs, check_dtype=False)
    pd.testing.assert_frame_equal(got.var, want.var)
    assert set(got.layers) == set(want.layers)
    for key in want.layers:
        np.testing.assert_allclose(got.layers[key], np.asarray(want.layers[key]), rtol=1e-9,
                                   atol=1e-12, err_msg=key)


def test_aggregate_of_counts_stays_counts_and_lone_cells_have_no_variance():
    X = sp.csr_matrix(np.array([[1, 0, 3], [2, 5, 0], [0, 0, 4]], dtype=np.int64))
    a = anndata.AnnData(X, obs=pd.DataFrame({"g": ["p", "p", "q"]}, index=list("abc")))
    got = corvane.get.aggregate(a, "g", ["sum", "var"])
    np.testing.assert_array_equal(got.layers["sum"], [[3, 5, 3], [0, 0, 4]])
    assert np.isnan(got.layers["var"][1]).all()
    np.testing.assert_allclose(got.layers["var"][0], np.var(X.toarray()[:2], axis=0, ddof=1))
    with pytest.raises(ValueError, match="func must name some of"):
        corvane.get.aggregate(a, "g", "median")


def test_highly_variable_genes_writes_var(pbmc):
    a = anndata.AnnData(pbmc.raw.X.copy(), var=pbmc.raw.var.copy())
    corvane.pp.highly_variable_genes(a, n_top_genes=100)
    var = a.var
    assert var["highly_variable"].dtype == bool and var["highly_variable"].sum() == 100
    D = a.X.toarray().astype(np.float64)  # log-normalised: used as it is
    np.testing.assert_allclose(var["means"], D.mean(0), rtol=1e-12)
    np.testing.assert_allclose(var["variances"], D.var(0, ddof=1), rtol=1e-9)
    hv = corvane.highly_variable(a, 100)
    np.testing.assert_array_equal(var["overdispersion"], hv.scores)
    ranked = var.sort_values("highly_variable_rank").index[:100]
    assert ranked.tolist() == hv.names.tolist()
    assert var["highly_variable_rank"].isna().sum() == a.n_vars - 100
    frame = corvane.pp.highly_variable_genes(a, n_top_genes=100, inplace=False)
    pd.testing.assert_frame_equal(frame, var[frame.columns])
    # scanpy's downstream steps read the mask
    sc.pp.pca(a, n_comps=10, mask_var="highly_variable")
    assert a.varm["PCs"][~var["highly_variable"].to_numpy()].any() == False  # noqa: E712
    with pytest.raises(ValueError, match=r"negative values.*layer=|negative values.*use_raw"):
        corvane.pp.highly_variable_genes(pbmc.copy())


# ---------------------------------------------------------------------------------------------
# Awkward labels and names


def _small(labels, var_names=None):
    X = sp.random(90, 12, density=0.5, format="csr", random_state=4, dtype=np.float32)
    X.data = np.ceil(X.data * 6)
    obs = pd.DataFrame({"g": labels}, index=[f"c{i}" for i in range(90)])
    a = anndata.AnnData(X, obs=obs)
    if var_names is not None:
        a.var_names = var_names
    return a


def test_an_empty_string_label_is_a_group_of_the_getters():
    # the same cells under the label "" and under "z": the same table
    base = np.array(["", "a", "b"] * 30)
    tables = []
    for empty in ("", "z"):
        a = _small(pd.Categorical(np.where(base == "", empty, base)))
        corvane.tl.rank_genes_groups(a, "g", pts=True)
        assert empty in a.uns["rank_genes_groups"]["names"].dtype.names
        tables.append(corvane.get.rank_genes_groups_df(a, group=empty))
        whole = corvane.get.rank_genes_groups_df(a)
        assert list(whole["group"].cat.categories) == sorted([empty, "a", "b"])
    pd.testing.assert_frame_equal(tables[0], tables[1])


def test_repeated_gene_names_with_fractions_in_the_getter():
    # Each ranked gene keeps its own fraction, found by position: compared with the same
    # ranking under unique names.
    labels = pd.Categorical(np.array(["x", "y", "z"] * 30))
    unique = [f"g{j}" for j in range(12)]
    repeated = ["g0", "g0", "g2", "g3", "g3", "g3"] + unique[6:]
    tables = {}
    for key, names in (("unique", unique), ("repeated", repeated)):
        with warnings.catch_warnings():
            warnings.filterwarnings("ignore", "Variable names are not unique", UserWarning)
            a = _small(labels, names)
            corvane.tl.rank_genes_groups(a, "g", pts=True)
            tables[key] = corvane.get.rank_genes_groups_df(a)
    want, got = tables["unique"], tables["repeated"]
    assert got["names"].tolist() == [repeated[unique.index(n)] for n in want["names"]]
    for column in ("scores", "pct_nz_group", "pct_nz_reference"):
        np.testing.assert_array_equal(got[column], want[column])
    assert want["pct_nz_group"].notna().all()


def test_labels_that_print_alike_stay_apart_in_aggregate():
    labels = np.array([1, "1", 2] * 30, dtype=object)
    a = _small(labels)
    agg = corvane.get.aggregate(a, "g", func="sum")
    dense = a.X.toarray()
    assert sorted(agg.obs_names) == ["'1'", "1", "2"]
    for name, label in (("1", 1), ("'1'", "1"), ("2", 2)):
        cells = np.array([type(x) is type(label) and x == label for x in labels])
        np.testing.assert_allclose(agg[name].layers["sum"][0], dense[cells].sum(axis=0))
        assert agg.obs.loc[name, "n_obs_aggregated"] == 30
    # the ranking's fields are labels as text, which would merge the two: refused
    with pytest.raises(ValueError, match="two groups are labelled '1' as text"):
        corvane.tl.rank_genes_groups(a, "g")


@pytest.mark.parametrize("column, kept", [
    (np.array([-1, 0, 1] * 30), [0, 1]),  # integer labels: -1 is no group, as for codes
    (pd.Categorical(np.array([-1, 0, 1] * 30)), [-1, 0, 1]),  # categories are labels
])
def test_one_rule_for_negative_integer_labels(column, kept):
    a = _small(column)
    agg = corvane.get.aggregate(a, "g", func="sum")
    s = corvane.group_stats(a, "g")
    assert list(agg.obs["g"]) == kept == list(s.labels)
    np.testing.assert_array_equal(agg.layers["sum"], s.sum)
    corvane.tl.rank_genes_groups(a, "g")
    assert list(a.uns["rank_genes_groups"]["names"].dtype.names) == [str(k) for k in kept]


@pytest.mark.parametrize("groups", [
    np.array([0, 1, 2**32] * 30), np.array([0, 1, 2**32] * 30, np.uint64), [0, 1, 2**32] * 30,
    np.array([0, 1, -(2**31) - 1] * 30)])
def test_integer_codes_outside_int32_are_refused_not_wrapped(groups):
    a = _small(np.zeros(90, int))
    with pytest.raises(ValueError, match="^groups: integer codes must lie within int32"):
        corvane.group_stats(a.X, groups)
