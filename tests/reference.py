"""Slow, obvious references and random inputs shared by the tests."""

from __future__ import annotations

import math

import numpy as np
import scipy.sparse as sp
import scipy.special as sc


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


# markers_one_vs_rest: the formula over group sums


def xy2d_vectorised(cx: np.ndarray, cy: np.ndarray, grid: int) -> np.ndarray:
    """xy2d of every lattice cell (cx[i], cy[i]) at once, one NumPy step per lattice level."""
    d = np.zeros(len(cx), dtype=np.int64)
    s = grid // 2
    while s > 0:
        rx = (cx & s) != 0
        ry = (cy & s) != 0
        d += s * s * ((3 * rx.astype(np.int64)) ^ ry)
        flip = ~ry & rx
        cx = np.where(flip, grid - 1 - cx, cx)
        cy = np.where(flip, grid - 1 - cy, cy)
        cx, cy = np.where(~ry, cy, cx), np.where(~ry, cx, cy)
        s //= 2
    return d


def markers_from_sums(S, NE, nper, ncells):
    """The formula in NumPy, with totals added group by group and the C library's exp."""
    S = np.asarray(S, dtype=np.float64)
    NE = np.asarray(NE, dtype=np.float64)
    n = np.asarray(nper, dtype=np.int64).ravel().astype(np.float64)
    totals = np.zeros(S.shape[1])
    for row in S:
        totals = totals + row
    in_div = np.maximum(1.0, n)[:, None]
    rest_div = np.maximum(1.0, float(ncells) - n)[:, None]
    with np.errstate(invalid="ignore"):
        diff = S / in_div - (totals - S) / rest_div
        e = clib_exp(-np.abs(np.sqrt(NE + 1.0) * diff))
        score = np.where(e < 1e-12, 1e-12, np.minimum(e, 1.0))  # NaN stays NaN
    return diff.T, score.T


# overdispersion: plain NumPy for the trend, SciPy's regularized incomplete beta for the tail.



def usable_of(mean, var, nobs):
    return (nobs >= 3) & (mean > 0) & (var > 0) & np.isfinite(mean) & np.isfinite(var)


def trend_model(x: np.ndarray, y: np.ndarray) -> np.ndarray:
    """Trend value at every x: 200-point tricube local-linear fit, linearly interpolated."""
    order = np.argsort(x, kind="stable")
    xs, ys = x[order], y[order]
    n = len(xs)
    s = int(n * 0.3)
    h = s // 2
    grid = (xs[-1] - xs[0]) * np.arange(200) / 199 + xs[0]
    fit = np.empty(200)
    for k, g in enumerate(grid):
        p = int(np.searchsorted(xs, g, side="left"))
        lo0 = max(0, p - h)
        hi = min(lo0 + s, n)
        lo = max(0, hi - s)
        xw, yw = xs[lo:hi], ys[lo:hi]
        dist = np.abs(xw - g)
        q = (1 - (dist / max(1e-9, dist.max())) ** 3) ** 3
        if not q.any():  # every point at one distance: equal weights
            q = np.ones_like(q)
        s0, s1, s2 = q.sum(), (q * xw).sum(), (q * xw * xw).sum()
        t0, t1 = (q * yw).sum(), (q * xw * yw).sum()
        det = s2 * s0 - s1 * s1
        if len(np.unique(xw[q > 0])) == 1 or abs(det) < 1e-12:  # no slope to fit
            fit[k] = t0 / s0
        else:
            beta = (t1 * s0 - t0 * s1) / det
            fit[k] = (t0 - beta * s1) / s0 + beta * g
    return np.interp(x, grid, fit)


def score_model(y, t, nobs):
    a = np.asarray(nobs, dtype=np.float64) * 0.5
    with np.errstate(over="ignore", divide="ignore"):
        w = 1 / (clib_exp(y - t) + 1)
        score = -np.log(sc.betainc(a, a, w))  # w == 1 gives -0.0
    score = np.where(w == 0, 700.0, score)
    return np.where(np.isfinite(score), score, 0.0)


def od_model(mean, var, nobs) -> np.ndarray:
    mean, var, nobs = (np.ravel(v) for v in (mean, var, nobs))
    out = np.zeros(len(mean))
    ok = usable_of(mean, var, nobs)
    if ok.sum() <= 10:
        return out
    x, y = np.log(mean[ok]), np.log(var[ok])
    out[ok] = score_model(y, trend_model(x, y), nobs[ok])
    return out


def sequential_mean_var(data, indptr, nrows: int, lognorm: bool = False):
    """Per-column mean and sample variance summed one value at a time in storage order, the
    exact two-pass form the column kernels promise: s1 = sum of x, mean = s1 / nrows,
    s2 = sum of (x - mean)^2, var = ((nrows - k) * mean^2 + s2) / (nrows - 1)."""
    values = clib_log1p(data) if lognorm else np.asarray(data, dtype=np.float64)
    mean, var = [], []
    for j in range(len(indptr) - 1):
        column = values[indptr[j]:indptr[j + 1]].tolist()
        s1 = 0.0
        for x in column:
            s1 += x
        m = s1 / nrows
        s2 = 0.0
        for x in column:
            s2 += (x - m) * (x - m)
        mean.append(m)
        var.append(((nrows - len(column)) * (m * m) + s2) / (nrows - 1))
    return np.array(mean), np.array(var)
