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


def test_outputs_are_new_writeable_and_independent():
    X = csc(dtype=np.float64)
    data = X.data.copy()
    out = mean_var(X)
    for a in out:
        assert a.flags.c_contiguous and a.flags.writeable and a.flags.owndata
        assert not np.shares_memory(a, data) and not np.shares_memory(a, X.indptr)
    assert not np.shares_memory(out[0], out[1])
    snapshot = [a.copy() for a in out]
    data[:] = 99
    for a, s in zip(out, snapshot):
        np.testing.assert_array_equal(a, s)


def test_inputs_are_not_written():
    X = csc(dtype=np.float32)
    X.data.flags.writeable = False
    X.indptr.flags.writeable = False
    before = X.data.tobytes(), X.indptr.tobytes()
    mean_var(X, lognorm=True)
    assert (X.data.tobytes(), X.indptr.tobytes()) == before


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
