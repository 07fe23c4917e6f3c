"""Slow, obvious references and random inputs shared by the tests and benchmarks.

One model per kernel, written from the kernel's documented definition in plain Python floats
(IEEE doubles, the same operations in the same order), so that a test can ask for the kernel's
exact bits. Where a test needs a kernel's result at a scale plain Python cannot reach, a NumPy
form of the same model sits beside it and is itself checked against the plain one.

The models read the caller's arrays through `at`, which turns a read outside an array into
`Unreadable`: the robustness tests use that to tell which malformed calls a kernel must refuse.
"""

from __future__ import annotations

import math

import numpy as np
import scipy.sparse as sp
import scipy.special as sc


def c_log1p(x: float) -> float:
    """The C library's log1p of one double, with its results where math.log1p raises."""
    if math.isnan(x) or x < -1.0:
        return math.nan
    if x == -1.0:
        return -math.inf
    return math.log1p(x)


def clib_log1p(values) -> np.ndarray:
    """log1p of every value with the C library's bits, as the kernels compute it.

    NumPy may evaluate np.log1p with its own SIMD code (on AVX-512 hosts, for example), whose
    last bit can differ from the C library's; references that expect the kernels' exact bits
    must not use it.
    """
    flat = np.asarray(values, dtype=np.float64)
    return np.fromiter(map(c_log1p, flat.ravel().tolist()), dtype=np.float64,
                       count=flat.size).reshape(flat.shape)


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


# ---------------------------------------------------------------------------------------------
# Reading the caller's arrays


class Unreadable(Exception):
    """The model would read outside an array (or cannot hold the result)."""


def at(seq, p: int, name: str):
    """seq[p], refusing the positions Python would wrap or that lie past the end."""
    if not 0 <= p < len(seq):
        raise Unreadable(f"{name}[{p}] outside length {len(seq)}")
    return seq[p]


def div(a: float, b: float) -> float:
    """IEEE division (Python raises on a zero divisor)."""
    if b != 0.0:
        return a / b
    with np.errstate(all="ignore"):
        return float(np.float64(a) / np.float64(b))


def _value(lognorm: bool):
    return c_log1p if lognorm else float


# ---------------------------------------------------------------------------------------------
# col_mean_var


def col_mean_var(x, indptr, nrows: int, lognorm: bool = False):
    """(mean, var, nnz) of every column: stored values summed in storage order, the mean, then
    squared deviations in storage order; the nrows - k unstored entries are zeros."""
    f = _value(lognorm)
    mean, var, nnz = [], [], []
    for j in range(len(indptr) - 1):
        b, e = int(indptr[j]), int(indptr[j + 1])
        vals = [f(float(at(x, p, "data"))) for p in range(b, e)]
        s1 = 0.0
        for v in vals:
            s1 += v
        m = div(s1, float(nrows))
        s2 = 0.0
        for v in vals:
            s2 += (v - m) * (v - m)
        k = e - b
        if not -(2**63) <= k < 2**63:
            raise Unreadable("the entry count of a column overflows")
        v = div(float(nrows - k) * (m * m) + s2, float(nrows - 1)) if nrows - 1 > 0 else 0.0
        mean.append(m), var.append(v), nnz.append(k)
    return (np.array(mean, dtype=np.float64), np.array(var, dtype=np.float64),
            np.array(nnz, dtype=np.int64))


# ---------------------------------------------------------------------------------------------
# csc_to_csr


def csc_to_csr(x, indices, indptr, nrows: int, ncols: int, value_type=np.float64):
    """(data, indices, indptr) of the CSR form: a counting sort of the entries the column offsets
    cover, each row in column order and duplicates in storage order, values moved unchanged."""
    rows: list[list[tuple[int, int]]] = [[] for _ in range(nrows)]
    for j in range(ncols):
        for p in range(int(at(indptr, j, "indptr")), int(at(indptr, j + 1, "indptr"))):
            r = int(at(indices, p, "indices"))
            at(x, p, "data")
            at(rows, r, "rows").append((j, p))
    order = [p for row in rows for _, p in row]
    cols = [j for row in rows for j, _ in row]
    offsets = np.concatenate([[0], np.cumsum([len(r) for r in rows])]).astype(np.int64)
    return (np.asarray(x, dtype=value_type)[order].astype(value_type),
            np.array(cols, dtype=np.int64), offsets)


