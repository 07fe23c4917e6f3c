"""Conventions shared by every kernel call: conversions, value type, threads, lock, outputs."""

from __future__ import annotations

import threading
import time

import numpy as np
import pytest
import scipy.sparse as sp

import _accel


def csc(nrows=50, ncols=40, density=0.3, dtype=np.float64, seed=0):
    X = sp.random(nrows, ncols, density=density, format="csc", random_state=seed)
    X.data = np.round(X.data * 16).astype(dtype)  # exactly representable in float32
    return X


def mean_var(X, **kw):
    return _accel.col_mean_var(X.data, X.indptr, X.shape[0], **kw)


def assert_same(got, want):
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert g.dtype == w.dtype and g.shape == w.shape
        np.testing.assert_array_equal(g, w)


@pytest.mark.parametrize(
    "make",
    [
        lambda d: d.astype(np.float32),
        lambda d: d.astype(np.float32).astype(">f4"),  # big-endian float32
        lambda d: np.repeat(d.astype(np.float32), 2)[::2],  # non-contiguous float32
        lambda d: d.astype(np.float16),
        lambda d: d.astype(np.int32),
        lambda d: d.astype(np.longdouble),
        lambda d: np.ma.masked_array(d),  # ndarray subclass
    ],
    ids=["f32", "f32-big-endian", "f32-strided", "f16", "i32", "longdouble", "masked"],
)
def test_value_types_agree_with_float64(make):
    X = csc()
    want = mean_var(X)
    got = _accel.col_mean_var(make(X.data), X.indptr, X.shape[0])
    assert_same(got, want)


def test_float_indptr_is_cast():
    X = csc()
    assert_same(_accel.col_mean_var(X.data, X.indptr.astype(np.float64), X.shape[0]), mean_var(X))


def test_unconvertible_data_is_a_clean_error():
    with pytest.raises(ValueError, match="data must be numeric"):
        _accel.col_mean_var(np.array(["a", "b"]), np.array([0, 2]), 3)


def test_n_threads_setting_persists_on_the_calling_thread():
    X = csc()
    before = _accel.max_threads()
    try:
        mean_var(X, n_threads=3)
        assert _accel.max_threads() == 3
        mean_var(X, n_threads=0)  # zero keeps the setting
        assert _accel.max_threads() == 3
        mean_var(X, n_threads=-4)
        assert _accel.max_threads() == 3

        # Each Python thread has its own setting.
        seen = []
        t = threading.Thread(target=lambda: (mean_var(X, n_threads=1), seen.append(_accel.max_threads())))
        t.start()
        t.join()
        assert seen == [1] and _accel.max_threads() == 3
    finally:
        mean_var(X, n_threads=before)


def kernel_calls():
    """One small valid call per kernel: (name, input arrays, call taking those arrays)."""
    X = csc(20, 8, dtype=np.float32)
    R = X.tocsr()
    codes = np.random.default_rng(1).integers(-1, 3, 20).astype(np.int32)
    ok = np.random.default_rng(2).lognormal(0, 1, 30)
    i64 = np.int64
    return [
        ("col_mean_var", (X.data, X.indptr.astype(i64)),
         lambda d, p: _accel.col_mean_var(d, p, 20, lognorm=True)),
        ("csc_to_csr", (X.data, X.indices.astype(i64), X.indptr.astype(i64)),
         lambda d, i, p: _accel.csc_to_csr(d, i, p, 20, 8)),
        ("col_sum_by_group", (X.data, X.indptr.astype(i64), X.indices.astype(i64), codes),
         lambda d, p, i, c: _accel.col_sum_by_group(d, p, i, 20, 8, c, 3, lognorm=True)),
        ("subsample_de_rank", (R.data, R.indptr.astype(i64), R.indices.astype(i64), codes),
         lambda d, p, i, c: _accel.subsample_de_rank(d, p, i, 20, 8, c)),
        ("markers_one_vs_rest", (np.ones((3, 8)), np.ones((3, 8)), np.array([5, 6, 7], i64)),
         lambda S, NE, n: _accel.markers_one_vs_rest(S, NE, n, 20)),
        ("overdispersion", (ok, ok * 1.5, np.full(30, 40, i64)), _accel.overdispersion),
        ("viewer_cell_order", (codes, np.random.default_rng(3).random((20, 2))),
         lambda c, e: _accel.viewer_cell_order(c, e, 64)),
    ]


@pytest.mark.parametrize("inputs, call", [pytest.param(i, c, id=n) for n, i, c in kernel_calls()])
def test_inputs_are_read_only_and_outputs_new(inputs, call):
    # Inputs that need no conversion are read in place: never written. Outputs are new arrays
    # that own their data, apart from the inputs and from each other, so changing an input
    # afterwards changes no result.
    inputs = [np.ascontiguousarray(a) for a in inputs]
    before = [a.tobytes() for a in inputs]
    for a in inputs:
        a.flags.writeable = False
    got = call(*inputs)
    outs = [o for o in (got if isinstance(got, tuple) else (got,)) if isinstance(o, np.ndarray)]
    assert [a.tobytes() for a in inputs] == before
    for k, o in enumerate(outs):
        assert o.flags.c_contiguous and o.flags.writeable and o.flags.owndata
        assert not any(np.shares_memory(o, a) for a in inputs + outs[:k])
    snapshot = [o.copy() for o in outs]
    for a in inputs:
        a.flags.writeable = True
        a[...] = 7
    for o, s in zip(outs, snapshot):
        np.testing.assert_array_equal(o, s)


def test_lock_is_released_during_compute():
    # One long call (a few hundred ms) on one thread; the main thread keeps counting meanwhile.
    rng = np.random.default_rng(0)
    nnz = 20_000_000
    data = rng.random(nnz).astype(np.float64)
    indptr = np.linspace(0, nnz, 201).astype(np.int64)
    done = threading.Event()

    def work():
        for _ in range(3):
            _accel.col_mean_var(data, indptr, nnz, n_threads=1, lognorm=True)
        done.set()

    ticks = 0
    t = threading.Thread(target=work)
    t.start()
    while not done.is_set():
        ticks += 1
        time.sleep(0.001)
    t.join()
    assert ticks > 20
