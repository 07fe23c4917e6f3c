"""Slow, obvious references and random inputs shared by the tests."""

from __future__ import annotations

import math

import numpy as np
import scipy.sparse as sp


def clib_log1p(values) -> np.ndarray:
    """log1p of every value with the C library's bits, as the kernels compute it.

    NumPy may evaluate np.log1p with its own SIMD code (on AVX-512 hosts, for example), whose
    last bit can differ from the C library's; references that expect the kernels' exact bits
    must not use it.
    """
    flat = np.asarray(values, dtype=np.float64)
    return np.fromiter((math.log1p(v) if v > -1.0 or math.isnan(v) else
                        (-math.inf if v == -1.0 else math.nan) for v in flat.ravel().tolist()),
                       dtype=np.float64, count=flat.size).reshape(flat.shape)


def clib_exp(values) -> np.ndarray:
    """exp of every value with the C library's bits (see clib_log1p)."""
    def one(v: float) -> float:
        try:
            return math.exp(v)
        except OverflowError:
            return math.inf

    flat = np.asarray(values, dtype=np.float64)
    return np.fromiter(map(one, flat.ravel().tolist()), dtype=np.float64,
                       count=flat.size).reshape(flat.shape)


def random_csc(rng: np.random.Generator, nrows: int, ncols: int, density: float = 0.3,
               dtype=np.float64, *, shuffle: bool = False, duplicates: bool = False,
               explicit_zeros: bool = False, empty_cols: bool = True) -> sp.csc_matrix:
    """A random CSC matrix with integer-valued entries (exact in every dtype).

    shuffle: row indices unsorted within columns; duplicates: some (row, col) stored twice;
    explicit_zeros: some stored values are 0; empty_cols: some columns have no entries.
    """
    dense = rng.integers(1, 20, size=(nrows, ncols)).astype(np.float64)
    dense[rng.random((nrows, ncols)) > density] = 0
    if empty_cols and ncols > 2:
        dense[:, rng.choice(ncols, size=max(1, ncols // 5), replace=False)] = 0
    X = sp.csc_matrix(dense)
    data, indices, indptr = X.data, X.indices, X.indptr
    if explicit_zeros and X.nnz:
        data = data.copy()
        data[rng.random(X.nnz) < 0.2] = 0
    if duplicates and X.nnz:
        cols = np.repeat(np.arange(ncols), np.diff(indptr))
        pick = rng.random(X.nnz) < 0.2
        rows_all = np.concatenate([indices, indices[pick]])
        cols_all = np.concatenate([cols, cols[pick]])
        vals_all = np.concatenate([data, rng.integers(1, 5, size=int(pick.sum())).astype(np.float64)])
        order = np.lexsort((np.arange(len(cols_all)), cols_all))
        indices, data = rows_all[order], vals_all[order]
        indptr = np.concatenate([[0], np.cumsum(np.bincount(cols_all, minlength=ncols))])
    if shuffle:
        indices, data = indices.copy(), data.copy()
        for j in range(ncols):
            s = slice(indptr[j], indptr[j + 1])
            perm = rng.permutation(indptr[j + 1] - indptr[j])
            indices[s], data[s] = indices[s][perm], data[s][perm]
    Y = sp.csc_matrix((np.asarray(data, dtype=dtype), np.asarray(indices, dtype=np.int32),
                       np.asarray(indptr, dtype=np.int32)), shape=(nrows, ncols))
    Y.has_canonical_format = False
    return Y


def dense_of(X: sp.spmatrix, lognorm: bool = False) -> np.ndarray:
    """Dense float64 copy with duplicates summed; log1p applied per stored value first."""
    Y = sp.csc_matrix((clib_log1p(X.data) if lognorm else X.data.astype(np.float64),
                       X.indices, X.indptr), shape=X.shape)
    return Y.toarray()


def xy2d(n: int, x: int, y: int) -> int:
    """The classic Hilbert distance of lattice cell (x, y) on an n x n lattice."""
    d = 0
    s = n // 2
    while s > 0:
        rx = 1 if x & s else 0
        ry = 1 if y & s else 0
        d += s * s * ((3 * rx) ^ ry)
        if ry == 0:
            if rx == 1:
                x, y = n - 1 - x, n - 1 - y
            x, y = y, x
        s //= 2
    return d
