"""subsample_de_rank: per-gene means of two groups of a CSR matrix and their difference."""

from __future__ import annotations

import math
import re

import numpy as np
import pytest

import _accel
import reference as ref
from reference import random_csc

# Exact texts, as regular expressions.
INDPTR_MSG = "^" + re.escape("indptr must have length nrows+1 (CSR cell-major)") + "$"
MEMBERSHIP_MSG = "^membership must have length nrows$"


def random_csr(rng, nrows, ngenes, **kw):
    """CSR arrays with integer-valued entries; kw as reference.random_csc (shuffle, duplicates...)."""
    X = random_csc(rng, ngenes, nrows, **kw).T  # csc of the transpose is a csr of the matrix
    return X.data, X.indices, X.indptr


def model(data, indices, indptr, ngenes, membership, lognorm):
    nrows = len(indptr) - 1
    return ref.subsample_de_rank(np.asarray(data, dtype=np.float64).tolist(), indptr, indices,
                                 nrows, ngenes, membership, lognorm)


def assert_result(got, want):
    assert len(got) == 5
    for g, w in zip(got[:3], want[:3]):
        assert g.dtype == np.float64 and g.shape == w.shape
        np.testing.assert_array_equal(g, w)
    assert type(got[3]) is int and type(got[4]) is int
    assert got[3:] == tuple(want[3:])


MEMBERSHIP_CODES = np.array([-7, -1, 0, 0, 1, 2, 100], dtype=np.int32)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("lognorm", [True, False])
@pytest.mark.parametrize("layout", ["sorted", "shuffled", "duplicates"])
def test_matches_reference(dtype, lognorm, layout):
    rng = np.random.default_rng(7)
    nrows, ngenes = 120, 37
    data, indices, indptr = random_csr(rng, nrows, ngenes, density=0.2, dtype=dtype,
                                       shuffle=layout == "shuffled",
                                       duplicates=layout == "duplicates")
    membership = rng.choice(MEMBERSHIP_CODES, size=nrows)
    want = model(data, indices, indptr, ngenes, membership, lognorm)
    if lognorm:  # the default
        got = _accel.subsample_de_rank(data, indptr, indices, nrows, ngenes, membership)
    else:
        got = _accel.subsample_de_rank(data, indptr, indices, nrows, ngenes, membership,
                                       lognorm=False)
    assert_result(got, want)


def test_value_types_give_identical_results():
    rng = np.random.default_rng(3)
    data, indices, indptr = random_csr(rng, 60, 20, density=0.3)
    membership = rng.choice(MEMBERSHIP_CODES, size=60)
    results = [_accel.subsample_de_rank(data.astype(t), indptr, indices, 60, 20, membership)
               for t in (np.float64, np.float32, np.int64, np.int16)]
    results.append(_accel.subsample_de_rank(data, indptr.astype(np.int32),
                                            indices.astype(np.int64), 60, 20,
                                            membership.astype(np.float64)))
    for r in results[1:]:
        for a, b in zip(r[:3], results[0][:3]):
            np.testing.assert_array_equal(a, b)
        assert r[3:] == results[0][3:]


def test_mean_is_reciprocal_times_sum():
    # Three cells of group A hold 2 + 3 = 5 for gene 0: 5 * (1/3) differs from 5 / 3.
    data = np.array([2.0, 3.0])
    r = _accel.subsample_de_rank(data, np.array([0, 1, 2, 2]), np.array([0, 0]), 3, 1,
                                 np.zeros(3, np.int32), lognorm=False)
    assert 5.0 * (1.0 / 3.0) != 5.0 / 3.0
    assert r[0][0] == 5.0 * (1.0 / 3.0)


