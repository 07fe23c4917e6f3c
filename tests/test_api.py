"""The corvane package functions against the raw kernels and dense NumPy/pandas references,
in every accepted input form."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

import _accel
import corvane
import reference as ref
from corvane._results import mean_var_from_sums
from reference import clib_log1p, markers_from_sums, random_csc

anndata = pytest.importorskip("anndata")


NROWS, NCOLS = 40, 25


@pytest.fixture(scope="module")
def base():
    """Canonical CSC float64 with integer values (exact in float32), some empty genes."""
    X = random_csc(np.random.default_rng(7), NROWS, NCOLS, density=0.35)
    X.sum_duplicates()
    return sp.csc_matrix(X)


def _csc(X, cls, dtype, index):
    Y = cls(X, dtype=dtype)
    Y.indices, Y.indptr = Y.indices.astype(index), Y.indptr.astype(index)
    return Y


def _anndata(M, where):
    """An AnnData whose chosen matrix is M (X, a layer or raw) and whose X is a decoy."""
    decoy = sp.csr_matrix(M.shape)
    obs = pd.DataFrame(index=[f"c{i}" for i in range(M.shape[0])])
    var = pd.DataFrame(index=[f"g{j}" for j in range(M.shape[1])])
    if where == "X":
        return anndata.AnnData(M, obs=obs, var=var), {}
    if where == "layer":
        return anndata.AnnData(decoy, obs=obs, var=var, layers={"counts": M}), {"layer": "counts"}
    a = anndata.AnnData(M, obs=obs, var=var)
    a.raw = a
    a.X = decoy
    return a, {"use_raw": True}


# name -> builder(base) -> (X, kwargs)
FORMS = {
    "csc_matrix-f32-i32": lambda B: (_csc(B, sp.csc_matrix, np.float32, np.int32), {}),
    "csc_array-f64-i64": lambda B: (_csc(B, sp.csc_array, np.float64, np.int64), {}),
    "csc_array-int64-data": lambda B: (_csc(B, sp.csc_array, np.int64, np.int32), {}),
    "csr_matrix-f64-i32": lambda B: (_csc(B, sp.csr_matrix, np.float64, np.int32), {}),
    "csr_array-f32-i64": lambda B: (_csc(B, sp.csr_array, np.float32, np.int64), {}),
    "dense-f32": lambda B: (B.toarray().astype(np.float32), {}),
    "anndata-X-csr": lambda B: _anndata(sp.csr_matrix(B), "X"),
    "anndata-layer-csc": lambda B: _anndata(sp.csc_matrix(B, dtype=np.float32), "layer"),
    "anndata-raw-csc": lambda B: _anndata(sp.csc_matrix(B), "raw"),
}


def form_params():
    return [pytest.param(build, id=name) for name, build in FORMS.items()]


def _dense(X, lognorm=False):
    D = X.toarray().astype(np.float64)
    return clib_log1p(D) if lognorm else D


# ---------------------------------------------------------------- gene_stats, to_csr


@pytest.mark.parametrize("lognorm", [False, True])
@pytest.mark.parametrize("build", form_params())
def test_gene_stats_every_form(base, build, lognorm):
    X, kw = build(base)
    got = corvane.gene_stats(X, lognorm=lognorm, **kw)
    assert isinstance(got, corvane.GeneStats)
    # Same columns in the same order: bit-identical to the kernel on the canonical CSC.
    want = _accel.col_mean_var(base.data, base.indptr, NROWS, lognorm=lognorm)
    for g, w in zip(got, want):
        np.testing.assert_array_equal(g, w)
    D = _dense(base, lognorm)
    np.testing.assert_allclose(got.mean, D.mean(axis=0), rtol=1e-13)
    np.testing.assert_allclose(got.var, D.var(axis=0, ddof=1), rtol=1e-12, atol=1e-14)
    np.testing.assert_array_equal(got.nnz, np.count_nonzero(D, axis=0))


def test_gene_stats_sums_duplicates_and_leaves_the_input_alone():
    # (0, 0) stored twice (1 + 2) and rows unsorted: the matrix holds 3 there.
    X = sp.csc_matrix((np.array([1.0, 2.0, 4.0]), np.array([0, 0, 1]), np.array([0, 3])),
                      shape=(3, 1))
    X.has_canonical_format = False
    got = corvane.gene_stats(X)
    D = np.array([3.0, 4.0, 0.0])
    assert got.nnz[0] == 2
    np.testing.assert_allclose([got.mean[0], got.var[0]], [D.mean(), D.var(ddof=1)])
    np.testing.assert_array_equal(X.data, [1.0, 2.0, 4.0])


@pytest.mark.parametrize("build", form_params())
def test_to_csr_every_form(base, build):
    X, kw = build(base)
    got = corvane.to_csr(X, **kw)
    assert isinstance(got, sp.csr_array) and got.shape == base.shape
    np.testing.assert_array_equal(got.toarray(), base.toarray())
    rows = np.repeat(np.arange(NROWS), np.diff(got.indptr))
    assert np.all(np.diff(got.indices)[np.diff(rows) == 0] > 0)  # columns ascend within rows
    M = X.layers["counts"] if kw.get("layer") else X.raw.X if kw.get("use_raw") else \
        X.X if isinstance(X, anndata.AnnData) else X
    assert got.dtype == (np.float32 if M.dtype == np.float32 else np.float64)
    if sp.issparse(M) and M.format == "csr":
        assert np.shares_memory(got.data, M.data)  # CSR is wrapped, not copied


def test_to_csr_matches_kernel_and_scipy(base):
    X = _csc(base, sp.csc_array, np.float32, np.int32)
    got = corvane.to_csr(X)
    data, indices, indptr = _accel.csc_to_csr(X.data, X.indices, X.indptr, NROWS, NCOLS)
    np.testing.assert_array_equal(got.data, data)
    np.testing.assert_array_equal(got.indices, indices)
    want = X.tocsr()
    want.sort_indices()
    np.testing.assert_array_equal(got.indptr, want.indptr)
    np.testing.assert_array_equal(got.indices, want.indices)


# ---------------------------------------------------------------- groups


def _codes(rng, n, ngroups=4):
    c = rng.integers(-1, ngroups, size=n)
    c[:ngroups] = np.arange(ngroups)  # every group has a cell
    return c


def _group_model(M, codes, ngroups, lognorm=False):
    """(sums, sums of squares, stored counts, cells) per group: the kernel's reference model on
    the canonical CSC form of M, and the cells of each group counted."""
    X = sp.csc_matrix(M)
    X.sum_duplicates()
    codes = np.asarray(codes)
    S, Q, C = ref.col_sum_by_group(X.data.astype(np.float64).tolist(), X.indptr, X.indices,
                                   *X.shape, codes, ngroups, lognorm)
    return S, Q, C, np.bincount(codes[codes >= 0], minlength=ngroups)


@pytest.mark.parametrize("lognorm", [False, True])
@pytest.mark.parametrize("build", form_params())
def test_group_stats_every_form(base, build, lognorm):
    X, kw = build(base)
    codes = _codes(np.random.default_rng(1), NROWS)
    got = corvane.group_stats(X, codes, lognorm=lognorm, **kw)
    for g, w in zip((got.sum, got.sumsq, got.count, got.n_cells),
                    _group_model(base, codes, 4, lognorm)):
        np.testing.assert_array_equal(g, w)
    assert list(got.labels) == [0, 1, 2, 3]


def _labels_forms():
    """(groups, labels of codes 0.., codes) for each way of giving groups."""
    names = np.array(["t", "b", "nk", "b", None, "t", "nk", "b"], dtype=object)
    codes_sorted = np.array([2, 0, 1, 0, -1, 2, 1, 0])
    cat = pd.Categorical(["t", "b", "nk", "b", None, "t", "nk", "b"],
                         categories=["t", "nk", "b", "unused"])
    return [
        pytest.param(np.array([3, 0, 1, 0, -2, 3, 1, 0]), [0, 1, 2, 3],
                     [3, 0, 1, 0, -1, 3, 1, 0], id="int-codes"),
        pytest.param(np.array([3, 0, 1, 0, 0, 3, 1, 0], dtype=np.uint8), [0, 1, 2, 3],
                     [3, 0, 1, 0, 0, 3, 1, 0], id="uint8-codes"),
        pytest.param(list(names), ["b", "nk", "t"], codes_sorted, id="list-of-str"),
        pytest.param(pd.Series(names), ["b", "nk", "t"], codes_sorted, id="series-object"),
        pytest.param(cat, ["t", "nk", "b", "unused"], cat.codes, id="categorical"),
        pytest.param(pd.Series(cat), ["t", "nk", "b", "unused"], cat.codes, id="series-category"),
        pytest.param(np.array([2.5, 1.0, np.nan, 1.0, 2.5, 2.5, 1.0, 7.0]), [1.0, 2.5, 7.0],
                     [1, 0, -1, 0, 1, 1, 0, 2], id="float-labels-nan"),
        pytest.param(np.array([True, False] * 4), [False, True], [1, 0] * 4, id="bool"),
        pytest.param(["x", 1, 1, "x", 2, 1, "x", None], [1, 2, "x"], [2, 0, 0, 2, 1, 0, 2, -1],
                     id="mixed-labels"),
    ]


@pytest.mark.parametrize("groups, labels, codes", _labels_forms())
def test_group_stats_every_groups_form(groups, labels, codes):
    X = random_csc(np.random.default_rng(3), 8, 6, density=0.6)
    X.sum_duplicates()
    got = corvane.group_stats(X, groups)
    assert list(got.labels) == labels
    for g, w in zip((got.sum, got.sumsq, got.count, got.n_cells),
                    _group_model(X, codes, len(labels))):
        np.testing.assert_array_equal(g, w)


def test_group_stats_obs_column_and_mean_var(base):
    labels = np.array(["x", "y", "z"])[np.random.default_rng(4).integers(0, 3, NROWS)]
    a, _ = _anndata(sp.csr_matrix(base), "X")
    a.obs["cluster"] = pd.Categorical(labels)
    got = corvane.group_stats(a, "cluster")
    assert list(got.labels) == ["x", "y", "z"]
    D = base.toarray()
    for g, name in enumerate("xyz"):
        rows = D[labels == name]
        np.testing.assert_allclose(got.mean[g], rows.mean(0), rtol=1e-13)
        np.testing.assert_allclose(got.var[g], rows.var(0, ddof=1), rtol=1e-9, atol=1e-12)


def _numpy_var(rows, ddof):
    # NumPy's variance; NaN for ddof or fewer rows, where NumPy warns about the degrees of
    # freedom (and gives NaN at ddof = n, infinities beyond)
    if rows.shape[0] <= ddof:
        return np.full(rows.shape[1], np.nan)
    return rows.var(axis=0, ddof=ddof)


def test_group_variances_of_every_size_are_numpys_with_one_rounding():
    # groups of 0, 1, 2 and 6 cells: too few cells give NaN, as numpy.var(ddof=...) and
    # scanpy's aggregate do; GroupStats.var and get.aggregate agree to the bit
    rng = np.random.default_rng(5)
    labels = np.array(["one", "two", "two", *["six"] * 6])
    D = np.round(rng.exponential(2.0, (labels.size, 7)) * (rng.random((labels.size, 7)) < 0.6), 1)
    a = anndata.AnnData(sp.csr_matrix(D))
    a.obs["g"] = pd.Categorical(labels, categories=["none", "one", "six", "two"])
    s = corvane.group_stats(a, "g")
    for g, name in enumerate(s.labels):
        rows = D[labels == name]
        np.testing.assert_allclose(s.var[g], _numpy_var(rows, 1), rtol=1e-12, atol=1e-14)
    assert np.isnan(s.var[:2]).all() and not np.isnan(s.var[2:]).any()
    for dof in (0, 1, 2):
        agg = corvane.get.aggregate(a, "g", func=["mean", "var"], dof=dof)
        for g, name in enumerate(agg.obs_names):
            rows = D[labels == name]
            np.testing.assert_allclose(agg.layers["var"][g], _numpy_var(rows, dof), rtol=1e-12,
                                       atol=1e-14)
            np.testing.assert_allclose(agg.layers["mean"][g], rows.mean(0), rtol=1e-13)
        if dof == 1:
            order = [list(s.labels).index(name) for name in agg.obs_names]
            np.testing.assert_array_equal(agg.layers["var"], s.var[order])


def test_mean_var_from_sums_broadcasts_and_keeps_rounding_from_going_negative():
    # one value, repeated: sumsq - sum * mean can round below zero, the variance may not
    v = np.full(3, 0.1)
    mean, var = mean_var_from_sums(v.sum(), (v * v).sum(), 3)
    assert var == 0.0 and mean == v.sum() / 3
    sums = np.array([[0.0, 0.0], [1.0, 1.0]])  # rows: no values, one value
    mean, var = mean_var_from_sums(sums, sums, np.array([[0], [1]]))
    assert np.isnan(mean[0]).all() and (mean[1] == 1).all() and np.isnan(var).all()


# ---------------------------------------------------------------- markers


@pytest.mark.parametrize("lognorm", [False, True])
@pytest.mark.parametrize("build", form_params())
def test_markers_every_form(base, build, lognorm):
    X, kw = build(base)
    codes = _codes(np.random.default_rng(5), NROWS)
    got = corvane.markers(X, codes, lognorm=lognorm, **kw)
    S, _, C, N = _group_model(base, codes, 4, lognorm)
    kd, ks = _accel.markers_one_vs_rest(S, C, N.astype(np.int64), int(N.sum()))
    np.testing.assert_allclose(got.diff, kd, rtol=1e-13, atol=1e-15)
    np.testing.assert_allclose(got.score, ks, rtol=1e-12)
    rd, rs = markers_from_sums(S, C, N, N.sum())
    np.testing.assert_allclose(got.diff, rd, rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(got.score, rs, rtol=1e-12)
    names = list(X.var_names) if isinstance(X, anndata.AnnData) else list(range(NCOLS))
    assert list(got.gene_names) == names


def test_markers_from_group_stats_equal_markers(base):
    codes = _codes(np.random.default_rng(6), NROWS)
    names = [f"g{j}" for j in range(NCOLS)]
    direct = corvane.markers(base, codes, lognorm=True, gene_names=names)
    built = corvane.Markers.from_group_stats(corvane.group_stats(base, codes, lognorm=True),
                                             gene_names=names)
    for a, b in zip(direct, built):
        np.testing.assert_array_equal(np.asarray(a), np.asarray(b))
    with pytest.raises(ValueError, match="gene_names has 2 entries"):
        corvane.Markers.from_group_stats(corvane.group_stats(base, codes), gene_names=["a", "b"])


def _set_threads(n):
    # the kernel makes a positive n_threads the calling thread's setting; no data, no work
    _accel.col_mean_var(np.zeros(0), np.zeros(1, np.int64), 0, n_threads=n)


@pytest.fixture
def three_threads():
    """The calling thread's OpenMP setting is 3 during the test, and what it was after."""
    before = _accel.max_threads()
    _set_threads(3)
    yield
    _set_threads(before)


