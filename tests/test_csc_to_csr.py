"""csc_to_csr against SciPy's own CSC -> CSR conversion, which keeps duplicates and stored
zeros and orders each row by column, duplicates in storage order."""

from __future__ import annotations

import numpy as np
import pytest
import scipy.sparse as sp

import _accel
from reference import random_csc


def convert(X: sp.csc_matrix, index_dtype=np.int64):
    return _accel.csc_to_csr(X.data, X.indices.astype(index_dtype), X.indptr.astype(index_dtype),
                             X.shape[0], X.shape[1])


def assert_matches_scipy(out, X: sp.csc_matrix, value_dtype) -> None:
    data, indices, indptr = out
    Y = X.tocsr()  # SciPy's conversion does not sort or sum: same entries, same order
    assert data.dtype == value_dtype and indices.dtype == np.int64 and indptr.dtype == np.int64
    np.testing.assert_array_equal(indptr, Y.indptr)
    np.testing.assert_array_equal(indices, Y.indices)
    np.testing.assert_array_equal(data, Y.data.astype(value_dtype))


def sort_rows(X: sp.csc_matrix) -> None:
    """Rows ascending within every column, repeated rows kept in storage order."""
    for j in range(X.shape[1]):
        s = slice(X.indptr[j], X.indptr[j + 1])
        order = np.argsort(X.indices[s], kind="stable")
        X.indices[s], X.data[s] = X.indices[s][order], X.data[s][order]


@pytest.mark.parametrize("shape", [(40, 30), (1, 7), (9, 1), (6000, 40)])
@pytest.mark.parametrize("kind", ["canonical", "shuffled", "duplicates", "sorted duplicates",
                                  "zeros", "all"])
@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
def test_matches_scipy(shape, kind, index_dtype):
    # (6000, 40) has several bands of rows and enough entries per column to take the banded
    # scatter when the columns are sorted; shuffled columns take the plain one.
    rng = np.random.default_rng(hash((shape, kind)) % 2**32)
    flags = dict(shuffle=kind in ("shuffled", "all"),
                 duplicates=kind in ("duplicates", "sorted duplicates", "all"),
                 explicit_zeros=kind in ("zeros", "all"))
    X = random_csc(rng, *shape, density=0.4, **flags)
    if kind == "sorted duplicates":
        sort_rows(X)
    assert_matches_scipy(convert(X, index_dtype), X, np.float64)


@pytest.mark.parametrize("value_dtype", [np.float32, np.float64])
def test_sorted_columns_over_several_blocks_and_bands(value_dtype):
    # 2600 sorted columns (several blocks of columns) over 1600 rows (several bands of rows),
    # with repeated rows and stored zeros, and outputs of several MiB, whose pages are mapped in
    # before the scatter.
    X = random_csc(np.random.default_rng(11), 1600, 2600, density=0.3, duplicates=True,
                   explicit_zeros=True)
    sort_rows(X)
    X.data = X.data.astype(value_dtype)
    assert X.nnz * 4 > 4 << 20
    assert_matches_scipy(convert(X, np.int32), X, value_dtype)


def test_empty_rows_and_descending_columns():
    # Rows 0 and 3 are empty; column 1 lists its rows in descending order and row 4 twice;
    # column 2 stores an explicit zero.
    X = sp.csc_matrix((np.array([4.0, 1.0, 3.0, 2.0, 5.0, 0.0]), np.array([2, 4, 4, 1, 1, 4]),
                       np.array([0, 1, 4, 6])), shape=(5, 3))
    data, indices, indptr = convert(X)
    np.testing.assert_array_equal(indptr, [0, 0, 2, 3, 3, 6])
    np.testing.assert_array_equal(indices, [1, 2, 0, 1, 1, 2])
    np.testing.assert_array_equal(data, [2.0, 5.0, 4.0, 1.0, 3.0, 0.0])
    assert_matches_scipy((data, indices, indptr), X, np.float64)


@pytest.mark.parametrize("dtype, out_dtype", [
    (np.float32, np.float32), (">f4", np.float32), (np.float64, np.float64),
    (np.float16, np.float64), (np.int32, np.float64), (np.int64, np.float64),
    (np.bool_, np.float64), (np.uint8, np.float64),
])
def test_value_types(dtype, out_dtype):
    X = random_csc(np.random.default_rng(1), 50, 20, duplicates=True, dtype=np.float64)
    data, indices, indptr = _accel.csc_to_csr(X.data.astype(dtype), X.indices, X.indptr, 50, 20)
    assert data.dtype == out_dtype
    assert_matches_scipy((data, indices, indptr), sp.csc_matrix(
        (X.data.astype(dtype).astype(out_dtype), X.indices, X.indptr), shape=X.shape), out_dtype)


@pytest.mark.parametrize("index_dtype", [">i4", np.uint32, np.int16, np.float64])
def test_other_index_types_are_converted(index_dtype):
    # Byte-swapped int32 is read through a native copy; other dtypes are cast to int64.
    X = random_csc(np.random.default_rng(6), 90, 30, shuffle=True, duplicates=True)
    out = _accel.csc_to_csr(X.data, X.indices.astype(index_dtype), X.indptr.astype(index_dtype),
                            90, 30)
    assert_matches_scipy(out, X, np.float64)