def test_cells_without_entries_count_and_decreasing_rows_read_nothing():
    # Group A: cell 0 (value 4 at gene 1), cell 1 (no entries), cell 3 (indptr decreases: 3 -> 2,
    # read as empty). Group B: cell 2 (value 6 at gene 0). Cell 4 is left out.
    data = np.array([4.0, 6.0, 9.0])
    indices = np.array([1, 0, 1])
    indptr = np.array([0, 1, 1, 3, 2, 3])
    membership = np.array([0, 0, 5, 0, -1], np.int32)
    ma, mb, diff, na, nb = _accel.subsample_de_rank(data, indptr, indices, 5, 3, membership,
                                                    lognorm=False)
    # Cell 2 owns positions 1 and 2 (values 6 at gene 0 and 9 at gene 1).
    np.testing.assert_array_equal(ma, [0.0, 4.0 * (1 / 3), 0.0])
    np.testing.assert_array_equal(mb, [6.0, 9.0, 0.0])
    np.testing.assert_array_equal(diff, ma - mb)
    assert (na, nb) == (3, 1)


@pytest.mark.parametrize("membership, na, nb", [
    ([-1, -7, -2], 0, 0),   # every cell left out
    ([1, 2, 100], 0, 3),    # no group A
    ([0, 0, -1], 2, 0),     # no group B
])
def test_empty_groups_have_zero_means(membership, na, nb):
    data = np.array([1.0, 3.0, 5.0, 7.0])
    indptr = np.array([0, 2, 3, 4])
    indices = np.array([0, 2, 1, 2])
    membership = np.array(membership, np.int32)
    got = _accel.subsample_de_rank(data, indptr, indices, 3, 4, membership, lognorm=False)
    want = model(data, indices, indptr, 4, membership, False)
    assert_result(got, want)
    ma, mb, diff = got[:3]
    assert not np.isnan(ma).any() and not np.isnan(mb).any()
    if na == 0:
        np.testing.assert_array_equal(ma, 0.0)
        np.testing.assert_array_equal(diff, -mb)
    if nb == 0:
        np.testing.assert_array_equal(mb, 0.0)
        np.testing.assert_array_equal(diff, ma)


@pytest.mark.parametrize("ngenes", [0, 4])
def test_no_rows(ngenes):
    r = _accel.subsample_de_rank(np.zeros(0), np.zeros(1, np.int64), np.zeros(0, np.int64), 0,
                                 ngenes, np.zeros(0, np.int32))
    for a in r[:3]:
        np.testing.assert_array_equal(a, np.zeros(ngenes))
    assert r[3:] == (0, 0)


def test_no_genes_with_counted_rows_empty():
    # Only the left-out cell has entries; they are never read.
    r = _accel.subsample_de_rank(np.array([1.0]), np.array([0, 0, 1]), np.array([3]), 2, 0,
                                 np.array([0, -1], np.int32))
    assert [a.shape for a in r[:3]] == [(0,)] * 3 and r[3:] == (1, 0)


@pytest.mark.parametrize("value, want", [(-1.0, -np.inf), (-1.5, np.nan)])
def test_lognorm_of_minus_one_and_below(value, want):
    # Gene 0 of cell 0 (group A) and gene 1 of cell 1 (group B) hold the value; gene 2 holds 1.
    data = np.array([value, 1.0, value])
    indptr = np.array([0, 2, 3])
    indices = np.array([0, 2, 1])
    membership = np.array([0, 1], np.int32)
    got = _accel.subsample_de_rank(data, indptr, indices, 2, 3, membership)
    assert_result(got, model(data, indices, indptr, 3, membership, True))
    ma, mb, diff = got[:3]
    if np.isnan(want):
        assert np.isnan(ma[0]) and np.isnan(mb[1]) and np.isnan(diff[:2]).all()
    else:
        assert ma[0] == -np.inf and diff[0] == -np.inf
        assert mb[1] == -np.inf and diff[1] == np.inf
    assert ma[2] == math.log1p(1.0) and diff[2] == math.log1p(1.0)


def call(data=(1.0, 2.0), indptr=(0, 1, 2), indices=(0, 1), nrows=2, ngenes=2,
         membership=(0, 1)):
    arr = lambda x, t: x if isinstance(x, np.ndarray) else np.array(x, dtype=t)  # noqa: E731
    return _accel.subsample_de_rank(arr(data, np.float64), arr(indptr, np.int64),
                                    arr(indices, np.int64), nrows, ngenes,
                                    arr(membership, np.int32))