def _counts_adata(X):
    a = anndata.AnnData(sp.csr_matrix(X))
    a.obs["g"] = pd.Categorical(np.array(["a", "b", "c"])[np.arange(X.shape[0]) % 3])
    return a


def _raise_after_first_chunk(progress):
    raise KeyboardInterrupt("stopped by the caller")


@pytest.mark.parametrize("call", [
    lambda X: corvane.gene_stats(X, n_threads=1),
    lambda X: corvane.gene_stats(sp.csr_array(X), n_threads=2),
    lambda X: corvane.group_stats(X, np.arange(NROWS) % 3, n_threads=1),
    lambda X: corvane.markers(X, np.arange(NROWS) % 3, n_threads=1),
    lambda X: corvane.highly_variable(X, 5, n_threads=1),
    lambda X: corvane.negative_binomial_counts(np.ones((2, 3)), 1.0, n_threads=1),
    lambda X: corvane.stream.stream_stats(sp.csr_array(X), np.arange(NROWS) % 3, n_threads=1,
                                          chunk_size=7),
    lambda X: corvane.pp.highly_variable_genes(_counts_adata(X), n_top_genes=5, n_threads=1),
    lambda X: corvane.tl.rank_genes_groups(_counts_adata(X), "g", n_threads=1),
    lambda X: corvane.get.aggregate(_counts_adata(X), "g", n_threads=1),
], ids=["gene_stats", "gene_stats-csr", "group_stats", "markers", "highly_variable",
        "negative_binomial_counts", "stream_stats", "pp.highly_variable_genes",
        "tl.rank_genes_groups", "get.aggregate"])
