"""corvane._kernels.log1p (the C library's log1p over whole arrays) and csr_dense_rows (CSR
rows as dense blocks of chosen genes, the PCA's input): the C library's bits, the same bits
for any thread count, clear errors for bad input."""

from __future__ import annotations

import numpy as np
import pytest
import scipy.sparse as sp

from corvane import _kernels
from reference import clib_log1p


def awkward_values(n: int = 5000, seed: int = 0) -> np.ndarray:
    """Counts (the table path), random positives, values near 0 and -1, and the specials."""
    rng = np.random.default_rng(seed)
    return np.concatenate([
        np.arange(300.0), rng.exponential(3.0, n), rng.uniform(-1, 1, 300) * 1e-6,
        rng.uniform(-1, -0.9, 50), [-1.0, -2.0, np.inf, -np.inf, np.nan, 0.0, -0.0, 5e-324,
                                    1e300, np.finfo(np.float64).max, 2.0 ** 52 + 1]])


def same_bits(a: np.ndarray, b: np.ndarray) -> None:
    """Bit for bit, NaN where NaN (the reference does not model a NaN's sign)."""
    assert a.dtype == b.dtype and a.shape == b.shape
    nan = np.isnan(a)
    np.testing.assert_array_equal(nan, np.isnan(b))
    np.testing.assert_array_equal(a[~nan].view(np.uint8), b[~nan].view(np.uint8))


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64, np.uint16])
@pytest.mark.parametrize("out_dtype", [None, np.float64, np.float32])
def test_log1p_has_the_c_library_bits(dtype, out_dtype):
    with np.errstate(invalid="ignore", over="ignore"):
        values = awkward_values().astype(dtype)
    values = values[np.isfinite(values)] if np.dtype(dtype).kind != "f" else values
    expected = clib_log1p(values.astype(np.float64))  # the float32 values, widened exactly
    if out_dtype is None:
        got = _kernels.log1p(values)
        kind = np.float32 if dtype == np.float32 else np.float64
    else:
        out = np.full(values.shape, 7.0, dtype=out_dtype)
        got = _kernels.log1p(values, out=out)
        assert got is out
        kind = out_dtype
    with np.errstate(over="ignore"):
        same_bits(got, expected.astype(kind))  # rounded once from double


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_log1p_in_place_threads_and_shape(dtype):
    with np.errstate(over="ignore"):
        values = awkward_values(20000)[:20657].astype(dtype).reshape(-1, 7)[:, 1:]  # strided
    expected = clib_log1p(values.astype(np.float64)).astype(dtype)
    runs = []
    for threads in (1, 2, 3):
        a = np.ascontiguousarray(values)
        assert _kernels.log1p(a, out=a, n_threads=threads) is a
        runs.append(a)
        same_bits(_kernels.log1p(values, n_threads=threads), expected)
    for a in runs:
        same_bits(a, expected)
    assert _kernels.log1p(np.empty((0, 3))).shape == (0, 3)
    # a float type equal to, but not the same object as, NumPy's own (as h5py makes them)
    own = np.ascontiguousarray(values).astype(np.dtype(dtype, metadata={"from": "h5py"}))
    assert own.dtype is not np.dtype(dtype)
    same_bits(_kernels.log1p(own, out=own).view(dtype), expected)


def test_log1p_refuses_bad_input():
    x = np.arange(10.0)
    with pytest.raises(TypeError, match="values must hold real numbers"):
        _kernels.log1p(np.array(["a", "b"]))
    with pytest.raises(TypeError, match="out must be a NumPy array"):
        _kernels.log1p(x, out=[0.0] * 10)
    for bad, why in [(np.empty(10, dtype=np.int64), "float32 or float64"),
                     (np.empty(20)[::2], "C-contiguous"), (np.empty(9), "shape of values"),
                     (np.empty((2, 5)), "shape of values")]:
        with pytest.raises(ValueError, match=why):
            _kernels.log1p(x, out=bad)
    readonly = np.empty(10)
    readonly.flags.writeable = False
    with pytest.raises(ValueError, match="writeable"):
        _kernels.log1p(x, out=readonly)
    buf = np.arange(12.0)
    with pytest.raises(ValueError, match="overlaps"):
        _kernels.log1p(buf[:10], out=buf[2:])
    with pytest.raises(ValueError, match="overlaps"):  # the same bytes read as float32
        _kernels.log1p(buf[:6].view(np.float32), out=buf[:12])
    with pytest.raises(ValueError, match="n_threads"):
        _kernels.log1p(x, n_threads=100000)


