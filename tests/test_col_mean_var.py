"""col_mean_var against dense NumPy, its error messages and malformed-input handling."""

from __future__ import annotations

import numpy as np
import pytest
import scipy.sparse as sp

import _accel
import reference as ref
from reference import clib_log1p, random_csc


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.int64])
@pytest.mark.parametrize("lognorm", [False, True])
@pytest.mark.parametrize(
    "shape, options",
    [
        ((60, 30), {}),
        ((60, 30), {"shuffle": True, "duplicates": True, "explicit_zeros": True}),
        ((1, 7), {}),
        ((2, 5), {"density": 1.0}),
        ((300, 3), {"density": 0.9}),
        ((5, 0), {}),
    ],
)
def test_matches_reference(dtype, lognorm, shape, options):
    X = random_csc(np.random.default_rng(1), *shape, dtype=dtype, **options)
    mean, var, nnz = _accel.col_mean_var(X.data, X.indptr, X.shape[0], lognorm=lognorm)
    want = ref.col_mean_var(X.data.astype(np.float64).tolist(), X.indptr, X.shape[0], lognorm)
    assert mean.dtype == var.dtype == np.float64 and nnz.dtype == np.int64
    for got, expected in zip((mean, var, nnz), want):
        np.testing.assert_array_equal(got, expected)


def test_worked_example_and_empty_column():
    mean, var, nnz = _accel.col_mean_var(np.array([1.0, 3.0]), np.array([0, 2, 2]), 4)
    assert mean.tolist() == [1.0, 0.0] and var.tolist() == [2.0, 0.0] and nnz.tolist() == [2, 0]


def test_lognorm_equals_transformed_matrix():
    rng = np.random.default_rng(2)
    # Mix of small integers (table path), large integers, fractions and negatives.
    data = np.concatenate([rng.integers(0, 50, 500), rng.integers(4000, 9000, 50),
                           rng.random(200) * 10, -rng.random(50) * 0.9]).astype(np.float64)
    indptr = np.sort(rng.integers(0, data.size, 40))
    indptr = np.concatenate([[0], indptr, [data.size]])
    got = _accel.col_mean_var(data, indptr, 1000, lognorm=True)
    want = _accel.col_mean_var(clib_log1p(data), indptr, 1000)
    for g, w in zip(got, want):
        np.testing.assert_array_equal(g, w)  # bit for bit, not just close


def test_float32_and_float64_give_identical_bits():
    X = random_csc(np.random.default_rng(3), 200, 50, dtype=np.float32)
    for lognorm in (False, True):
        a = _accel.col_mean_var(X.data, X.indptr, 200, lognorm=lognorm)
        b = _accel.col_mean_var(X.data.astype(np.float64), X.indptr, 200, lognorm=lognorm)
        for g, w in zip(a, b):
            np.testing.assert_array_equal(g, w)


@pytest.mark.parametrize("lognorm", [False, True])
def test_bit_identical_for_every_thread_count(lognorm):
    # Skewed column lengths exercise the interleaved sums and uneven thread blocks.
    rng = np.random.default_rng(4)
    lengths = rng.geometric(0.002, 301)
    indptr = np.concatenate([[0], np.cumsum(lengths)])
    data = (rng.random(indptr[-1]) * 100).astype(np.float32)
    runs = [_accel.col_mean_var(data, indptr, 5000, n_threads=t, lognorm=lognorm) for t in (1, 2, 0, 3, 8)]
    for other in runs[1:]:
        for g, w in zip(other, runs[0]):
            assert g.tobytes() == w.tobytes()


def test_sequential_order_within_a_column():
    # 1e16 + 1 + 1 ... depends on the order of additions; storage order is the contract.
    data = np.array([1e16] + [1.0] * 10 + [-1e16])
    mean, _, _ = _accel.col_mean_var(data, np.array([0, data.size]), 1)
    s = 0.0
    for x in data:
        s += x
    assert mean[0] == s


@pytest.mark.parametrize(
    "nrows, want_mean, want_var",
    [(1, [5.0, 0.0], [0.0, 0.0]), (0, [np.inf, np.nan], [0.0, 0.0]), (-(2**63), [-0.0, 0.0], [0.0, 0.0])],
)
def test_degenerate_row_counts(nrows, want_mean, want_var):
    mean, var, _ = _accel.col_mean_var(np.array([5.0]), np.array([0, 1, 1]), nrows)
    np.testing.assert_array_equal(var, want_var)
    if nrows == -(2**63):
        assert abs(mean[0]) < 1e-15 and mean[1] == 0.0
    else:
        np.testing.assert_array_equal(mean, want_mean)


def test_nan_and_inf_flow_through():
    mean, var, _ = _accel.col_mean_var(np.array([np.nan, 1.0, np.inf]), np.array([0, 1, 3]), 4)
    assert np.isnan(mean[0]) and np.isnan(var[0]) and mean[1] == np.inf


def test_ncols_zero():
    mean, var, nnz = _accel.col_mean_var(np.zeros(0), np.array([0]), 10)
    assert mean.shape == var.shape == nnz.shape == (0,)
    assert mean.dtype == np.float64 and nnz.dtype == np.int64


@pytest.mark.parametrize(
    "indptr",
    [np.zeros(0, dtype=np.int64), np.array([[0], [1]]), np.array(["a", "b"]), np.zeros((2, 2), dtype=np.int64)],
    ids=["empty", "2-D column", "strings", "2-D"],
)
def test_indptr_message(indptr):
    with pytest.raises(RuntimeError, match=r"^indptr must be a 1-D integer array of length ncols\+1$"):
        _accel.col_mean_var(np.ones(1), indptr, 3)


def test_indptr_checked_before_data():
    with pytest.raises(RuntimeError, match="indptr must be"):
        _accel.col_mean_var(np.array(["x"]), np.zeros(0), 3)


@pytest.mark.parametrize(
    "indptr, message",
    [
        ([0, 3, 2], r"indptr must be non-decreasing, but indptr\[1\] = 3 > indptr\[2\] = 2"),
        ([-1, 2], r"indptr\[0\] must be >= 0, got -1"),
        ([0, 2, 5], r"indptr\[-1\] = 5 points past the end of data \(length 4\)"),
        ([0, 2**62], r"points past the end of data"),
    ],
)
def test_malformed_indptr_is_rejected_before_reading(indptr, message):
    with pytest.raises(ValueError, match=message):
        _accel.col_mean_var(np.ones(4), np.array(indptr), 3)


def test_indptr_may_start_after_zero():
    # Offsets that skip a prefix of data are well within bounds and are honoured.
    mean, _, nnz = _accel.col_mean_var(np.array([100.0, 1.0, 3.0]), np.array([1, 3]), 2)
    assert mean.tolist() == [2.0] and nnz.tolist() == [2]


def test_scipy_matrix_arrays_are_used_directly():
    X = sp.random(100, 20, density=0.2, format="csc", dtype=np.float32, random_state=0)
    mean, var, nnz = _accel.col_mean_var(X.data, X.indptr, 100)
    np.testing.assert_allclose(mean, X.toarray().mean(axis=0), rtol=1e-6)