def test_n_threads_holds_for_the_call_only(base, three_threads, call):
    call(base)
    assert corvane.max_threads() == 3


@pytest.mark.parametrize("call", [
    # a kernel has run with n_threads=1 when the caller's progress callback stops the pass
    lambda X: corvane.stream.stream_stats(sp.csr_array(X), n_threads=1, chunk_size=7,
                                          progress=_raise_after_first_chunk),
    # the kernel reads the indices and refuses one outside the matrix
    lambda X: corvane.gene_stats(sp.csr_array((np.ones(1), np.array([NCOLS + 4]),
                                               np.array([0, 1, 1])), shape=(2, NCOLS)),
                                 n_threads=1),
], ids=["interrupted", "refused"])
def test_n_threads_holds_for_the_call_only_when_it_raises(base, three_threads, call):
    with pytest.raises((KeyboardInterrupt, ValueError)):
        call(base)
    assert corvane.max_threads() == 3


def test_the_kernels_themselves_leave_n_threads_behind(base, three_threads):
    # what the public functions undo: a kernel called directly keeps its documented rule
    _accel.col_mean_var(base.data, base.indptr, NROWS, n_threads=1)
    assert _accel.max_threads() == 1


def test_top_markers_ranks_like_pandas(base):
    labels = pd.Categorical(np.array(["b", "a", "c"])[np.arange(NROWS) % 3])
    names = [f"gene{j}" for j in range(NCOLS)]
    table = corvane.top_markers(base, labels, n=4, gene_names=names)
    assert list(table.columns) == ["group", "rank", "gene", "gene_index", "diff", "score"]
    assert list(table["group"].cat.categories) == ["a", "b", "c"]
    m = corvane.markers(base, labels, gene_names=names)
    for g, label in enumerate(["a", "b", "c"]):
        ref = pd.DataFrame({"gene_index": np.arange(NCOLS), "diff": m.diff[:, g],
                            "score": m.score[:, g]})
        ref = ref[ref["diff"] > 0].sort_values(["score", "diff", "gene_index"],
                                               ascending=[True, False, True]).head(4)
        mine = table[table["group"] == label]
        assert list(mine["rank"]) == list(range(len(ref)))
        assert list(mine["gene_index"]) == list(ref["gene_index"])
        assert list(mine["gene"]) == [names[j] for j in ref["gene_index"]]
        np.testing.assert_array_equal(mine["diff"], ref["diff"])