# ---------------------------------------------------------------------------------------------
# col_sum_by_group


def col_sum_by_group(x, indptr, indices, nrows: int, ncols: int, groups, ngroups: int,
                     lognorm: bool = False):
    """(sums, sums of squares, counts), each (ngroups, ncols): every stored entry of a cell whose
    group is in [0, ngroups) adds x, x * x and 1 to its (group, column), in storage order."""
    f = _value(lognorm)
    s = np.zeros((ngroups, ncols))
    q = np.zeros((ngroups, ncols))
    c = np.zeros((ngroups, ncols))
    for j in range(ncols):
        for p in range(int(indptr[j]), int(indptr[j + 1])):
            g = int(at(groups, int(at(indices, p, "indices")), "group_of_cell"))
            if 0 <= g < ngroups:
                v = f(float(at(x, p, "data")))
                s[g, j] = float(s[g, j]) + v
                q[g, j] = float(q[g, j]) + v * v
                c[g, j] += 1.0
    return s, q, c


# ---------------------------------------------------------------------------------------------
# subsample_de_rank


def subsample_de_rank(x, indptr, indices, nrows: int, ngenes: int, membership,
                      lognorm: bool = False):
    """(mean_a, mean_b, mean_a - mean_b, n_a, n_b) of a CSR matrix: cells with membership 0 form
    group a, above 0 group b, below 0 neither; each gene's values summed in storage order and
    multiplied by the reciprocal of the group's size (at least 1)."""
    f = _value(lognorm)
    sums = {0: [0.0] * ngenes, 1: [0.0] * ngenes}
    counts = {0: 0, 1: 0}
    for i in range(nrows):
        if membership[i] < 0:
            continue
        group = 0 if membership[i] == 0 else 1
        counts[group] += 1
        for p in range(int(indptr[i]), int(indptr[i + 1])):
            k = int(at(indices, p, "indices"))
            v = f(float(at(x, p, "data")))
            if not 0 <= k < ngenes:
                raise Unreadable(f"gene {k}")
            sums[group][k] += v
    ra, rb = 1.0 / max(counts[0], 1), 1.0 / max(counts[1], 1)
    mean_a = np.array([ra * s for s in sums[0]], dtype=np.float64)
    mean_b = np.array([rb * s for s in sums[1]], dtype=np.float64)
    return mean_a, mean_b, mean_a - mean_b, counts[0], counts[1]


# ---------------------------------------------------------------------------------------------
# viewer_cell_order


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


def lattice_cells(v, grid: int) -> list[int]:
    """The lattice column of every coordinate: the box of the finite values (NaN skipped), its
    width (1.0 when zero), then floor(((v - lo) / w) * (grid - 1)) clamped to the lattice;
    anything not finite or not an int64 lands in cell 0."""
    lo, hi = 1e300, -1e300
    for t in v:
        lo = t if t < lo else lo
        hi = t if t > hi else hi
    w = hi - lo
    w = 1.0 if w == 0.0 else w
    m = float(grid - 1)
    cells = []
    for t in v:
        g = ((t - lo) / w) * m
        c = math.floor(g) if math.isfinite(g) else 0
        c = c if -(2**63) <= c < 2**63 else 0
        cells.append(min(max(0, c), grid - 1))
    return cells


def lattice_cells_vectorised(v: np.ndarray, grid: int) -> np.ndarray:
    """lattice_cells in NumPy."""
    lo = np.fmin.reduce(v, initial=1e300)  # fmin/fmax skip NaN, as the running box does
    hi = np.fmax.reduce(v, initial=-1e300)
    w = hi - lo
    w = 1.0 if w == 0 else w
    with np.errstate(invalid="ignore", over="ignore"):
        g = np.floor(((v - lo) / w) * float(grid - 1))
        ok = (g >= -(2.0**63)) & (g < 2.0**63)
    g = np.where(ok, g, 0).astype(np.int64)
    return np.clip(g, 0, grid - 1)


