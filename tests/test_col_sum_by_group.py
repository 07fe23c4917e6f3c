"""col_sum_by_group against dense NumPy group sums of the stored entries."""

from __future__ import annotations

import math

import numpy as np
import pytest
import scipy.sparse as sp

import _accel
import reference as ref
from reference import random_csc


def group_sums(X: sp.csc_matrix, codes: np.ndarray, ngroups: int, lognorm: bool = False):
    return ref.col_sum_by_group(X.data.astype(np.float64).tolist(), X.indptr, X.indices,
                                X.shape[0], X.shape[1], codes, ngroups, lognorm)


def run(X, codes, ngroups, **kw):
    return _accel.col_sum_by_group(X.data, X.indptr, X.indices, X.shape[0], X.shape[1], codes,
                                   ngroups, **kw)


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.int32, np.int64, np.uint16])
@pytest.mark.parametrize("kind", ["canonical", "all"])
@pytest.mark.parametrize("lognorm", [False, True])
def test_matches_dense_group_sums(dtype, kind, lognorm):
    rng = np.random.default_rng(7)
    flag = kind == "all"
    X = random_csc(rng, 120, 45, density=0.4, dtype=dtype, shuffle=flag, duplicates=flag,
                   explicit_zeros=flag)
    ngroups = 5
    codes = rng.integers(-2, ngroups + 2, size=120).astype(np.int32)  # -2, -1, 5, 6 ignored
    got = run(X, codes, ngroups, lognorm=lognorm)
    for g, r in zip(got, group_sums(X, codes, ngroups, lognorm)):
        assert g.dtype == np.float64 and g.shape == (ngroups, 45) and g.flags.c_contiguous
        np.testing.assert_array_equal(g, r)


def test_explicit_zero_counts_and_log1p_terms():
    # Column 0: cell 0 stores 0.0 and cell 1 stores 3.0, both in group 1; cell 2 has no group.
    X = sp.csc_matrix((np.array([0.0, 3.0, 5.0]), np.array([0, 1, 2]), np.array([0, 2, 3])),
                      shape=(3, 2))
    codes = np.array([1, 1, -1], np.int32)
    s, q, c = run(X, codes, 2, lognorm=True)
    np.testing.assert_array_equal(c, [[0, 0], [2, 0]])
    np.testing.assert_array_equal(s, [[0, 0], [math.log1p(3.0), 0]])
    np.testing.assert_array_equal(q, [[0, 0], [math.log1p(3.0) ** 2, 0]])


@pytest.mark.parametrize("index_dtype", [np.int32, np.int64, ">i4", np.uint16])
@pytest.mark.parametrize("lognorm", [False, True])
def test_bit_identical_for_any_thread_count(index_dtype, lognorm):
    rng = np.random.default_rng(8)
    X = random_csc(rng, 300, 257, density=0.3, shuffle=True, duplicates=True)
    X.data = X.data * rng.random(X.nnz)  # non-integer sums: order of addition shows in the bits
    X.indices = X.indices.astype(index_dtype)
    codes = rng.integers(-1, 7, size=300).astype(np.int32)
    results = [run(X, codes, 7, lognorm=lognorm, n_threads=n) for n in (1, 2, 0, 1)]
    for other in results[1:]:
        for a, b in zip(results[0], other):
            np.testing.assert_array_equal(a.view(np.int64), b.view(np.int64))
    for a, r in zip(results[0], group_sums(X, codes, 7, lognorm)):
        np.testing.assert_array_equal(a, r)


def test_float32_and_float64_agree():
    X = random_csc(np.random.default_rng(9), 80, 30, dtype=np.float32)
    codes = np.arange(80, dtype=np.int32) % 4
    Y = X.astype(np.float64)
    for lognorm in (False, True):
        for a, b in zip(run(X, codes, 4, lognorm=lognorm), run(Y, codes, 4, lognorm=lognorm)):
            np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("codes", [np.full(6, -1), np.full(6, 3), np.array([3, 4, 9, -5, 7, -1])])
def test_cells_outside_every_group_count_nowhere(codes):
    X = random_csc(np.random.default_rng(10), 6, 4, density=0.9)
    for a in run(X, codes.astype(np.int32), 3):
        np.testing.assert_array_equal(a, np.zeros((3, 4)))


@pytest.mark.parametrize("ncols, ngroups", [(4, 0), (0, 3), (0, 0), (0, 2**31 - 1)])
def test_empty_shapes(ncols, ngroups):
    X = random_csc(np.random.default_rng(11), 5, ncols)
    for a in run(X, np.zeros(5, np.int32), ngroups):
        assert a.shape == (ngroups, ncols) and a.dtype == np.float64


def test_group_codes_and_offsets_are_cast():
    # int64 and float codes are cast to int32 (1.7 -> 1, -1.2 -> -1); float offsets to int64.
    X = random_csc(np.random.default_rng(12), 10, 6, density=0.6)
    codes = np.array([0, 1, 1, 0, 2, 2, 1, 0, -1, 1])
    want = run(X, codes.astype(np.int32), 3)
    floats = np.where(codes >= 0, codes + 0.7, codes - 0.2)
    # Only element counts matter: a (2, 5) code array is read in row-major order.
    for cast in (codes.astype(np.int64), floats, codes.reshape(2, 5)):
        got = _accel.col_sum_by_group(X.data, X.indptr.astype(np.float64), X.indices, 10, 6,
                                      cast, 3)
        for a, b in zip(got, want):
            np.testing.assert_array_equal(a, b)