def test_top_markers_with_fewer_up_genes_than_n():
    X = sp.csc_matrix(np.array([[5.0, 0.0], [0.0, 5.0], [0.0, 0.0]]))
    table = corvane.top_markers(X, np.array([0, 1, 1]), n=10, lognorm=False)
    # gene 0 is up in group 0 only, gene 1 in group 1 only
    assert table[["gene_index"]].to_numpy().ravel().tolist() == [0, 1]
    assert list(table["group"]) == [0, 1]


# ---------------------------------------------------------------- compare_groups


@pytest.mark.parametrize("lognorm", [False, True])
@pytest.mark.parametrize("build", form_params())
def test_compare_groups_every_form(base, build, lognorm):
    X, kw = build(base)
    rng = np.random.default_rng(6)
    a = rng.random(NROWS) < 0.4
    b_idx = np.flatnonzero(~a)[::2]
    got = corvane.compare_groups(X, a, b_idx, lognorm=lognorm, **kw)
    D = _dense(base, lognorm)
    np.testing.assert_allclose(got.mean_a, D[a].mean(0), rtol=1e-13)
    np.testing.assert_allclose(got.mean_b, D[b_idx].mean(0), rtol=1e-13)
    np.testing.assert_allclose(got.diff, got.mean_a - got.mean_b)
    assert (got.n_a, got.n_b) == (a.sum(), b_idx.size)
    membership = np.full(NROWS, -1, np.int32)
    membership[a], membership[b_idx] = 0, 1
    R = sp.csr_matrix(base)
    want = _accel.subsample_de_rank(R.data, R.indptr, R.indices, NROWS, NCOLS, membership,
                                    lognorm=lognorm)
    for g, w in zip(got, want):
        np.testing.assert_array_equal(g, w)