def csr_case(seed: int = 0, nrows: int = 300, ngenes: int = 40, dtype=np.float32):
    rng = np.random.default_rng(seed)
    M = sp.random(nrows, ngenes, density=0.3, format="csr", random_state=seed,
                  data_rvs=lambda k: rng.poisson(3.0, k) + rng.uniform(0, 1, k) * (k % 2))
    M = M.astype(dtype)
    M.indptr[7:9] = M.indptr[7]  # an empty row
    M.data[:50] = np.round(M.data[:50])  # counts: the table path of log1p
    M = sp.csr_matrix((M.data, M.indices, M.indptr), shape=M.shape)
    M.eliminate_zeros()
    genes = np.sort(rng.choice(ngenes, 15, replace=False))
    position = np.full(ngenes, -1, dtype=np.int64)
    position[genes] = np.arange(genes.size)
    return M, genes, position


def model_dense(M, genes, lognorm, scale=None):
    """Plain Python: every stored value of a chosen gene, scaled in double, then the C
    library's log1p."""
    out = np.zeros((M.shape[0], genes.size))
    col = {int(g): c for c, g in enumerate(genes)}
    for r in range(M.shape[0]):
        for p in range(M.indptr[r], M.indptr[r + 1]):
            c = col.get(int(M.indices[p]))
            if c is None:
                continue
            y = float(M.data[p]) * (float(scale[r]) if scale is not None else 1.0)
            out[r, c] = clib_log1p([y])[0] if lognorm else y
    return out


@pytest.mark.parametrize("dtype,index", [(np.float32, np.int32), (np.float64, np.int64),
                                         (np.int64, np.int32)])
@pytest.mark.parametrize("lognorm,scaled", [(False, False), (True, False), (True, True)])
def test_dense_rows_match_a_plain_model_for_any_thread_count(dtype, index, lognorm, scaled):
    M, genes, position = csr_case(dtype=dtype)
    rng = np.random.default_rng(1)
    scale = rng.uniform(0.1, 3.0, M.shape[0]) if scaled else None
    expected = model_dense(M, genes, lognorm, scale)
    indices = M.indices.astype(index)
    # rows 50..180 as a block whose indptr starts inside the arrays
    r0, r1 = 50, 180
    sub_scale = scale[r0:r1] if scaled else None
    for threads in (1, 2, 3):
        whole = np.full((M.shape[0], genes.size), np.nan)
        got = _kernels.csr_dense_rows(M.data, indices, M.indptr, position, whole,
                                      lognorm=lognorm, scale=scale, n_threads=threads)
        assert got is whole
        same_bits(whole, expected)
        part = np.full((r1 - r0, genes.size), np.nan)
        _kernels.csr_dense_rows(M.data, indices, M.indptr[r0:r1 + 1], position, part,
                                lognorm=lognorm, scale=sub_scale, n_threads=threads)
        same_bits(part, expected[r0:r1])


def test_dense_rows_refuse_bad_input():
    M, genes, position = csr_case()
    out = np.empty((M.shape[0], genes.size))
    args = (M.data, M.indices, M.indptr)
    bad_indices = M.indices.copy()
    bad_indices[100] = 40
    cases = [
        (dict(indices=bad_indices), ValueError, r"indices\[100\] = 40 is outside \[0, "),
        (dict(position=np.r_[position[:-1], 15]), ValueError, r"position\[39\] = 15"),
        (dict(position=np.r_[position[:-1], -2]), ValueError, r"position\[39\] = -2"),
        (dict(out=np.empty((M.shape[0], 15), dtype=np.float32)), ValueError, "float64"),
        (dict(out=np.empty((M.shape[0], 30))[:, ::2]), ValueError, "C-contiguous"),
        (dict(out=np.empty((M.shape[0] - 1, 15))), ValueError, "nrows = 300"),
        (dict(out=None), TypeError, "out must be a NumPy array"),
        (dict(indptr=np.r_[M.indptr[:-1], M.nnz + 1]), ValueError, "indptr"),
        (dict(indptr=np.array([], dtype=np.int64)), ValueError, "indptr"),
        (dict(scale=np.ones(3)), ValueError, "scale must be a 1-D array of nrows = 300"),
        (dict(data=M.data.astype(str)), TypeError, "data must hold real numbers"),
        (dict(indices=M.indices.astype(float)), TypeError, "indices must be an integer"),
    ]
    for change, kind, message in cases:
        kw = dict(zip(("data", "indices", "indptr"), args), position=position, out=out)
        kw.update(change)
        with pytest.raises(kind, match=message):
            _kernels.csr_dense_rows(**kw)