def hilbert_keys(emb, grid: int) -> list[int]:
    """The Hilbert key of every embedding point (first two columns); all 0 when grid < 2."""
    e = np.asarray(emb, dtype=np.float64)
    if grid < 2:
        return [0] * len(e)
    xs, ys = lattice_cells(e[:, 0].tolist(), grid), lattice_cells(e[:, 1].tolist(), grid)
    return [xy2d(grid, x, y) for x, y in zip(xs, ys)]


def hilbert_keys_vectorised(emb, grid: int) -> np.ndarray:
    """hilbert_keys in NumPy."""
    e = np.asarray(emb, dtype=np.float64)
    if grid < 2:
        return np.zeros(len(e), dtype=np.int64)
    return xy2d_vectorised(lattice_cells_vectorised(e[:, 0], grid),
                           lattice_cells_vectorised(e[:, 1], grid), grid)


def positions(codes, keys=None) -> np.ndarray:
    """Position of every cell when cells are sorted by (code as int32, key, index)."""
    c = np.asarray(codes).astype(np.int32).tolist()
    n = len(c)
    k = [0] * n if keys is None else list(keys)
    ranked = sorted(range(n), key=lambda i: (c[i], k[i], i))
    pos = np.empty(n, dtype=np.int64)
    pos[ranked] = np.arange(n)
    return pos


def positions_vectorised(codes, keys=None) -> np.ndarray:
    """positions in NumPy."""
    c = np.asarray(codes).astype(np.int32)
    k = np.zeros(len(c), dtype=np.int64) if keys is None else np.asarray(keys)
    ranked = np.lexsort((k, c))  # stable: ties keep index order
    pos = np.empty(len(c), dtype=np.int64)
    pos[ranked] = np.arange(len(c))
    return pos


def viewer_cell_order(codes, emb=None, grid: int = 1024) -> np.ndarray:
    """Every cell's position in the viewer's order: by code, then Hilbert key, then index."""
    return positions(codes, None if emb is None else hilbert_keys(emb, grid))


# ---------------------------------------------------------------------------------------------
# markers_one_vs_rest: the formula over group sums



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
    with np.errstate(all="ignore"):
        diff = S / in_div - (totals - S) / rest_div
        e = clib_exp(-np.abs(np.sqrt(NE + 1.0) * diff))
        score = np.where(e < 1e-12, 1e-12, np.minimum(e, 1.0))  # NaN stays NaN
    return diff.T, score.T


# ---------------------------------------------------------------------------------------------
# overdispersion: plain NumPy for the trend, SciPy's regularized incomplete beta for the tail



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


_MASK64 = 2**64 - 1
_GAMMA64 = 0x9E3779B97F4A7C15


def _splitmix64_mix(z: int) -> int:
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & _MASK64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & _MASK64
    return z ^ (z >> 31)


def negative_binomial_counts(p0, q, theta, kind_of_cell, seed: int) -> np.ndarray:
    """Dense model of the sampler, entry by entry in Python floats: entry n = i * ngenes + j
    takes element n of the splitmix64 sequence whose state starts at the sequence's first
    element for ``seed``, as a 53-bit uniform u; 0 when u < P(0), else the smallest k with
    P(0) + ... + P(k) > u, stopping where a term no longer changes the sum."""
    p0, q, theta = np.asarray(p0), np.asarray(q), np.asarray(theta)
    ngenes = p0.shape[1]
    start = _splitmix64_mix((seed + _GAMMA64) & _MASK64)
    out = np.zeros((len(kind_of_cell), ngenes))
    for i, kind in enumerate(kind_of_cell):
        for j in range(ngenes):
            state = (start + (i * ngenes + j + 1) * _GAMMA64) & _MASK64
            u = (_splitmix64_mix(state) >> 11) * 2.0**-53
            term = cdf = float(p0[kind, j])
            k = 0
            while u >= cdf:
                term = term * (k + float(theta[j])) / (k + 1) * float(q[kind, j])
                k += 1
                if cdf + term == cdf:
                    break
                cdf += term
            out[i, j] = k
    return out