def test_compare_groups_subsample_draws_a_seeded_subset():
    # Gene 0 of cell i holds 2**i, so a group's sum names exactly the cells that were drawn.
    n = 30
    rng = np.random.default_rng(0)
    D = np.column_stack([2.0 ** np.arange(n), rng.integers(0, 5, (n, 3))])
    X = sp.csr_matrix(D)
    a, b = np.arange(0, 20), np.arange(20, 30)

    def drawn(mean, count):
        total = int(round(mean * count))
        return {i for i in range(n) if total >> i & 1}

    got = corvane.compare_groups(X, a, b, subsample=6, seed=11, lognorm=False)
    assert (got.n_a, got.n_b) == (6, 6)
    cells_a, cells_b = drawn(got.mean_a[0], 6), drawn(got.mean_b[0], 6)
    assert len(cells_a) == 6 and cells_a <= set(a) and len(cells_b) == 6 and cells_b <= set(b)
    np.testing.assert_allclose(got.mean_a[1:], D[sorted(cells_a), 1:].mean(0))
    np.testing.assert_allclose(got.mean_b[1:], D[sorted(cells_b), 1:].mean(0))
    again = corvane.compare_groups(X, a, b, subsample=6, seed=11, lognorm=False)
    np.testing.assert_array_equal(again.mean_a, got.mean_a)
    whole = corvane.compare_groups(X, a, b, subsample=100, seed=1, lognorm=False)
    np.testing.assert_allclose(whole.mean_a, D[a].mean(0))


