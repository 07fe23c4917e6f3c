"""The public forms the report is built on: as_sparse, to_csc beside to_csr, the
overdispersion ranking from scores, and cell_order's groups argument."""

from __future__ import annotations

import numpy as np
import pytest
import scipy.sparse as sp

import corvane


@pytest.fixture
def X():
    rng = np.random.default_rng(2)
    return sp.random(30, 12, density=0.3, format="csr", random_state=rng, dtype=np.float32)


@pytest.mark.parametrize("kind", ["csr_matrix", "csc_array", "dense", "int64"])
def test_as_sparse_gives_the_canonical_form(X, kind):
    given = {"csr_matrix": sp.csr_matrix(X), "csc_array": sp.csc_array(X),
             "dense": X.toarray(), "int64": sp.csr_array(X.astype(np.int64))}[kind]
    S = corvane.as_sparse(given)
    assert isinstance(S, sp.sparray) and S.format in ("csr", "csc") and S.has_canonical_format
    assert S.dtype == (np.float64 if kind == "int64" else np.float32)
    want = X.astype(np.int64).toarray() if kind == "int64" else X.toarray()
    np.testing.assert_array_equal(S.toarray(), want)
    if kind == "csc_array":
        assert S is given  # already in form: no copy


def test_as_sparse_sums_duplicates_and_refuses_indices_outside_the_shape():
    dup = sp.csr_array((np.array([1.0, 2.0]), np.array([1, 1]), np.array([0, 2])), shape=(1, 3))
    np.testing.assert_array_equal(corvane.as_sparse(dup).toarray(), [[0, 3, 0]])
    assert dup.nnz == 2  # the caller's matrix is left as it was
    for bad in ([0, 3], [0, -1]):
        M = sp.csr_array((np.ones(2), np.array(bad), np.array([0, 1, 2])), shape=(2, 3))
        with pytest.raises(ValueError, match=r"indices must lie in \[0, 3\)"):
            corvane.as_sparse(M)


@pytest.mark.parametrize("fmt", ["csr", "csc"])
def test_to_csc_and_to_csr_are_the_same_matrix(X, fmt):
    given = X.asformat(fmt)
    csc, csr = corvane.to_csc(given), corvane.to_csr(given)
    assert csc.format == "csc" and csr.format == "csr"
    np.testing.assert_array_equal(csc.toarray(), X.toarray())
    np.testing.assert_array_equal(csr.toarray(), X.toarray())
    same = csc if fmt == "csc" else csr
    assert np.shares_memory(same.data, given.data)  # the layout X has is passed through


def test_highly_variable_from_scores_ranks_like_highly_variable(X):
    hv = corvane.highly_variable(X, n_top=5)
    assert corvane.HighlyVariable.from_scores(hv.scores, 5).genes.tolist() == hv.genes.tolist()
    scores = np.array([1.0, 3.0, 3.0, 0.5, 2.0])
    ranked = corvane.HighlyVariable.from_scores(scores)
    assert ranked.genes.tolist() == [1, 2, 4, 0, 3]  # ties by position; all genes by default
    assert ranked.mask.all()
    with pytest.raises(ValueError, match="n_top must be a positive int"):
        corvane.HighlyVariable.from_scores(scores, 0)


def test_cell_order_takes_groups_and_codes_is_deprecated():
    groups = np.array([1, 0, 1, 0])
    want = corvane.cell_order(groups)
    np.testing.assert_array_equal(corvane.cell_order(groups=groups), want)
    with pytest.warns(DeprecationWarning, match="pass groups="):
        np.testing.assert_array_equal(corvane.cell_order(codes=groups), want)
    with pytest.raises(TypeError, match="give groups only"):
        corvane.cell_order(groups, codes=groups)