@pytest.mark.parametrize("kw, exc, match", [
    # Length checks, indptr first.
    (dict(indptr=(0, 1)), RuntimeError, INDPTR_MSG),
    (dict(indptr=np.array(["a", "b", "c"])), RuntimeError, INDPTR_MSG),
    (dict(membership=(0, 1, 1)), RuntimeError, MEMBERSHIP_MSG),
    (dict(membership=np.array(["x", "y"])), RuntimeError, MEMBERSHIP_MSG),
    (dict(indptr=(0, 1), membership=(0,)), RuntimeError, INDPTR_MSG),
    (dict(indptr=(0, 1), indices=np.array(["g"])), RuntimeError, INDPTR_MSG),
    (dict(nrows=-2), RuntimeError, INDPTR_MSG),
    (dict(nrows=-1, indptr=np.zeros(0, np.int64), membership=()), RuntimeError, MEMBERSHIP_MSG),
    (dict(nrows=2**63 - 1), RuntimeError, INDPTR_MSG),
    (dict(indices=np.array(["g", "h"])), ValueError, "^indices must be an integer array"),
    (dict(membership=(0,), indices=np.array(["g", "h"])), RuntimeError, MEMBERSHIP_MSG),
    (dict(data=np.array(["u", "v"])), ValueError, "^data must be numeric"),
    (dict(data=np.array(["u", "v"]), indices=np.array(["g", "h"])), ValueError,
     "^indices must be an integer array"),
    (dict(data=np.array(["u", "v"]), ngenes=-1), ValueError, "^data"),
    # A negative gene count cannot size the per-gene vectors, whatever the entries say.
    (dict(ngenes=-1), ValueError, "^vector too long$"),
    (dict(ngenes=-3, indices=(7, -9), indptr=(0, 5, 9)), ValueError, "^vector too long$"),
    # Entries of counted rows must lie within the arrays and name a gene in [0, ngenes).
    (dict(indptr=(0, 1, 3)), ValueError,
     r"indptr\[2\] = 3 points past the end of indices \(length 2\)"),
    (dict(indptr=(0, 1, 3), indices=(0, 1, 1)), ValueError,
     r"indptr\[2\] = 3 points past the end of data \(length 2\)"),
    (dict(indptr=(-1, 1, 2)), ValueError, r"indptr\[0\] = -1 is negative"),
    (dict(indptr=(0, 2**62, 2**62 + 1)), ValueError, r"indptr\[1\] = 4611686018427387904"),
])
def test_errors(kw, exc, match):
    with pytest.raises(exc, match=match):
        call(**kw)


@pytest.mark.parametrize("index_dtype", ["<i4", ">i4", "<i8", "<i2"])
@pytest.mark.parametrize("indices, ngenes, match", [
    ((0, 2), 2, r"^indices\[1\] = 2 is outside \[0, ngenes = 2\)$"),
    ((-1, 0), 2, r"^indices\[0\] = -1 is outside \[0, ngenes = 2\)$"),
    ((0, 1), 1, r"^indices\[1\] = 1 is outside \[0, ngenes = 1\)$"),
    # More genes than an int32 index can name: only negative indices are out of range.
    ((5, -1), 2**40, r"^indices\[1\] = -1 is outside \[0, ngenes = 1099511627776\)$"),
])
def test_gene_index_out_of_range(index_dtype, indices, ngenes, match):
    with pytest.raises(ValueError, match=match):
        call(indices=np.array(indices, dtype=index_dtype), ngenes=ngenes)


def test_shape_of_indptr_is_not_checked_only_its_length():
    r = call(indptr=np.array([[0, 1, 2]]), membership=np.array([[0], [1]], np.int32))
    assert r[3:] == (1, 1)


def test_left_out_rows_are_not_read():
    # Cell 1 is left out: its offsets and gene indices are garbage and never looked at.
    r = call(indptr=(0, 1, 10**12), indices=(0, 99), membership=(0, -1), ngenes=1)
    np.testing.assert_array_equal(r[0], [math.log1p(1.0)])
    assert r[3:] == (1, 0)