def test_entries_before_first_offset_are_not_read():
    X = random_csc(np.random.default_rng(13), 20, 12, density=0.5)
    codes = np.arange(20, dtype=np.int32) % 3
    a, b = 4, 10
    got = _accel.col_sum_by_group(X.data, X.indptr[a:b + 1], X.indices, 20, b - a, codes, 3)
    for g, r in zip(got, group_sums(X[:, a:b], codes, 3)):
        np.testing.assert_array_equal(g, r)


# Documented messages, and their order: indptr first, then group_of_cell, then data.
NROWS, NCOLS = 4, 3
GOOD = dict(data=np.ones(4), indptr=np.array([0, 2, 2, 4]), indices=np.array([0, 3, 1, 2]),
            group_of_cell=np.array([0, 1, 0, 1], np.int32))


@pytest.mark.parametrize("change, match", [
    (dict(indptr=np.array([0, 2, 4])), "indptr must have length ncols+1"),
    (dict(indptr=np.array([0, 2, 4]), group_of_cell=np.zeros(2, np.int32)),
     "indptr must have length ncols+1"),
    (dict(indptr=np.array(list("0x24"))), "indptr must have length ncols+1"),
    (dict(indptr=np.array(list("0x24")), data=np.array(list("abcd"))),
     "indptr must have length ncols+1"),
    (dict(ncols=2**63 - 1), "indptr must have length ncols+1"),
    (dict(group_of_cell=np.zeros(3, np.int32)), "group_of_cell must have length nrows"),
    (dict(group_of_cell=np.array(list("abcd"))), "group_of_cell must have length nrows"),
    (dict(group_of_cell=np.array(list("abcd")), indices=np.array(list("abcd"))),
     "group_of_cell must have length nrows"),
    (dict(nrows=-1), "group_of_cell must have length nrows"),
])
def test_documented_errors(change, match):
    args = dict(GOOD, nrows=NROWS, ncols=NCOLS, ngroups=2)
    args.update(change)
    with pytest.raises(RuntimeError, match=f"^{match.replace('+', '[+]')}$"):
        _accel.col_sum_by_group(**args)


def test_ncols_minus_one_with_empty_indptr_passes_the_length_check():
    # An empty indptr has ncols + 1 = 0 elements; the negative size then cannot be allocated.
    args = dict(GOOD, nrows=NROWS, ncols=-1, ngroups=2, indptr=np.zeros(0, np.int64))
    with pytest.raises(ValueError, match="vector too long"):
        _accel.col_sum_by_group(**args)


@pytest.mark.parametrize("n_threads", [1, 2])
@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
@pytest.mark.parametrize("change, error, match", [
    (dict(indices=[0, 4, 1, 2]), ValueError, r"^indices\[1\] = 4 is outside \[0, nrows = 4\)$"),
    (dict(indices=[0, 3, 1, -1]), ValueError, r"^indices\[3\] = -1 is outside \[0, nrows = 4\)$"),
    # Both columns are bad, on different threads: the first in storage order is reported.
    (dict(indices=[9, 3, 1, 7]), ValueError, r"^indices\[0\] = 9 is outside"),
    (dict(indptr=[-1, 2, 2, 4]), ValueError, r"indptr\[0\] must be >= 0"),
    (dict(indptr=[0, 3, 2, 4]), ValueError, r"indptr must be non-decreasing"),
    (dict(indptr=[0, 2, 2, 5]), ValueError, r"points past the end of data \(length 4\)"),
    (dict(indices=[0, 3, 1]), ValueError, r"points past the end of indices \(length 3\)"),
    (dict(indices=list("abcd")), ValueError,
     r"indices must be an integer array: cannot convert dtype <U1 to int64"),
    (dict(data=list("abcd")), ValueError, r"data must be numeric"),
    (dict(ngroups=-1), ValueError, r"^vector too long$"),
    (dict(ngroups=2**31 - 1, ncols=2**20, indptr=np.zeros(2**20 + 1, np.int64)), MemoryError,
     None),
])
def test_malformed_input_is_rejected(n_threads, index_dtype, change, error, match):
    args = dict(GOOD, nrows=NROWS, ncols=NCOLS, ngroups=2, n_threads=n_threads)
    args.update(change)
    for name in ("data", "indices", "indptr"):
        args[name] = np.asarray(args[name])
    if args["indices"].dtype.kind == "i":
        args["indices"] = args["indices"].astype(index_dtype)
    with pytest.raises(error, match=match):
        _accel.col_sum_by_group(**args)


@pytest.mark.parametrize("n_threads", [1, 2, 3, 8])
def test_first_of_many_faults_is_reported_whichever_thread_meets_it(n_threads):
    # Columns go out in runs to whichever thread is free; faults in three runs far apart must
    # still report the first in storage order.
    rng = np.random.default_rng(3)
    X = random_csc(rng, 50, 600, density=0.3)
    indices = X.indices.astype(np.int64)
    for col in (410, 120, 300):
        indices[X.indptr[col] + 1] = 50 + col
    p = int(X.indptr[120] + 1)
    codes = rng.integers(0, 3, 50).astype(np.int32)
    with pytest.raises(ValueError, match=rf"^indices\[{p}\] = 170 is outside \[0, nrows = 50\)$"):
        _accel.col_sum_by_group(X.data, X.indptr, indices, 50, 600, codes, 3, n_threads=n_threads)