def test_compare_groups_bool_obs_columns(base):
    a, _ = _anndata(sp.csr_matrix(base), "X")
    a.obs["left"] = np.arange(NROWS) < 10
    a.obs["right"] = np.arange(NROWS) >= 30
    got = corvane.compare_groups(a, "left", "right", lognorm=False)
    D = base.toarray()
    np.testing.assert_allclose(got.mean_a, D[:10].mean(0))
    np.testing.assert_allclose(got.mean_b, D[30:].mean(0))


# ---------------------------------------------------------------- overdispersion, hvg


@pytest.mark.parametrize("build", form_params())
def test_overdispersion_scores_from_X(build):
    B = sp.csc_matrix((sp.random(60, 40, density=0.5, random_state=8, format="csc") * 10).ceil())
    X, kw = build(B)
    got = corvane.overdispersion_scores(X, lognorm=False, **kw)
    D = B.toarray()
    want = _accel.overdispersion(D.mean(0), D.var(0, ddof=1), np.full(40, 60))
    np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-12)
    assert np.count_nonzero(got) > 30


def test_overdispersion_scores_from_arrays():
    mean = np.geomspace(0.01, 50, 500)
    var = 0.5 * mean ** 1.3  # every gene on the trend: ln 2
    var[7] *= 4
    got = corvane.overdispersion_scores(mean=list(mean), var=var, nobs=10)
    np.testing.assert_allclose(got[100:], np.log(2), rtol=1e-9)  # far from the outlier
    assert got[7] > 3
    np.testing.assert_array_equal(
        got, corvane.overdispersion_scores(mean=mean, var=var, nobs=np.full(500, 10, np.int32)))