def test_float32_moves_bits_unchanged():
    # Arbitrary bit patterns, NaN payloads, signalling NaNs, -0.0 and subnormals included: the
    # values are moved, never converted. SciPy moves int32 payloads the same way.
    rng = np.random.default_rng(2)
    X = random_csc(rng, 300, 200, density=0.3, shuffle=True, duplicates=True)
    bits = rng.integers(0, 2**32, size=X.nnz, dtype=np.uint64).astype(np.uint32)
    bits[:4] = [0x7FC00001, 0x7F800001, 0x80000000, 0x00000001]
    out, _, _ = _accel.csc_to_csr(bits.view(np.float32), X.indices, X.indptr, *X.shape)
    ref = sp.csc_matrix((bits.view(np.int32), X.indices, X.indptr), shape=X.shape).tocsr()
    assert out.dtype == np.float32
    np.testing.assert_array_equal(out.view(np.int32), ref.data)


@pytest.mark.parametrize("nrows, ncols, indptr, expect_indptr", [
    (4, 3, [0, 0, 0, 0], [0, 0, 0, 0, 0]),   # no entries
    (0, 2, [0, 0, 0], [0]),                   # no rows
    (3, 0, [0], [0, 0, 0, 0]),                # no columns
])
def test_empty(nrows, ncols, indptr, expect_indptr):
    data, indices, out_indptr = _accel.csc_to_csr(np.zeros(0, np.float32), np.zeros(0, np.int32),
                                                  np.array(indptr, np.int32), nrows, ncols)
    assert data.shape == indices.shape == (0,)
    assert data.dtype == np.float32
    np.testing.assert_array_equal(out_indptr, expect_indptr)


def test_column_slice_by_offsets():
    # indptr[0] != 0: exactly the entries the columns cover are transposed, so the offsets of a
    # range of columns with the full data and indices give that column slice.
    X = random_csc(np.random.default_rng(3), 60, 25, shuffle=True, duplicates=True)
    a, b = 7, 19
    assert X.indptr[a] > 0
    out = _accel.csc_to_csr(X.data, X.indices, X.indptr[a:b + 1], 60, b - a)
    assert_matches_scipy(out, X[:, a:b], np.float64)
    np.testing.assert_array_equal(out[1], X[:, a:b].tocsr().indices)


def test_extra_offsets_and_dimensions_are_ignored():
    # Only indptr[0 .. ncols] is read; arrays of any shape are read as flat sequences.
    X = random_csc(np.random.default_rng(4), 30, 10)
    longer = np.concatenate([X.indptr, [X.nnz, X.nnz]])
    out = _accel.csc_to_csr(X.data.reshape(1, -1), X.indices.reshape(-1, 1), longer, 30, 10)
    assert_matches_scipy(out, X, np.float64)


# Malformed input: every case below must raise before anything is read out of bounds.
BASE_INDICES = [0, 2, 1, 2]
BASE_INDPTR = [0, 2, 2, 4]


@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
@pytest.mark.parametrize("change, error, match", [
    (dict(indices=[0, 3, 1, 2]), ValueError, r"indices\[1\] = 3 is outside \[0, nrows = 3\)"),
    (dict(indices=[0, 2, 1, -1]), ValueError, r"indices\[3\] = -1 is outside \[0, nrows = 3\)"),
    (dict(indptr=[0, 2, 2]), ValueError, r"indptr must hold ncols\+1 = 3\+1 entries, got 3"),
    (dict(indptr=[]), ValueError, r"indptr must hold ncols\+1"),
    (dict(ncols=2**63 - 1), ValueError, r"indptr must hold ncols\+1"),
    (dict(indptr=[-1, 2, 2, 4]), ValueError, r"indptr\[0\] must be >= 0"),
    (dict(indptr=[0, 3, 2, 4]), ValueError, r"indptr must be non-decreasing"),
    (dict(indptr=[0, 2, 2, 5]), ValueError, r"points past the end of data \(length 4\)"),
    (dict(indices=[0, 2, 1]), ValueError, r"points past the end of indices \(length 3\)"),
    (dict(data=[1.0, 2.0, 3.0]), ValueError, r"points past the end of data \(length 3\)"),
    (dict(nrows=-1), ValueError, r"nrows must be >= 0"),
    (dict(ncols=-1), ValueError, r"ncols must be >= 0"),
])
def test_malformed_input_is_rejected(index_dtype, change, error, match):
    args = dict(data=[1.0, 2.0, 3.0, 4.0], indices=BASE_INDICES, indptr=BASE_INDPTR,
                nrows=3, ncols=3)
    args.update(change)
    args["data"] = np.asarray(args["data"], dtype=np.float32)
    args["indices"] = np.asarray(args["indices"], dtype=index_dtype)
    args["indptr"] = np.asarray(args["indptr"], dtype=index_dtype)
    with pytest.raises(error, match=match):
        _accel.csc_to_csr(**args)


@pytest.mark.parametrize("which, match", [
    ("indices", r"indices must be an integer array: cannot convert dtype <U1 to int64"),
    ("indptr", r"indptr must be an integer array: cannot convert dtype <U1 to int64"),
    ("data", r"data must be numeric"),
])
def test_unconvertible_arrays(which, match):
    args = dict(data=np.ones(4), indices=np.array(BASE_INDICES), indptr=np.array(BASE_INDPTR))
    args[which] = np.array(list("abcd"))
    with pytest.raises(ValueError, match=match):
        _accel.csc_to_csr(args["data"], args["indices"], args["indptr"], 3, 3)


@pytest.mark.parametrize("nrows, error, match", [
    (2**63 - 1, ValueError, "vector too long"),
    (2**62, ValueError, "vector too long"),
    (2**58, MemoryError, None),
])
def test_impossible_sizes(nrows, error, match):
    with pytest.raises(error, match=match):
        _accel.csc_to_csr(np.zeros(0), np.zeros(0, np.int64), np.zeros(3, np.int64), nrows, 2)