@pytest.mark.parametrize("n_top", [1, 5, 40, 1000])
def test_highly_variable_takes_the_top_scores(n_top):
    B = sp.csc_matrix(sp.random(60, 40, density=0.5, random_state=9, format="csc") * 10)
    got = corvane.highly_variable(B, n_top=n_top)
    scores = corvane.overdispersion_scores(B)
    np.testing.assert_array_equal(got.scores, scores)
    order = sorted(range(40), key=lambda j: (-scores[j], j))[:n_top]
    assert got.genes.tolist() == order
    assert got.mask.sum() == len(order) and got.mask[order].all()


# ---------------------------------------------------------------- cell_order


@pytest.mark.parametrize("codes, as_codes", [
    pytest.param(np.array([2, 0, -1, 0, 2, 1]), [2, 0, -1, 0, 2, 1], id="int"),
    pytest.param(["t", "b", None, "b", "t", "nk"], [2, 0, -1, 0, 2, 1], id="labels"),
    pytest.param(pd.Categorical(["t", "b", None, "b", "t", "nk"], categories=["b", "nk", "t"]),
                 [2, 0, -1, 0, 2, 1], id="categorical"),
])
def test_cell_order_by_group(codes, as_codes):
    got = corvane.cell_order(codes)
    np.testing.assert_array_equal(got, ref.positions(as_codes))


def test_cell_order_with_embedding_and_anndata():
    # grid 2: lattice points (1,0), (0,0), (1,1), (0,1) have Hilbert keys 3, 0, 2, 1
    emb = np.array([[1.0, 0.0], [0.0, 0.0], [1.0, 1.0], [0.0, 1.0], [0.5, 0.5]])
    codes = np.array([0, 0, 0, 0, -1])
    want = ref.positions(codes, [3, 0, 2, 1, 0])
    np.testing.assert_array_equal(corvane.cell_order(codes, emb, grid=2), want)
    a = anndata.AnnData(sp.csr_matrix((5, 2)))
    a.obs["cluster"] = pd.Categorical(["a", "a", "a", "a", None])
    a.obsm["X_umap"] = emb
    got = corvane.cell_order("cluster", "X_umap", grid=2, adata=a)
    np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(got, _accel.viewer_cell_order(codes.astype(np.int32), emb, 2))


def test_highly_variable_leaves_out_rare_genes_and_names_the_rest():
    rng = np.random.default_rng(3)
    D = rng.poisson(np.geomspace(0.05, 10, 30), size=(4000, 30)).astype(np.float64)
    D[:, 5] = 0
    D[[10, 20], 5] = 60  # seen in two cells: a huge variance for its mean
    D[:, 6] *= rng.integers(0, 4, size=4000)  # overdispersed, seen everywhere
    names = [f"g{j}" for j in range(30)]
    a = anndata.AnnData(sp.csr_matrix(D), var=pd.DataFrame(index=names))
    unfiltered = corvane.highly_variable(a, 2, min_cells=0, lognorm=False)
    assert unfiltered.genes[0] == 5
    hv = corvane.highly_variable(a, 2, lognorm=False)  # 4000 cells: fewer than 4 left out
    assert hv.genes[0] == 6 and 5 not in hv.genes and np.isnan(hv.scores[5])
    assert hv.names.tolist() == [names[j] for j in hv.genes]
    # the trend is fitted without the rare gene: the kept genes' scores from the kernel
    keep = np.arange(30) != 5
    K = D[:, keep]
    want = _accel.overdispersion(K.mean(0), K.var(0, ddof=1), np.full(29, 4000))
    np.testing.assert_allclose(hv.scores[keep], want, rtol=1e-9)
    dense = corvane.highly_variable(D, 2, min_cells=3, lognorm=False)
    assert dense.names.tolist() == list(hv.genes)  # no names: positions
    with pytest.raises(ValueError, match="min_cells must not be negative"):
        corvane.highly_variable(a, 2, min_cells=-1)
